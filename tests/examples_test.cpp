// SPDX-License-Identifier: MIT
// Each event-loop example, started as a program: the name "relay" has a
// silent first address and an accepting second one (the examples' stand-in
// resolver reads them from QUARN_TEST_HOSTS), so the example must keep
// waiting on the first attempt, start the second after the attempt delay
// and print the address that answered.

#include "example_commands.h"
#include "support/loopback.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/socket.h>

namespace {

struct example {
  const char *name;
  std::vector<std::string> command;
};

void PrintTo(const example &e, std::ostream *os) { *os << e.name; }

const example examples[] = {QUARN_EXAMPLE_COMMANDS};

class Example : public ::testing::TestWithParam<example> {};

TEST_P(Example, ConnectsPastASilentFirstAddress) {
  const loopback::listener dead(AF_INET, loopback::listener::kind::silent);
  const loopback::listener live(AF_INET);
  const std::string hosts = "QUARN_TEST_HOSTS=relay=127.0.0.1@" + std::to_string(dead.port()) +
                            ",127.0.0.1@" + std::to_string(live.port());

  const program::result r = program::run(GetParam().command, {"tcp/relay:9"}, "", {hosts});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "connected to 127.0.0.1 port " + std::to_string(live.port()) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_P(Example, SaysWhyItFailed) {
  const program::result r = program::run(
      GetParam().command, {"127.0.0.1:" + std::to_string(loopback::refusing_port(AF_INET))});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Loops, Example, ::testing::ValuesIn(examples),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

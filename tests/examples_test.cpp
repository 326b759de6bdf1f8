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

#include <cerrno>
#include <cstring>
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

// Many connectors on one epoll loop: 200 specifications at once, accepting,
// refusing and silent, numeric and by name; each ends as its target says,
// reported in the order given.
TEST(EpollMany, TwoHundredAtOnce) {
  const loopback::listener live(AF_INET, loopback::listener::kind::draining);
  const loopback::listener dead(AF_INET, loopback::listener::kind::silent);
  const int refused = loopback::refusing_port(AF_INET);
  const std::string hosts = "QUARN_TEST_HOSTS=live=127.0.0.1@" + std::to_string(live.port()) +
                            ";refused=127.0.0.1@" + std::to_string(refused) + ";dead=127.0.0.1@" +
                            std::to_string(dead.port());
  const std::string live_line = "connected to 127.0.0.1 port " + std::to_string(live.port());
  const struct {
    std::string spec;
    std::string result;
  } kinds[] = {
      {"127.0.0.1:" + std::to_string(live.port()), live_line},
      {"live:9", live_line},
      {"127.0.0.1:" + std::to_string(refused), std::strerror(ECONNREFUSED)},
      {"refused:9", std::strerror(ECONNREFUSED)},
      {"dead:9", std::strerror(ETIMEDOUT)},
  };
  std::vector<std::string> args;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const auto &k = kinds[i % 5];
    args.push_back(k.spec);
    expected += k.spec + ": " + k.result + "\n";
  }

  const program::result r = program::run({QUARN_EPOLL_MANY_COMMAND}, args, "", {hosts});

  EXPECT_EQ(r.status, 1) << r.err;  // some failed, as they must
  std::string results;              // the output without the attempt lines
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at + 1);
    if (line.rfind("  ", 0) != 0) {
      results += line;
    }
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_EQ(results, expected);
  EXPECT_NE(r.out.find("  127.0.0.1 port " + std::to_string(dead.port()) + ": given up\n"),
            std::string::npos);
  EXPECT_EQ(r.err, "");
}

}  // namespace

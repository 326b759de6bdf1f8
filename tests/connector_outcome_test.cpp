// SPDX-License-Identifier: MIT
// How a race ends, as one table: each row a sequence of events (what each
// family's lookup answers and when, what each address does, the time limit)
// and the status and errno the connector must end in. Loopback listeners and
// the scripted resolver only.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/drive.h"
#include "support/loopback.h"
#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace {

using std::chrono::milliseconds;
using kind = loopback::listener::kind;

enum class endpoint {
  accepting,
  silent,     // never answers: pending until the end
  refusing,   // connect() refused
  no_socket,  // socket() fails (EPROTONOSUPPORT)
  no_buffers  // the hook says ENOBUFS, a resource error: tried again, three times
};

constexpr int never = scripted_forever;

// One family's lookup: when it answers, with what status and addresses.
struct lookup {
  int after_ms;
  int status;
  std::vector<endpoint> endpoints;
};

struct outcome_case {
  const char *name;
  lookup ipv6;
  lookup ipv4;
  int timeout_ms;
  int status;
  int error;  // for EAI_SYSTEM
};

void PrintTo(const outcome_case &c, std::ostream *os) { *os << c.name; }

constexpr auto accepting = endpoint::accepting;
constexpr auto silent = endpoint::silent;
constexpr auto refusing = endpoint::refusing;
constexpr auto no_socket = endpoint::no_socket;
constexpr auto no_buffers = endpoint::no_buffers;

#ifdef EAI_NODATA
constexpr int no_data = EAI_NODATA;
#else
constexpr int no_data = EAI_NONAME;
#endif

const lookup none{0, no_data, {}};

const outcome_case outcome_cases[] = {
    // Won.
    {"connects", none, {0, 0, {accepting}}, 2000, 0, 0},
    {"refused_then_late_ipv6_connects", {100, 0, {accepting}}, {0, 0, {refusing}}, 2000, 0, 0},
    // The time limit ended the lookups before any address was known.
    {"lookups_pending_at_the_limit", {never, 0, {}}, {never, 0, {}}, 200, EAI_AGAIN, 0},
    {"one_failed_one_pending_at_the_limit", {0, EAI_NONAME, {}}, {never, 0, {}}, 200, EAI_AGAIN, 0},
    // It ended a pending attempt, or left an address untried.
    {"pending_attempt_at_the_limit", {never, 0, {}}, {0, 0, {silent}}, 200, EAI_SYSTEM, ETIMEDOUT},
    {"untried_address_at_the_limit", none, {0, 0, {silent, silent}}, 200, EAI_SYSTEM, ETIMEDOUT},
    {"refused_before_a_pending_attempt",
     none,
     {0, 0, {refusing, silent}},
     200,
     EAI_SYSTEM,
     ETIMEDOUT},
    // Else the attempts' error, even when a lookup is still pending.
    {"refused_while_ipv6_is_pending",
     {never, 0, {}},
     {0, 0, {refusing}},
     200,
     EAI_SYSTEM,
     ECONNREFUSED},
    {"all_refused", none, {0, 0, {refusing, refusing}}, 2000, EAI_SYSTEM, ECONNREFUSED},
    {"connect_error_before_an_earlier_socket_error",
     {0, 0, {no_socket}},
     {0, 0, {refusing}},
     2000,
     EAI_SYSTEM,
     ECONNREFUSED},
    {"socket_errors_alone",
     {0, 0, {no_socket}},
     {0, 0, {no_socket}},
     2000,
     EAI_SYSTEM,
     EPROTONOSUPPORT},
    {"socket_error_before_a_resource_error",
     none,
     {0, 0, {no_buffers, no_socket}},
     2000,
     EAI_SYSTEM,
     EPROTONOSUPPORT},
    {"resource_errors_alone", none, {0, 0, {no_buffers}}, 2000, EAI_SYSTEM, ENOBUFS},
    {"resource_error_waiting_at_the_limit", none, {0, 0, {no_buffers}}, 10, EAI_SYSTEM, ENOBUFS},
    // No attempt at all: what the lookups said.
    {"both_not_found", {0, EAI_NONAME, {}}, {0, EAI_NONAME, {}}, 2000, EAI_NONAME, 0},
    {"no_data_is_not_found", {0, no_data, {}}, {0, EAI_NONAME, {}}, 2000, EAI_NONAME, 0},
    {"a_real_error_before_not_found", {0, EAI_NONAME, {}}, {0, EAI_AGAIN, {}}, 2000, EAI_AGAIN, 0},
    {"the_ipv6_error_first", {0, EAI_FAIL, {}}, {0, EAI_AGAIN, {}}, 2000, EAI_FAIL, 0},
    {"an_answer_without_addresses", {0, 0, {}}, {0, 0, {}}, 2000, EAI_NONAME, 0},
};

// The endpoints of one case, opened for it, and the answers that name them.
struct scene {
  std::vector<std::unique_ptr<loopback::listener>> listeners;
  std::map<int, int> hook_errors;  // by port
  loopback::address_list lists[2];

  void add(int slot, int family, endpoint e) {
    int port = 0;
    int protocol = IPPROTO_TCP;
    switch (e) {
      case endpoint::accepting:
      case endpoint::silent:
      case endpoint::no_buffers:
        listeners.push_back(std::make_unique<loopback::listener>(
            family, e == endpoint::silent ? kind::silent : kind::accepting));
        port = listeners.back()->port();
        break;
      case endpoint::refusing: port = loopback::refusing_port(family); break;
      case endpoint::no_socket:
        port = 9;
        protocol = 250;
        break;
    }
    if (e == endpoint::no_buffers) {
      hook_errors[port] = ENOBUFS;
    }
    lists[slot].add(family, port, SOCK_STREAM, protocol);
  }
};

int hook(void *arg, int, const sockaddr *address, socklen_t) {
  const auto &errors = *static_cast<const std::map<int, int> *>(arg);
  const int port = ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
  const auto found = errors.find(port);
  return found == errors.end() ? 0 : found->second;
}

class ConnectorOutcome : public ::testing::TestWithParam<outcome_case> {
 protected:
  void SetUp() override { scripted_reset(); }
  void TearDown() override {
    scripted_reset();
    EXPECT_EQ(scripted_settle(10000), 0);
  }
};

TEST_P(ConnectorOutcome, EndsAsTheRuleSays) {
  const outcome_case &c = GetParam();
  if (!c.ipv6.endpoints.empty() && !loopback::ipv6_available()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
#ifdef QUARN_TESTS_EMULATED
  if (c.timeout_ms < 100) {
    GTEST_SKIP() << "a window of a few ms, which qemu-user overruns";
  }
#endif
  scene s;
  const lookup *lookups[2] = {&c.ipv6, &c.ipv4};
  const int families[2] = {AF_INET6, AF_INET};
  for (int slot = 0; slot < 2; ++slot) {
    for (const endpoint e : lookups[slot]->endpoints) {
      s.add(slot, families[slot], e);
    }
    scripted_answer("relay", families[slot], lookups[slot]->status, s.lists[slot].head(),
                    lookups[slot]->after_ms);
  }
  quarn::connector connector = quarn::connector::start("relay", 0, 0, milliseconds(c.timeout_ms));
  ASSERT_EQ(quarn_connector_set_socket_hook(connector.get(), hook, &s.hook_errors), 0);
  run_to_end(connector);
  int fd = -1;
  const int status = quarn_connector_result(connector.get(), &fd);
  const int error = errno;
  EXPECT_EQ(status, c.status) << gai_strerror(status) << " / " << std::strerror(error);
  if (status == EAI_SYSTEM && c.status == EAI_SYSTEM) {
    EXPECT_EQ(error, c.error) << std::strerror(error);
  }
  if (status == 0) {
    quarn::unique_fd owned(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Rule, ConnectorOutcome, ::testing::ValuesIn(outcome_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

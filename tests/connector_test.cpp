// SPDX-License-Identifier: MIT
// The connector driven by a poll loop of the test's own: per-family lookups
// with delays through the scripted resolver, the attempt timing seen in the
// attempt records, the descriptor set, every stage of free(), fork(), and
// many connectors in one thread. Loopback listeners only.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/drive.h"
#include "support/loopback.h"
#include "support/scripted_resolver.h"
#include "support/scripted_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int v4 = AF_INET;
constexpr int v6 = AF_INET6;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// When set, connect() first binds the socket to the address it connects to:
// TCP's simultaneous open then connects the socket to itself, as it does by
// chance on loopback when nobody listens on an ephemeral port.
std::atomic<bool> connect_to_self{false};
// When set, the next connect() fails at once with this errno.
std::atomic<int> connect_fails_once{0};

}  // namespace

// Comes before the C library's for libquarn-connect's calls (the program
// exports its symbols).
extern "C" int connect(int fd, const sockaddr *address, socklen_t length) {
  using connect_function = int(int, const sockaddr *, socklen_t);
  static auto *next = reinterpret_cast<connect_function *>(dlsym(RTLD_NEXT, "connect"));
  if (connect_to_self) {
    (void)bind(fd, address, length);
  }
  if (const int error = connect_fails_once.exchange(0)) {
    errno = error;
    return -1;
  }
  return next(fd, address, length);
}

namespace {

class Connector : public scripted_test<> {};

struct outcome {
  int status = -1;
  int error = 0;
  quarn::unique_fd fd;
  std::vector<quarn_connect_attempt> attempts;
  long long elapsed_ms = 0;
  int rounds = 0;  // process calls
};

// Drives c with poll until it finishes, then takes its result; elapsed_ms
// counts from start (the time of the start call, where the deadline counts
// from).
outcome drive(quarn_connector *c, steady::time_point start = steady::now()) {
  outcome o;
  std::vector<pollfd> fds(8);
  int ready = 0;
  while (quarn_connector_process(c, fds.data(), ready) != 0) {
    ++o.rounds;
    int timeout_ms = 0;
    const int count = quarn_connector_fds(c, fds.data(), static_cast<int>(fds.size()), &timeout_ms);
    if (count > static_cast<int>(fds.size())) {
      fds.resize(static_cast<std::size_t>(count));
      ready = 0;
      continue;
    }
    ready = poll(fds.data(), static_cast<nfds_t>(count), timeout_ms) < 0 ? 0 : count;
  }
  int fd = -1;
  o.status = quarn_connector_result(c, &fd);
  o.error = errno;
  if (o.status == 0) {
    o.fd.reset(fd);
  }
  o.attempts.resize(static_cast<std::size_t>(quarn_connector_attempts(c, nullptr, 0)));
  quarn_connector_attempts(c, o.attempts.data(), static_cast<int>(o.attempts.size()));
  o.elapsed_ms = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
  return o;
}

outcome connect_by_name(const char *spec, int timeout_ms,
                        const quarn_connect_options *options = nullptr) {
  const auto start = steady::now();
  quarn_connector *c = nullptr;
  EXPECT_EQ(quarn_connector_start(&c, spec, 0, 0, timeout_ms, options), 0);
  outcome o = drive(c, start);
  quarn_connector_free(c);
  return o;
}

outcome connect_to_list(const addrinfo *list, int timeout_ms,
                        const quarn_connect_options *options = nullptr) {
  const auto start = steady::now();
  quarn_connector *c = nullptr;
  EXPECT_EQ(quarn_connector_start_addresses(&c, list, timeout_ms, options), 0);
  outcome o = drive(c, start);
  quarn_connector_free(c);
  return o;
}

int port_of(const quarn_connect_attempt &a) {
  return ntohs(reinterpret_cast<const sockaddr_in &>(a.address).sin_port);
}

int family_of(const quarn_connect_attempt &a) { return a.address.ss_family; }

std::string message(const outcome &o) {
  return o.status == EAI_SYSTEM ? std::strerror(o.error) : gai_strerror(o.status);
}

bool skip_without_ipv6() { return !loopback::ipv6_available(); }

// RFC 8305 section 3: per-family lookups, answered at different times.
struct lookup_case {
  const char *name;
  int ipv6_delay_ms;  // when each family answers
  int ipv4_delay_ms;
  int ipv6_status;
  int ipv4_status;
  int first_family;  // of the first attempt, 0: no attempt
  int min_first_ms;  // when the first attempt starts
  int max_first_ms;
  int status;  // of the whole
};

void PrintTo(const lookup_case &c, std::ostream *os) { *os << c.name; }

const lookup_case lookup_cases[] = {
    {"ipv6_first_starts_at_once", 0, 300, 0, 0, v6, 0, 40, 0},
    {"ipv4_first_waits_the_resolution_delay", 400, 0, 0, 0, v4, 45, 300, 0},
    {"ipv6_late_but_within_the_delay", 20, 0, 0, 0, v6, 15, 45, 0},
    {"ipv6_failing_starts_ipv4_at_once", 0, 0, EAI_NONAME, 0, v4, 0, 40, 0},
    {"ipv4_failing_is_no_failure", 0, 0, 0, EAI_AGAIN, v6, 0, 40, 0},
    {"both_fail_not_found", 0, 0, EAI_NONAME, EAI_NONAME, 0, 0, 0, EAI_NONAME},
    {"both_fail_again_wins", 0, 0, EAI_NONAME, EAI_AGAIN, 0, 0, 0, EAI_AGAIN},
    {"both_fail_memory_wins", 0, 0, EAI_MEMORY, EAI_NONAME, 0, 0, 0, EAI_MEMORY},
    // Two real errors: the IPv6 query's.
    {"both_fail_ipv6_error_wins", 0, 0, EAI_AGAIN, EAI_FAIL, 0, 0, 0, EAI_AGAIN},
    {"both_fail_ipv6_error_wins_again", 0, 0, EAI_FAIL, EAI_AGAIN, 0, 0, 0, EAI_FAIL},
#ifdef EAI_NODATA
    {"no_data_is_not_found", 0, 0, EAI_NODATA, EAI_NONAME, 0, 0, 0, EAI_NONAME},
#endif
};

class ConnectorLookups : public Connector, public ::testing::WithParamInterface<lookup_case> {};

TEST_P(ConnectorLookups, StartAsSection3Says) {
  const lookup_case &c = GetParam();
  if (skip_without_ipv6()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener live4(v4);
  loopback::listener live6(v6);
  loopback::address_list list4;
  list4.add(v4, live4.port());
  loopback::address_list list6;
  list6.add(v6, live6.port());
  scripted_answer("relay", v6, c.ipv6_status, list6.head(), c.ipv6_delay_ms);
  scripted_answer("relay", v4, c.ipv4_status, list4.head(), c.ipv4_delay_ms);

  const outcome o = connect_by_name("relay", 5000);

  EXPECT_EQ(o.status, c.status) << message(o);
  if (c.first_family == 0) {
    EXPECT_TRUE(o.attempts.empty());
    return;
  }
  ASSERT_FALSE(o.attempts.empty());
  EXPECT_EQ(family_of(o.attempts[0]), c.first_family);
  EXPECT_EQ(o.attempts[0].error, 0);
  EXPECT_GE(o.attempts[0].started_ms, c.min_first_ms);
  EXPECT_LE(o.attempts[0].started_ms, c.max_first_ms);
}

INSTANTIATE_TEST_SUITE_P(Answers, ConnectorLookups, ::testing::ValuesIn(lookup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Addresses that arrive after attempts have begun join the untried ones.
TEST_F(Connector, LateAnswerJoinsTheRace) {
  if (skip_without_ipv6()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener dead6(v6, loopback::listener::kind::silent);
  loopback::listener live4(v4);
  loopback::address_list list6;
  list6.add(v6, dead6.port());
  loopback::address_list list4;
  list4.add(v4, live4.port());
  scripted_answer("relay", v6, 0, list6.head(), 0);
  scripted_answer("relay", v4, 0, list4.head(), 100);

  const outcome o = connect_by_name("relay", 5000);

  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(o.attempts[0].error, EINPROGRESS);  // still pending when the race ended
  EXPECT_EQ(o.attempts[0].ended_ms, o.attempts[1].ended_ms);
  EXPECT_EQ(port_of(o.attempts[1]), live4.port());
  EXPECT_GE(o.attempts[1].started_ms, 240);
  EXPECT_EQ(loopback::peer_port(o.fd.get()), live4.port());
}

// One deadline over lookup and connection.
// A lookup out of time with no address known is the resolver's temporary
// failure, not a connection timeout: the connector, the blocking call and
// the C++ layer alike.
TEST_F(Connector, DeadlineEndsALookupThatNeverAnswers) {
  scripted_answer("relay", AF_UNSPEC, 0, nullptr, scripted_forever);
  const outcome o = connect_by_name("relay", 300);
  EXPECT_EQ(o.status, EAI_AGAIN) << message(o);
  EXPECT_GE(o.elapsed_ms, 290);
  EXPECT_LT(o.elapsed_ms, 3000);
  EXPECT_TRUE(o.attempts.empty());

  int fd = -1;
  EXPECT_EQ(quarn_connect_hostspec("relay", 0, 0, 100, &fd), EAI_AGAIN);
  EXPECT_EQ(fd, -1);
  std::error_code ec;
  EXPECT_FALSE(quarn::connect_hostspec("relay", 0, 0, milliseconds(100), ec));
  EXPECT_EQ(ec, quarn::resolver_errc::try_again);
  EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
}

// Attempt timing, read from the attempt records; a row per race.
struct timing_case {
  const char *name;
  std::vector<loopback::listener::kind> endpoints;  // all IPv4, in order
  int timeout_ms;
  std::vector<int> min_start_ms;  // of each attempt that must start
  std::vector<int> max_start_ms;
  int status;
  int error;
};

void PrintTo(const timing_case &c, std::ostream *os) { *os << c.name; }

using kind = loopback::listener::kind;

const timing_case timing_cases[] = {
    // The attempt delay, bounded on both sides.
    {"attempt_delay", {kind::silent, kind::accepting}, 0, {0, 240}, {50, 400}, 0, 0},
    // The deadline at a multiple of the delay: no attempt starts at it.
    {"deadline_at_second_attempt",
     {kind::silent, kind::accepting},
     250,
     {0},
     {50},
     EAI_SYSTEM,
     ETIMEDOUT},
    {"deadline_at_third_attempt",
     {kind::silent, kind::silent, kind::accepting},
     500,
     {0, 240},
     {50, 400},
     EAI_SYSTEM,
     ETIMEDOUT},
};

class ConnectorTiming : public Connector, public ::testing::WithParamInterface<timing_case> {};

TEST_P(ConnectorTiming, AttemptsStartWhenDue) {
  const timing_case &c = GetParam();
  std::vector<std::unique_ptr<loopback::listener>> listeners;
  loopback::address_list list;
  for (const kind k : c.endpoints) {
    listeners.push_back(std::make_unique<loopback::listener>(v4, k));
    list.add(v4, listeners.back()->port());
  }

  const outcome o = connect_to_list(list.head(), c.timeout_ms);

  EXPECT_EQ(o.status, c.status) << message(o);
  if (c.status == EAI_SYSTEM) {
    EXPECT_EQ(o.error, c.error) << std::strerror(o.error);
  }
  ASSERT_EQ(o.attempts.size(), c.min_start_ms.size());
  for (std::size_t i = 0; i < o.attempts.size(); ++i) {
    EXPECT_GE(o.attempts[i].started_ms, c.min_start_ms[i]) << i;
    EXPECT_LE(o.attempts[i].started_ms, c.max_start_ms[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, ConnectorTiming, ::testing::ValuesIn(timing_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A failure while an earlier attempt is pending starts the next at once.
TEST_F(Connector, FailureStartsTheNextAtOnce) {
  loopback::listener dead(v4, kind::silent);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, dead.port()).add(v4, loopback::refusing_port(v4)).add(v4, live.port());

  const outcome o = connect_to_list(list.head(), 5000);

  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 3U);
  EXPECT_EQ(o.attempts[1].error, ECONNREFUSED);
  EXPECT_LE(o.attempts[2].started_ms - o.attempts[1].ended_ms, 30);
  EXPECT_EQ(port_of(o.attempts[2]), live.port());
}

// A connect() that fails at once is closed, never handed out, and the next
// is tried at once.
TEST_F(Connector, ConnectFailingAtOnceIsNeverHandedOut) {
  loopback::listener first(v4);
  loopback::listener second(v4);
  loopback::address_list list;
  list.add(v4, first.port()).add(v4, second.port());
  connect_fails_once = EINVAL;

  const outcome o = connect_to_list(list.head(), 5000);

  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(o.attempts[0].error, EINVAL);
  EXPECT_LE(o.attempts[1].started_ms, 30);
  EXPECT_EQ(loopback::peer_port(o.fd.get()), second.port());
}

TEST_F(Connector, EntriesWithoutAddressAreSkipped) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port()).add(v4, live.port());
  list.head()->ai_addr = nullptr;

  const outcome o = connect_to_list(list.head(), 5000);

  ASSERT_EQ(o.status, 0) << message(o);
  EXPECT_EQ(o.attempts.size(), 1U);
}

// A list keeps its order and starts with its first entry's family;
// options.family filters it, first_family_count sets how many go first.
TEST_F(Connector, ListOrderFamilyFilterAndFirstFamilyCount) {
  if (skip_without_ipv6()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const std::vector<int> r4 = loopback::refusing_ports(v4, 3);
  const std::vector<int> r6 = loopback::refusing_ports(v6, 2);
  loopback::address_list list;
  list.add(v4, r4[0]).add(v4, r4[1]).add(v6, r6[0]).add(v6, r6[1]).add(v4, r4[2]);
  const auto families = [](const outcome &o) {
    std::vector<int> out;
    for (const quarn_connect_attempt &a : o.attempts) {
      out.push_back(family_of(a));
    }
    return out;
  };

  EXPECT_EQ(families(connect_to_list(list.head(), 0)), (std::vector<int>{v4, v6, v4, v6, v4}));
  quarn_connect_options options{};
  options.first_family_count = 2;
  EXPECT_EQ(families(connect_to_list(list.head(), 0, &options)),
            (std::vector<int>{v4, v4, v6, v4, v6}));
  options = quarn_connect_options{};
  options.family = v6;
  const outcome only6 = connect_to_list(list.head(), 0, &options);
  EXPECT_EQ(families(only6), (std::vector<int>{v6, v6}));
  EXPECT_EQ(only6.error, ECONNREFUSED);
}

// The time limit passing after the addresses are known but before any
// attempt began: a timeout, never a success without a socket. A loop that
// processes for the first time after the deadline, numeric, listed and by
// name.
TEST_F(Connector, DeadlineBeforeTheFirstAttemptIsATimeout) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  const std::string numeric = "127.0.0.1:" + std::to_string(live.port());
  for (const char *how : {"numeric", "list", "name"}) {
    quarn_connector *c = nullptr;
    const std::string which(how);
    ASSERT_EQ(which == "list"
                  ? quarn_connector_start_addresses(&c, list.head(), 30, nullptr)
                  : quarn_connector_start(&c, which == "name" ? "relay" : numeric.c_str(), 0, 0, 30,
                                          nullptr),
              0);
    std::this_thread::sleep_for(milliseconds(60));  // the lookups have answered too
    const outcome o = drive(c);
    quarn_connector_free(c);
    EXPECT_EQ(o.status, EAI_SYSTEM) << how << ": " << message(o);
    EXPECT_EQ(o.error, ETIMEDOUT) << how;
    EXPECT_FALSE(o.fd) << how;
    EXPECT_TRUE(o.attempts.empty()) << how;
  }
}

// A list races its stream entries (socket type 0 counts as stream); with
// none, the entries of its first entry's type. A datagram socket's
// connect() would otherwise win at once.
TEST_F(Connector, ListsRaceOneSocketType) {
  const int refused = loopback::refusing_port(v4);
  const struct {
    const char *name;
    std::vector<int> socktypes;
    int status;
    int error;
    std::size_t attempts;
  } cases[] = {
      {"dgram_before_stream", {SOCK_DGRAM, SOCK_STREAM, SOCK_RAW}, EAI_SYSTEM, ECONNREFUSED, 1},
      {"any_counts_as_stream", {SOCK_DGRAM, 0}, EAI_SYSTEM, ECONNREFUSED, 1},
      {"only_dgram", {SOCK_DGRAM, SOCK_DGRAM}, 0, 0, 1},
  };
  for (const auto &c : cases) {
    loopback::address_list list;
    std::uint32_t host = 1;
    for (std::size_t i = 0; i < c.socktypes.size(); ++i) {
      list.add_ipv4(host++, refused);
    }
    std::size_t i = 0;
    for (addrinfo *ai = list.head(); ai != nullptr; ai = ai->ai_next) {
      ai->ai_socktype = c.socktypes[i++];
      ai->ai_protocol = 0;
    }
    const outcome o = connect_to_list(list.head(), 5000);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << message(o);
    if (c.status == EAI_SYSTEM) {
      EXPECT_EQ(o.error, c.error) << c.name << ": " << std::strerror(o.error);
    }
    EXPECT_EQ(o.attempts.size(), c.attempts) << c.name;
  }
}

// Which entries are raced: IPv4 and IPv6 addresses whose ai_addrlen is at
// least the family's own (a sockaddr_storage's is fine); other families and
// shorter lengths are skipped.
TEST_F(Connector, EntryLengthsAndFamilies) {
  loopback::listener live(v4);
  sockaddr_storage storage{};
  auto &sin = reinterpret_cast<sockaddr_in &>(storage);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(live.port()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  const struct {
    const char *name;
    int family;
    sockaddr_storage *address;
    socklen_t length;
    int status;
  } cases[] = {
      {"storage_length", AF_INET, &storage, sizeof storage, 0},
      {"own_length", AF_INET, &storage, sizeof(sockaddr_in), 0},
      {"short", AF_INET, &storage, sizeof(sockaddr_in) - 1, EAI_NONAME},
      {"unix", AF_UNIX, &unix_address, 14, EAI_NONAME},
      {"unix_long", AF_UNIX, &unix_address, 57, EAI_NONAME},
      // An IPv4 address in an entry that says IPv6: neither is trusted.
      {"family_mismatch", AF_INET6, &storage, sizeof(sockaddr_in6), EAI_NONAME},
  };
  for (const auto &c : cases) {
    addrinfo entry{};
    entry.ai_family = c.family;
    entry.ai_socktype = SOCK_STREAM;
    entry.ai_addr = reinterpret_cast<sockaddr *>(c.address);
    entry.ai_addrlen = c.length;
    const outcome o = connect_to_list(&entry, 5000);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << message(o);
    if (c.status == 0) {
      EXPECT_EQ(loopback::peer_port(o.fd.get()), live.port()) << c.name;
      ASSERT_EQ(o.attempts.size(), 1U);
      EXPECT_EQ(o.attempts[0].address_length, sizeof(sockaddr_in)) << c.name;
    }
  }
}

// An address listed twice is tried once, the first time; in a list and in an
// answer.
TEST_F(Connector, RepeatedAddressesAreTriedOnce) {
  const std::vector<int> refused = loopback::refusing_ports(v4, 2);
  loopback::address_list list;
  list.add(v4, refused[0]).add(v4, refused[1]).add(v4, refused[0]).add(v4, refused[1]);
  list.add(v4, refused[0], SOCK_STREAM, 0);  // another protocol: another entry
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  for (const bool by_name : {false, true}) {
    const outcome o = by_name ? connect_by_name("relay", 5000) : connect_to_list(list.head(), 5000);
    EXPECT_EQ(o.error, ECONNREFUSED) << by_name;
    ASSERT_EQ(o.attempts.size(), 3U) << by_name;
    EXPECT_EQ(port_of(o.attempts[0]), refused[0]);
    EXPECT_EQ(port_of(o.attempts[1]), refused[1]);
    EXPECT_EQ(port_of(o.attempts[2]), refused[0]);
  }
}

// The duplicate set keeps what it has seen while it grows, and where codes
// collide or a probe wraps past the last slot: each of many addresses,
// listed twice, is tried once.
TEST_F(Connector, ManyRepeatedAddressesAreTriedOnce) {
  const int refused = loopback::refusing_port(v4);
  for (const std::uint32_t distinct : {10U, 300U}) {
    loopback::address_list list;
    for (int round = 0; round < 2; ++round) {
      for (std::uint32_t host = 1; host <= distinct; ++host) {
        list.add_ipv4(host, refused);
      }
    }
    const outcome o = connect_to_list(list.head(), 20000);
    EXPECT_EQ(o.error, ECONNREFUSED) << distinct;
    ASSERT_EQ(o.attempts.size(), distinct);
    for (std::uint32_t i = 0; i < distinct; ++i) {
      const auto &sin = reinterpret_cast<const sockaddr_in &>(o.attempts[i].address);
      EXPECT_EQ(ntohl(sin.sin_addr.s_addr), INADDR_LOOPBACK + i) << i;
    }
  }
}

// An answer that holds only entries without a socket address finds nothing.
TEST_F(Connector, AnswerWithoutSocketAddressesIsNoName) {
  loopback::address_list list;
  list.add(v4, 80);
  list.head()->ai_addr = nullptr;
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  const outcome o = connect_by_name("relay", 5000);
  EXPECT_EQ(o.status, EAI_NONAME) << message(o);
  EXPECT_FALSE(o.fd);
}

// The options: an attempt delay below 10 ms is raised to 10; the resolution
// delay sets how long attempts wait for IPv6 once IPv4 answered.
TEST_F(Connector, AttemptAndResolutionDelays) {
  loopback::listener dead(v4, kind::silent);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, dead.port()).add(v4, live.port());
  quarn_connect_options options{};
  options.attempt_delay_ms = 1;
  const outcome raised = connect_to_list(list.head(), 5000, &options);
  ASSERT_EQ(raised.status, 0) << message(raised);
  ASSERT_EQ(raised.attempts.size(), 2U);
  EXPECT_GE(raised.attempts[1].started_ms, 9);
  EXPECT_LT(raised.attempts[1].started_ms, 100);

  loopback::address_list live4;
  live4.add(v4, live.port());
  scripted_answer("relay", v4, 0, live4.head(), 0);
  scripted_answer("relay", v6, 0, nullptr, scripted_forever);
  options = quarn_connect_options{};
  options.resolution_delay_ms = 150;
  const outcome waited = connect_by_name("relay", 5000, &options);
  ASSERT_EQ(waited.status, 0) << message(waited);
  ASSERT_EQ(waited.attempts.size(), 1U);
  EXPECT_GE(waited.attempts[0].started_ms, 145);
  EXPECT_LT(waited.attempts[0].started_ms, 400);
}

// The lookup records: none for a numeric host; for a name, IPv6 first, what
// each answered and how many addresses new to the race it brought (a
// repeated one is no new one), and -1 for one pending when the race ended.
TEST_F(Connector, LookupRecords) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port()).add(v4, live.port()).add_ipv4(2, live.port());
  scripted_answer("relay", v4, 0, list.head(), 0);
  scripted_answer("relay", v6, EAI_FAIL, nullptr, 0);
  quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(5000));
  run_to_end(c);
  std::vector<quarn_connect_lookup> lookups = c.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  EXPECT_EQ(lookups[0].family, AF_INET6);
  EXPECT_EQ(lookups[0].status, EAI_FAIL);
  EXPECT_EQ(lookups[0].address_count, 0);
  EXPECT_EQ(lookups[1].family, AF_INET);
  EXPECT_EQ(lookups[1].status, 0);
  EXPECT_EQ(lookups[1].address_count, 2);
  EXPECT_GE(lookups[1].answered_ms, 0);

  scripted_answer("slow", v4, 0, list.head(), 0);
  scripted_answer("slow", v6, 0, nullptr, scripted_forever);
  quarn::connector half = quarn::connector::start("slow", 0, 0, milliseconds(5000));
  run_to_end(half);
  lookups = half.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  EXPECT_EQ(lookups[0].answered_ms, -1);
  EXPECT_EQ(lookups[0].status, 0);

  quarn::connector numeric = quarn::connector::start("127.0.0.1", live.port(), 0, milliseconds(0));
  EXPECT_TRUE(numeric.lookups().empty());
}

// Each record counts the addresses its own answer brought, not all so far;
// an answer with no address to race is EAI_NONAME.
TEST_F(Connector, LookupRecordsCountTheirOwnAddresses) {
  if (skip_without_ipv6()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener live(v4);
  loopback::listener dead6(v6, kind::silent);
  loopback::address_list list6;
  list6.add(v6, dead6.port());
  loopback::address_list list4;
  list4.add(v4, live.port()).add_ipv4(2, live.port());
  scripted_answer("relay", v6, 0, list6.head(), 0);
  scripted_answer("relay", v4, 0, list4.head(), 30);  // while the IPv6 attempt is pending
  quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(5000));
  run_to_end(c);
  std::vector<quarn_connect_lookup> lookups = c.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  EXPECT_EQ(lookups[0].address_count, 1);
  EXPECT_EQ(lookups[1].address_count, 2);

  loopback::address_list unusable;
  unusable.add(v4, live.port());
  unusable.head()->ai_addrlen = sizeof(sockaddr_in) - 1;
  scripted_answer("other", v4, 0, unusable.head(), 0);
  scripted_answer("other", v6, 0, list6.head(), 0);
  quarn::connector d = quarn::connector::start("other", 0, 0, milliseconds(300));
  run_to_end(d);
  lookups = d.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  EXPECT_EQ(lookups[1].status, EAI_NONAME);
  EXPECT_EQ(lookups[1].address_count, 0);
}

// While one lookup has answered and the other is pending, the wait lasts
// until something is due: no spinning.
TEST_F(Connector, HalfAnsweredLookupsDoNotSpin) {
  loopback::listener dead(v4, kind::silent);
  loopback::address_list list;
  list.add(v4, dead.port());
  scripted_answer("relay", v4, 0, list.head(), 0);
  scripted_answer("relay", v6, 0, nullptr, scripted_forever);
  const outcome o = connect_by_name("relay", 400);
  EXPECT_EQ(o.error, ETIMEDOUT) << message(o);
  EXPECT_LT(o.rounds, 20);
  ASSERT_EQ(o.attempts.size(), 1U);
  EXPECT_EQ(o.attempts[0].error, EINPROGRESS);
}

// The descriptor set as the lookups end, and stale events: once both
// lookups answered, only the pending sockets are wanted; a POLLIN for the
// closed wake descriptor, or a POLLOUT for a socket still connecting, keeps
// the race as it is; attempts() shows ended_ms -1 while pending.
TEST_F(Connector, DescriptorSetAndStaleEvents) {
  loopback::listener dead(v4, kind::silent);
  loopback::address_list list;
  list.add(v4, dead.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start(&c, "relay", 0, 0, 0, nullptr), 0);
  pollfd fds[4];
  int timeout_ms = 0;
  ASSERT_EQ(quarn_connector_fds(c, fds, 4, &timeout_ms), 1);
  const pollfd wake = fds[0];
  EXPECT_EQ(wake.events, POLLIN);
  while (quarn_connector_attempts(c, nullptr, 0) == 0) {
    ASSERT_EQ(poll(fds, 1, 1000), 1);
    ASSERT_EQ(quarn_connector_process(c, fds, 1), 1);
    ASSERT_GE(quarn_connector_fds(c, fds, 4, &timeout_ms), 0);
  }
  ASSERT_EQ(quarn_connector_fds(c, fds, 4, &timeout_ms), 1);
  EXPECT_EQ(fds[0].events, POLLOUT);
  EXPECT_EQ(timeout_ms, -1);
  const pollfd stale[2] = {{wake.fd, POLLIN, POLLIN}, {fds[0].fd, POLLOUT, POLLOUT}};
  EXPECT_EQ(quarn_connector_process(c, stale, 2), 1);
  quarn_connect_attempt a{};
  ASSERT_EQ(quarn_connector_attempts(c, &a, 1), 1);
  EXPECT_EQ(a.error, EINPROGRESS);
  EXPECT_EQ(a.ended_ms, -1);
  pollfd again[4];
  EXPECT_EQ(quarn_connector_fds(c, again, 4, &timeout_ms), 1);
  EXPECT_EQ(again[0].fd, fds[0].fd);
  quarn_connector_free(c);
}

// One attempt of several pending fails (its connection reset while the
// SYN is unanswered): the others stay watched, whichever of them it was,
// also when the pending list was exactly full.
TEST_F(Connector, PendingAttemptsStayWatched) {
  for (const int pending : {3, 4, 8}) {
    for (const int failing : {0, pending - 2, pending - 1}) {
      std::vector<std::unique_ptr<loopback::listener>> silent;
      loopback::address_list list;
      for (int i = 0; i < pending; ++i) {
        silent.push_back(std::make_unique<loopback::listener>(v4, kind::silent));
        list.add(v4, silent.back()->port());
      }
      quarn_connect_options options{};
      options.attempt_delay_ms = 10;
      quarn_connector *c = nullptr;
      ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 5000, &options), 0);
      std::vector<pollfd> fds(16);
      int count = 0;
      int timeout_ms = 0;
      while (count < pending) {
        EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 1);
        count = quarn_connector_fds(c, fds.data(), 16, &timeout_ms);
        if (count < pending) {
          std::this_thread::sleep_for(milliseconds(timeout_ms));
        }
      }
      const int lost = fds[static_cast<std::size_t>(failing)].fd;
      ASSERT_EQ(shutdown(lost, SHUT_RDWR), 0);
      pollfd ready{lost, POLLOUT, POLLOUT};
      EXPECT_EQ(quarn_connector_process(c, &ready, 1), 1);
      std::vector<pollfd> left(16);
      ASSERT_EQ(quarn_connector_fds(c, left.data(), 16, &timeout_ms), pending - 1);
      for (int i = 0, j = 0; i < pending; ++i) {
        if (i != failing) {
          EXPECT_EQ(left[static_cast<std::size_t>(j++)].fd, fds[static_cast<std::size_t>(i)].fd);
        }
      }
      quarn_connect_attempt attempts[8];
      ASSERT_EQ(quarn_connector_attempts(c, attempts, 8), pending);
      for (int i = 0; i < pending; ++i) {
        EXPECT_EQ(attempts[i].error, i == failing ? ECONNRESET : EINPROGRESS) << pending << i;
      }
      quarn_connector_free(c);
    }
  }
}

// Takes every descriptor below a lowered limit, so that socket() fails with
// EMFILE, until release(). A ceiling lowers the limit further: to a
// descriptor still open, so that closing it frees none.
class descriptors_exhausted {
 public:
  explicit descriptors_exhausted(int ceiling = INT_MAX) {
    getrlimit(RLIMIT_NOFILE, &before_);
    rlimit low = before_;
    const int lowest_free = fcntl(0, F_DUPFD, 0);
    close(lowest_free);
    low.rlim_cur = static_cast<rlim_t>(lowest_free < ceiling ? lowest_free : ceiling);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(0)) >= 0;) {
      fillers_.push_back(fd);
    }
  }
  descriptors_exhausted(const descriptors_exhausted &) = delete;
  descriptors_exhausted &operator=(const descriptors_exhausted &) = delete;
  ~descriptors_exhausted() { release(); }
  void release() {
    for (const int fd : fillers_) {
      close(fd);
    }
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  rlimit before_{};
  std::vector<int> fillers_;
};

// A socket hook's refusal is that attempt's connect() error: it ranks
// before a socket() error that came first.
TEST_F(Connector, HookRefusalRanksAsAConnectError) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port(), SOCK_STREAM, 250);  // socket() fails: EPROTONOSUPPORT
  list.add(v4, live.port());
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 5000, nullptr), 0);
  ASSERT_EQ(quarn_connector_set_socket_hook(
                c, [](void *, int, const sockaddr *, socklen_t) { return EPERM; }, nullptr),
            0);
  const outcome o = drive(c);
  quarn_connector_free(c);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(o.attempts[0].error, EPROTONOSUPPORT);
  EXPECT_EQ(o.status, EAI_SYSTEM);
  EXPECT_EQ(o.error, EPERM) << std::strerror(o.error);
}

// Every descriptor a connector opens for a name (the wake descriptor: an
// eventfd, or a pipe's two ends) is non-blocking and close-on-exec, and a
// readiness with nothing to read does not make process block.
TEST_F(Connector, WakeDescriptorsNeverBlockNorLeak) {
  scripted_answer("relay", AF_UNSPEC, 0, nullptr, scripted_forever);
  std::vector<int> before;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      before.push_back(fd);
    }
  }
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start(&c, "relay", 0, 0, 0, nullptr), 0);
  // Once both lookups are inside the resolver, which never answers, the
  // workers' check for free sockets (three, for a moment) is over.
  for (int waited_ms = 0; scripted_queries(nullptr, 0) < 2 && waited_ms < 2000; ++waited_ms) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  int opened = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 && std::find(before.begin(), before.end(), fd) == before.end()) {
      ++opened;
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    }
  }
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 2);
  pollfd fds[2];
  int timeout_ms = 0;
  ASSERT_EQ(quarn_connector_fds(c, fds, 2, &timeout_ms), 1);
  fds[0].revents = POLLIN;  // nothing was written
  const auto start = steady::now();
  EXPECT_EQ(quarn_connector_process(c, fds, 1), 1);
  EXPECT_LT(steady::now() - start, milliseconds(1000));
  quarn_connector_free(c);
}

// After a resource error the next try waits 4 ms, then 8 ms, doubling, while
// nothing is pending; once a socket opens, the wait starts again at 4 ms.
TEST_F(Connector, ResourceWaitDoublesThenStartsAgain) {
  const std::vector<int> refused = loopback::refusing_ports(v4, 2);
  loopback::address_list list;
  list.add(v4, refused[0]).add(v4, refused[1]);
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 0, nullptr), 0);
  // Once a socket opens, the hook takes every descriptor: its connect() is
  // refused and the second address meets EMFILE at once.
  std::unique_ptr<descriptors_exhausted> exhausted;
  ASSERT_EQ(quarn_connector_set_socket_hook(
                c,
                [](void *arg, int fd, const sockaddr *, socklen_t) {
                  static_cast<std::unique_ptr<descriptors_exhausted> *>(arg)->reset(
                      new descriptors_exhausted(fd));
                  return 0;
                },
                &exhausted),
            0);
  int timeout_ms = -1;
  const auto wait_after_process = [&] {
    EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 1);
    EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &timeout_ms), 0);
    return timeout_ms;
  };
  exhausted = std::make_unique<descriptors_exhausted>();
  const int first = wait_after_process();
  EXPECT_GE(first, 3);
  EXPECT_LE(first, 4);
  std::this_thread::sleep_for(milliseconds(first + 1));
  const int second = wait_after_process();
  EXPECT_GE(second, 7);
  EXPECT_LE(second, 8);
  exhausted.reset();
  std::this_thread::sleep_for(milliseconds(second + 1));
  std::vector<pollfd> fds(4);
  for (int round = 0; round < 1000 && quarn_connector_attempts(c, nullptr, 0) < 4; ++round) {
    const int n = quarn_connector_fds(c, fds.data(), 4, &timeout_ms);
    (void)poll(fds.data(), static_cast<nfds_t>(n), 2);
    EXPECT_EQ(quarn_connector_process(c, fds.data(), n), 1);
  }
  quarn_connect_attempt attempts[4];
  ASSERT_EQ(quarn_connector_attempts(c, attempts, 4), 4);
  EXPECT_EQ(attempts[2].error, ECONNREFUSED);
  EXPECT_EQ(attempts[3].error, EMFILE);
  EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &timeout_ms), 0);
  EXPECT_LE(timeout_ms, 4);
  exhausted.reset();
  quarn_connector_free(c);
}

// One EMFILE from socket() does not lose the address, nor a call whose
// limit is below the attempt delay: with nothing else pending the address is
// tried again within a few ms, before the untried ones.
TEST_F(Connector, ResourceErrorKeepsTheAddress) {
  loopback::listener first(v4);
  loopback::listener second(v4);
  loopback::address_list list;
  list.add(v4, first.port()).add(v4, second.port());
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 200, nullptr), 0);  // < 250 ms

  descriptors_exhausted exhausted;
  EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 1);
  exhausted.release();

  const outcome o = drive(c);
  quarn_connector_free(c);
  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(o.attempts[0].error, EMFILE);
  EXPECT_LT(o.attempts[1].started_ms, 100);
  EXPECT_EQ(o.attempts[1].error, 0);
  EXPECT_EQ(loopback::peer_port(o.fd.get()), first.port());
}

// An eventfd() that meets a resource error does not fail a connector by
// name: it looks for the answers on a short timer.
TEST_F(Connector, NoWakeDescriptorStillConnects) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 20);
  quarn_connector *c = nullptr;
  {
    descriptors_exhausted exhausted;
    ASSERT_EQ(quarn_connector_start(&c, "relay", 0, 0, 2000, nullptr), 0);
  }
  pollfd fds[2];
  int timeout_ms = -1;
  EXPECT_EQ(quarn_connector_fds(c, fds, 2, &timeout_ms), 0);
  EXPECT_GE(timeout_ms, 0);
  EXPECT_LE(timeout_ms, 10);
  const outcome o = drive(c);
  quarn_connector_free(c);
  ASSERT_EQ(o.status, 0) << message(o);
  EXPECT_EQ(loopback::peer_port(o.fd.get()), live.port());
}

// Only resource errors: the call reports the resource error, not ETIMEDOUT.
TEST_F(Connector, OnlyResourceErrorsAreReported) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  descriptors_exhausted exhausted;
  const outcome o = connect_to_list(list.head(), 0);
  exhausted.release();
  EXPECT_EQ(o.status, EAI_SYSTEM);
  EXPECT_EQ(o.error, EMFILE) << std::strerror(o.error);
  EXPECT_EQ(o.attempts.size(), 3U);  // tried again, then given up
}

// Without a wake descriptor the answers are looked for on a timer that counts
// down to a time of its own, like every other timeout: a loop that asks for
// the set often but processes the connector only when its timeout has passed
// still processes it.
TEST_F(Connector, AnswerPollCountsDown) {
  scripted_answer("relay", AF_UNSPEC, 0, nullptr, scripted_forever);
  quarn_connector *c = nullptr;
  {
    descriptors_exhausted exhausted;
    ASSERT_EQ(quarn_connector_start(&c, "relay", 0, 0, 0, nullptr), 0);
  }
  int first = -1;
  EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &first), 0);
  EXPECT_LE(first, 5);  // less when the start took a while (tsan)
  int later = -1;
  for (int round = 0; round < 100 && later != 0; ++round) {
    std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &later), 0);
    EXPECT_LE(later, first);
  }
  EXPECT_EQ(later, 0);
  EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 1);
  EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &later), 0);
  EXPECT_GT(later, 0);  // the next look is due later again
  quarn_connector_free(c);
}

// A lookup that failed for want of a descriptor or memory said nothing about
// the name: it is asked again, soon when nothing else is pending, and a
// resource error that lasts is reported as one, never as "not known".
struct lookup_failure_case {
  const char *name;
  int status;  // what the resolver fails with, and its errno
  int error;
  int failures;  // how many times in a row, for each family
  int want_status;
  int want_error;  // for EAI_SYSTEM
};

#ifdef EAI_NODATA
constexpr int no_data = EAI_NODATA;
#else
constexpr int no_data = EAI_NONAME;
#endif

void PrintTo(const lookup_failure_case &c, std::ostream *os) { *os << c.name; }

const lookup_failure_case lookup_failure_cases[] = {
    {"emfile_once_then_answered", EAI_SYSTEM, EMFILE, 1, 0, 0},
    {"noname_with_emfile_twice", EAI_NONAME, EMFILE, 2, 0, 0},
    {"memory_once", EAI_MEMORY, 0, 1, 0, 0},
    {"system_without_errno", EAI_SYSTEM, 0, 1, 0, 0},
    {"enfile_for_good", EAI_SYSTEM, ENFILE, 100, EAI_SYSTEM, ENFILE},
    {"noname_with_emfile_for_good", EAI_NONAME, EMFILE, 100, EAI_SYSTEM, EMFILE},
    {"nodata_with_enobufs_is_an_answer", no_data, ENOBUFS, 1, EAI_NONAME, 0},
    {"memory_for_good", EAI_MEMORY, 0, 100, EAI_MEMORY, 0},
    {"system_without_errno_for_good", EAI_SYSTEM, 0, 100, EAI_AGAIN, 0},
    {"noname_with_another_errno_is_an_answer", EAI_NONAME, EACCES, 1, EAI_NONAME, 0},
};

class ConnectorLookupFailures : public Connector,
                                public ::testing::WithParamInterface<lookup_failure_case> {};

TEST_P(ConnectorLookupFailures, ResourceFailuresAreAskedAgain) {
  const lookup_failure_case &t = GetParam();
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", v4, 0, list.head(), 0);
  scripted_answer("relay", v6, no_data, nullptr, 0);
  for (const int family : {v6, v4}) {
    scripted_fail_first("relay", family, t.failures, t.status, t.error);
  }
  // A limit below the attempt delay: the tries again come within a few ms.
  quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(200));
  const outcome o = drive(c.get());
  EXPECT_EQ(o.status, t.want_status) << message(o);
  if (t.want_status == EAI_SYSTEM) {
    EXPECT_EQ(o.error, t.want_error) << std::strerror(o.error);
  }
  const std::vector<quarn_connect_lookup> lookups = c.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  const bool answered = t.want_status == EAI_NONAME;  // the failure was an answer
  if (t.want_status == 0) {
    EXPECT_EQ(lookups[1].status, 0);
    EXPECT_EQ(lookups[1].address_count, 1);
  } else {
    for (const quarn_connect_lookup &l : lookups) {
      EXPECT_EQ(l.status, answered ? t.status : t.want_status);
      EXPECT_EQ(l.error, t.want_error);
    }
  }
  std::vector<scripted_query> queries(64);
  queries.resize(static_cast<std::size_t>(scripted_queries(queries.data(), 64)));
  const int asked = answered ? 1 : t.failures >= 100 ? 3 : t.failures + 1;
  EXPECT_EQ(queries.size(), static_cast<std::size_t>(2 * asked));
}

INSTANTIATE_TEST_SUITE_P(Resolver, ConnectorLookupFailures,
                         ::testing::ValuesIn(lookup_failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The limit coming while the lookups wait to be asked again (tried at 0 and
// 4 ms, next at 12): their resource error, not "not known". A run whose
// lookup was still running at the limit (EAI_AGAIN: a slow machine,
// sanitizers) shows nothing, and another is made.
TEST_F(Connector, LookupsWaitingToBeAskedAgainAtTheLimitEndInTheirError) {
#ifdef QUARN_TESTS_EMULATED
  GTEST_SKIP() << "a window of a few ms, which qemu-user overruns";
#endif
  for (int run = 0; run < 20; ++run) {
    scripted_reset();
    for (const int family : {v6, v4}) {
      scripted_fail_first("relay", family, 100, EAI_SYSTEM, ENFILE);
    }
    quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(10));
    const outcome o = drive(c.get());
    if (o.status == EAI_AGAIN) {
      continue;
    }
    EXPECT_EQ(o.status, EAI_SYSTEM) << message(o);
    EXPECT_EQ(o.error, ENFILE) << std::strerror(o.error);
    return;
  }
  GTEST_SKIP() << "every run's lookups were still running at the 10 ms limit";
}

// A lookup that would start while the process has no descriptor to spare
// is not sent to the resolver (glibc would misreport it, see the pool) but
// fails for want of descriptors, is asked again, and ends in the resource
// error; once descriptors are free again the name connects.
TEST_F(Connector, LookupAtTheDescriptorLimitIsAskedAgain) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", v4, 0, list.head(), 0);
  scripted_answer("relay", v6, no_data, nullptr, 0);
  {
    descriptors_exhausted exhausted;
    quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(5000));
    const outcome o = drive(c.get());
    EXPECT_EQ(o.status, EAI_SYSTEM) << message(o);
    EXPECT_EQ(o.error, EMFILE) << std::strerror(o.error);
    for (const quarn_connect_lookup &l : c.lookups()) {
      EXPECT_EQ(l.status, EAI_SYSTEM);
      EXPECT_EQ(l.error, EMFILE);
    }
  }
  EXPECT_EQ(scripted_queries(nullptr, 0), 0);
  const outcome o = connect_by_name("relay", 5000);
  ASSERT_EQ(o.status, 0) << message(o);
  EXPECT_EQ(scripted_queries(nullptr, 0), 2);
}

// A lookup record's error is errno only for EAI_SYSTEM; an errno left over
// from a failure of another kind is no part of it.
TEST_F(Connector, LookupRecordErrorOnlyForSystemErrors) {
  scripted_fail_first("relay", v6, 1, EAI_AGAIN, EAGAIN);
  scripted_fail_first("relay", v4, 1, EAI_SYSTEM, EACCES);
  quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(5000));
  run_to_end(c);
  const std::vector<quarn_connect_lookup> lookups = c.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  EXPECT_EQ(lookups[0].status, EAI_AGAIN);
  EXPECT_EQ(lookups[0].error, 0);
  EXPECT_EQ(lookups[1].status, EAI_SYSTEM);
  EXPECT_EQ(lookups[1].error, EACCES);
}

// A datagram connect() to port 0 succeeds on Linux without connecting the
// socket (getpeername says ENOTCONN): no address to send to is no success.
TEST_F(Connector, DatagramWithoutPortIsNoConnection) {
  const outcome o = connect_by_name("udp/127.0.0.1", 2000);
  EXPECT_EQ(o.status, EAI_SYSTEM) << message(o);
  EXPECT_EQ(o.error, EDESTADDRREQ) << std::strerror(o.error);
  EXPECT_FALSE(o.fd);
}

// A socket connected to itself is no connection, over either family.
TEST_F(Connector, SelfConnectionIsRefused) {
  for (const int family : {v4, v6}) {
    if (family == v6 && skip_without_ipv6()) {
      continue;
    }
    loopback::listener live(family);
    loopback::address_list list;
    list.add(family, loopback::refusing_port(family)).add(family, live.port());
    connect_to_self = true;
    quarn_connector *c = nullptr;
    ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 5000, nullptr), 0);
    EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 1);  // the first attempt begun
    connect_to_self = false;
    const outcome o = drive(c);
    quarn_connector_free(c);

    ASSERT_EQ(o.status, 0) << family << ": " << message(o);
    ASSERT_EQ(o.attempts.size(), 2U);
    EXPECT_EQ(o.attempts[0].error, ECONNREFUSED) << family;
    EXPECT_EQ(loopback::peer_port(o.fd.get()), live.port());
  }
}

// With no limit and nothing due, the wait has no timeout: no spinning.
TEST_F(Connector, WaitsWithoutLimitWithoutSpinning) {
  loopback::listener dead(v4, kind::silent);
  loopback::address_list list;
  list.add(v4, dead.port());
  scripted_answer("slow", AF_UNSPEC, 0, list.head(), scripted_forever);
  for (const bool by_name : {false, true}) {
    quarn_connector *c = nullptr;
    ASSERT_EQ(by_name ? quarn_connector_start(&c, "slow", 0, 0, -5, nullptr)
                      : quarn_connector_start_addresses(&c, list.head(), 0, nullptr),
              0);
    pollfd fds[4];
    int timeout_ms = 0;
    EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 1);
    const int count = quarn_connector_fds(c, fds, 4, &timeout_ms);
    EXPECT_EQ(count, 1) << by_name;
    EXPECT_EQ(fds[0].events, by_name ? POLLIN : POLLOUT);
    EXPECT_EQ(timeout_ms, -1) << by_name;
    EXPECT_EQ(poll(fds, 1, 100), 0);
    quarn_connector_free(c);
  }
}

// fds() with too small an array says how many it needs and fills what fits.
TEST_F(Connector, FdsWithTooSmallAnArray) {
  loopback::listener dead1(v4, kind::silent);
  loopback::listener dead2(v4, kind::silent);
  loopback::listener dead3(v4, kind::silent);
  loopback::address_list list;
  list.add(v4, dead1.port()).add(v4, dead2.port()).add(v4, dead3.port());
  quarn_connect_options options{};
  options.attempt_delay_ms = 10;
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 0, &options), 0);
  const auto until = steady::now() + std::chrono::seconds(5);
  pollfd fds[3];
  int timeout_ms = 0;
  while (quarn_connector_fds(c, fds, 3, &timeout_ms) < 3 && steady::now() < until) {
    poll(nullptr, 0, timeout_ms);
    quarn_connector_process(c, nullptr, 0);
  }
  EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &timeout_ms), 3);
  pollfd one[1] = {{-7, 0, 0}};
  EXPECT_EQ(quarn_connector_fds(c, one, 1, &timeout_ms), 3);
  EXPECT_EQ(one[0].fd, fds[0].fd);
  EXPECT_EQ(one[0].events, POLLOUT);
  quarn_connector_free(c);
}

// The result before the end, and twice after it.
TEST_F(Connector, ResultBeforeAndAfterTheEnd) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 0, nullptr), 0);
  int fd = -2;
  EXPECT_EQ(quarn_connector_result(c, &fd), EAI_SYSTEM);
  EXPECT_EQ(errno, EINPROGRESS);
  EXPECT_EQ(fd, -2);
  outcome o = drive(c);
  ASSERT_EQ(o.status, 0);
  EXPECT_NE(fcntl(o.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(o.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  fd = -2;
  EXPECT_EQ(quarn_connector_result(c, &fd), EAI_SYSTEM);  // handed over once
  EXPECT_EQ(errno, EALREADY);
  EXPECT_EQ(fd, -2);
  int timeout_ms = 0;
  EXPECT_EQ(quarn_connector_fds(c, nullptr, 0, &timeout_ms), 0);
  EXPECT_EQ(timeout_ms, -1);
  EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 0);
  quarn_connector_free(c);
}

// Errors of the host specification come from the result, after a process;
// fds() before it asks for that process at once. A host in brackets is an
// IPv6 address, and a family filter that rules out a numeric host finds
// nothing, as for a name.
TEST_F(Connector, SpecificationErrorsComeFromTheResult) {
  const struct {
    const char *spec;
    int family;
    int status;
  } cases[] = {
      {"relay:70000", 0, EAI_SERVICE},
      {"relay", 12345, EAI_FAMILY},
      {"[127.0.0.1]:80", 0, EAI_NONAME},
      {"[relay]:80", 0, EAI_NONAME},
      {"[::1]:80", AF_INET, EAI_NONAME},
      {"127.0.0.1:80", AF_INET6, EAI_NONAME},
      {"[::ffff:127.0.0.1]:80", AF_INET, EAI_NONAME},
  };
  for (const auto &c : cases) {
    quarn_connect_options options{};
    options.family = c.family;
    quarn_connector *connector = nullptr;
    ASSERT_EQ(quarn_connector_start(&connector, c.spec, 0, 0, 0, &options), 0) << c.spec;
    int timeout_ms = -1;
    EXPECT_EQ(quarn_connector_fds(connector, nullptr, 0, &timeout_ms), 0) << c.spec;
    EXPECT_EQ(timeout_ms, 0) << c.spec;
    const outcome o = drive(connector);
    quarn_connector_free(connector);
    EXPECT_EQ(o.status, c.status) << c.spec << ": " << message(o);
  }
  scripted_query queries[16];
  const int count = scripted_queries(queries, 16);
  for (int i = 0; i < count && i < 16; ++i) {
    EXPECT_NE(queries[i].hints.ai_flags & AI_NUMERICHOST, 0) << queries[i].host;  // no lookup
  }
}

// A v4-mapped address in brackets is an IPv6 address and connects as one.
TEST_F(Connector, MappedIpv4InBracketsIsIpv6) {
  if (skip_without_ipv6()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener live(v4);
  const std::string spec = "[::ffff:127.0.0.1]:" + std::to_string(live.port());
  const outcome o = connect_by_name(spec.c_str(), 5000);
  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 1U);
  EXPECT_EQ(family_of(o.attempts[0]), v6);
}

// free() at every stage leaves nothing behind: descriptors and lists are
// counted by the fixture, after the lookups dropped here have answered.
TEST_F(Connector, FreeAtEveryStage) {
  loopback::listener dead(v4, kind::silent);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, dead.port()).add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  scripted_answer("slow", AF_UNSPEC, 0, list.head(), scripted_forever);
  for (int stage = 0; stage < 6; ++stage) {
    quarn_connector *c = nullptr;
    ASSERT_EQ(quarn_connector_start(&c, stage == 0 ? "slow" : "relay", 0, 0, 0, nullptr), 0);
    const auto until = steady::now() + std::chrono::seconds(5);
    const auto run_while = [&](auto condition) {
      pollfd fds[8];
      int ready = 0;
      while (condition() && steady::now() < until && quarn_connector_process(c, fds, ready)) {
        int timeout_ms = 0;
        const int count = quarn_connector_fds(c, fds, 8, &timeout_ms);
        ready = poll(fds, static_cast<nfds_t>(count), timeout_ms) < 0 ? 0 : count;
      }
    };
    const auto attempts = [&] { return quarn_connector_attempts(c, nullptr, 0); };
    switch (stage) {
      case 0: break;                                             // lookup never answers
      case 1: break;                                             // lookups just started
      case 2: run_while([&] { return attempts() < 1; }); break;  // first attempt pending
      case 3: run_while([&] { return attempts() < 2; }); break;  // two pending
      case 4: run_while([] { return true; }); break;             // finished, socket not taken
      default: {
        run_while([] { return true; });
        int fd = -1;
        ASSERT_EQ(quarn_connector_result(c, &fd), 0);
        close(fd);  // taken
      }
    }
    quarn_connector_free(c);
  }
}

// A dropped lookup's answer is never written to a descriptor that took its
// wake descriptor's number since (both numbers, for a pipe's two ends).
TEST_F(Connector, DroppedLookupWritesNowhere) {
  scripted_answer("slow", AF_UNSPEC, 0, nullptr, scripted_forever);
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start(&c, "slow", 0, 0, 0, nullptr), 0);
  pollfd fds[2];
  int timeout_ms = 0;
  ASSERT_EQ(quarn_connector_fds(c, fds, 2, &timeout_ms), 1);
  const int number = fds[0].fd;
  while (scripted_waiting() < 2) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  quarn_connector_free(c);
  const int reused[2] = {eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                         eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  EXPECT_EQ(reused[0], number);
  scripted_release();
  while (scripted_waiting() > 0) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(20));
  for (const int fd : reused) {
    std::uint64_t value = 0;
    EXPECT_EQ(read(fd, &value, sizeof value), -1) << fd;
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
  }
}

// Many connectors in one thread, all through the lookup pool.
TEST_F(Connector, AThousandInOneThread) {
  constexpr int count = 1000;
  rlimit limit{};  // a socket and an eventfd each
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4 * count) {
    limit.rlim_cur = limit.rlim_max < 4 * count ? limit.rlim_max : 4 * count;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  loopback::listener live(v4, kind::draining);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  std::vector<quarn_connector *> connectors(count);
  for (quarn_connector *&c : connectors) {
    ASSERT_EQ(quarn_connector_start(&c, "relay", 0, 0, 20000, nullptr), 0);
  }
  std::vector<pollfd> fds;
  std::vector<int> owner;  // the connector of each entry
  std::vector<bool> working(count, true);
  int left = count;
  int connected = 0;
  while (left > 0) {
    fds.clear();
    owner.clear();
    int timeout_ms = -1;
    for (int i = 0; i < count; ++i) {
      if (!working[static_cast<std::size_t>(i)]) {
        continue;
      }
      pollfd some[4];
      int wait = -1;
      const int n = quarn_connector_fds(connectors[static_cast<std::size_t>(i)], some, 4, &wait);
      for (int k = 0; k < n && k < 4; ++k) {
        fds.push_back(some[k]);
        owner.push_back(i);
      }
      if (wait >= 0 && (timeout_ms < 0 || wait < timeout_ms)) {
        timeout_ms = wait;
      }
    }
    ASSERT_GE(poll(fds.data(), fds.size(), timeout_ms), 0);
    std::vector<bool> touched(count, false);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0) {
        const int i = owner[k];
        touched[static_cast<std::size_t>(i)] = true;
        if (quarn_connector_process(connectors[static_cast<std::size_t>(i)], &fds[k], 1) == 0) {
          working[static_cast<std::size_t>(i)] = false;
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      if (working[static_cast<std::size_t>(i)] && !touched[static_cast<std::size_t>(i)] &&
          quarn_connector_process(connectors[static_cast<std::size_t>(i)], nullptr, 0) == 0) {
        working[static_cast<std::size_t>(i)] = false;
      }
    }
    left = 0;
    for (int i = 0; i < count; ++i) {
      left += working[static_cast<std::size_t>(i)] ? 1 : 0;
    }
  }
  for (quarn_connector *c : connectors) {
    int fd = -1;
    if (quarn_connector_result(c, &fd) == 0) {
      ++connected;
      close(fd);
    }
    quarn_connector_free(c);
  }
  EXPECT_EQ(connected, count);
}

// After fork(), the child connects by name through a pool of its own, and
// frees a connector inherited from the parent.
TEST_F(Connector, ForkThenConnectByNameInTheChild) {
#ifdef QUARN_TESTS_EMULATED
  GTEST_SKIP() << "qemu-user aborts in a child forked from a threaded program";
#endif
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  scripted_answer("slow", AF_UNSPEC, 0, list.head(), scripted_forever);
  ASSERT_EQ(connect_by_name("relay", 5000).status, 0);  // the pool runs now
  quarn_connector *inherited = nullptr;
  ASSERT_EQ(quarn_connector_start(&inherited, "slow", 0, 0, 0, nullptr), 0);
  while (scripted_waiting() < 2) {
    std::this_thread::sleep_for(milliseconds(1));
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    quarn_connector_free(inherited);
    quarn_connector *c = nullptr;
    int code = 1;
    if (quarn_connector_start(&c, "relay", 0, 0, 5000, nullptr) == 0) {
      const outcome o = drive(c);
      code = o.status == 0 && loopback::peer_port(o.fd.get()) == live.port() ? 0 : 2;
      quarn_connector_free(c);
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  quarn_connector_free(inherited);
}

}  // namespace

namespace {

// The socket hook: what it saw of each attempt, and what it answers.
struct hook_record {
  std::vector<int> ports;  // of each call's address
  int calls_while_connected = 0;
  int refuse_first = 0;  // errno for the first call(s), 0: none
  int refusals_left = 0;
  std::uint32_t bind_to = 0;  // an IPv4 source in host order, 0: none
};

int record_hook(void *arg, int fd, const sockaddr *address, socklen_t length) {
  auto &r = *static_cast<hook_record *>(arg);
  const auto &sin = *reinterpret_cast<const sockaddr_in *>(address);
  EXPECT_EQ(length, sizeof(sockaddr_in));
  r.ports.push_back(ntohs(sin.sin_port));
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0) {
    ++r.calls_while_connected;  // connect() already called
  }
  if (r.bind_to != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(r.bind_to);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0) {
      return errno;
    }
  }
  if (r.refusals_left > 0) {
    --r.refusals_left;
    return r.refuse_first;
  }
  return 0;
}

outcome connect_with_hook(const addrinfo *list, hook_record &record) {
  quarn_connector *c = nullptr;
  EXPECT_EQ(quarn_connector_start_addresses(&c, list, 5000, nullptr), 0);
  EXPECT_EQ(quarn_connector_set_socket_hook(c, record_hook, &record), 0);
  outcome o = drive(c);
  quarn_connector_free(c);
  return o;
}

}  // namespace

// The hook sees each attempt's socket once, before connect(), with that
// attempt's address; its error is that attempt's, and the race goes on.
TEST_F(Connector, SocketHookSeesEveryAttemptBeforeConnect) {
  const int refused = loopback::refusing_port(v4);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, refused).add(v4, live.port());

  hook_record seen;
  const outcome o = connect_with_hook(list.head(), seen);
  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(seen.ports, (std::vector<int>{refused, live.port()}));
  EXPECT_EQ(seen.calls_while_connected, 0);

  hook_record refusing_first;
  refusing_first.refuse_first = EPERM;
  refusing_first.refusals_left = 1;
  const outcome second = connect_with_hook(list.head(), refusing_first);
  ASSERT_EQ(second.status, 0) << message(second);
  ASSERT_EQ(second.attempts.size(), 2U);
  EXPECT_EQ(second.attempts[0].error, EPERM);
  EXPECT_EQ(loopback::peer_port(second.fd.get()), live.port());

  hook_record refusing_all;
  refusing_all.refuse_first = EPERM;
  refusing_all.refusals_left = 2;
  const outcome none = connect_with_hook(list.head(), refusing_all);
  EXPECT_EQ(none.status, EAI_SYSTEM);
  EXPECT_EQ(none.error, EPERM) << std::strerror(none.error);
}

// A hook that binds 127.0.0.5: the listener sees the connection from there.
TEST_F(Connector, SocketHookBindsTheSource) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  hook_record binding;
  binding.bind_to = INADDR_LOOPBACK + 4;  // 127.0.0.5
  const outcome o = connect_with_hook(list.head(), binding);
  ASSERT_EQ(o.status, 0) << message(o);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  ASSERT_EQ(getsockname(o.fd.get(), reinterpret_cast<sockaddr *>(&self), &length), 0);
  EXPECT_EQ(ntohl(self.sin_addr.s_addr), INADDR_LOOPBACK + 4);
}

// What a hook returns is checked where it comes in: 0 goes on, an errno value
// ends the attempt with it, and anything else (-1, the usual C failure; an
// attempt "in progress"; no errno at all) ends it with EINVAL, so that a
// failed attempt never looks pending and errno is never -1.
struct hook_result_case {
  const char *name;
  int returned;
  int want_error;  // of the attempt, and of the race; 0: it connects
};

void PrintTo(const hook_result_case &c, std::ostream *os) { *os << c.name; }

const hook_result_case hook_result_cases[] = {
    {"zero", 0, 0},
    {"errno_value", EACCES, EACCES},
    {"minus_one", -1, EINVAL},
    {"in_progress", EINPROGRESS, EINVAL},
    {"already", EALREADY, EINVAL},
    {"no_errno_value", 1 << 20, EINVAL},
};

class ConnectorHookResults : public Connector,
                             public ::testing::WithParamInterface<hook_result_case> {};

TEST_P(ConnectorHookResults, CheckedAtTheBoundary) {
  const hook_result_case &t = GetParam();
  loopback::listener live(v4);
  quarn_connector *c = nullptr;
  const std::string spec = "127.0.0.1:" + std::to_string(live.port());
  ASSERT_EQ(quarn_connector_start(&c, spec.c_str(), 0, 0, 5000, nullptr), 0);
  int returned = t.returned;
  ASSERT_EQ(
      quarn_connector_set_socket_hook(
          c, [](void *arg, int, const sockaddr *, socklen_t) { return *static_cast<int *>(arg); },
          &returned),
      0);
  const outcome o = drive(c);
  quarn_connector_free(c);
  ASSERT_EQ(o.attempts.size(), 1U);
  EXPECT_EQ(o.attempts[0].error, t.want_error);
  EXPECT_GE(o.attempts[0].ended_ms, 0);
  if (t.want_error == 0) {
    EXPECT_EQ(o.status, 0) << message(o);
  } else {
    EXPECT_EQ(o.status, EAI_SYSTEM) << message(o);
    EXPECT_EQ(o.error, t.want_error) << std::strerror(o.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Hook, ConnectorHookResults, ::testing::ValuesIn(hook_result_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One process call stops starting attempts at the deadline, however long the
// hook takes, and each attempt's start is when it began.
TEST_F(Connector, SlowHookStopsAtTheDeadline) {
  loopback::address_list list;
  for (const int port : loopback::refusing_ports(v4, 40)) {
    list.add(v4, port);
  }
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 300, nullptr), 0);
  ASSERT_EQ(quarn_connector_set_socket_hook(
                c,
                [](void *, int, const sockaddr *, socklen_t) {
                  std::this_thread::sleep_for(milliseconds(100));
                  return EACCES;
                },
                nullptr),
            0);
  const auto start = steady::now();
  EXPECT_EQ(quarn_connector_process(c, nullptr, 0), 0);
  const long long took = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
  const outcome o = drive(c);
  quarn_connector_free(c);
  EXPECT_LT(took, 1000);
  EXPECT_EQ(o.status, EAI_SYSTEM);
  EXPECT_EQ(o.error, ETIMEDOUT) << std::strerror(o.error);  // addresses left untried
  ASSERT_GE(o.attempts.size(), 3U);
  EXPECT_LE(o.attempts.size(), 5U);
  for (std::size_t i = 1; i < o.attempts.size(); ++i) {
    EXPECT_GE(o.attempts[i].started_ms, o.attempts[i - 1].started_ms + 90);
  }
}

// A hook that breaks the contract (the socket made blocking, closed, or
// replaced) fails that attempt with EINVAL and corrupts nothing; the next
// address is tried as after any failure.
struct hook_breach_case {
  const char *name;
  int (*hook)(void *, int, const sockaddr *, socklen_t);
};

void PrintTo(const hook_breach_case &c, std::ostream *os) { *os << c.name; }

const hook_breach_case hook_breach_cases[] = {
    {"made_blocking",
     [](void *, int fd, const sockaddr *, socklen_t) {
       return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? 0 : errno;
     }},
    {"closed",
     [](void *, int fd, const sockaddr *, socklen_t) {
       close(fd);
       return 0;
     }},
    {"replaced",
     [](void *, int fd, const sockaddr *, socklen_t) {
       const int other = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
       const int replaced = dup2(other, fd) == fd ? 0 : errno;
       close(other);
       return replaced;
     }},
};

class ConnectorHookBreaches : public Connector,
                              public ::testing::WithParamInterface<hook_breach_case> {};

TEST_P(ConnectorHookBreaches, FailTheAttempt) {
  loopback::listener first(v4);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, first.port()).add(v4, live.port());
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 5000, nullptr), 0);
  int calls = 0;
  struct state {
    int *calls;
    int (*hook)(void *, int, const sockaddr *, socklen_t);
  } s{&calls, GetParam().hook};
  ASSERT_EQ(quarn_connector_set_socket_hook(
                c,
                [](void *arg, int fd, const sockaddr *a, socklen_t l) {
                  auto &st = *static_cast<state *>(arg);
                  return (*st.calls)++ == 0 ? st.hook(nullptr, fd, a, l) : 0;
                },
                &s),
            0);
  const outcome o = drive(c);
  quarn_connector_free(c);
  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(o.attempts[0].error, EINVAL);
  EXPECT_EQ(o.attempts[1].error, 0);
}

INSTANTIATE_TEST_SUITE_P(Hook, ConnectorHookBreaches, ::testing::ValuesIn(hook_breach_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A hook that calls back into its own connector: quarn_connector_process
// from the hook fails that attempt with EINVAL; quarn_connector_free from
// the hook frees the connector once the hook has returned (ASan sees no use
// after free) and process reports it finished.
TEST_F(Connector, HookCallingItsConnector) {
  loopback::listener first(v4);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, first.port()).add(v4, live.port());
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 5000, nullptr), 0);
  struct reentry {
    quarn_connector *c;
    int calls;
    int inner;
  } r{c, 0, -1};
  ASSERT_EQ(quarn_connector_set_socket_hook(
                c,
                [](void *arg, int, const sockaddr *, socklen_t) {
                  auto &re = *static_cast<reentry *>(arg);
                  if (re.calls++ == 0) {
                    re.inner = quarn_connector_process(re.c, nullptr, 0);
                  }
                  return 0;
                },
                &r),
            0);
  const outcome o = drive(c);
  quarn_connector_free(c);
  EXPECT_EQ(r.inner, 1);
  ASSERT_EQ(o.status, 0) << message(o);
  ASSERT_EQ(o.attempts.size(), 2U);
  EXPECT_EQ(o.attempts[0].error, EINVAL);

  quarn_connector *freed = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&freed, list.head(), 5000, nullptr), 0);
  ASSERT_EQ(quarn_connector_set_socket_hook(
                freed,
                [](void *arg, int, const sockaddr *, socklen_t) {
                  quarn_connector_free(static_cast<quarn_connector *>(arg));
                  return 0;
                },
                freed),
            0);
  EXPECT_EQ(quarn_connector_process(freed, nullptr, 0), 0);
}

// The hook is set before the first process, or not at all.
TEST_F(Connector, SocketHookOnlyBeforeTheFirstProcess) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  quarn_connector *c = nullptr;
  ASSERT_EQ(quarn_connector_start_addresses(&c, list.head(), 5000, nullptr), 0);
  quarn_connector_process(c, nullptr, 0);
  hook_record unused;
  EXPECT_EQ(quarn_connector_set_socket_hook(c, record_hook, &unused), EINVAL);
  const outcome o = drive(c);
  quarn_connector_free(c);
  EXPECT_EQ(o.status, 0) << message(o);
  EXPECT_TRUE(unused.ports.empty());
}

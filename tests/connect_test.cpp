// SPDX-License-Identifier: MIT
// quarn_connect_hostspec and the C++ connect_hostspec on loopback only: the
// scripted resolver answers with crafted lists of 127.0.0.1 and ::1 endpoints
// that this test opens itself. A silent listener (backlog 0, slot taken)
// drops every SYN and stands in for an address that never answers.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/loopback.h"
#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Runs the connection call against endpoints opened on loopback and checks which address wins, how
// long it takes, which error comes back and that no descriptor is left over. A test first opens
// its listeners, then scripts the resolver's answer for a host name, makes the call, and reads
// back the recorded queries or the socket's peer port. The Connect fixture clears the script
// around its tests, since script and query log are shared state. Tables drive the race, request
// and resolver status tests; the later tests cover signals, threads and the C++ wrappers.
// Descriptor counts are compared with a baseline, so a baseline must be taken once the test's own
// listeners are open.
static_assert(std::is_nothrow_move_constructible<quarn::unique_fd>::value, "");
static_assert(std::is_nothrow_move_assignable<quarn::unique_fd>::value, "");
// Two copies would own the same descriptor and close it twice, the second time perhaps after the
// number had been reused by another thread.
static_assert(!std::is_copy_constructible<quarn::unique_fd>::value, "");
// An implicit conversion to bool would go on to int, so passing the object where a descriptor is
// wanted would compile and hand over 0 or 1.
static_assert(!std::is_convertible<quarn::unique_fd, bool>::value, "explicit operator bool");

// What a connection attempt to one crafted address meets. The scene constructor turns each kind
// into a port and a protocol.
enum class endpoint {
  accepting,
  silent,
  refusing,
  bad_protocol,  // socket() itself fails (EPROTONOSUPPORT)
};

struct hop {
  int family;
  endpoint kind;
};

constexpr int v4 = AF_INET;
constexpr int v6 = AF_INET6;
// Used as race_case::winner when no address may win; negative, so it can't be mistaken for an
// index into hops.
constexpr int never = -1;
// Neither a valid descriptor nor the usual -1, so a failed call that writes anything at all to its
// output is noticed.
constexpr int fd_sentinel = -4242;

// Every test starts with no script and ends with no list left unfreed.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override { scripted_reset(); }
  // The script is cleared before settling, and settling has to report 0 within its limit of 10000;
  // a lookup still outstanding would otherwise run on into the next test.
  void TearDown() override {
    scripted_reset();
    EXPECT_EQ(scripted_settle(10000), 0);
  }
};

// Fetches the recorded queries into room for 64 and cuts the vector to the count returned, so
// size() is the number of lookups made since the last reset.
std::vector<scripted_query> queries() {
  std::vector<scripted_query> out(64);
  out.resize(static_cast<std::size_t>(scripted_queries(out.data(), 64)));
  return out;
}

// One race: the endpoints in the resolver's order, the time limit, and what
// must come of it.
struct race_case {
  const char *name;
  std::vector<hop> hops;
  // Passed to the call unchanged. Zero and negative values both mean no limit, which the rows with
  // 0 and -1 rely on.
  int timeout_ms;
  // Counts in the resolver's order, not in the order of attempts. With v6 silent, v6 accepting, v4
  // accepting, the attempts go 0, 2, 1, so index 2 wins after one delay of 250 ms.
  int winner;  // index into hops, or never
  int error;   // errno when there is no winner
  // Set about 10 ms under the expected time. Two silent addresses put the third attempt at 2 * 250
  // = 500 ms, hence 490; nine put the tenth at 2250 ms, hence 2240.
  int min_elapsed_ms;
  // Exclusive upper bound. The rows with 200 stay below one 250 ms delay, so they fail if the next
  // attempt waits for the timer instead of starting at once after a failure.
  int max_elapsed_ms;
};

void PrintTo(const race_case &c, std::ostream *os) { *os << c.name; }

// Short names for the enumerators, so that the rows of the race table can be written without
// qualification.
constexpr auto accepting = endpoint::accepting;
constexpr auto silent = endpoint::silent;
constexpr auto refusing = endpoint::refusing;
constexpr auto bad_protocol = endpoint::bad_protocol;

std::vector<hop> many(int count, hop h) { return std::vector<hop>(count, h); }

// Joins two runs of hops for the table: nine silent ones plus one accepting give ten entries, with
// the accepting one at index 9. The left side is taken by value, so it can be extended in place.
std::vector<hop> operator+(std::vector<hop> a, const std::vector<hop> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The delay between attempts is 250 ms; bounds below leave room for a loaded
// machine on either side of it.
const race_case race_cases[] = {
    {"first_accepts", {{v4, accepting}}, 0, 0, 0, 0, 200},
    {"dead_first_then_fallback", {{v4, silent}, {v4, accepting}}, 0, 1, 0, 240, 2000},
    {"two_dead_then_fallback", {{v4, silent}, {v4, silent}, {v4, accepting}}, 0, 2, 0, 490, 2500},
    {"refusal_starts_next_at_once", {{v4, refusing}, {v4, accepting}}, 0, 1, 0, 0, 200},
    {"all_refuse",
     {{v4, refusing}, {v4, refusing}, {v4, refusing}},
     0,
     never,
     ECONNREFUSED,
     0,
     2000},
    {"time_limit", {{v4, silent}}, 300, never, ETIMEDOUT, 290, 3000},
    {"time_limit_over_attempts",
     {{v4, silent}, {v4, silent}, {v4, silent}},
     600,
     never,
     ETIMEDOUT,
     590,
     3000},
    {"limit_not_reached", {{v4, silent}, {v4, accepting}}, 5000, 1, 0, 240, 2000},
    {"negative_limit_is_none", {{v4, silent}, {v4, accepting}}, -1, 1, 0, 240, 2000},
    {"socket_failure_does_not_stop", {{v4, bad_protocol}, {v4, accepting}}, 0, 1, 0, 0, 200},
    {"connect_error_over_socket_error",
     {{v4, bad_protocol}, {v4, refusing}},
     0,
     never,
     ECONNREFUSED,
     0,
     2000},
    {"socket_error_alone", {{v4, bad_protocol}}, 0, never, EPROTONOSUPPORT, 0, 2000},
    {"timeout_over_earlier_refusal",
     {{v4, refusing}, {v4, silent}},
     300,
     never,
     ETIMEDOUT,
     290,
     3000},
    {"every_address_tried", many(19, {v4, refusing}) + many(1, {v4, accepting}), 0, 19, 0, 0, 2000},
    // Ten sockets at once: more than the call's own array of eight descriptors.
    {"nine_dead_then_fallback", many(9, {v4, silent}) + many(1, {v4, accepting}), 0, 9, 0, 2240,
     5000},
    // IPv6 first when both families answered, then alternating.
    {"families_alternate", {{v6, silent}, {v6, accepting}, {v4, accepting}}, 0, 2, 0, 240, 2000},
    {"ipv6_first", {{v4, silent}, {v6, accepting}, {v4, accepting}}, 0, 1, 0, 0, 200},
    {"order_kept_within_family",
     {{v6, silent}, {v6, accepting}, {v4, silent}, {v4, accepting}},
     0,
     1,
     0,
     490,
     2500},
    {"ipv6_refused_then_ipv4", {{v6, refusing}, {v4, accepting}}, 0, 1, 0, 0, 200},
};

// Tells whether a race has to be skipped on a machine without an IPv6 loopback; cases with only v4
// hops run everywhere.
bool needs_ipv6(const race_case &c) {
  for (const hop &h : c.hops) {
    if (h.family == v6) {
      return true;
    }
  }
  return false;
}

// The endpoints of one case, opened for it, and the list that names them.
struct scene {
  // Keeps the listeners open as long as the scene lives. The scene must therefore outlast the call
  // under test, or its ports would stop behaving as the case says.
  std::vector<std::unique_ptr<loopback::listener>> listeners;
  // Holds one entry per hop, at the same index, so that race_case::winner can be used to look up
  // the expected peer port.
  std::vector<int> ports;
  loopback::address_list list;

  // Walks the hops in order and adds one port and one list entry for each, whatever its kind;
  // skipping an entry would shift the winner's index.
  explicit scene(const std::vector<hop> &hops) {
    for (const hop &h : hops) {
      int port = 0;
      int protocol = IPPROTO_TCP;
      switch (h.kind) {
        case endpoint::accepting:
        case endpoint::silent:
          listeners.push_back(std::make_unique<loopback::listener>(
              h.family, h.kind == endpoint::silent ? loopback::listener::kind::silent
                                                   : loopback::listener::kind::accepting));
          port = listeners.back()->port();
          break;
        // No listener is kept for this hop: the attempt must find the port closed.
        case endpoint::refusing: port = loopback::refusing_port(h.family); break;
        // The port stays 0 here. It is never used, because creating the socket fails before there
        // is anything to connect.
        case endpoint::bad_protocol: protocol = 250; break;
      }
      ports.push_back(port);
      list.add(h.family, port, SOCK_STREAM, protocol);
    }
  }
};

class ConnectRace : public Connect, public ::testing::WithParamInterface<race_case> {};

TEST_P(ConnectRace, ConnectsAsRfc8305Says) {
  const race_case &c = GetParam();
  if (needs_ipv6(c) && !loopback::ipv6_available()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  scene s(c.hops);
  scripted_answer("relay", AF_UNSPEC, 0, s.list.head(), 0);
  // Taken after the scene has opened its listeners, so they count on both sides of the comparison
  // and only sockets made by the call make a difference.
  const int descriptors = loopback::open_descriptors();
  int fd = fd_sentinel;

  const auto start = steady::now();
  const int status = quarn_connect_hostspec("relay", 0, 0, c.timeout_ms, &fd);
  // Saved at once, since the clock, the formatting and the checks that follow may change errno.
  const int error = errno;
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();

  EXPECT_GE(elapsed, c.min_elapsed_ms);
  EXPECT_LT(elapsed, c.max_elapsed_ms);
  if (c.winner == never) {
    // This status says the cause is in errno; resolver failures come back as their own EAI codes
    // instead.
    EXPECT_EQ(status, EAI_SYSTEM);
    EXPECT_EQ(error, c.error) << std::strerror(error);
    EXPECT_EQ(fd, fd_sentinel);
  } else {
    ASSERT_EQ(status, 0) << (status == EAI_SYSTEM ? std::strerror(error) : gai_strerror(status));
    // The peer's port tells which address won, as all endpoints of a family share one loopback
    // address.
    EXPECT_EQ(loopback::peer_port(fd), s.ports[static_cast<std::size_t>(c.winner)]);
    // The caller gets a close-on-exec socket in blocking mode, even though the race itself has to
    // wait on several attempts at once.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Exactly one more than before: the sockets of the losing attempts must be closed by the time
    // the call returns, not later.
    EXPECT_EQ(loopback::open_descriptors(), descriptors + 1);
    close(fd);
  }
  // Reached on success and on failure, so a failed race must not leave a socket behind either.
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Races, ConnectRace, ::testing::ValuesIn(race_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Connect, DatagramFirstSocketThatConnectsWins) {
  // Nothing listens there: a datagram connect() sends nothing, so it wins.
  const int port = loopback::refusing_port(v4);
  loopback::address_list list;
  // Both addresses would connect at once, so only the order decides. The second port differs by
  // one to make a wrong winner visible.
  list.add(v4, port, SOCK_DGRAM, IPPROTO_UDP).add(v4, port + 1, SOCK_DGRAM, IPPROTO_UDP);
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  int fd = fd_sentinel;

  ASSERT_EQ(quarn_connect_hostspec("udp/relay:53", 0, 0, 1000, &fd), 0);

  // The peer is the scripted port, not the 53 of the specification: the call connects to what the
  // resolver answered.
  EXPECT_EQ(loopback::peer_port(fd), port);
  int type = 0;
  socklen_t length = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  EXPECT_EQ(type, SOCK_DGRAM);
  close(fd);
}

// The resolver reports success with an empty list. There is nothing to try and no errno to report,
// so the call must turn this into a name error.
TEST_F(Connect, AnswerWithoutAddressesIsNoName) {
  scripted_answer("relay", AF_UNSPEC, 0, nullptr, 0);
  int fd = fd_sentinel;
  EXPECT_EQ(quarn_connect_hostspec("relay", 0, 0, 0, &fd), EAI_NONAME);
  EXPECT_EQ(fd, fd_sentinel);
}

// A numeric host never reaches the pool: it is read in the caller's thread.
TEST_F(Connect, NumericHostsAreReadInTheCallersThread) {
  // Listens on IPv4 only, which is why the bracketed specifications with the same port number are
  // expected to fail.
  loopback::listener live(v4);
  const std::string port = std::to_string(live.port());
  const std::vector<std::string> specs = {"127.0.0.1:" + port, "[::1]:" + port,
                                          "tcp/[::1]:" + port};
  for (const std::string &spec : specs) {
    // Clears the query log for each specification, so that the count of one below belongs to this
    // call alone.
    scripted_reset();
    int fd = fd_sentinel;
    const int status = quarn_connect_hostspec(spec.c_str(), 0, 0, 2000, &fd);
    if (spec.find('[') != std::string::npos) {
      // ::1 at that port refuses, unless IPv6 is off altogether.
      EXPECT_EQ(status, EAI_SYSTEM) << spec;
    } else {
      ASSERT_EQ(status, 0) << spec;
      EXPECT_EQ(loopback::peer_port(fd), live.port());
      close(fd);
    }
    const std::vector<scripted_query> asked = queries();
    // One query rather than the two, one per family, that a host name causes.
    ASSERT_EQ(asked.size(), 1U) << spec;
    EXPECT_EQ(asked[0].on_thread, scripted_thread_number()) << spec;
    // Equality, not a bit test: with AI_NUMERICHOST the resolver parses the address and does no
    // name lookup, and no other flag may be added.
    EXPECT_EQ(asked[0].hints.ai_flags, AI_NUMERICHOST) << spec;
  }
}

// Runs the same address through three spellings, with no prefix, with a transport and with a
// scheme, and each must reach the IPv6 listener.
TEST_F(Connect, BracketedIpv6Connects) {
  if (!loopback::ipv6_available()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener live(v6);
  const std::string port = std::to_string(live.port());
  for (const std::string &spec : {"[::1]:" + port, "tcp/[::1]:" + port, "http://[::1]:" + port}) {
    int fd = fd_sentinel;
    ASSERT_EQ(quarn_connect_hostspec(spec.c_str(), 0, 0, 2000, &fd), 0) << spec;
    EXPECT_EQ(loopback::peer_port(fd), live.port());
    close(fd);
  }
  // The default port of the prefix, when the brackets are all there is.
  scripted_reset();
  // Whether port 80 answers on this machine is unknown, so the result is ignored and the limit is
  // 1 ms. Only the recorded query is checked, and the descriptor is closed in case the connection
  // did succeed.
  int fd = fd_sentinel;
  (void)quarn_connect_hostspec("http://[::1]", 0, 0, 1, &fd);
  ASSERT_EQ(queries().size(), 1U);
  EXPECT_STREQ(queries()[0].host, "::1");
  EXPECT_STREQ(queries()[0].service, "80");
  if (fd >= 0) {
    close(fd);
  }
}

// What the lookup asks for: socket type 0 means a stream.
struct request_case {
  const char *name;
  const char *spec;
  // The socket type and port given by the caller. A prefix overrides the type and a port in the
  // specification overrides the port, as in "relay:0x50" with 443, which asks for 80.
  int socktype;
  int port;
  // The service string the resolver must receive. It is always decimal: 0x50 in the specification
  // arrives as "80".
  std::string service;
  int hint_socktype;
  int hint_protocol;
};

void PrintTo(const request_case &c, std::ostream *os) { *os << c.name; }

const request_case request_cases[] = {
    {"any_is_stream", "relay", 0, 80, "80", SOCK_STREAM, 0},
    {"caller_dgram", "relay:53", SOCK_DGRAM, 0, "53", SOCK_DGRAM, 0},
    {"udp_prefix", "udp/relay:53", 0, 0, "53", SOCK_DGRAM, IPPROTO_UDP},
    {"http_prefix_beats_caller", "http://relay", SOCK_DGRAM, 0, "80", SOCK_STREAM, IPPROTO_TCP},
    {"port_rules_as_the_resolver", "relay:0x50", 0, 443, "80", SOCK_STREAM, 0},
};

class ConnectRequest : public Connect, public ::testing::WithParamInterface<request_case> {};

// One query per family, IPv6 first, each asking what hostspec2 would ask,
// and none from the caller's thread.
TEST_P(ConnectRequest, AsksTheResolverAsHostspec2Does) {
  const request_case &c = GetParam();
  // A failing answer ends the call without any connection attempt, so the test sees the queries
  // alone and needs no listener.
  scripted_answer("relay", AF_UNSPEC, EAI_NONAME, nullptr, 0);
  int fd = fd_sentinel;

  EXPECT_EQ(quarn_connect_hostspec(c.spec, c.socktype, c.port, 0, &fd), EAI_NONAME);

  const std::vector<scripted_query> asked = queries();
  ASSERT_EQ(asked.size(), 2U);
  std::vector<int> families;
  for (const scripted_query &q : asked) {
    families.push_back(q.hints.ai_family);
    EXPECT_STREQ(q.host, "relay");
    EXPECT_EQ(q.service, c.service);
    EXPECT_EQ(q.hints.ai_socktype, c.hint_socktype);
    EXPECT_EQ(q.hints.ai_protocol, c.hint_protocol);
    EXPECT_EQ(q.hints.ai_flags, 0);
    // Numeric hosts are read in the calling thread, but a name may block for long and has to be
    // looked up on another one.
    EXPECT_NE(q.on_thread, scripted_thread_number());
  }
  // Sorted so that the check is on which families were asked, not on the order in which two
  // threads recorded their queries.
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6}));
  EXPECT_EQ(fd, fd_sentinel);
}

INSTANTIATE_TEST_SUITE_P(Specs, ConnectRequest, ::testing::ValuesIn(request_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Refused before any lookup: the host does not fit, or the port is one the
// resolver would wrap to another (glibc keeps its low 16 bits).
TEST_F(Connect, SpecificationErrorsComeBeforeTheResolver) {
  const std::string long_host(256, 'r');
  // Out-of-range ports give EAI_SERVICE whether they come from the specification or the argument;
  // malformed brackets and the long host give EAI_NONAME. Wrapped to 16 bits, 70000 would become
  // 4464 and quietly reach another service.
  const struct {
    std::string spec;
    int port;
    int status;
  } cases[] = {
      {long_host, 0, EAI_NONAME},      {"tcp/127.0.0.1:70000", 0, EAI_SERVICE},
      {"relay:65536", 0, EAI_SERVICE}, {"relay", 65536, EAI_SERVICE},
      {"relay:-1", 0, EAI_SERVICE},    {"[::1]junk", 0, EAI_NONAME},
      {"[::1", 0, EAI_NONAME},
  };
  for (const auto &c : cases) {
    int fd = fd_sentinel;
    EXPECT_EQ(quarn_connect_hostspec(c.spec.c_str(), 0, c.port, 0, &fd), c.status) << c.spec;
    EXPECT_EQ(fd, fd_sentinel);
  }
  // Covers all the cases together: a single lookup by any of them would show here.
  EXPECT_EQ(queries().size(), 0U);
}

// Tries both ends of the valid range, 0 and 65535. The scripted EAI_AGAIN can only come back if
// the port passed the check and the lookup was made; a refused port would give EAI_SERVICE.
TEST_F(Connect, EdgePortsAreAccepted) {
  for (const char *spec : {"relay:0", "relay:65535"}) {
    scripted_answer("relay", AF_UNSPEC, EAI_AGAIN, nullptr, 0);
    int fd = fd_sentinel;
    EXPECT_EQ(quarn_connect_hostspec(spec, 0, 0, 0, &fd), EAI_AGAIN) << spec;
  }
}

// Both families failing alike: their status, errno left alone.
class ConnectResolverStatus : public Connect, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectResolverStatus, PassesThrough) {
  scripted_answer("relay", AF_UNSPEC, GetParam(), nullptr, 0);
  int fd = fd_sentinel;
  // A marker that must survive the call. Callers read errno only for EAI_SYSTEM, so these statuses
  // have no reason to change it.
  errno = 4242;

  EXPECT_EQ(quarn_connect_hostspec("tcp/relay:1", 0, 0, 100, &fd), GetParam());

  EXPECT_EQ(fd, fd_sentinel);
  EXPECT_EQ(errno, 4242);
}

INSTANTIATE_TEST_SUITE_P(Codes, ConnectResolverStatus,
                         ::testing::Values(EAI_AGAIN, EAI_FAIL, EAI_NONAME, EAI_SERVICE,
                                           EAI_MEMORY));

// Signals during the wait neither end the call nor restart its time.
void on_signal(int) {}

struct signalled_call {
  int status = 0;
  // A copy of errno made in the connecting thread. Errno is per thread, so the thread that runs
  // the checks could not read it afterwards.
  int error = 0;
  int fd = fd_sentinel;
  long long elapsed_ms = 0;
  int signals = 0;
};

// Connects in a thread of its own (the stand-in's answer is per thread) that
// gets SIGUSR1 every 10 ms until the call returns.
signalled_call connect_under_signals(addrinfo *head, int timeout_ms) {
  struct sigaction action {};
  struct sigaction previous {};
  // The handler does nothing but must be installed: the default action of SIGUSR1 ends the
  // process.
  action.sa_handler = on_signal;  // no SA_RESTART: poll fails with EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &previous);

  signalled_call call;
  std::atomic<bool> done{false};
  const auto start = steady::now();
  scripted_answer("relay", AF_UNSPEC, 0, head, 0);
  // Captures locals by reference, which holds because the thread is joined before the function
  // returns.
  std::thread caller([&] {
    call.status = quarn_connect_hostspec("relay", 0, 0, timeout_ms, &call.fd);
    call.error = errno;
    done = true;
  });
  // Signals until the call is over. The thread is not yet joined, so its handle stays valid for
  // pthread_kill even if it has just finished.
  while (!done) {
    pthread_kill(caller.native_handle(), SIGUSR1);
    ++call.signals;
    std::this_thread::sleep_for(milliseconds(10));
  }
  caller.join();
  call.elapsed_ms = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
  // Restored only after the join. Put back earlier, a last signal could still meet the default
  // action and end the test program.
  sigaction(SIGUSR1, &previous, nullptr);
  return call;
}

TEST_F(Connect, SignalsKeepTheTimeLimit) {
  loopback::listener dead(v4, loopback::listener::kind::silent);
  loopback::address_list list;
  list.add(v4, dead.port());

  // At one signal every 10 ms, the 400 ms limit is interrupted about 40 times. A wait restarted in
  // full each time would never run out.
  const signalled_call call = connect_under_signals(list.head(), 400);

  EXPECT_GT(call.signals, 5);
  EXPECT_EQ(call.status, EAI_SYSTEM);
  EXPECT_EQ(call.error, ETIMEDOUT) << std::strerror(call.error);
  EXPECT_GE(call.elapsed_ms, 390);
  EXPECT_LT(call.elapsed_ms, 3000);  // not started over at every signal
  EXPECT_EQ(call.fd, fd_sentinel);
}

TEST_F(Connect, SignalsKeepTheFallback) {
  loopback::listener dead(v4, loopback::listener::kind::silent);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, dead.port()).add(v4, live.port());

  // No time limit here, so the 250 ms delay is what the signals interrupt; if it began again at
  // each one, the second address would never be tried.
  const signalled_call call = connect_under_signals(list.head(), 0);

  EXPECT_GT(call.signals, 5);
  ASSERT_EQ(call.status, 0) << std::strerror(call.error);
  EXPECT_EQ(loopback::peer_port(call.fd), live.port());
  close(call.fd);
}

// Makes 8 * 20 = 160 calls, each with a refusal before the address that accepts, so each has a
// failed socket to close while other threads open and close theirs.
TEST_F(Connect, ManyThreadsAtOnce) {
  constexpr int thread_count = 8;
  constexpr int calls_per_thread = 20;
  loopback::listener live(v4);
  const int descriptors = loopback::open_descriptors();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // One host name per thread, so that each has its own scripted answer in the shared script.
    const std::string host = "relay-" + std::to_string(t);
    loopback::address_list list;
    list.add(v4, loopback::refusing_port(v4)).add(v4, live.port());
    scripted_answer(host.c_str(), AF_UNSPEC, 0, list.head(), 0);
    // The host is captured by value because it ends with this turn of the loop, while the thread
    // runs on.
    threads.emplace_back([&, host] {
      for (int i = 0; i < calls_per_thread; ++i) {
        int fd = fd_sentinel;
        // The peer port is looked up only after a status of 0; otherwise fd still holds the
        // sentinel.
        if (quarn_connect_hostspec(host.c_str(), 0, 0, 5000, &fd) != 0 ||
            loopback::peer_port(fd) != live.port()) {
          ++wrong;
        }
        if (fd >= 0) {
          close(fd);
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

// The C++ layer: an owning descriptor and system_category errors.
TEST(UniqueFd, OwnsAndCloses) {
  const int descriptors = loopback::open_descriptors();
  {
    quarn::unique_fd a(dup(0));
    ASSERT_TRUE(a);
    quarn::unique_fd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(a.get(), -1);
    quarn::unique_fd c(dup(0));
    // Two descriptors are open before this line, b's and c's own. The assignment closes one and
    // takes over the other, which leaves the count at one above the start.
    c = std::move(b);  // closes c's own
    EXPECT_EQ(loopback::open_descriptors(), descriptors + 1);
    c.reset(dup(0));  // closes the one held
    EXPECT_EQ(loopback::open_descriptors(), descriptors + 1);
    // Gives up ownership without closing, so the raw descriptor has to be closed by hand.
    const int raw = c.release();
    EXPECT_FALSE(c);
    close(raw);
    // Left in place on purpose: the destructor at the end of the block must close it for the count
    // below to match.
    c.reset(dup(0));
  }
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
  EXPECT_FALSE(quarn::unique_fd());
  quarn::unique_fd zero(0);  // descriptor 0 is a descriptor like any other
  EXPECT_TRUE(zero);
  // Released before the object is destroyed, as its destructor would otherwise close the program's
  // standard input.
  EXPECT_EQ(zero.release(), 0);
}

// Port and socket type reach the C function where they belong, in every
// overload: distinct values, so that a swap shows.
TEST_F(Connect, CxxFormsPassPortAndSocketTypeInOrder) {
  loopback::address_list list;
  // Datagram addresses connect without a listener, so each form can succeed whatever the port.
  list.add(v4, loopback::refusing_port(v4), SOCK_DGRAM, IPPROTO_UDP);
  const std::string spec = "relay";
  const milliseconds limit(2000);
  using quarn::socket_type;
  // Covers C string and std::string, error code and exception, plain int and socket_type. The last
  // form leaves out the limit to exercise the default argument.
  const std::function<quarn::unique_fd()> forms[] = {
      [&] {
        std::error_code ec;
        return quarn::connect_hostspec(spec.c_str(), 4242, SOCK_DGRAM, limit, ec);
      },
      [&] {
        std::error_code ec;
        return quarn::connect_hostspec(spec, 4242, SOCK_DGRAM, limit, ec);
      },
      [&] { return quarn::connect_hostspec(spec.c_str(), 4242, SOCK_DGRAM, limit); },
      [&] { return quarn::connect_hostspec(spec, 4242, SOCK_DGRAM, limit); },
      [&] {
        std::error_code ec;
        return quarn::connect_hostspec(spec.c_str(), 4242, socket_type::dgram, limit, ec);
      },
      [&] {
        std::error_code ec;
        return quarn::connect_hostspec(spec, 4242, socket_type::dgram, limit, ec);
      },
      [&] { return quarn::connect_hostspec(spec.c_str(), 4242, socket_type::dgram, limit); },
      [&] { return quarn::connect_hostspec(spec, 4242, socket_type::dgram); },
  };
  int form = 0;
  for (const auto &connect : forms) {
    // Without the reset, queries from an earlier form would pass the checks for one that sent the
    // wrong values.
    scripted_reset();
    scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
    EXPECT_TRUE(connect()) << form;
    const std::vector<scripted_query> asked = queries();
    ASSERT_FALSE(asked.empty()) << form;
    for (const scripted_query &q : asked) {
      EXPECT_STREQ(q.service, "4242") << form;
      EXPECT_EQ(q.hints.ai_socktype, SOCK_DGRAM) << form;
    }
    ++form;
  }
}

TEST_F(Connect, CxxConnectsAndOwnsTheSocket) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  const int descriptors = loopback::open_descriptors();
  {
    const quarn::unique_fd fd =
        quarn::connect_hostspec(std::string("relay"), 0, 0, milliseconds(2000));
    EXPECT_EQ(loopback::peer_port(fd.get()), live.port());
  }
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

TEST_F(Connect, CxxRefusalIsASystemError) {
  loopback::address_list list;
  list.add(v4, loopback::refusing_port(v4));
  const std::string spec = "tcp/relay:7";
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);

  // Starts with an unrelated error, so the test fails if the call leaves the caller's old value in
  // place.
  std::error_code ec = quarn::resolver_errc::try_again;
  const quarn::unique_fd fd = quarn::connect_hostspec(spec, 0, 0, milliseconds(0), ec);
  EXPECT_FALSE(fd);
  EXPECT_EQ(ec, std::errc::connection_refused);
  // Checked apart from the value, because comparing with std::errc goes through error conditions
  // and would also accept an equivalent code of another category.
  EXPECT_EQ(ec.category(), std::system_category());

  try {
    (void)quarn::connect_hostspec(spec.c_str());
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::connection_refused);
    // The message has to name both the specification and the system's reason, so that a log line
    // is of use without further context.
    EXPECT_NE(std::string(e.what()).find(spec), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::strerror(ECONNREFUSED)), std::string::npos);
  }
}

// "relay": a silent first address, then one that accepts.
struct silent_then_live {
  // Members are initialised before the constructor body runs, so both ports are known when the
  // list is built there.
  loopback::listener dead{v4, loopback::listener::kind::silent};
  loopback::listener live{v4};
  silent_then_live() {
    loopback::address_list list;
    list.add(v4, dead.port()).add(v4, live.port());
    scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  }
};

// Every form keeps its time limit: 100 ms ends the race before the second
// address would have connected, at 250 ms.
TEST_F(Connect, CxxFormsKeepTheTimeLimit) {
  const silent_then_live relay;
  const milliseconds limit(100);

  std::error_code ec;
  // The limit of 100 ms falls well before the second attempt at 250 ms. A form that dropped it
  // would connect to the live listener instead of timing out.
  EXPECT_FALSE(quarn::connect_hostspec("relay", 0, 0, limit, ec));
  EXPECT_EQ(ec, std::errc::timed_out);
  for (const bool as_string : {false, true}) {
    try {
      if (as_string) {
        (void)quarn::connect_hostspec(std::string("relay"), 0, 0, limit);
      } else {
        (void)quarn::connect_hostspec("relay", 0, 0, limit);
      }
      ADD_FAILURE() << "connected: the time limit was lost";
    } catch (const std::system_error &e) {
      EXPECT_EQ(e.code(), std::errc::timed_out) << as_string;
    }
  }
}

// A limit beyond INT_MAX ms is clamped, not wrapped: 2^32 + 100 ms is not
// 100 ms.
TEST_F(Connect, CxxLongTimeLimitIsClamped) {
  const silent_then_live relay;
  std::error_code ec;
  const quarn::unique_fd fd =
      quarn::connect_hostspec("relay", 0, 0, milliseconds((std::int64_t{1} << 32) + 100), ec);
  EXPECT_FALSE(ec) << ec.message();
  // Reaching the second address takes 250 ms, which shows that the limit did not shrink to 100 ms
  // on its way to an int.
  EXPECT_EQ(loopback::peer_port(fd.get()), relay.live.port());
}

TEST_F(Connect, CxxResolverStatusStaysInResolverCategory) {
  scripted_answer("relay", AF_UNSPEC, EAI_AGAIN, nullptr, 0);
  std::error_code ec;
  EXPECT_FALSE(quarn::connect_hostspec("relay", 0, 0, milliseconds(0), ec));
  EXPECT_EQ(ec, quarn::resolver_errc::try_again);

  // No answer is scripted for this host, and the expected result is the name error, not the
  // EAI_AGAIN set for "relay".
  try {
    (void)quarn::connect_hostspec(std::string("other:1"), 0, 0, milliseconds(10));
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), quarn::resolver_errc::host_not_found);
  }
}

TEST_F(Connect, CxxEmbeddedNulIsRefused) {
  // The length is given because a plain literal would end at the NUL: 5 for "relay", 1 for the
  // NUL, 8 for ".example" and 3 for ":22" make 17.
  const std::string spec("relay\0.example:22", 17);
  std::error_code ec;
  EXPECT_FALSE(quarn::connect_hostspec(spec, 0, 0, milliseconds(0), ec));
  EXPECT_EQ(ec, quarn::resolver_errc::host_not_found);
  try {
    (void)quarn::connect_hostspec(spec);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), quarn::resolver_errc::host_not_found);
  }
  // A string cut at the NUL would have asked for "relay", a different host from the one given; no
  // lookup may be made at all.
  EXPECT_EQ(queries().size(), 0U);
}

}  // namespace

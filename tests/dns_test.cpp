// SPDX-License-Identifier: MIT
// The real resolver against a DNS server of the tests' own, in a private
// network and mount namespace (support/private_network.h): glibc's own
// timeouts, /etc/hosts before DNS, NXDOMAIN, SERVFAIL and answers without
// data, seen through connectors and the blocking call. Names dead.test never
// answer; the resolver gives up on them after 1 s. Where the namespace
// cannot be made, every test says it is skipped and why.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/dns_server.h"
#include "support/drive.h"
#include "support/loopback.h"
#include "support/private_network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using kind = loopback::listener::kind;

std::string skip_reason;  // empty inside the namespace

long ms_since(steady::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(steady::now() - start).count());
}

struct result {
  int status;
  int error;  // for EAI_SYSTEM
  int peer_port;
};

result result_of(quarn::connector &c) {
  int fd = -1;
  const int status = quarn_connector_result(c.get(), &fd);
  result r{status, status == EAI_SYSTEM ? errno : 0, -1};
  if (status == 0) {
    r.peer_port = loopback::peer_port(fd);
    close(fd);
  }
  return r;
}

std::vector<quarn::connector> start_all(const std::vector<std::string> &specs, int timeout_ms) {
  std::vector<quarn::connector> out;
  for (const std::string &spec : specs) {
    out.push_back(quarn::connector::start(spec, 0, 0, milliseconds(timeout_ms)));
  }
  return out;
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skip_reason.empty()) {
      GTEST_SKIP() << skip_reason;
    }
    descriptors_ = loopback::open_descriptors();
    server_ = std::make_unique<dns_server>();
    live_ = std::make_unique<loopback::listener>(AF_INET, kind::draining);
  }
  void TearDown() override {
    // The listener's thread may still hold what it accepted: gone with it.
    live_.reset();
    server_.reset();
    // The resolver closes its sockets of dropped lookups when it gives up.
    const auto until = steady::now() + milliseconds(3000);
    while (skip_reason.empty() && loopback::open_descriptors() != descriptors_ &&
           steady::now() < until) {
      usleep(1000);
    }
    if (skip_reason.empty()) {
      EXPECT_EQ(loopback::open_descriptors(), descriptors_);
    }
  }
  std::string spec(const std::string &name) const {
    return name + ":" + std::to_string(live_->port());
  }
  std::unique_ptr<dns_server> server_;
  std::unique_ptr<loopback::listener> live_;
  int descriptors_ = 0;
};

// Eight names whose server never answers, started and dropped: localhost
// and a hundred good names then connect long before the resolver gives up
// on those (1 s).
TEST_F(Dns, DeadNamesHoldNoOtherBack) {
  std::vector<std::string> dead;
  for (int i = 0; i < 8; ++i) {
    dead.push_back(spec("n" + std::to_string(i) + ".dead.test"));
  }
  {
    const std::vector<quarn::connector> dropped = start_all(dead, 300);
    const auto until = steady::now() + milliseconds(2000);
    while (server_->total_queries() < 16 && steady::now() < until) {
      usleep(1000);
    }
    ASSERT_EQ(server_->total_queries(), 16) << "each dead name's queries are in flight";
  }
  const auto start = steady::now();
  std::vector<std::string> good{spec("localhost")};
  for (int i = 0; i < 100; ++i) {
    good.push_back(spec("n" + std::to_string(i) + ".a.test"));
  }
  std::vector<quarn::connector> connectors = start_all(good, 5000);
  run_all(connectors);
  const long elapsed = ms_since(start);
  for (std::size_t i = 0; i < connectors.size(); ++i) {
    const result r = result_of(connectors[i]);
    EXPECT_EQ(r.status, 0) << good[i] << ": " << gai_strerror(r.status);
    EXPECT_EQ(r.peer_port, live_->port()) << good[i];
  }
  EXPECT_LT(elapsed, 500) << "waited for the dead names' lookups";
  EXPECT_EQ(server_->queries("localhost", dns_server::type_a), 0) << "the hosts file answers it";
}

// A child forked while the parent's lookups are inside the resolver: its
// own lookups, answered at once, are each asked once and answered well
// within the resolver's 1 s timeout, and so are the parent's (200 ms).
// Neither process may read the other's answers on a socket of the other's
// resolver state. Several rounds: a shared socket loses some answers, not
// all.
TEST_F(Dns, ForkedChildAndParentGetTheirOwnAnswers) {
#ifdef QUARN_TESTS_EMULATED
  GTEST_SKIP() << "qemu-user aborts in a child forked from a threaded program";
#endif
  constexpr int rounds = 8;
  constexpr int per_side = 8;
  constexpr long on_time_ms = 800;  // an answer lost costs the 1 s timeout
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(round);
    std::vector<std::string> parent_specs;
    std::vector<std::string> child_hosts;
    for (int i = 0; i < per_side; ++i) {
      parent_specs.push_back(spec("p" + tag + "n" + std::to_string(i) + ".slow.test"));
      child_hosts.push_back("c" + tag + "n" + std::to_string(i) + ".a.test");
    }
    const int before = server_->total_queries();
    std::vector<quarn::connector> parent = start_all(parent_specs, 5000);
    const auto until = steady::now() + milliseconds(2000);
    while (server_->total_queries() < before + 2 * per_side && steady::now() < until) {
      usleep(500);
    }
    ASSERT_EQ(server_->total_queries(), before + 2 * per_side) << "the parent's lookups run";

    const auto forked = steady::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::string> child_specs;
      for (const std::string &host : child_hosts) {
        child_specs.push_back(spec(host));
      }
      std::vector<quarn::connector> own = start_all(child_specs, 5000);
      run_all(own);
      const long elapsed = ms_since(forked);
      int code = 0;
      for (quarn::connector &c : own) {
        const result r = result_of(c);
        code = code != 0 ? code : r.status == EAI_AGAIN ? 2 : r.status != 0 ? 3 : 0;
      }
      _exit(code != 0 ? code : elapsed >= on_time_ms ? 4 : 0);
    }
    run_all(parent);
    const long parent_ms = ms_since(forked);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "round " << round << ": 2: EAI_AGAIN, 3: another failure, 4: late";
    for (std::size_t i = 0; i < parent.size(); ++i) {
      EXPECT_EQ(result_of(parent[i]).status, 0) << parent_specs[i];
    }
    EXPECT_LT(parent_ms, on_time_ms) << "round " << round << ": the parent's answers were late";
    for (const std::string &host : child_hosts) {
      EXPECT_EQ(server_->queries(host, dns_server::type_a), 1) << host;
      EXPECT_EQ(server_->queries(host, dns_server::type_aaaa), 1) << host;
    }
  }
}

// A thousand names at once, every 50th never answered, 1 s limit each:
// every good one connects, every dead one is a temporary failure.
TEST_F(Dns, ThousandNamesEveryFiftiethDead) {
  std::vector<std::string> specs;
  for (int i = 0; i < 1000; ++i) {
    specs.push_back(spec("n" + std::to_string(i) + (i % 50 == 0 ? ".dead.test" : ".a.test")));
  }
  std::vector<quarn::connector> connectors = start_all(specs, 1000);
  run_all(connectors);
  int connected = 0;
  for (std::size_t i = 0; i < connectors.size(); ++i) {
    const result r = result_of(connectors[i]);
    if (i % 50 == 0) {
      EXPECT_EQ(r.status, EAI_AGAIN) << specs[i];
    } else {
      EXPECT_EQ(r.status, 0) << specs[i] << ": " << gai_strerror(r.status);
      connected += r.status == 0;
    }
  }
  EXPECT_EQ(connected, 980);
}

// Two thousand names under a limit of 1,024 descriptors, each connection
// closed as it ends: a lookup that met the limit inside the resolver is asked
// again, so every name connects or fails with the resource error itself,
// never as a name not known.
TEST_F(Dns, LowDescriptorLimitLosesNoName) {
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  rlimit low = before;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> specs;
  for (int i = 0; i < 2000; ++i) {
    specs.push_back(spec("n" + std::to_string(i) + ".a.test"));
  }
  std::vector<quarn::connector> connectors = start_all(specs, 10000);
  std::vector<result> results(connectors.size());
  run_all(connectors, [&](std::size_t i) { results[i] = result_of(connectors[i]); });
  setrlimit(RLIMIT_NOFILE, &before);
  int connected = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const result &r = results[i];
    connected += r.status == 0;
    const bool resource = (r.status == EAI_SYSTEM && (r.error == EMFILE || r.error == ENFILE)) ||
                          r.status == EAI_MEMORY;
    EXPECT_TRUE(r.status == 0 || resource)
        << specs[i] << ": "
        << (r.status == EAI_SYSTEM ? std::strerror(r.error) : gai_strerror(r.status));
  }
  std::fprintf(stderr, "%d of %zu connected under a limit of 1,024 descriptors\n", connected,
               results.size());
}

// A thousand connectors to one name at once share its lookups: the server
// sees one query per family.
TEST_F(Dns, ThousandConnectorsOneQueryPerFamily) {
  const std::vector<std::string> specs(1000, spec("shared.slow.test"));
  std::vector<quarn::connector> connectors = start_all(specs, 5000);
  run_all(connectors);
  for (quarn::connector &c : connectors) {
    EXPECT_EQ(result_of(c).status, 0);
  }
  EXPECT_EQ(server_->queries("shared.slow.test", dns_server::type_a), 1);
  EXPECT_EQ(server_->queries("shared.slow.test", dns_server::type_aaaa), 1);
}

// AAAA 100 ms after A: the IPv4 attempt waits the resolution delay (50 ms)
// and goes first; IPv6 joins when it arrives and connects.
TEST_F(Dns, LateIpv6JoinsTheRace) {
  if (!loopback::ipv6_available()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const loopback::listener six(AF_INET6);
  // Bound and not listening: 127.0.0.1 refuses at that port.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(six.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(bound, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

  quarn::connector c = quarn::connector::start("relay.late6.test:" + std::to_string(six.port()), 0,
                                               0, milliseconds(5000));
  run_to_end(c);
  const std::vector<quarn_connect_attempt> attempts = c.attempts();
  close(bound);
  ASSERT_EQ(result_of(c).status, 0);
  ASSERT_EQ(attempts.size(), 2U);
  EXPECT_EQ(attempts[0].address.ss_family, AF_INET);
  EXPECT_EQ(attempts[0].error, ECONNREFUSED);
  EXPECT_GE(attempts[0].started_ms, 45);
  EXPECT_LT(attempts[0].started_ms, 95) << "IPv4 waited for IPv6 beyond the resolution delay";
  EXPECT_EQ(attempts[1].address.ss_family, AF_INET6);
  EXPECT_EQ(attempts[1].error, 0);
  EXPECT_GE(attempts[1].started_ms, 95);
}

// What the server says, as the connector reports it; a name with only an
// A record connects at once, its empty AAAA answer being an answer.
struct answer_case {
  const char *host;
  int status;
};

void PrintTo(const answer_case &c, std::ostream *os) { *os << c.host; }

class DnsAnswers : public Dns, public ::testing::WithParamInterface<answer_case> {};

TEST_P(DnsAnswers, ReportAsTheServerSaid) {
  const answer_case &a = GetParam();
  quarn::connector c = quarn::connector::start(spec(a.host), 0, 0, milliseconds(5000));
  run_to_end(c);
  EXPECT_EQ(result_of(c).status, a.status);
  if (a.status == 0) {
    const std::vector<quarn_connect_attempt> attempts = c.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(attempts[0].address.ss_family, AF_INET);
    EXPECT_LT(attempts[0].started_ms, 50) << "waited for IPv6 though it had answered";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DnsAnswers,
                         ::testing::Values(answer_case{"missing.nx.test", EAI_NONAME},
                                           answer_case{"broken.fail.test", EAI_AGAIN},
                                           answer_case{"only4.a.test", 0}));

// A name that never answers, 1 s limit: EAI_AGAIN at 1 s, from the
// connector and from the blocking call (another name: the same one would
// share the first's calls, still in flight).
TEST_F(Dns, NeverAnsweredIsATemporaryFailureAtTheLimit) {
  for (const bool blocking : {false, true}) {
    const auto start = steady::now();
    int status = 0;
    if (blocking) {
      int fd = -1;
      status = quarn_connect_hostspec(spec("blocking.dead.test").c_str(), 0, 0, 1000, &fd);
    } else {
      quarn::connector c =
          quarn::connector::start(spec("polled.dead.test"), 0, 0, milliseconds(1000));
      run_to_end(c);
      status = result_of(c).status;
    }
    const long elapsed = ms_since(start);
    EXPECT_EQ(status, EAI_AGAIN) << blocking << ": " << gai_strerror(status);
    EXPECT_GE(elapsed, 1000) << blocking;
    EXPECT_LT(elapsed, 1500) << blocking;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Before any thread: a namespace is the calling thread's alone otherwise.
  if (!enter_private_network(skip_reason)) {
    skip_reason = "the DNS suite needs a private network namespace: " + skip_reason + "; skipped";
    std::fprintf(stderr, "%s\n", skip_reason.c_str());
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // a thousand connectors, each socket and wake descriptor
  setrlimit(RLIMIT_NOFILE, &files);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

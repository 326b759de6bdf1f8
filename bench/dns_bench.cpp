// SPDX-License-Identifier: MIT
// Lookups against a DNS server of the benchmark's own, in a private network
// namespace (tests/support/private_network.h), through the real resolver:
// 1,000 distinct names answered after 5 ms, connected through connectors
// against c-ares resolving and then connecting the same names; 100 names
// alone, after 8 dead ones started and dropped, and after two waves of 64
// dead ones given up at their time limit; the queries 1,000 connectors to
// one name make; peak threads and descriptors, and the threads left once
// the pool has been idle.

#include "connect_bench.h"

#include <quarn/connect.hpp>

#include "instant_resolver.h"
#include "ratio.h"
#include "support/dns_server.h"
#include "support/drive.h"
#include "support/loopback.h"

#include <ares.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using kind = loopback::listener::kind;

constexpr int names = 1000;
constexpr int answer_delay_ms = 5;
int threads_at_start = 0;  // before any lookup

std::vector<std::string> specs(const std::string &prefix, int count, const char *kind_label,
                               int port) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(prefix + std::to_string(i) + "." + kind_label + ".test:" + std::to_string(port));
  }
  return out;
}

// Starts a connector for each spec and runs them all, through the C
// library's resolver; returns how many connected.
int connect_all(const std::vector<std::string> &all, int timeout_ms) {
  instant_resolver_forward(1);
  std::vector<quarn::connector> connectors;
  connectors.reserve(all.size());
  for (const std::string &spec : all) {
    connectors.push_back(quarn::connector::start(spec, 0, 0, milliseconds(timeout_ms)));
  }
  run_all(connectors);
  int connected = 0;
  for (quarn::connector &c : connectors) {
    std::error_code ec;
    connected += static_cast<bool>(c.result(ec));
  }
  connectors.clear();  // dropping what still runs, under the forwarding resolver
  instant_resolver_forward(0);
  return connected;
}

void quarn_names(benchmark::State &state) {
  const dns_server server(answer_delay_ms);
  const loopback::listener live(AF_INET, kind::draining);
  const std::vector<std::string> all = specs("n", names, "a", live.port());
  for (auto _ : state) {
    if (connect_all(all, 10000) != names) {
      state.SkipWithError("not all connected");
    }
  }
}

// c-ares: every name at once on one channel, each connected (non-blocking)
// as its answer arrives, then every connection waited for.
struct cares_run {
  int answered = 0;
  std::vector<int> connecting;
};

void on_cares_answer(void *arg, int status, int /*timeouts*/, ares_addrinfo *result) {
  auto &run = *static_cast<cares_run *>(arg);
  ++run.answered;
  if (status != ARES_SUCCESS || result == nullptr || result->nodes == nullptr) {
    ares_freeaddrinfo(result);
    return;
  }
  const ares_addrinfo_node *node = result->nodes;
  const int fd = socket(node->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    (void)connect(fd, node->ai_addr, node->ai_addrlen);
    run.connecting.push_back(fd);
  }
  ares_freeaddrinfo(result);
}

int cares_connect_all(ares_channel channel, const std::vector<std::string> &hosts,
                      const std::string &port) {
  cares_run run;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (const std::string &host : hosts) {
    ares_getaddrinfo(channel, host.c_str(), port.c_str(), &hints, on_cares_answer, &run);
  }
  int connected = 0;
  std::vector<pollfd> fds;
  while (run.answered < static_cast<int>(hosts.size()) || !run.connecting.empty()) {
    fds.clear();
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0));
      if (events != 0) {
        fds.push_back(pollfd{sockets[i], events, 0});
      }
    }
    const std::size_t resolver_fds = fds.size();
    for (const int fd : run.connecting) {
      fds.push_back(pollfd{fd, POLLOUT, 0});
    }
    timeval tv{};
    const timeval *wait = ares_timeout(channel, nullptr, &tv);
    const int timeout_ms =
        wait == nullptr ? -1 : static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      continue;
    }
    bool processed = false;
    for (std::size_t i = 0; i < resolver_fds; ++i) {
      if (fds[i].revents != 0) {
        ares_process_fd(channel, (fds[i].revents & POLLIN) != 0 ? fds[i].fd : ARES_SOCKET_BAD,
                        (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
        processed = true;
      }
    }
    if (!processed) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
    }
    // Sockets the callbacks of this round started were not polled yet.
    std::vector<int> finished;
    for (std::size_t i = resolver_fds; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        connected += error == 0;
        close(fds[i].fd);
        finished.push_back(fds[i].fd);
      }
    }
    run.connecting.erase(std::remove_if(run.connecting.begin(), run.connecting.end(),
                                        [&finished](int fd) {
                                          return std::find(finished.begin(), finished.end(), fd) !=
                                                 finished.end();
                                        }),
                         run.connecting.end());
  }
  return connected;
}

void cares_names(benchmark::State &state) {
  const dns_server server(answer_delay_ms);
  const loopback::listener live(AF_INET, kind::draining);
  std::vector<std::string> hosts;
  for (int i = 0; i < names; ++i) {
    hosts.push_back("n" + std::to_string(i) + ".a.test");
  }
  ares_library_init(ARES_LIB_INIT_ALL);
  ares_channel channel = nullptr;
  ares_options options{};
  if (ares_init_options(&channel, &options, 0) != ARES_SUCCESS) {
    state.SkipWithError("ares_init_options failed");
    return;
  }
  // All answers arrive in one burst on c-ares's one socket: room for them
  // past net.core.rmem_max, or it loses most and waits out its timeout.
  ares_set_socket_callback(
      channel,
      [](ares_socket_t fd, int /*type*/, void * /*data*/) {
        const int room = 8 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        return 0;
      },
      nullptr);
  for (auto _ : state) {
    if (cares_connect_all(channel, hosts, std::to_string(live.port())) != names) {
      state.SkipWithError("not all connected");
    }
  }
  ares_destroy(channel);
  ares_library_cleanup();
}

// What runs before the 100 names, untimed.
enum class before_names { nothing, eight_dropped, two_waves };

// 100 names: alone; after 8 whose server never answers were started and
// dropped; or after two waves of 64 such names, each connector given up at
// its 300 ms limit, which leaves 256 lookups abandoned (the default limit
// twice over) in the resolver until its 1 s timeout.
void hundred_names(benchmark::State &state, before_names before) {
  const dns_server server;
  const loopback::listener live(AF_INET, kind::draining);
  const std::vector<std::string> good = specs("n", 100, "a", live.port());
  static int round = 0;
  for (auto _ : state) {
    const std::string tag = "r" + std::to_string(++round);
    if (before == before_names::eight_dropped) {
      state.PauseTiming();
      const int before_queries = server.total_queries();
      instant_resolver_forward(1);
      {
        std::vector<quarn::connector> dead;
        for (const std::string &spec : specs(tag + "n", 8, "dead", live.port())) {
          dead.push_back(quarn::connector::start(spec, 0, 0, milliseconds(300)));
        }
        while (server.total_queries() < before_queries + 16) {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
      state.ResumeTiming();
    } else if (before == before_names::two_waves) {
      state.PauseTiming();
      // The last round's abandoned lookups are gone after the 1 s timeout
      // (tests/support/private_network.cpp): each round has only its own.
      std::this_thread::sleep_for(milliseconds(1200));
      for (const char *wave : {"w1n", "w2n"}) {
        connect_all(specs(tag + wave, 64, "dead", live.port()), 300);
      }
      state.ResumeTiming();
    }
    if (connect_all(good, 10000) != 100) {
      state.SkipWithError("not all connected");
    }
  }
}

}  // namespace

void register_dns_benchmarks() {
  threads_at_start = loopback::running_threads();
  // One iteration each: the dead names' threads stay a second.
  run_few(benchmark::RegisterBenchmark("dns/1000_names/quarn", quarn_names), 1, 10);
  run_few(benchmark::RegisterBenchmark("dns/1000_names/c-ares", cares_names), 1, 10);
  run_few(benchmark::RegisterBenchmark("dns/100_names", hundred_names, before_names::nothing), 1,
          10);
  run_few(benchmark::RegisterBenchmark("dns/100_names_after_8_dead", hundred_names,
                                       before_names::eight_dropped),
          1, 10);
  run_few(benchmark::RegisterBenchmark("dns/100_names_after_2_waves_of_64_dead", hundred_names,
                                       before_names::two_waves),
          1, 5);
}

bool check_dns_figures(const std::function<double(const std::string &)> &fastest_ns,
                       const std::string &skipped) {
  if (!skipped.empty()) {
    std::printf("%-58s not measured: %s\n", "lookups against the DNS server", skipped.c_str());
    return true;
  }
  bool ok =
      check_ratio("1,000 names at 5 ms: connectors / c-ares then connect",
                  fastest_ns("dns/1000_names/quarn"), fastest_ns("dns/1000_names/c-ares"), 1.5);
  const double plain = fastest_ns("dns/100_names");
  const double after = fastest_ns("dns/100_names_after_8_dead");
  const bool near = plain > 0 && after <= 1.1 * plain + 5e6;
  std::printf("%-58s %5.2fx, %+.1f ms (target <= 1.10x + 5 ms) %s\n",
              "100 names after 8 dead ones / alone", after / plain, (after - plain) / 1e6,
              near ? "ok" : "MISSED");
  ok &= near;
  const double after_waves = fastest_ns("dns/100_names_after_2_waves_of_64_dead");
  if (plain > 0 && after_waves > 0) {
    std::printf("%-58s %5.2fx, %+.1f ms\n", "100 names after two waves of 64 dead ones / alone",
                after_waves / plain, (after_waves - plain) / 1e6);
  }

  // Figures measured once, outside the benchmark library's repetitions.
  int one_name_queries = 0;
  {
    const dns_server server;
    const loopback::listener live(AF_INET, kind::draining);
    connect_all(std::vector<std::string>(names, "shared.slow.test:" + std::to_string(live.port())),
                10000);
    one_name_queries = server.queries("shared.slow.test", dns_server::type_a) +
                       server.queries("shared.slow.test", dns_server::type_aaaa);
  }
  std::printf("%-58s %d (target 2)\n", "1,000 connectors to one name: queries", one_name_queries);
  ok &= one_name_queries == 2;

  // Peak threads and descriptors while 1,000 names connect, sampled, once
  // the idle workers of the cases before (up to the limit and 256 abandoned
  // after the waves) have exited.
  const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (loopback::running_threads() > threads_at_start &&
         std::chrono::steady_clock::now() < idle_until) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> peak_threads{0};
  std::atomic<int> peak_fds{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), loopback::running_threads() - 1);  // not ours
      peak_fds = std::max(peak_fds.load(), loopback::open_descriptors());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  {
    const dns_server server(answer_delay_ms);
    const loopback::listener live(AF_INET, kind::draining);
    connect_all(specs("p", names, "a", live.port()), 10000);
  }
  sampling = false;
  sampler.join();
  std::printf("%-58s %d threads, %d descriptors\n", "1,000 names at 5 ms: peak in the process",
              peak_threads.load(), peak_fds.load());
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const int left = loopback::running_threads() - threads_at_start;
  std::printf("%-58s %d (target 0)\n", "lookup threads left 15 s later", left);
  return ok && left <= 0;
}

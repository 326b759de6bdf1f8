// SPDX-License-Identifier: MIT
// Connecting, on loopback listeners of the benchmark's own: the connector in
// a poll loop and quarn_connect_hostspec against the README's old blocking
// loop; a silent first address against the attempt delay; 10,000 connectors
// at once on epoll against 10,000 raw non-blocking connect() calls on the
// same loop, with the heap each connector holds; and lookups of localhost
// through the pool against blocking getaddrinfo calls.

#include "connect_bench.h"

#include <quarn/connect.h>
#include <quarn/hostspec.h>
#include <quarn/connect.hpp>

#include "instant_resolver.h"
#include "ratio.h"
#include "support/drive.h"
#include "support/loopback.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int crowd = 10000;  // connectors at once in the scale benchmark
double heap_per_connector = 0;

// Closes with a reset, so that no TIME_WAIT state piles up over many runs.
void close_at_once(int fd) {
  const linger at_once{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  close(fd);
}

// The loop callers wrote before quarn_connect_hostspec: one blocking
// connect() after another.
int blocking_loop(const char *spec) {
  addrinfo *list = nullptr;
  if (quarn_getaddrinfo_hostspec2(spec, SOCK_STREAM, 0, &list) != 0) {
    return -1;
  }
  int fd = -1;
  for (const addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// The README's event-loop example: a connector driven by poll.
int connector_poll(const char *spec) {
  quarn_connector *c = nullptr;
  if (quarn_connector_start(&c, spec, 0, 0, 0, nullptr) != 0) {
    return -1;
  }
  pollfd fds[8];
  int n = 0;
  while (quarn_connector_process(c, fds, n) != 0) {
    int timeout_ms = 0;
    n = quarn_connector_fds(c, fds, 8, &timeout_ms);
    if (poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) {
      n = 0;
    }
  }
  int fd = -1;
  if (quarn_connector_result(c, &fd) != 0) {
    fd = -1;
  }
  quarn_connector_free(c);
  return fd;
}

int blocking_connect(const char *spec) {
  int fd = -1;
  return quarn_connect_hostspec(spec, 0, 0, 0, &fd) == 0 ? fd : -1;
}

using loopback::listener;
using connect_function = int (*)(const char *);

void first_accepts(benchmark::State &state, connect_function how) {
  const listener live(AF_INET, listener::kind::draining);
  const std::string spec = "tcp/127.0.0.1:" + std::to_string(live.port());
  instant_resolver_forward(1);
  for (auto _ : state) {
    const int fd = how(spec.c_str());
    if (fd < 0) {
      state.SkipWithError("no connection");
      break;
    }
    close_at_once(fd);
  }
  instant_resolver_forward(0);
}

void first_silent(benchmark::State &state) {
  const listener dead(AF_INET, listener::kind::silent);
  const listener live(AF_INET, listener::kind::draining);
  loopback::address_list list;
  list.add(AF_INET, dead.port()).add(AF_INET, live.port());
  instant_resolver_answer(list.head());
  for (auto _ : state) {
    const int fd = blocking_connect("relay");
    if (fd < 0) {
      state.SkipWithError("no connection");
      break;
    }
    close_at_once(fd);
  }
  instant_resolver_answer(nullptr);
}

// Room for a socket, and an eventfd, per connection at once.
void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = 3 * crowd + 100;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Waits on epfd until left connections have ended; done(event) says whether
// the event ended one.
template <typename Done>
void wait_all(benchmark::State &state, int epfd, int left, Done done) {
  std::vector<epoll_event> events(1024);
  while (left > 0) {
    const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 10000);
    if (n <= 0) {
      state.SkipWithError("epoll_wait");
      return;
    }
    for (int k = 0; k < n; ++k) {
      left -= done(events[static_cast<std::size_t>(k)]) ? 1 : 0;
    }
  }
}

// 10,000 raw non-blocking connect() calls, each socket in one epoll set until
// it is writable: the floor the connectors are measured against.
void crowd_raw(benchmark::State &state, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  int left = 0;
  for (int i = 0; i < crowd; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
                   errno != EINPROGRESS)) {
      state.SkipWithError("socket or connect failed");
      break;
    }
    epoll_event event{EPOLLOUT, {}};
    event.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event);
    ++left;
  }
  wait_all(state, epfd, left, [](const epoll_event &event) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(event.data.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    close_at_once(event.data.fd);
    return true;
  });
  close(epfd);
}

// 10,000 connectors on one epoll set, each socket registered as fds() names
// it; the heap they hold while pending is measured on the way.
void crowd_connectors(benchmark::State &state, int port) {
  const std::string spec = "tcp/127.0.0.1:" + std::to_string(port);
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<quarn_connector *> connectors(crowd);
  const std::size_t heap_before = mallinfo2().uordblks;
  int left = 0;
  for (int i = 0; i < crowd; ++i) {
    quarn_connector *&c = connectors[static_cast<std::size_t>(i)];
    pollfd fd{};
    int timeout_ms = 0;
    if (quarn_connector_start(&c, spec.c_str(), 0, 0, 0, nullptr) != 0 ||
        quarn_connector_process(c, nullptr, 0) == 0 ||
        quarn_connector_fds(c, &fd, 1, &timeout_ms) != 1) {
      state.SkipWithError("connector did not start an attempt");
      break;
    }
    epoll_event event{EPOLLOUT, {}};
    event.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd.fd, &event);
    ++left;
  }
  heap_per_connector =
      static_cast<double>(mallinfo2().uordblks - heap_before) / static_cast<double>(crowd);
  wait_all(state, epfd, left, [&connectors](const epoll_event &event) {
    quarn_connector *c = connectors[event.data.u32];
    pollfd ready{};
    int timeout_ms = 0;
    quarn_connector_fds(c, &ready, 1, &timeout_ms);
    ready.revents = POLLOUT;
    if (quarn_connector_process(c, &ready, 1) != 0) {
      return false;
    }
    int fd = -1;
    if (quarn_connector_result(c, &fd) == 0) {
      close_at_once(fd);  // its number leaves the epoll set with it
    }
    quarn_connector_free(c);
    return true;
  });
  close(epfd);
}

void crowd_at_once(benchmark::State &state, bool through_connectors) {
  raise_descriptor_limit();
  const listener live(AF_INET, listener::kind::draining);
  instant_resolver_forward(1);
  for (auto _ : state) {
    if (through_connectors) {
      crowd_connectors(state, live.port());
    } else {
      crowd_raw(state, live.port());
    }
  }
  instant_resolver_forward(0);
}

// 1,000 connectors to localhost through the pool, against 1,000 blocking
// getaddrinfo calls for it in one thread, each then connected with a
// blocking connect() or not (IPv4: the listener's family).
constexpr int lookups = 1000;
enum class localhost_way { pool, getaddrinfo_connect, getaddrinfo_alone };

void localhost_lookups(benchmark::State &state, localhost_way way) {
  raise_descriptor_limit();
  const listener live(AF_INET, listener::kind::draining);
  const std::string port = std::to_string(live.port());
  const std::string spec = "tcp/localhost:" + port;
  quarn_connect_options options{};
  options.family = AF_INET;
  instant_resolver_forward(1);
  for (auto _ : state) {
    if (way != localhost_way::pool) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      for (int i = 0; i < lookups; ++i) {
        addrinfo *list = nullptr;
        if (getaddrinfo("localhost", port.c_str(), &hints, &list) != 0) {
          continue;
        }
        if (way == localhost_way::getaddrinfo_connect) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd >= 0 && connect(fd, list->ai_addr, list->ai_addrlen) == 0) {
            close_at_once(fd);
          } else if (fd >= 0) {
            close(fd);
          }
        }
        freeaddrinfo(list);
      }
      continue;
    }
    std::vector<quarn::connector> connectors;
    connectors.reserve(lookups);
    for (int i = 0; i < lookups; ++i) {
      connectors.push_back(
          quarn::connector::start(spec, 0, 0, std::chrono::milliseconds(0), &options));
    }
    run_all(connectors);
    for (quarn::connector &c : connectors) {
      std::error_code ec;
      quarn::unique_fd fd = c.result(ec);
      if (!ec) {
        close_at_once(fd.release());
      }
    }
  }
  instant_resolver_forward(0);
}

// The heap a pending connector holds, for a numeric host and for a list of
// two addresses, and the process's resident size before 10,000 pending
// connectors were started and after they were freed: what a small connector
// costs and whether its memory goes back.
struct pending_memory {
  double numeric_bytes = 0;
  double two_addresses_bytes = 0;
  double resident_before_kib = 0;
  double resident_after_kib = 0;
};
pending_memory memory;

double resident_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Starts crowd connectors with start, processes each once (an attempt is
// then pending at a silent listener) and returns the heap each holds; frees
// them all.
template <typename Start>
double heap_while_pending(Start start) {
  std::vector<quarn_connector *> connectors(crowd, nullptr);
  const std::size_t before = mallinfo2().uordblks;
  for (quarn_connector *&c : connectors) {
    if (start(&c) != 0 || quarn_connector_process(c, nullptr, 0) == 0) {
      return -1;
    }
  }
  const double each = static_cast<double>(mallinfo2().uordblks - before) / crowd;
  for (quarn_connector *c : connectors) {
    quarn_connector_free(c);
  }
  return each;
}

void pending_connectors(benchmark::State &state) {
  raise_descriptor_limit();
  const listener silent(AF_INET, listener::kind::silent);
  const listener other(AF_INET, listener::kind::silent);
  const std::string spec = "tcp/127.0.0.1:" + std::to_string(silent.port());
  loopback::address_list two;
  two.add(AF_INET, silent.port()).add(AF_INET, other.port());
  instant_resolver_forward(1);  // the numeric host is read by the C library
  for (auto _ : state) {
    memory.resident_before_kib = resident_kib();
    memory.numeric_bytes = heap_while_pending([&spec](quarn_connector **c) {
      return quarn_connector_start(c, spec.c_str(), 0, 0, 0, nullptr);
    });
    memory.resident_after_kib = resident_kib();
    memory.two_addresses_bytes = heap_while_pending([&two](quarn_connector **c) {
      return quarn_connector_start_addresses(c, two.head(), 0, nullptr);
    });
  }
  instant_resolver_forward(0);
  if (memory.numeric_bytes < 0 || memory.two_addresses_bytes < 0) {
    state.SkipWithError("a connector did not start");
  }
}

// How long the kernel retries an unanswered SYN: 1 s, doubling, over
// tcp_syn_retries retransmissions.
double syn_timeout_seconds() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_syn_retries");
  int retries = 6;
  in >> retries;
  return std::pow(2.0, retries + 1) - 1;
}

}  // namespace

void run_few(benchmark::internal::Benchmark *b, int iterations, int repetitions) {
  b->Iterations(iterations)
      ->Repetitions(repetitions)
      ->UseRealTime()
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
      });
}

std::vector<benchmark::internal::Benchmark *> register_connect_benchmarks() {
  const auto few = run_few;
  few(benchmark::RegisterBenchmark("connect_fallback/quarn_connect_hostspec", first_silent), 2, 3);
  few(benchmark::RegisterBenchmark("crowd/connectors", crowd_at_once, true), 1, 5);
  few(benchmark::RegisterBenchmark("memory/pending_connectors", pending_connectors), 1, 1);
  few(benchmark::RegisterBenchmark("crowd/raw_connect", crowd_at_once, false), 1, 5);
  few(benchmark::RegisterBenchmark("lookups/pool", localhost_lookups, localhost_way::pool), 1, 5);
  few(benchmark::RegisterBenchmark("lookups/getaddrinfo_connect", localhost_lookups,
                                   localhost_way::getaddrinfo_connect),
      1, 5);
  few(benchmark::RegisterBenchmark("lookups/getaddrinfo", localhost_lookups,
                                   localhost_way::getaddrinfo_alone),
      1, 5);
  return {benchmark::RegisterBenchmark("connect/connector_poll", first_accepts, connector_poll)
              ->UseRealTime(),
          benchmark::RegisterBenchmark("connect/quarn_connect_hostspec", first_accepts,
                                       blocking_connect)
              ->UseRealTime(),
          benchmark::RegisterBenchmark("connect/blocking_loop", first_accepts, blocking_loop)
              ->UseRealTime()};
}

bool check_connect_ratios(const std::function<double(const std::string &)> &fastest_ns) {
  const double loop = fastest_ns("connect/blocking_loop");
  bool ok = check_ratio("connect, first accepts: connector in poll / blocking loop",
                        fastest_ns("connect/connector_poll"), loop, 1.2);
  ok &= check_ratio("connect, first accepts: quarn_connect_hostspec / blocking loop",
                    fastest_ns("connect/quarn_connect_hostspec"), loop, 1.2);
  ok &= check_ratio("connect, first silent: quarn / 250 ms attempt delay",
                    fastest_ns("connect_fallback/quarn_connect_hostspec"),
                    QUARN_CONNECT_ATTEMPT_DELAY_MS * 1e6, 1.05);
  ok &= check_ratio("10,000 at once on epoll: connectors / raw connect()",
                    fastest_ns("crowd/connectors"), fastest_ns("crowd/raw_connect"), 1.5);
  ok &= check_ratio("heap per pending connector / 2 KiB", heap_per_connector, 2048, 1.0);
  ok &= check_ratio("heap per pending connector, numeric / 640 bytes", memory.numeric_bytes, 640,
                    1.0);
  ok &= check_ratio("heap per pending connector, two addresses / 700 bytes",
                    memory.two_addresses_bytes, 700, 1.0);
  // glibc keeps a top pad of 128 KiB (M_TOP_PAD) above what it gives back.
  ok &= check_ratio("resident after freeing 10,000 pending / before (+128 KiB)",
                    memory.resident_after_kib, memory.resident_before_kib + 128, 1.1);
  ok &= check_ratio("1,000 localhost: pool connectors / getaddrinfo+connect loop",
                    fastest_ns("lookups/pool"), fastest_ns("lookups/getaddrinfo_connect"), 1.2);
  ok &= check_ratio("1,000 localhost: pool connectors / getaddrinfo alone",
                    fastest_ns("lookups/pool"), fastest_ns("lookups/getaddrinfo"), 0);
  std::printf("%-58s %.0f bytes\n", "heap per pending connector", heap_per_connector);
  std::printf("%-58s %.0f s (kernel SYN timeout, not measured)\n",
              "connect, first silent: blocking loop would wait", syn_timeout_seconds());
  return ok;
}

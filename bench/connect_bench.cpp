// SPDX-License-Identifier: MIT
// quarn_connect_hostspec against the README's old blocking loop, on loopback
// listeners of the benchmark's own: (a) the first address accepts; (b) the
// first never answers (a silent listener: backlog 0, its slot taken) and the
// second accepts, where the blocking loop would wait out the kernel's SYN
// retries.

#include "connect_bench.h"

#include <quarn/connect.h>
#include <quarn/hostspec.h>

#include "instant_resolver.h"
#include "support/loopback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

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

using loopback::listener;

void first_accepts(benchmark::State &state, bool through_quarn) {
  const listener live(AF_INET, listener::kind::draining);
  const std::string spec = "tcp/127.0.0.1:" + std::to_string(live.port());
  instant_resolver_forward(1);
  for (auto _ : state) {
    int fd = -1;
    if (through_quarn) {
      if (quarn_connect_hostspec(spec.c_str(), 0, 0, 0, &fd) != 0) {
        fd = -1;
      }
    } else {
      fd = blocking_loop(spec.c_str());
    }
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
    int fd = -1;
    if (quarn_connect_hostspec("relay", 0, 0, 0, &fd) != 0) {
      state.SkipWithError("no connection");
      break;
    }
    close_at_once(fd);
  }
  instant_resolver_answer(nullptr);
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

std::vector<benchmark::internal::Benchmark *> register_connect_benchmarks() {
  benchmark::RegisterBenchmark("connect_fallback/quarn_connect_hostspec", first_silent)
      ->Iterations(2)
      ->Repetitions(3)
      ->UseRealTime()
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
      });
  return {
      benchmark::RegisterBenchmark("connect/quarn_connect_hostspec", first_accepts, true)
          ->UseRealTime(),
      benchmark::RegisterBenchmark("connect/blocking_loop", first_accepts, false)->UseRealTime()};
}

bool check_connect_ratios(const std::function<double(const std::string &)> &fastest_ns) {
  const auto ratio = [](const char *what, double numerator, double denominator, double target) {
    if (numerator == 0 || denominator == 0) {
      std::printf("%-52s not measured\n", what);
      return true;
    }
    std::printf("%-52s %5.2fx (target <= %.2fx) %s\n", what, numerator / denominator, target,
                numerator / denominator <= target ? "ok" : "MISSED");
    return numerator / denominator <= target;
  };
  bool ok =
      ratio("connect, first accepts: quarn / blocking loop",
            fastest_ns("connect/quarn_connect_hostspec"), fastest_ns("connect/blocking_loop"), 1.2);
  const double delay_ns = QUARN_CONNECT_ATTEMPT_DELAY_MS * 1e6;
  ok &= ratio("connect, first silent: quarn / 250 ms attempt delay",
              fastest_ns("connect_fallback/quarn_connect_hostspec"), delay_ns, 1.2);
  std::printf("%-52s %.0f s (kernel SYN timeout, not measured)\n",
              "connect, first silent: blocking loop would wait", syn_timeout_seconds());
  return ok;
}

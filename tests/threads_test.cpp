// SPDX-License-Identifier: MIT
// Many threads at once, each checking its own requests through its own
// (thread-local) stand-in resolver: the module shares nothing between calls.

#include <quarn/hostspec.h>

#include "support/fake_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int thread_count = 8;
constexpr int calls_per_thread = 5000;

// Returns the number of calls whose request or result was not its own.
int resolve_own_specs(int thread_index) {
  addrinfo answer{};
  int wrong = 0;
  for (int i = 0; i < calls_per_thread; ++i) {
    const std::string host = "relay-" + std::to_string(thread_index) + "-" + std::to_string(i);
    const int port = thread_index * calls_per_thread + i;
    const bool udp = i % 2 == 0;
    const std::string spec = (udp ? "udp/" : "http://") + host + ":" + std::to_string(port);
    const int status = i % 3 == 0 ? EAI_AGAIN : 0;
    fake_resolver_answer(status, &answer);
    addrinfo *res = nullptr;

    const bool ok = quarn_getaddrinfo_hostspec2(spec.c_str(), SOCK_RAW, 0, &res) == status &&
                    res == (status == 0 ? &answer : nullptr);
    const fake_resolver_request &r = *fake_resolver_last();
    if (!ok || r.calls != 1 || r.host != host || r.service != std::to_string(port) ||
        r.hints.ai_socktype != (udp ? SOCK_DGRAM : SOCK_STREAM) ||
        r.hints.ai_protocol != (udp ? IPPROTO_UDP : IPPROTO_TCP)) {
      ++wrong;
    }
  }
  return wrong;
}

TEST(Threads, ConcurrentCallsKeepToThemselves) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, &wrong] { wrong += resolve_own_specs(t); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// SPDX-License-Identifier: MIT
// A thread cancelled inside any form of the lookup or the connection unwinds
// cleanly: the program goes on, destructors on the way out run, and no
// descriptor stays open. The lookup is cancelled in a stand-in resolver that
// blocks until then; the connection in its wait for a silent listener.

#include <quarn/connect.h>
#include <quarn/hostspec.h>
#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

#include "support/fake_resolver.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

std::atomic<bool> in_resolver{false};

void block_until_cancelled() {
  in_resolver = true;
  for (;;) {
    pause();  // a cancellation point
  }
}

struct cancel_case {
  const char *name;
  bool in_lookup;  // else in the wait for a silent listener
  std::function<void()> call;
};

void PrintTo(const cancel_case &c, std::ostream *os) { *os << c.name; }

int silent_port = 0;  // the listener of the wait cases

// The thread's body; fake resolver state is per thread, so it scripts its own.
struct thread_work {
  const cancel_case *c;
  std::atomic<bool> unwound{false};
};

void *run_case(void *arg) {
  auto &work = *static_cast<thread_work *>(arg);
  struct mark_unwound {
    std::atomic<bool> &flag;
    ~mark_unwound() { flag = true; }
  } mark{work.unwound};
  loopback::address_list list;
  list.add(AF_INET, silent_port);
  fake_resolver_answer(0, list.head());
  fake_resolver_on_call(work.c->in_lookup ? block_until_cancelled : nullptr);
  work.c->call();
  return nullptr;  // not reached: the call never returns
}

std::error_code ec;  // for the error_code forms; never set before the cancel

const cancel_case cancel_cases[] = {
    {"c_resolve", true,
     [] {
       addrinfo *res = nullptr;
       (void)quarn_getaddrinfo_hostspec2("tcp/relay:1", 0, 0, &res);
     }},
    {"cxx_resolve_error_code", true, [] { (void)quarn::resolve_hostspec("relay:1", 0, 0, ec); }},
    {"cxx_resolve_error_code_string", true,
     [] { (void)quarn::resolve_hostspec(std::string("relay:1"), 0, 0, ec); }},
    {"cxx_resolve_throwing", true, [] { (void)quarn::resolve_hostspec("relay:1"); }},
    {"cxx_resolve_throwing_string", true,
     [] { (void)quarn::resolve_hostspec(std::string("relay:1")); }},
    {"c_connect_lookup", true,
     [] {
       int fd = -1;
       (void)quarn_connect_hostspec("relay:1", 0, 0, 0, &fd);
     }},
    {"c_connect_wait", false,
     [] {
       int fd = -1;
       (void)quarn_connect_hostspec("relay", 0, 0, 0, &fd);
     }},
    {"cxx_connect_error_code_wait", false,
     [] { (void)quarn::connect_hostspec("relay", 0, 0, milliseconds(0), ec); }},
    {"cxx_connect_throwing_wait", false, [] { (void)quarn::connect_hostspec("relay"); }},
    {"cxx_connect_throwing_string_wait", false,
     [] { (void)quarn::connect_hostspec(std::string("relay")); }},
};

class Cancellation : public ::testing::TestWithParam<cancel_case> {};

TEST_P(Cancellation, UnwindsCleanly) {
  const cancel_case &c = GetParam();
  loopback::listener silent(AF_INET, loopback::listener::kind::silent);
  silent_port = silent.port();
  const int descriptors = loopback::open_descriptors();
  in_resolver = false;
  thread_work work{&c};

  pthread_t thread{};
  ASSERT_EQ(pthread_create(&thread, nullptr, run_case, &work), 0);
  // Wait until the thread is where it is to be cancelled: in the resolver, or
  // with its socket open (then a little longer, to be inside poll).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(c.in_lookup ? in_resolver.load() : loopback::open_descriptors() > descriptors) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(pthread_cancel(thread), 0);
  void *result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);

  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(work.unwound);
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Forms, Cancellation, ::testing::ValuesIn(cancel_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

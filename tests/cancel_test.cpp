// SPDX-License-Identifier: MIT
// A thread cancelled inside any form of the lookup or the connection unwinds
// cleanly: the program goes on, destructors on the way out run, and no
// descriptor stays open. A resolver lookup is cancelled inside the scripted
// resolver, which blocks until then; a connection while its lookup is
// pending on a worker (which never answers before the cancel), and in its
// wait for a silent listener. And a unique_fd closes with a cancel pending
// without acting on it.

#include <quarn/connect.h>
#include <quarn/hostspec.h>
#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

#include "support/loopback.h"
#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>

#include <pthread.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

struct cancel_case {
  const char *name;
  bool in_lookup;  // "blocked" never answers; else "relay" is a silent listener
  std::function<void()> call;
};

void PrintTo(const cancel_case &c, std::ostream *os) { *os << c.name; }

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
  work.c->call();
  return nullptr;  // not reached: the call never returns
}

std::error_code ec;  // for the error_code forms; never set before the cancel

const cancel_case cancel_cases[] = {
    {"c_resolve", true,
     [] {
       addrinfo *res = nullptr;
       (void)quarn_getaddrinfo_hostspec2("tcp/blocked:1", 0, 0, &res);
     }},
    {"cxx_resolve_error_code", true, [] { (void)quarn::resolve_hostspec("blocked:1", 0, 0, ec); }},
    {"cxx_resolve_error_code_string", true,
     [] { (void)quarn::resolve_hostspec(std::string("blocked:1"), 0, 0, ec); }},
    {"cxx_resolve_throwing", true, [] { (void)quarn::resolve_hostspec("blocked:1"); }},
    {"cxx_resolve_throwing_string", true,
     [] { (void)quarn::resolve_hostspec(std::string("blocked:1")); }},
    {"c_connect_lookup", true,
     [] {
       int fd = -1;
       (void)quarn_connect_hostspec("blocked:1", 0, 0, 0, &fd);
     }},
    {"cxx_connect_error_code_lookup", true,
     [] { (void)quarn::connect_hostspec("blocked:1", 0, 0, milliseconds(0), ec); }},
    {"cxx_connector_result_after_cancel_in_lookup", true,
     [] {
       // The C++ connector in a poll loop of the caller's own, cancelled in poll.
       quarn::connector c = quarn::connector::start("blocked:1");
       std::vector<pollfd> fds;
       while (c.process(fds)) {
         const milliseconds wait = c.fds(fds);
         (void)poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
       }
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
  scripted_reset();
  loopback::listener silent(AF_INET, loopback::listener::kind::silent);
  loopback::address_list list;
  list.add(AF_INET, silent.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  scripted_answer("blocked", AF_UNSPEC, 0, list.head(), scripted_forever);
  const int descriptors = loopback::open_descriptors();
  thread_work work{&c};

  pthread_t thread{};
  ASSERT_EQ(pthread_create(&thread, nullptr, run_case, &work), 0);
  // Wait until the thread is where it is to be cancelled: in the resolver, or
  // with its socket open (then a little longer, to be inside poll).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(c.in_lookup ? scripted_waiting() > 0 : loopback::open_descriptors() > descriptors) &&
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
  // The dropped lookups answer now; their lists are freed, nothing written.
  scripted_release();
  EXPECT_EQ(scripted_settle(10000), 0);
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Forms, Cancellation, ::testing::ValuesIn(cancel_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With a cancel pending, closing in a destructor or a move-assignment must
// not act on it (it would unwind out of noexcept and abort the program); the
// next cancellation point does.
void *close_with_cancel_pending(void *arg) {
  auto &stage = *static_cast<std::atomic<int> *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_cancel(pthread_self());
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  { const quarn::unique_fd destroyed(dup(2)); }
  stage = 1;
  quarn::unique_fd a(dup(2));
  quarn::unique_fd b(dup(2));
  a = std::move(b);
  stage = 2;
  a.reset();
  stage = 3;
  pthread_testcancel();
  stage = 4;
  return nullptr;
}

TEST(UniqueFd, ClosingDefersAPendingCancel) {
  const int descriptors = loopback::open_descriptors();
  std::atomic<int> stage{0};
  pthread_t thread{};
  ASSERT_EQ(pthread_create(&thread, nullptr, close_with_cancel_pending, &stage), 0);
  void *result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(stage.load(), 3);
  EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

}  // namespace

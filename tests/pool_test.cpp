// SPDX-License-Identifier: MIT
// The lookup pool seen through connectors, with QUARN_LOOKUP_THREADS=2 (set
// by tests/CMakeLists.txt), so two calls fill it: dropped lookups hold no
// place, their calls are forgotten and have a bound of their own, queued
// ones start when one is dropped, identical lookups share a call, no more
// workers start than can run, idle ones are reused, exit and come back, a
// worker that cannot start leaves its lookup queued, and a forked child has
// a pool of its own; and the limit read from the environment. Loopback
// listeners only.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/drive.h"
#include "support/loopback.h"
#include "support/scripted_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

// pthread_create, refused with EAGAIN while refuse_thread_starts is set: the
// program exports it, so the library's calls come here first.
std::atomic<bool> refuse_thread_starts{false};
std::atomic<int> refused_thread_starts{0};

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept {
  using create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto next = reinterpret_cast<create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_thread_starts) {
    ++refused_thread_starts;
    return EAGAIN;
  }
  return next(thread, attr, start, arg);
}

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using kind = loopback::listener::kind;
constexpr int v4 = AF_INET;

// Threads before the pool starts any: ThreadSanitizer starts one of its own
// with the first thread, so one is started first.
int threads_without_workers() {
  std::thread([] {}).join();
  return loopback::running_threads();
}

bool eventually(const std::function<bool()> &condition, milliseconds within = milliseconds(5000)) {
  const auto until = steady::now() + within;
  while (!condition()) {
    if (steady::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Queries the resolver has seen for host.
std::vector<scripted_query> queries_for(const char *host) {
  std::vector<scripted_query> all(static_cast<std::size_t>(scripted_queries(nullptr, 0)));
  all.resize(static_cast<std::size_t>(scripted_queries(all.data(), static_cast<int>(all.size()))));
  std::vector<scripted_query> out;
  for (const scripted_query &q : all) {
    if (std::strcmp(q.host, host) == 0) {
      out.push_back(q);
    }
  }
  return out;
}

// A short wait in which nothing should happen: the pool starts a lookup it
// may start well within it.
void settle() { std::this_thread::sleep_for(milliseconds(100)); }

quarn::connector start(const std::string &spec) {
  return quarn::connector::start(spec, 0, 0, milliseconds(10000));
}

// The peer port of c's connection, or -1.
int connected_port(quarn::connector &c) {
  run_to_end(c);
  std::error_code ec;
  const quarn::unique_fd fd = c.result(ec);
  return ec ? -1 : loopback::peer_port(fd.get());
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_reset();
    list_.add(v4, live_.port());
    scripted_answer("relay", AF_UNSPEC, 0, list_.head(), 0);
    scripted_answer("dead", AF_UNSPEC, 0, nullptr, scripted_forever);
    scripted_answer("dead2", AF_UNSPEC, 0, nullptr, scripted_forever);
    descriptors_ = loopback::open_descriptors();
  }
  void TearDown() override {
    scripted_reset();
    EXPECT_EQ(scripted_settle(10000), 0);
    EXPECT_EQ(loopback::open_descriptors_settled(descriptors_), descriptors_);
  }
  loopback::listener live_{v4};
  loopback::address_list list_;
  int descriptors_ = 0;
};

// A name whose lookups were dropped while running keeps its threads, but a
// new name gets threads of its own at once: it never waits for the resolver
// to give up on the dead one.
TEST_F(Pool, DroppedLookupsHoldNoPlace) {
  quarn::connector dead = start("dead");
  ASSERT_TRUE(eventually([] { return scripted_waiting() == 2; }));
  dead = quarn::connector();  // both calls run on
  std::error_code ec;
  const quarn::unique_fd fd = quarn::connect_hostspec("relay", 0, 0, milliseconds(5000), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(loopback::peer_port(fd.get()), live_.port());
}

// While the limit runs, a new name's lookups queue; they start as soon as a
// running one is dropped.
TEST_F(Pool, QueuedLookupsStartWhenARunningOneIsDropped) {
  quarn::connector first = start("dead");
  ASSERT_TRUE(eventually([] { return scripted_waiting() == 2; }));
  quarn::connector second = start("dead2");
  settle();
  EXPECT_TRUE(queries_for("dead2").empty()) << "the limit of 2 was passed";

  first = quarn::connector();
  ASSERT_TRUE(eventually([] { return scripted_waiting() == 4; }));
  EXPECT_EQ(queries_for("dead2").size(), 2U);
}

// A name asked for again right after its lookups were dropped starts calls
// of its own, and gets their answer, not the dropped calls' older one.
TEST_F(Pool, ANameAskedForAgainAfterADropGetsItsOwnCall) {
  constexpr int answer_ms = 400;
  scripted_answer("again", AF_UNSPEC, EAI_AGAIN, nullptr, answer_ms);
  {
    const quarn::connector dropped = start("again");
    ASSERT_TRUE(eventually([] { return scripted_waiting() == 2; }));
  }
  std::this_thread::sleep_for(milliseconds(answer_ms / 2));  // the dropped calls half way
  quarn::connector again = start("again");
  run_to_end(again);
  EXPECT_EQ(queries_for("again").size(), 4U) << "joined the dropped calls";
  const std::vector<quarn_connect_lookup> lookups = again.lookups();
  ASSERT_EQ(lookups.size(), 2U);
  for (const quarn_connect_lookup &l : lookups) {
    EXPECT_EQ(l.status, EAI_AGAIN);
    EXPECT_GE(l.answered_ms, answer_ms) << "the dropped calls' answer";
  }
}

// Calls whose lookups were all dropped keep their threads but have a bound
// of their own (256), beside the limit: up to it, a new name gets threads
// at once; past it, they count against the limit again, so a new name
// queues until they return, and the threads stay within limit + bound.
TEST_F(Pool, AbandonedCallsHaveABoundOfTheirOwn) {
  constexpr int limit = 2;
  constexpr int bound = 256;
  const int threads_before = threads_without_workers();
  scripted_answer("held", AF_UNSPEC, 0, list_.head(), scripted_forever);
  for (int abandoned = 0; abandoned < bound; abandoned += 2) {
    const quarn::connector dropped = start("dead");  // a call of its own each time
    ASSERT_TRUE(eventually([&] { return scripted_waiting() == abandoned + 2; }));
  }
  quarn::connector within = start("relay");
  EXPECT_EQ(connected_port(within), live_.port()) << "abandoned calls took the limit's threads";

  {
    const quarn::connector past = start("dead");
    ASSERT_TRUE(eventually([&] { return scripted_waiting() == bound + limit; }));
  }
  quarn::connector queued = start("held");
  settle();
  EXPECT_EQ(scripted_waiting(), bound + limit) << "ran past the bound";
  EXPECT_LE(loopback::running_threads(), threads_before + limit + bound);

  scripted_release();
  EXPECT_EQ(connected_port(queued), live_.port());
}

// A burst of names into an empty pool starts no more workers than can run
// (the limit), and a running lookup dropped with nothing queued starts none.
TEST_F(Pool, StartsNoMoreWorkersThanCanRun) {
  const int threads_before = threads_without_workers();
  std::vector<quarn::connector> burst;
  for (const char *spec : {"dead", "tcp/dead", "udp/dead", "dead2", "tcp/dead2", "udp/dead2"}) {
    burst.push_back(start(spec));  // twelve calls; the first connector's two run
  }
  ASSERT_TRUE(eventually([] { return scripted_waiting() == 2; }));
  settle();
  EXPECT_EQ(loopback::running_threads(), threads_before + 2) << "workers that cannot run";

  burst.resize(1);  // the queued ones
  burst.clear();    // the running one, with nothing queued: its calls go on alone
  settle();
  EXPECT_EQ(loopback::running_threads(), threads_before + 2) << "a drop started a worker";
}

// A worker that cannot start while others run leaves its lookup queued, not
// failed: it runs when one of them is free.
TEST_F(Pool, AWorkerThatCannotStartLeavesItsLookupQueued) {
  {
    const quarn::connector dropped = start("dead");  // two threads, busy
    ASSERT_TRUE(eventually([] { return scripted_waiting() == 2; }));
  }
  refused_thread_starts = 0;
  refuse_thread_starts = true;
  std::error_code ec;
  quarn::connector c = quarn::connector::start("relay", 0, 0, milliseconds(10000), ec);
  refuse_thread_starts = false;
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(refused_thread_starts, 0);
  settle();
  EXPECT_TRUE(queries_for("relay").empty());

  scripted_release();
  EXPECT_EQ(connected_port(c), live_.port());
}

// Lookups of one host and hints in flight share one call, across ports:
// each connector gets its own copy with its own port, and one dropped
// leaves the others waiting. Another socket type, or another protocol, is
// another call.
TEST_F(Pool, IdenticalLookupsShareOneCall) {
  const loopback::listener other(v4);
  scripted_answer("shared", AF_UNSPEC, 0, list_.head(), 200);
  const std::string port = std::to_string(live_.port());
  quarn::connector a = start("shared:" + port);
  quarn::connector b = start("shared:" + std::to_string(other.port()));
  quarn::connector dropped = start("shared:" + port);
  std::vector<quarn::connector> others;
  others.push_back(start("udp/shared:" + port));  // SOCK_DGRAM, IPPROTO_UDP
  others.push_back(start("tcp/shared:" + port));  // SOCK_STREAM, IPPROTO_TCP
  others.push_back(quarn::connector::start("shared:" + port, 0, quarn::socket_type::dgram,
                                           milliseconds(10000)));  // SOCK_DGRAM, 0
  dropped = quarn::connector();

  EXPECT_EQ(connected_port(a), live_.port());
  EXPECT_EQ(connected_port(b), other.port());
  for (quarn::connector &c : others) {
    run_to_end(c);
  }
  const std::vector<scripted_query> queries = queries_for("shared");
  ASSERT_EQ(queries.size(), 8U);
  int plain_stream_families = 0;
  for (const scripted_query &q : queries) {
    if (q.hints.ai_socktype == SOCK_STREAM && q.hints.ai_protocol == 0) {
      plain_stream_families |= q.hints.ai_family == AF_INET ? 1 : 2;
      EXPECT_EQ(std::string(q.service), port) << "the first asker's service";
    }
  }
  EXPECT_EQ(plain_stream_families, 3) << "one stream query per family";
}

// The resolver runs on a small stack with every signal blocked, so that no
// handler of the program runs on a worker. The stack holds the static TLS
// too, 768 KiB more under ThreadSanitizer: far from glibc's 8 MiB default.
TEST_F(Pool, WorkersBlockSignalsOnASmallStack) {
  ASSERT_TRUE(quarn::connect_hostspec("relay", 0, 0, milliseconds(5000)));
  const std::vector<scripted_query> queries = queries_for("relay");
  ASSERT_FALSE(queries.empty());
  for (const scripted_query &q : queries) {
    EXPECT_TRUE(q.all_signals_blocked);
    EXPECT_GT(q.stack_size, 0U);
    EXPECT_LE(q.stack_size, 2048U * 1024U);
  }
}

// Workers idle for a while exit, all of them, and not before: a lookup 2 s
// after the last one runs on the same workers, without a new thread. Once
// they have exited, lookups still get threads.
TEST_F(Pool, IdleWorkersAreReusedThenExitAndComeBack) {
  scripted_answer("paced", AF_UNSPEC, 0, list_.head(), 50);  // both families at once
  const auto threads_of = [](std::size_t from) {
    std::set<int> threads;
    const std::vector<scripted_query> queries = queries_for("paced");
    for (std::size_t i = from; i < queries.size(); ++i) {
      threads.insert(queries[i].on_thread);
    }
    return threads;
  };
  const int threads_before = threads_without_workers();
  quarn::connector c = start("paced");
  EXPECT_EQ(connected_port(c), live_.port());
  const int threads_busy = loopback::running_threads();
  EXPECT_EQ(threads_busy, threads_before + 2);
  const std::set<int> first = threads_of(0);
  ASSERT_EQ(first.size(), 2U);

  std::this_thread::sleep_for(milliseconds(2000));
  quarn::connector reused = start("paced");
  EXPECT_EQ(connected_port(reused), live_.port());
  const std::set<int> second = threads_of(2);
  EXPECT_FALSE(second.empty());
  for (const int thread : second) {
    EXPECT_EQ(first.count(thread), 1U) << "ran on a new thread, not an idle worker";
  }
  EXPECT_EQ(loopback::running_threads(), threads_busy);

  ASSERT_TRUE(eventually([&] { return loopback::running_threads() == threads_before; },
                         milliseconds(15000)));
  quarn::connector again = start("paced");
  EXPECT_EQ(connected_port(again), live_.port());
}

// A child after fork() frees the connectors it inherited, running and
// queued, without touching its own pool; it never runs the parent's queued
// lookups, its own run though the parent had idle workers, and a name the
// parent has running is a call of the child's own (the child answers it at
// once; the parent's never does).
TEST_F(Pool, ForkedChildHasAPoolOfItsOwn) {
#ifdef QUARN_TESTS_EMULATED
  GTEST_SKIP() << "qemu-user aborts in a child forked from a threaded program";
#endif
  scripted_answer("brief", AF_UNSPEC, 0, nullptr, 100);
  quarn::connector brief = start("brief");
  ASSERT_TRUE(eventually([] { return scripted_waiting() == 2; }));
  brief = quarn::connector();  // two threads, idle once it answers
  quarn::connector running = start("dead");
  quarn::connector queued = start("dead2");
  ASSERT_TRUE(
      eventually([] { return scripted_waiting() == 2 && queries_for("dead").size() == 2; }));
  settle();
  ASSERT_TRUE(queries_for("dead2").empty());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    scripted_answer("dead", AF_INET, 0, list_.head(), 0);
    scripted_answer("dead", AF_INET6, 0, list_.head(), 0);
    quarn::connector own = start("relay");
    quarn::connector same = start("dead");
    running = quarn::connector();
    queued = quarn::connector();
    const bool connected = connected_port(own) == live_.port();
    const bool same_connected = connected_port(same) == live_.port();
    settle();
    _exit(!connected ? 2 : !queries_for("dead2").empty() ? 3 : !same_connected ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: no connection; 3: the parent's queue ran; 4: joined the parent's call";
}

// QUARN_LOOKUP_THREADS, read once per process: each value in a process of
// its own, which counts the calls running for 40 names that never answer,
// as streams and as datagrams (160 lookups, past the default of 128).
struct limit_case {
  const char *value;
  int running;
};

const limit_case limit_cases[] = {
    {"1", 1},    {"3", 3},    {"1024", 160},       {"0", 128}, {"1025", 128},
    {"-2", 128}, {"3x", 128}, {"4294967298", 128}, {"", 128},
};

[[noreturn]] void exit_with_running_calls(int expected) {
  std::vector<quarn::connector> waiting;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "dead" + std::to_string(i);
    scripted_answer(name.c_str(), AF_UNSPEC, 0, nullptr, scripted_forever);
    waiting.push_back(start(name));
    waiting.push_back(start("udp/" + name));
  }
  (void)eventually([&] { return scripted_waiting() >= expected; });
  settle();
  _exit(scripted_waiting());
}

TEST(PoolLimit, ReadFromTheEnvironment) {
#ifdef QUARN_TESTS_EMULATED
  GTEST_SKIP() << "death tests re-run the program, which qemu-user does not follow";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process: the pool unread
  for (const limit_case &c : limit_cases) {
    setenv("QUARN_LOOKUP_THREADS", c.value, 1);
    EXPECT_EXIT(exit_with_running_calls(c.running), ::testing::ExitedWithCode(c.running), "")
        << "QUARN_LOOKUP_THREADS=" << c.value;
  }
  setenv("QUARN_LOOKUP_THREADS", "2", 1);
}

}  // namespace

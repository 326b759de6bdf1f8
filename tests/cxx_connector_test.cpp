// SPDX-License-Identifier: MIT
// The C++ connector of <quarn/connect.hpp> over poll loops of the test's
// own: what the layer adds to the C connector (messages, moves, the
// descriptor vector, the socket hook's callable and the blocking form with a
// hook). Names go to the scripted resolver; loopback listeners only.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/drive.h"
#include "support/loopback.h"
#include "support/scripted_resolver.h"
#include "support/scripted_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int v4 = AF_INET;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using kind = loopback::listener::kind;

// When set, the next wake descriptor the library opens fails with this
// errno: an eventfd, or a pipe on the portable paths.
std::atomic<int> wake_fails{0};

template <typename Function>
Function *next_definition(const char *name) {
  return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These come before the C library's for libquarn-connect's calls (the
// program exports its symbols). noexcept as glibc declares them.
extern "C" int eventfd(unsigned int count, int flags) noexcept {
  static auto *next = next_definition<int(unsigned int, int)>("eventfd");
  if (const int error = wake_fails.exchange(0)) {
    errno = error;
    return -1;
  }
  return next(count, flags);
}

extern "C" int pipe2(int ends[2], int flags) noexcept {
  static auto *next = next_definition<int(int *, int)>("pipe2");
  if (const int error = wake_fails.exchange(0)) {
    errno = error;
    return -1;
  }
  return next(ends, flags);
}

extern "C" int pipe(int ends[2]) noexcept {
  static auto *next = next_definition<int(int *)>("pipe");
  if (const int error = wake_fails.exchange(0)) {
    errno = error;
    return -1;
  }
  return next(ends);
}

namespace {

class CxxConnector : public scripted_test<> {};

// The C++ connector over the same loop.
TEST_F(CxxConnector, DrivesAPollLoop) {
  loopback::listener dead(v4, kind::silent);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, dead.port()).add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);

  quarn::connector c =
      quarn::connector::start("relay", 0, quarn::socket_type::stream, milliseconds(5000));
  run_to_end(c);
  const quarn::unique_fd fd = c.result();
  EXPECT_EQ(loopback::peer_port(fd.get()), live.port());
  EXPECT_EQ(c.attempts().size(), 2U);

  quarn::connector moved = std::move(c);
  EXPECT_FALSE(c);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(moved);

  // Handed over once: a second result is an error, never an empty success.
  std::error_code again;
  EXPECT_FALSE(moved.result(again));
  EXPECT_EQ(again, std::errc::connection_already_in_progress);
  EXPECT_THROW(moved.result(), std::system_error);

  std::error_code ec;
  quarn::connector refused =
      quarn::connector::start(std::string("relay:70000"), 0, 0, milliseconds(0), ec);
  ASSERT_FALSE(ec);
  while (refused.process(nullptr, 0)) {
  }
  EXPECT_FALSE(refused.result(ec));
  EXPECT_EQ(ec, quarn::resolver_errc::service_not_found);
}

// What the C++ connector adds: the failure names the host specification;
// move-assigning frees the connector held; fds() returns every descriptor
// the first time, however many; a std::string with a NUL is refused; the
// socket_type form passes port and type in order.
TEST_F(CxxConnector, WhatTheLayerAdds) {
  const int refused = loopback::refusing_port(v4);
  const std::string spec = "127.0.0.1:" + std::to_string(refused);
  quarn::connector c = quarn::connector::start(spec, 0, 0, milliseconds(5000));
  run_to_end(c);
  try {
    (void)c.result();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::connection_refused);
    EXPECT_EQ(std::string(e.what()).rfind(spec + ": ", 0), 0U) << e.what();
  }

  std::vector<std::unique_ptr<loopback::listener>> silent;
  loopback::address_list list;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<loopback::listener>(v4, kind::silent));
    list.add(v4, silent.back()->port());
  }
  quarn_connect_options options{};
  options.attempt_delay_ms = 10;
  std::error_code ec;
  quarn::connector many =
      quarn::connector::start_addresses(list.head(), milliseconds(0), ec, &options);
  ASSERT_FALSE(ec);
  const auto until = steady::now() + std::chrono::seconds(5);
  while (quarn_connector_attempts(many.get(), nullptr, 0) < 6 && steady::now() < until) {
    std::this_thread::sleep_for(milliseconds(11));
    many.process(nullptr, 0);
  }
  std::vector<pollfd> fds;  // capacity 0: the first call must grow it
  (void)many.fds(fds);
  EXPECT_EQ(fds.size(), 6U);
  pollfd direct[6];  // the whole set the first time, as the C call gives it
  int timeout_ms = 0;
  ASSERT_EQ(quarn_connector_fds(many.get(), direct, 6, &timeout_ms), 6);
  for (std::size_t i = 0; i < 6 && i < fds.size(); ++i) {
    EXPECT_EQ(fds[i].fd, direct[i].fd) << i;
    EXPECT_EQ(fds[i].events, direct[i].events) << i;
  }
  const int before = loopback::open_descriptors();
  many = quarn::connector();  // frees the six sockets
  EXPECT_EQ(loopback::open_descriptors(), before - 6);

  scripted_reset();
  quarn::connector nul =
      quarn::connector::start(std::string("relay\0x", 7), 0, 0, milliseconds(0), ec);
  EXPECT_FALSE(nul);
  EXPECT_EQ(ec, quarn::resolver_errc::host_not_found);
  EXPECT_EQ(scripted_queries(nullptr, 0), 0);

  loopback::listener live(v4);
  quarn::connector typed =
      quarn::connector::start("relay", live.port(), quarn::socket_type::dgram, milliseconds(0), ec);
  ASSERT_FALSE(ec);
  while (scripted_queries(nullptr, 0) < 1) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  scripted_query q{};
  ASSERT_GE(scripted_queries(&q, 1), 1);
  EXPECT_EQ(std::string(q.service), std::to_string(live.port()));
  EXPECT_EQ(q.hints.ai_socktype, SOCK_DGRAM);
}

// The C++ connector keeps a capturing lambda alive across moves; the
// blocking form with a hook connects, and its error ends an attempt.
TEST_F(CxxConnector, SocketHook) {
  loopback::listener live(v4);
  const int refused = loopback::refusing_port(v4);
  loopback::address_list list;
  list.add(v4, refused).add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);

  auto calls = std::make_shared<int>(0);
  const std::string tag(100, 'x');  // a capture on the heap
  quarn::connector first =
      quarn::connector::start("relay", 0, quarn::socket_type::stream, milliseconds(5000));
  first.set_socket_hook([calls, tag](int, const sockaddr *, socklen_t) {
    EXPECT_EQ(tag.size(), 100U);
    ++*calls;
    return 0;
  });
  quarn::connector moved = std::move(first);
  quarn::connector target;
  target = std::move(moved);
  run_to_end(target);
  const quarn::unique_fd fd = target.result();
  EXPECT_EQ(loopback::peer_port(fd.get()), live.port());
  EXPECT_EQ(*calls, 2);

  std::error_code ec;
  target.set_socket_hook([](int, const sockaddr *, socklen_t) { return 0; }, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);

  int blocking_calls = 0;
  const quarn::unique_fd blocking =
      quarn::connect_hostspec("relay", 0, quarn::socket_type::stream, milliseconds(5000),
                              [&blocking_calls](int, const sockaddr *, socklen_t) {
                                return ++blocking_calls == 2 ? 0 : EACCES;
                              });
  EXPECT_EQ(loopback::peer_port(blocking.get()), live.port());
  EXPECT_EQ(fcntl(blocking.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(blocking_calls, 2);

  const quarn::unique_fd none = quarn::connect_hostspec(
      std::string("relay"), 0, quarn::socket_type::stream, milliseconds(5000),
      [](int, const sockaddr *, socklen_t) { return EACCES; }, ec);
  EXPECT_FALSE(none);
  EXPECT_EQ(ec, std::errc::permission_denied);
}

// A connector whose socket hook this object holds is not released: the C
// connector would call the hook after the object is gone (under ASan a
// heap-use-after-free, reached from the attempt's start). release() returns
// nullptr and the object keeps the connector, hook and all; without a hook
// it hands the connector over.
TEST_F(CxxConnector, ReleaseRefusesAConnectorWithAHook) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  std::error_code ec;
  auto calls = std::make_shared<int>(0);
  quarn_connector *raw = nullptr;
  {
    quarn::connector c = quarn::connector::start_addresses(list.head(), milliseconds(5000), ec);
    ASSERT_FALSE(ec);
    c.set_socket_hook([calls](int, const sockaddr *, socklen_t) {
      ++*calls;
      return 0;
    });
    raw = c.release();
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(c);
    if (c) {
      run_to_end(c);
      EXPECT_EQ(loopback::peer_port(c.result().get()), live.port());
    }
  }
  if (raw != nullptr) {  // handed on anyway: what its new owner would do
    quarn::connector adopted(raw);
    run_to_end(adopted);
  }
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(calls.use_count(), 1);  // the hook went with its connector

  quarn::connector plain = quarn::connector::start_addresses(list.head(), milliseconds(5000), ec);
  quarn_connector *const held = plain.get();
  raw = plain.release();
  EXPECT_EQ(raw, held);
  EXPECT_FALSE(plain);
  quarn_connector_free(raw);
}

// The hook moves with the connector, by construction and by assignment, and
// outlives each moved-from object; assigning over a connector frees the
// hook it held once its own C connector is gone.
TEST_F(CxxConnector, HookMovesWithTheConnector) {
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, live.port());
  std::error_code ec;
  auto calls = std::make_shared<int>(0);
  auto replaced = std::make_shared<int>(0);
  quarn::connector target = quarn::connector::start_addresses(list.head(), milliseconds(0), ec);
  target.set_socket_hook([replaced](int, const sockaddr *, socklen_t) {
    ++*replaced;
    return 0;
  });
  {
    quarn::connector first = quarn::connector::start_addresses(list.head(), milliseconds(0), ec);
    first.set_socket_hook([calls](int, const sockaddr *, socklen_t) {
      ++*calls;
      return 0;
    });
    quarn::connector constructed(std::move(first));
    target = std::move(constructed);
    EXPECT_EQ(replaced.use_count(), 1);  // target's own hook, freed with its connector
  }
  EXPECT_EQ(calls.use_count(), 2);  // in target, the moved-from objects gone
  run_to_end(target);
  EXPECT_EQ(loopback::peer_port(target.result().get()), live.port());
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(*replaced, 0);
}

// The blocking form with a hook waits out the attempt delay of a silent
// first address, as the plain blocking call does.
TEST_F(CxxConnector, BlockingHookFormWaitsForTheNextAttempt) {
  loopback::listener dead(v4, kind::silent);
  loopback::listener live(v4);
  loopback::address_list list;
  list.add(v4, dead.port()).add(v4, live.port());
  scripted_answer("relay", AF_UNSPEC, 0, list.head(), 0);
  int calls = 0;
  std::error_code ec;
  const quarn::unique_fd fd = quarn::connect_hostspec(
      "relay", 0, quarn::socket_type::stream, milliseconds(5000),
      [&calls](int, const sockaddr *, socklen_t) {
        ++calls;
        return 0;
      },
      ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(loopback::peer_port(fd.get()), live.port());
  EXPECT_EQ(calls, 2);
}

// The blocking form with a hook reports the start's own failure, not the
// invalid_argument of a hook set on no connector.
TEST_F(CxxConnector, BlockingHookFormReportsTheStartsError) {
  std::error_code ec;
  const auto hook = [](int, const sockaddr *, socklen_t) { return 0; };
  wake_fails = ENOSYS;  // as eventfd() answers on a kernel without it
  const quarn::unique_fd none =
      quarn::connect_hostspec("relay", 0, quarn::socket_type::stream, milliseconds(5000), hook, ec);
  EXPECT_FALSE(none);
  EXPECT_EQ(ec, std::errc::function_not_supported) << ec.message();

  wake_fails = ENOSYS;
  try {
    (void)quarn::connect_hostspec(std::string("relay:80"), 0, quarn::socket_type::stream,
                                  milliseconds(5000), hook);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::function_not_supported) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("relay:80: ", 0), 0U) << e.what();
  }
  wake_fails = 0;
  EXPECT_EQ(scripted_queries(nullptr, 0), 0);
}

}  // namespace

// SPDX-License-Identifier: MIT
// libquarn-connect stays loaded while a lookup worker may run its code: a
// program that dlopen()s it, drops a running lookup and dlclose()s it finds
// it still mapped, and the worker returns into code that is still there.
// The lookup blocks in this program's own getaddrinfo until released.

#include <quarn/connect.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <netdb.h>

namespace {

std::mutex lock;
std::condition_variable changed;
bool entered = false;
bool released = false;

}  // namespace

extern "C" int getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **res) {
  std::unique_lock<std::mutex> hold(lock);
  entered = true;
  changed.notify_all();
  changed.wait(hold, [] { return released; });
  *res = nullptr;
  return EAI_NONAME;
}

extern "C" void freeaddrinfo(addrinfo *) {}

namespace {

TEST(Unload, StaysLoadedWhileAWorkerRuns) {
  void *library = dlopen(QUARN_CONNECT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto *start =
      reinterpret_cast<decltype(&quarn_connector_start)>(dlsym(library, "quarn_connector_start"));
  auto *release =
      reinterpret_cast<decltype(&quarn_connector_free)>(dlsym(library, "quarn_connector_free"));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(release, nullptr);

  quarn_connector *c = nullptr;
  ASSERT_EQ(start(&c, "relay", 0, 80, 0, nullptr), 0);
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [] { return entered; });
  }
  release(c);  // the lookup runs on, dropped
  EXPECT_EQ(dlclose(library), 0);
  void *still = dlopen(QUARN_CONNECT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "unloaded while a worker runs its code";
  if (still != nullptr) {
    dlclose(still);
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  // The worker returns into the library and goes idle: a crash if unloaded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

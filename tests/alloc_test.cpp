// SPDX-License-Identifier: MIT
// The module allocates nothing of its own: no malloc, calloc, realloc or
// operator new between entering quarn_getaddrinfo_hostspec2 and reaching the
// resolver, nor on the path that refuses an over-long host.
//
// The counting allocator replaces the C library's, so this program is built
// only without sanitizers (they bring their own).

#include <quarn/hostspec.h>

#include "support/fake_resolver.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <sys/socket.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

thread_local bool counting = false;
thread_local int allocations = 0;

void count_allocation() {
  if (counting) {
    ++allocations;
  }
}

void start_counting() {
  allocations = 0;
  counting = true;
}

void stop_counting() { counting = false; }

}  // namespace

extern "C" void *malloc(std::size_t size) {
  count_allocation();
  return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, std::size_t size) {
  count_allocation();
  return __libc_realloc(pointer, size);
}

void *operator new(std::size_t size) {
  count_allocation();
  if (void *p = __libc_malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void *pointer) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { __libc_free(pointer); }

namespace {

TEST(Allocation, CountingSeesAllocations) {
  start_counting();
  void *p = std::malloc(16);
  auto *q = new int(1);
  asm volatile("" : : "g"(p), "g"(q) : "memory");  // keep both allocations
  stop_counting();
  std::free(p);
  delete q;
  EXPECT_EQ(allocations, 2);
}

TEST(Allocation, NoneOnTheWayToTheResolver) {
  fake_resolver_answer(0, nullptr);
  fake_resolver_on_call(stop_counting);
  addrinfo *res = nullptr;
  for (const char *spec : {"http://relay.example.net:8080", "udp/10.1.2.3:53", "relay",
                           "tcp/relay:0x50", "relay:-99999999999"}) {
    start_counting();
    quarn_getaddrinfo_hostspec2(spec, SOCK_STREAM, 0, &res);
    stop_counting();
    EXPECT_EQ(allocations, 0) << spec;
  }
  fake_resolver_on_call(nullptr);
  EXPECT_EQ(fake_resolver_last()->calls, 5);
}

TEST(Allocation, NoneOnRefusal) {
  const std::string spec(300, 'r');
  fake_resolver_answer(0, nullptr);
  addrinfo *res = nullptr;

  start_counting();
  const int status = quarn_getaddrinfo_hostspec(spec.c_str(), 0, &res);
  stop_counting();

  EXPECT_EQ(status, EAI_NONAME);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(fake_resolver_last()->calls, 0);
}

}  // namespace

/* SPDX-License-Identifier: MIT */
/*
 * A stand-in getaddrinfo and freeaddrinfo for test programs. Defined in the program itself, it
 * comes before the C library's for libquarn's call, so a test sees exactly
 * what the module asks the resolver and decides what it answers. No query
 * leaves the process.
 *
 * The lists it hands out belong to the test, so its freeaddrinfo only
 * records the call. All state is per thread: each thread scripts and
 * inspects its own calls.
 */
#ifndef QUARN_TESTS_FAKE_RESOLVER_H
#define QUARN_TESTS_FAKE_RESOLVER_H

#include <netdb.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { fake_resolver_text_capacity = 1024 };

/* What the last call was given. */
struct fake_resolver_request {
  int calls; /* since fake_resolver_answer */
  int host_is_null;
  int service_is_null;
  int hints_is_null;
  char host[fake_resolver_text_capacity];
  char service[fake_resolver_text_capacity];
  struct addrinfo hints;
  struct addrinfo **res;
  int frees;              /* freeaddrinfo calls since fake_resolver_answer */
  struct addrinfo *freed; /* what the last one was given */
};

/*
 * From now on, calls on this thread return status and, when status is 0,
 * store list in *res (a failing call leaves *res alone). Clears the record.
 */
void fake_resolver_answer(int status, struct addrinfo *list);

/* Calls on this thread run hook first (null: none). */
void fake_resolver_on_call(void (*hook)(void));

const struct fake_resolver_request *fake_resolver_last(void);

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: MIT */
/* The benchmark's stand-in getaddrinfo: answers success at once, so timing a
 * call times the module alone, answers with a list the benchmark made, or
 * forwards to the C library's resolver. */
#define _GNU_SOURCE /* RTLD_NEXT */
#include "instant_resolver.h"

#include <dlfcn.h>
#include <stddef.h>

typedef int resolver_function(const char *, const char *, const struct addrinfo *,
                              struct addrinfo **);
typedef void free_function(struct addrinfo *);
static resolver_function *forward_to;
static struct addrinfo *crafted;

void instant_resolver_forward(int on) {
  forward_to = NULL;
  if (on) {
    *(void **)&forward_to = dlsym(RTLD_NEXT, "getaddrinfo");
  }
}

void instant_resolver_answer(struct addrinfo *list) { crafted = list; }

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  if (crafted != NULL) {
    *res = crafted;
    return 0;
  }
  if (forward_to != NULL) {
    return forward_to(host, service, hints, res);
  }
  *res = NULL;
  return 0;
}

void freeaddrinfo(struct addrinfo *list) {
  if (list != NULL && list != crafted) {
    free_function *next = NULL;
    *(void **)&next = dlsym(RTLD_NEXT, "freeaddrinfo");
    next(list);
  }
}

/* The benchmark's stand-in getaddrinfo: answers success at once, so timing a
 * call times the module alone, or forwards to the C library's resolver. */
#define _GNU_SOURCE /* RTLD_NEXT */
#include "instant_resolver.h"

#include <dlfcn.h>
#include <stddef.h>

typedef int resolver_function(const char *, const char *, const struct addrinfo *,
                              struct addrinfo **);
static resolver_function *forward_to;

void instant_resolver_forward(int on) {
  forward_to = NULL;
  if (on) {
    *(void **)&forward_to = dlsym(RTLD_NEXT, "getaddrinfo");
  }
}

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  if (forward_to != NULL) {
    return forward_to(host, service, hints, res);
  }
  *res = NULL;
  return 0;
}

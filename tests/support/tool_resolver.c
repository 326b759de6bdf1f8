/* SPDX-License-Identifier: MIT */
/* A stand-in resolver linked into a test build of quarn-resolve: the host
 * "ipv6-loopback" resolves to ::1 and "try-again" fails with EAI_AGAIN;
 * every other host goes to the C library's resolver (numeric hosts only, in
 * the tests). */
#define _GNU_SOURCE /* RTLD_NEXT */
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int lookup_function(const char *, const char *, const struct addrinfo *,
                            struct addrinfo **);
typedef void free_function(struct addrinfo *);

static struct sockaddr_in6 ipv6_address;
static struct addrinfo ipv6_answer;

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  if (strcmp(host, "try-again") == 0) {
    return EAI_AGAIN;
  }
  if (strcmp(host, "ipv6-loopback") == 0) {
    ipv6_address.sin6_family = AF_INET6;
    ipv6_address.sin6_port = htons((unsigned short)strtoul(service, NULL, 10));
    ipv6_address.sin6_addr = in6addr_loopback;
    ipv6_answer.ai_family = AF_INET6;
    ipv6_answer.ai_socktype = hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
    ipv6_answer.ai_protocol = ipv6_answer.ai_socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
    ipv6_answer.ai_addrlen = sizeof ipv6_address;
    ipv6_answer.ai_addr = (struct sockaddr *)&ipv6_address;
    *res = &ipv6_answer;
    return 0;
  }
  lookup_function *next = NULL;
  *(void **)&next = dlsym(RTLD_NEXT, "getaddrinfo");
  return next(host, service, hints, res);
}

void freeaddrinfo(struct addrinfo *list) {
  if (list != &ipv6_answer) {
    free_function *next = NULL;
    *(void **)&next = dlsym(RTLD_NEXT, "freeaddrinfo");
    next(list);
  }
}

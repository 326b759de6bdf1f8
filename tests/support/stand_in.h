/* SPDX-License-Identifier: MIT */
/* What the test stand-in resolvers share: the one rule for what may reach
 * the C library's resolver (numeric hosts, and localhost where the hosts
 * file answers it: no DNS query), the forwarding to it, and the lists they
 * allocate themselves. Included by each stand-in's source, which defines
 * _GNU_SOURCE (RTLD_NEXT, and getline in hosts_file.h) first. */
#ifndef QUARN_TESTS_STAND_IN_H
#define QUARN_TESTS_STAND_IN_H

#include "hosts_file.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

/* One entry of a list a stand-in hands out, with room for its address. */
struct stand_in_node {
  struct addrinfo ai;
  struct sockaddr_in6 address;
};

/* Frees a list of stand_in_node entries. */
static inline void stand_in_free(struct addrinfo *list) {
  while (list != NULL) {
    struct addrinfo *next = list->ai_next;
    free(list); /* the node starts with its entry */
    list = next;
  }
}

/* A scoped IPv6 address ("fe80::1%lo"), which inet_pton refuses whole; a
 * name with a '%' in it is no number, and would go to the hosts file and DNS. */
static inline int stand_in_is_scoped_ipv6(const char *host) {
  const char *percent = strchr(host, '%');
  char text[INET6_ADDRSTRLEN];
  unsigned char address[sizeof(struct in6_addr)];
  if (percent == NULL || (size_t)(percent - host) >= sizeof text) {
    return 0;
  }
  memcpy(text, host, (size_t)(percent - host));
  text[percent - host] = '\0';
  return inet_pton(AF_INET6, text, address) == 1;
}

/* Hosts the C library's resolver may be asked: no query leaves the machine.
 * Without a hosts file that answers it, localhost would be sent to DNS. */
static inline int stand_in_may_forward(const char *host) {
  unsigned char address[sizeof(struct in6_addr)];
  return host == NULL || inet_pton(AF_INET, host, address) == 1 ||
         inet_pton(AF_INET6, host, address) == 1 || stand_in_is_scoped_ipv6(host) ||
         (strcmp(host, "localhost") == 0 && localhost_could_reach_dns() == NULL);
}

/* The C library's getaddrinfo and freeaddrinfo, past the stand-in. */
static inline int stand_in_forward(const char *host, const char *service,
                                   const struct addrinfo *hints, struct addrinfo **res) {
  int (*next)(const char *, const char *, const struct addrinfo *, struct addrinfo **) = NULL;
  *(void **)&next = dlsym(RTLD_NEXT, "getaddrinfo");
  return next(host, service, hints, res);
}

static inline void stand_in_forward_free(struct addrinfo *list) {
  void (*next)(struct addrinfo *) = NULL;
  *(void **)&next = dlsym(RTLD_NEXT, "freeaddrinfo");
  next(list);
}

#endif

/* SPDX-License-Identifier: MIT */
/* What the examples share: printing the peer they connected to, or why not. */
#ifndef QUARN_EXAMPLE_H
#define QUARN_EXAMPLE_H

#include <quarn/connect.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* "connected to 127.0.0.1 port 8080" */
static inline void print_peer(int fd) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  char text[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  getpeername(fd, (struct sockaddr *)&peer, &length);
  if (peer.ss_family == AF_INET) {
    const struct sockaddr_in *sin = (const struct sockaddr_in *)&peer;
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&peer;
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
  }
  printf("connected to %s port %u\n", text, port);
}

/* An EAI_ status from quarn; EAI_SYSTEM means errno says why. */
static inline int print_failure(const char *spec, int status) {
  fprintf(stderr, "%s: %s\n", spec, status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status));
  return 1;
}

/* The set the connector wants, in *fds, grown with realloc when it needs
 * more than *capacity entries: the set has no fixed bound (40 silent
 * addresses with a 10 ms attempt delay want 40). Returns how many entries,
 * or -1 when memory ran out. */
static inline int wanted_fds(const quarn_connector *c, struct pollfd **fds, int *capacity,
                             int *timeout_ms) {
  int n = quarn_connector_fds(c, *fds, *capacity, timeout_ms);
  if (n > *capacity) {
    /* The cast: the Asio example includes this header as C++. */
    struct pollfd *grown = (struct pollfd *)realloc(*fds, (size_t)n * sizeof **fds);
    if (grown == NULL) {
      return -1;
    }
    *fds = grown;
    *capacity = n;
    n = quarn_connector_fds(c, *fds, *capacity, timeout_ms);
  }
  return n;
}

#endif

/* SPDX-License-Identifier: MIT */
/* Connects to a host specification from a plain poll loop. */
#define _POSIX_C_SOURCE 200809L
#include <quarn/connect.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "example.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s HOSTSPEC\n", argv[0]);
    return 64;
  }
  quarn_connector *c;
  int status = quarn_connector_start(&c, argv[1], 0, 0, 5000, NULL);
  if (status != 0) {
    return print_failure(argv[1], status);
  }
  struct pollfd *fds = NULL;
  int capacity = 0, n = 0;
  while (quarn_connector_process(c, fds, n)) {
    int timeout_ms;
    n = quarn_connector_fds(c, fds, capacity, &timeout_ms);
    if (n > capacity) { /* the set has no fixed bound: grow it and ask again */
      struct pollfd *grown = realloc(fds, (size_t)n * sizeof *fds);
      if (grown == NULL) {
        break; /* the result says EINPROGRESS: not finished */
      }
      fds = grown;
      capacity = n;
      n = quarn_connector_fds(c, fds, capacity, &timeout_ms);
    }
    if (poll(fds, (nfds_t)n, timeout_ms) < 0) {
      n = 0; /* EINTR: nothing happened */
    }
  }
  free(fds);
  int fd;
  status = quarn_connector_result(c, &fd);
  quarn_connector_free(c);
  if (status != 0) {
    return print_failure(argv[1], status);
  }
  print_peer(fd);
  close(fd);
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* Connects to a host specification from a plain poll loop. */
#define _POSIX_C_SOURCE 200809L
#include <quarn/connect.h>

#include <poll.h>
#include <stdio.h>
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
  /* With the defaults, a race never waits on more than 1 + 5000 / 250. */
  struct pollfd fds[32];
  int n = 0;
  while (quarn_connector_process(c, fds, n)) {
    int timeout_ms;
    n = quarn_connector_fds(c, fds, 32, &timeout_ms);
    if (poll(fds, (nfds_t)n, timeout_ms) < 0) {
      n = 0; /* EINTR: nothing happened */
    }
  }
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

/* SPDX-License-Identifier: MIT */
/* Connects to a host specification from an epoll loop. After every
 * quarn_connector_process the wanted set is applied to the epoll set: what
 * is wanted is modified, or added when epoll does not know it (a closed
 * descriptor leaves the epoll set, and its number may come back as a new
 * socket), and what is no longer wanted is removed. */
#define _GNU_SOURCE
#include <quarn/connect.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "example.h"

static void watch(int epfd, const struct pollfd *old, int old_n, const struct pollfd *now, int n) {
  for (int i = 0; i < n; ++i) {
    struct epoll_event event = {.events = now[i].events & POLLIN ? EPOLLIN : EPOLLOUT,
                                .data.fd = now[i].fd};
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, now[i].fd, &event) != 0) {
      epoll_ctl(epfd, EPOLL_CTL_ADD, now[i].fd, &event);
    }
  }
  for (int i = 0; i < old_n; ++i) {
    int kept = 0;
    for (int k = 0; k < n; ++k) {
      kept |= now[k].fd == old[i].fd;
    }
    if (!kept) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, old[i].fd, NULL); /* ENOENT once closed: fine */
    }
  }
}

/* Grow *array to capacity entries; 0 when memory ran out. */
static int grow(struct pollfd **array, int capacity) {
  struct pollfd *grown = realloc(*array, (size_t)capacity * sizeof **array);
  if (grown != NULL) {
    *array = grown;
  }
  return grown != NULL;
}

static int grow_events(struct epoll_event **array, int capacity) {
  struct epoll_event *grown = realloc(*array, (size_t)capacity * sizeof **array);
  if (grown != NULL) {
    *array = grown;
  }
  return grown != NULL;
}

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
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  /* Grown together: the wanted set, the one before it, and what epoll says. */
  struct pollfd *now = NULL, *wanted = NULL, *ready = NULL;
  struct epoll_event *events = NULL;
  int capacity = 0, wanted_n = 0, ready_n = 0;
  while (quarn_connector_process(c, ready, ready_n)) {
    int timeout_ms;
    const int old_capacity = capacity;
    const int n = wanted_fds(c, &now, &capacity, &timeout_ms);
    if (n < 0 || (capacity > old_capacity && (!grow(&wanted, capacity) || !grow(&ready, capacity) ||
                                              !grow_events(&events, capacity)))) {
      break; /* out of memory: the result says EINPROGRESS */
    }
    watch(epfd, wanted, wanted_n, now, n);
    for (int i = 0; i < n; ++i) {
      wanted[i] = now[i];
    }
    wanted_n = n;

    const int got = epoll_wait(epfd, events, capacity > 0 ? capacity : 1, timeout_ms);
    ready_n = 0;
    for (int i = 0; i < got; ++i) {
      const unsigned e = events[i].events;
      ready[ready_n++] = (struct pollfd){
          .fd = events[i].data.fd,
          .revents = (short)((e & EPOLLIN ? POLLIN : 0) | (e & EPOLLOUT ? POLLOUT : 0) |
                             (e & EPOLLERR ? POLLERR : 0) | (e & EPOLLHUP ? POLLHUP : 0))};
    }
  }
  free(now);
  free(wanted);
  free(ready);
  free(events);
  close(epfd);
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

/* SPDX-License-Identifier: MIT */
/* Connects to every host specification on the command line at once, from
 * one epoll loop: a map from descriptor number to connector, and one timeout,
 * the earliest any connector asks for. After each process call the
 * connector's new set is applied: a descriptor that left the set may have
 * been closed and its number taken by another connector's new socket, so a
 * registration is removed only while the map still says it is this
 * connector's, and every wanted one is modified, or added when epoll does
 * not know it. Prints each result and its attempts, in the order given;
 * exits 0 when every one connected. */
#define _GNU_SOURCE
#include <quarn/connect.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "example.h"

struct connection {
  quarn_connector *connector; /* NULL once finished and reported */
  struct pollfd *fds;         /* its wanted set */
  int count, capacity;
  long long due_ms; /* when it must be processed without an event; -1: never */
  int done, status, error, fd;
};

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* owner[fd]: the connection whose set holds fd, or -1. Grown as numbers grow. */
static int *owner;
static int owner_size;

static int set_owner(int fd, int index) {
  if (fd >= owner_size) {
    const int size = fd + 64;
    int *grown = realloc(owner, (size_t)size * sizeof *owner);
    if (grown == NULL) {
      return 0;
    }
    for (int i = owner_size; i < size; ++i) {
      grown[i] = -1;
    }
    owner = grown;
    owner_size = size;
  }
  owner[fd] = index;
  return 1;
}

/* Applies connection index's new set to the epoll set and the map; 0 when
 * memory ran out. */
static int apply(int epfd, struct connection *all, int index, const struct pollfd *old,
                 int old_count) {
  struct connection *c = &all[index];
  for (int i = 0; i < old_count; ++i) {
    int kept = 0;
    for (int k = 0; k < c->count; ++k) {
      kept |= c->fds[k].fd == old[i].fd;
    }
    if (!kept && owner[old[i].fd] == index) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, old[i].fd, NULL); /* ENOENT once closed: fine */
      owner[old[i].fd] = -1;
    }
  }
  for (int k = 0; k < c->count; ++k) {
    struct epoll_event event = {.events = c->fds[k].events & POLLIN ? EPOLLIN : EPOLLOUT,
                                .data.fd = c->fds[k].fd};
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, c->fds[k].fd, &event) != 0) {
      epoll_ctl(epfd, EPOLL_CTL_ADD, c->fds[k].fd, &event);
    }
    if (!set_owner(c->fds[k].fd, index)) {
      return 0;
    }
  }
  return 1;
}

/* Processes connection index with what epoll said of it (or nothing), then
 * takes and applies its next set; 0 when memory ran out. */
static int step(int epfd, struct connection *all, int index, const struct pollfd *ready, int n) {
  struct connection *c = &all[index];
  struct pollfd old[64];
  struct pollfd *before = c->count <= 64 ? old : malloc((size_t)c->count * sizeof *before);
  if (before == NULL) {
    return 0;
  }
  const int old_count = c->count;
  for (int i = 0; i < old_count; ++i) {
    before[i] = c->fds[i];
  }
  int ok = 1;
  if (quarn_connector_process(c->connector, ready, n)) {
    int timeout_ms;
    c->count = wanted_fds(c->connector, &c->fds, &c->capacity, &timeout_ms);
    ok = c->count >= 0;
    c->count = ok ? c->count : 0;
    c->due_ms = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  } else {
    c->count = 0;
    c->due_ms = -1;
    c->done = 1;
    c->status = quarn_connector_result(c->connector, &c->fd);
    c->error = errno;
  }
  ok = apply(epfd, all, index, before, old_count) && ok;
  if (before != old) {
    free(before);
  }
  return ok;
}

static void report(const char *spec, struct connection *c) {
  if (c->status == 0) {
    printf("%s: ", spec);
    print_peer(c->fd);
    close(c->fd);
  } else {
    printf("%s: %s\n", spec,
           c->status == EAI_SYSTEM ? strerror(c->error) : gai_strerror(c->status));
  }
  struct quarn_connect_attempt attempts[16];
  const int n = quarn_connector_attempts(c->connector, attempts, 16);
  for (int i = 0; i < n && i < 16; ++i) {
    const struct sockaddr_in *sin = (const struct sockaddr_in *)&attempts[i].address;
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(sin->sin_family,
              sin->sin_family == AF_INET6
                  ? (const void *)&((const struct sockaddr_in6 *)sin)->sin6_addr
                  : (const void *)&sin->sin_addr,
              text, sizeof text);
    printf("  %s port %u: %s\n", text, ntohs(sin->sin_port),
           attempts[i].error == 0             ? "connected"
           : attempts[i].error == EINPROGRESS ? "given up"
                                              : strerror(attempts[i].error));
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s HOSTSPEC...\n", argv[0]);
    return 64;
  }
  const int count = argc - 1;
  struct connection *all = calloc((size_t)count, sizeof *all);
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event events[256];
  if (all == NULL || epfd < 0) {
    perror("epoll_many");
    return 1;
  }
  int failed = 0, left = 0;
  for (int i = 0; i < count; ++i) {
    const int status = quarn_connector_start(&all[i].connector, argv[i + 1], 0, 0, 2000, NULL);
    if (status != 0) {
      all[i].connector = NULL;
      failed |= print_failure(argv[i + 1], status);
      continue;
    }
    all[i].due_ms = now_ms(); /* the first process, at once */
    ++left;
  }
  while (left > 0) {
    long long due = -1; /* the one timeout: the earliest any connector asks for */
    for (int i = 0; i < count; ++i) {
      if (all[i].connector != NULL && all[i].due_ms >= 0 && (due < 0 || all[i].due_ms < due)) {
        due = all[i].due_ms;
      }
    }
    const long long wait = due < 0 ? -1 : due - now_ms();
    const int got = epoll_wait(epfd, events, 256, due < 0 ? -1 : wait < 0 ? 0 : (int)wait);
    for (int e = 0; e < got; ++e) {
      const int fd = events[e].data.fd;
      const int index = fd < owner_size ? owner[fd] : -1;
      if (index < 0 || all[index].connector == NULL || all[index].done) {
        continue; /* left the set since */
      }
      const unsigned ev = events[e].events;
      const struct pollfd ready = {
          .fd = fd,
          .revents = (short)((ev & EPOLLIN ? POLLIN : 0) | (ev & EPOLLOUT ? POLLOUT : 0) |
                             (ev & EPOLLERR ? POLLERR : 0) | (ev & EPOLLHUP ? POLLHUP : 0))};
      if (!step(epfd, all, index, &ready, 1)) {
        goto out_of_memory;
      }
    }
    const long long now = now_ms();
    for (int i = 0; i < count; ++i) {
      if (all[i].connector != NULL && !all[i].done && all[i].due_ms >= 0 && all[i].due_ms <= now &&
          !step(epfd, all, i, NULL, 0)) {
        goto out_of_memory;
      }
    }
    left = 0;
    for (int i = 0; i < count; ++i) {
      left += all[i].connector != NULL && !all[i].done;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (all[i].connector != NULL) {
      report(argv[i + 1], &all[i]);
      failed |= all[i].status != 0;
      quarn_connector_free(all[i].connector);
      free(all[i].fds);
    }
  }
  free(all);
  free(owner);
  close(epfd);
  return failed;

out_of_memory:
  fprintf(stderr, "epoll_many: out of memory\n");
  return 1;
}

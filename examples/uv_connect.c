/* SPDX-License-Identifier: MIT */
/* Connects to a host specification from a libuv loop: a uv_poll_t for each
 * descriptor the connector wants and one uv_timer_t for its timeout. After
 * every quarn_connector_process the poll handles are made anew, since the
 * set changes and a descriptor number may come back as another socket. */
#include <quarn/connect.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <uv.h>

#include "example.h"

struct connection {
  quarn_connector *connector;
  uv_timer_t timer;
  struct pollfd *fds; /* the wanted set, grown as it needs */
  int capacity;
  uv_poll_t **polls; /* one for each entry of fds */
  int poll_count;
};

static void free_poll(uv_handle_t *handle) { free(handle); }
static void on_poll(uv_poll_t *handle, int status, int events);
static void on_timer(uv_timer_t *timer);

/* Processes what happened, then waits for what the connector wants next. */
static void step(struct connection *conn, const struct pollfd *ready, int n) {
  for (int i = 0; i < conn->poll_count; ++i) {
    uv_close((uv_handle_t *)conn->polls[i], free_poll);
  }
  conn->poll_count = 0;
  if (!quarn_connector_process(conn->connector, ready, n)) {
    uv_close((uv_handle_t *)&conn->timer, NULL); /* the loop ends */
    return;
  }
  int timeout_ms;
  const int old_capacity = conn->capacity;
  const int count = wanted_fds(conn->connector, &conn->fds, &conn->capacity, &timeout_ms);
  if (count > 0 && conn->capacity > old_capacity) {
    uv_poll_t **grown = realloc(conn->polls, (size_t)conn->capacity * sizeof *grown);
    if (grown == NULL) {
      conn->capacity = old_capacity;
    } else {
      conn->polls = grown;
    }
  }
  if (count < 0 || conn->capacity < count) { /* out of memory: unfinished */
    uv_close((uv_handle_t *)&conn->timer, NULL);
    return;
  }
  for (int i = 0; i < count; ++i) {
    uv_poll_t *p = malloc(sizeof *p);
    if (p == NULL) {
      timeout_ms = 1; /* out of memory: come back soon */
      continue;
    }
    uv_poll_init(conn->timer.loop, p, conn->fds[i].fd);
    p->data = conn;
    uv_poll_start(p, conn->fds[i].events & POLLIN ? UV_READABLE : UV_WRITABLE, on_poll);
    conn->polls[conn->poll_count++] = p;
  }
  if (timeout_ms >= 0) {
    uv_timer_start(&conn->timer, on_timer, (uint64_t)timeout_ms, 0);
  } else {
    uv_timer_stop(&conn->timer);
  }
}

static void on_poll(uv_poll_t *handle, int status, int events) {
  struct pollfd ready = {.revents = POLLERR};
  uv_fileno((uv_handle_t *)handle, &ready.fd);
  if (status == 0) {
    ready.revents =
        (short)((events & UV_READABLE ? POLLIN : 0) | (events & UV_WRITABLE ? POLLOUT : 0));
  }
  step(handle->data, &ready, 1);
}

static void on_timer(uv_timer_t *timer) { step(timer->data, NULL, 0); }

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s HOSTSPEC\n", argv[0]);
    return 64;
  }
  struct connection conn = {0};
  int status = quarn_connector_start(&conn.connector, argv[1], 0, 0, 5000, NULL);
  if (status != 0) {
    return print_failure(argv[1], status);
  }
  uv_loop_t *loop = uv_default_loop();
  uv_timer_init(loop, &conn.timer);
  conn.timer.data = &conn;
  uv_timer_start(&conn.timer, on_timer, 0, 0); /* the first step, from the loop */
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);

  free(conn.fds);
  free(conn.polls);
  int fd;
  status = quarn_connector_result(conn.connector, &fd);
  quarn_connector_free(conn.connector);
  if (status != 0) {
    return print_failure(argv[1], status);
  }
  print_peer(fd);
  close(fd);
  return 0;
}

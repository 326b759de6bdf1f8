/* SPDX-License-Identifier: MIT */
/* A poll() that fails on request, linked into the test build of
 * quarn-resolve, whose own calls bind to it: QUARN_TEST_POLL_FAILS="ERRNO"
 * makes every call fail with that errno, "ERRNO:COUNT" the first COUNT
 * calls. Unset, every call goes to the C library's poll. */
#define _GNU_SOURCE /* RTLD_NEXT */
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  typedef int poll_function(struct pollfd *, nfds_t, int);
  static poll_function *next;
  static int error = -1; /* -1: not read yet; 0: no failures */
  static long left;      /* failures still to come; -1: every call */
  if (error < 0) {
    const char *text = getenv("QUARN_TEST_POLL_FAILS");
    char *end = NULL;
    error = text != NULL ? (int)strtol(text, &end, 10) : 0;
    left = end != NULL && *end == ':' ? strtol(end + 1, NULL, 10) : -1;
    *(void **)&next = dlsym(RTLD_NEXT, "poll"); /* POSIX: dlsym gives functions too */
  }
  if (error > 0 && left != 0) {
    left -= left > 0 ? 1 : 0;
    errno = error;
    return -1;
  }
  return next(fds, nfds, timeout);
}

// SPDX-License-Identifier: MIT
// quarn_connect_hostspec: a connector driven by poll in the caller's thread.
// One code path for both ways in; this file adds only the wait, its
// EINTR-proofing and a cleanup handler that frees the connector of a thread
// cancelled in poll or connect.

#include "quarn/connect.h"

#include "cancellation.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

namespace {

// Everything the call holds, in one place for the cleanup handler. (Results
// go here, not to locals, which the cleanup's longjmp could clobber.)
struct blocking_call {
  quarn_connector *connector;
  pollfd *fds;
  int capacity;
  int status;
  int error;      // errno, for EAI_SYSTEM
  int fd;         // the connected socket, for 0
  pollfd few[8];  // enough for all but the largest races
};

void release(void *state) {
  auto &call = *static_cast<blocking_call *>(state);
  quarn_connector_free(call.connector);
  call.connector = nullptr;
  if (call.fds != call.few) {
    std::free(call.fds);
  }
  call.fds = call.few;
}

// The descriptors to wait for, in an array large enough; -1 when it could
// not be grown.
int wanted_fds(blocking_call &call, int *timeout_ms) {
  int count = quarn_connector_fds(call.connector, call.fds, call.capacity, timeout_ms);
  if (count > call.capacity) {
    auto *grown = static_cast<pollfd *>(std::malloc(sizeof(pollfd) * static_cast<unsigned>(count)));
    if (grown == nullptr) {
      return -1;
    }
    if (call.fds != call.few) {
      std::free(call.fds);
    }
    call.fds = grown;
    call.capacity = count;
    count = quarn_connector_fds(call.connector, call.fds, call.capacity, timeout_ms);
  }
  return count;
}

// Drives the connector to its end; the outcome goes to call.status and
// call.error.
void run(blocking_call &call) {
  int ready = 0;
  while (quarn_connector_process(call.connector, call.fds, ready) != 0) {
    int timeout_ms = -1;
    const int count = wanted_fds(call, &timeout_ms);
    if (count < 0) {
      call.status = EAI_MEMORY;
      return;
    }
    // A signal ends poll early; the connector's deadline stays where it was.
    ready = count;
    if (poll(call.fds, static_cast<nfds_t>(count), timeout_ms) < 0) {
      if (errno != EINTR) {
        call.status = EAI_SYSTEM;
        call.error = errno;
        return;
      }
      ready = 0;
    }
  }
  int fd = -1;
  call.status = quarn_connector_result(call.connector, &fd);
  call.error = errno;
  if (call.status != 0) {
    return;
  }
  // The caller gets a blocking socket, as connect() would have left it.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    call.status = EAI_SYSTEM;
    call.error = errno;
    quarn_internal::close_uncancelled(fd);
    return;
  }
  call.fd = fd;
}

}  // namespace

extern "C" int quarn_connect_hostspec(const char *hostspec, int socktype, int port, int timeout_ms,
                                      int *fd) {
  const int caller_errno = errno;  // left as it was unless errno is the answer
  blocking_call call{};
  call.fds = call.few;
  call.capacity = sizeof call.few / sizeof call.few[0];
  const int status =
      quarn_connector_start(&call.connector, hostspec, socktype, port, timeout_ms, nullptr);
  if (status != 0) {
    return status;  // EAI_SYSTEM with its errno, or EAI_MEMORY
  }
  pthread_cleanup_push(release, &call);
  run(call);
  pthread_cleanup_pop(1);
  errno = call.status == EAI_SYSTEM ? call.error : caller_errno;
  if (call.status == 0) {
    *fd = call.fd;
  }
  return call.status;
}

// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: descriptors the library opens are
// non-blocking and close-on-exec from the start where the system's calls
// take those flags, and through fcntl() right after where they do not.
#ifndef QUARN_SRC_NONBLOCKING_H
#define QUARN_SRC_NONBLOCKING_H

#include "cancellation.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>

namespace quarn_internal {

// Both flags on a descriptor just opened; false with errno set. Another
// thread's fork() and exec() before it may inherit the descriptor: a window
// that systems without the flags leave open.
inline bool set_nonblocking_cloexec(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The errors that say a process is short of descriptors or memory, not that
// a call was wrong: what failed may succeed a moment later.
inline bool is_resource_error(int error) noexcept {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Closes fd, keeping errno; returns false.
inline bool close_failed(int fd) noexcept {
  const int error = errno;
  close_uncancelled(fd);
  errno = error;
  return false;
}

// A non-blocking, close-on-exec socket, or -1 with errno set.
inline int open_socket(int family, int type, int protocol) noexcept {
#if QUARN_HAVE_SOCKET_FLAGS
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
#else
  const int fd = socket(family, type, protocol);
  return fd < 0 || set_nonblocking_cloexec(fd) || close_failed(fd) ? fd : -1;
#endif
}

}  // namespace quarn_internal

#endif

// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: the descriptor a lookup worker wakes a
// connector's loop with. An eventfd where the system has one; else a pipe,
// both ends non-blocking and close-on-exec, as other systems' loops use.
#ifndef QUARN_SRC_WAKE_H
#define QUARN_SRC_WAKE_H

#include "cancellation.h"
#include "nonblocking.h"

#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>
#if QUARN_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif

namespace quarn_internal {

struct wake {
  int read_fd = -1;   // polled by the loop
  int write_fd = -1;  // written by the pool; read_fd itself for an eventfd
};

// Opens w; false with errno set and w closed.
inline bool wake_open(wake &w) noexcept {
#if QUARN_HAVE_EVENTFD
  w.read_fd = w.write_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return w.read_fd >= 0;
#else
  int ends[2];
#if QUARN_HAVE_PIPE2
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
#else
  if (pipe(ends) != 0) {
    return false;
  }
  if (!set_nonblocking_cloexec(ends[0]) || !set_nonblocking_cloexec(ends[1])) {
    close_uncancelled(ends[1]);
    return close_failed(ends[0]);
  }
#endif
  w.read_fd = ends[0];
  w.write_fd = ends[1];
  return true;
#endif
}

// Never blocks: a full pipe or counter has a wake-up pending already.
inline void wake_notify(int write_fd) noexcept {
  const std::uint64_t one = 1;
  const ssize_t written = write(write_fd, &one, QUARN_HAVE_EVENTFD ? sizeof one : 1);
  (void)written;
}

// Reads every wake-up pending (EAGAIN: none): an eventfd's whole count in
// one read, a pipe's bytes a buffer at a time.
inline void wake_drain(const wake &w) noexcept {
  std::uint64_t buffer[8];
  const std::size_t size = QUARN_HAVE_EVENTFD ? sizeof buffer[0] : sizeof buffer;
  while (read(w.read_fd, buffer, size) == static_cast<ssize_t>(sizeof buffer)) {
  }
}

inline void wake_close(wake &w) noexcept {
  if (w.write_fd >= 0 && w.write_fd != w.read_fd) {
    close_uncancelled(w.write_fd);
  }
  if (w.read_fd >= 0) {
    close_uncancelled(w.read_fd);
  }
  w = wake{};
}

}  // namespace quarn_internal

#endif

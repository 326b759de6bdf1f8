// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: what its code needs to stay correct when the
// calling thread is cancelled.
#ifndef QUARN_SRC_CANCELLATION_H
#define QUARN_SRC_CANCELLATION_H

#include <pthread.h>
#include <unistd.h>

// Built without exceptions, pthread_cleanup_push is glibc's setjmp form and a
// cancelled thread's unwinding passes through every frame, noexcept or not.
// With exceptions it would abort in the first noexcept frame it met.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "libquarn-connect must be built with -fno-exceptions (see CMakeLists.txt)"
#endif

namespace quarn_internal {

// close() is a cancellation point; acting on a cancel inside it could leave
// the descriptor open or closed, and the cleanup handler would not know which.
inline void close_uncancelled(int fd) noexcept {
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  (void)close(fd);
  pthread_setcancelstate(state, nullptr);
}

}  // namespace quarn_internal

#endif

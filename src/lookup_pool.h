// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: name lookups on a few worker threads, so that
// the caller's thread never runs getaddrinfo for a name.
//
// The pool starts on first use with one thread and grows to max_workers while
// lookups wait; a thread idle for idle_seconds exits. Workers block every
// signal and disable cancellation (glibc's getaddrinfo leaks its sockets when
// cancelled). A finished lookup is announced by writing 1 to the descriptor
// given at the start, an eventfd, under the pool's lock: a lookup dropped
// before that never writes to it, so a descriptor number reused since is safe.
// In a child after fork() the pool starts afresh; lookups inherited from the
// parent never finish there and may only be dropped.
#ifndef QUARN_SRC_LOOKUP_POOL_H
#define QUARN_SRC_LOOKUP_POOL_H

#include <netdb.h>

namespace quarn_internal {

struct lookup;

struct lookup_answer {
  int status;      // getaddrinfo's
  int error;       // errno after it, for EAI_SYSTEM
  addrinfo *list;  // the caller's, to free with freeaddrinfo, when status is 0
};

// Queues getaddrinfo(host, service, &hints) and returns its handle, or null
// with errno set (ENOMEM, or pthread_create's error when no worker runs).
lookup *lookup_start(const char *host, const char *service, const addrinfo &hints,
                     int notify_fd) noexcept;

// When l has finished: fills answer, frees l and returns true.
bool lookup_take(lookup *l, lookup_answer &answer) noexcept;

// Forgets l: queued, it never runs; running, its answer is freed on arrival.
void lookup_drop(lookup *l) noexcept;

}  // namespace quarn_internal

#endif

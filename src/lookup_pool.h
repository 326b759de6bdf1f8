// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: name lookups on worker threads, so that the
// caller's thread never runs getaddrinfo for a name.
//
// The limit: at most `limit` calls run at once for lookups someone still
// waits for (default_limit, or QUARN_LOOKUP_THREADS from 1 to max_limit,
// read once); more queue, oldest first. A call whose every lookup was
// dropped is abandoned: it keeps its thread until the resolver returns (it
// cannot be stopped), leaves the sharing table, and no longer counts, so a
// new lookup of any name, that one included, starts a call of its own.
// Abandoned calls have a bound of their own (abandoned_bound): past it they
// count against the limit again until one returns. Threads start only for
// calls that can run, so there are at most limit + abandoned_bound; a
// thread idle for idle_seconds exits.
//
// Identical lookups in flight (host and hints) share one call, made with the
// first one's service: a connector that asked for another port writes its
// own into its copy.
// Nothing is kept once the call's last lookup has been dropped.
//
// Workers run on stacks the pool maps itself, never on one glibc has
// cached, block every signal and disable cancellation (glibc's getaddrinfo
// leaks its sockets when cancelled). A finished call is announced by writing
// 1 to each of its lookups' descriptors under the pool's lock: a lookup
// dropped before that never writes to it, so a descriptor number reused since
// is safe. In a child after fork() the pool starts afresh, and unmaps the
// parent's workers' stacks; lookups inherited from the parent never finish
// there and may only be dropped.
#ifndef QUARN_SRC_LOOKUP_POOL_H
#define QUARN_SRC_LOOKUP_POOL_H

#include "lookup_backend.h"

#include <netdb.h>

namespace quarn_internal {

struct lookup;

// Starts getaddrinfo(host, service, &hints), or joins an identical call in
// flight, and returns its handle; null with errno set (ENOMEM, or the error
// of starting a worker, mmap's, mprotect's or pthread_create's, when no
// worker runs: with one running, the call waits in the queue).
lookup *lookup_start(const char *host, const char *service, const addrinfo &hints,
                     int notify_fd) noexcept;

// When l's call has finished: fills answer, valid until lookup_drop(l).
bool lookup_done(lookup *l, lookup_answer &answer) noexcept;

// Frees l. The call's last lookup dropped: queued, it never runs; running,
// it is abandoned, and its answer freed on arrival.
void lookup_drop(lookup *l) noexcept;

}  // namespace quarn_internal

#endif

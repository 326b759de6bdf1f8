/* SPDX-License-Identifier: MIT */
/*
 * quarn-connect: from a host specification to a connected socket in one call.
 *
 *     int fd;
 *     int status = quarn_connect_hostspec("http://relay", 0, 0, 5000, &fd);
 *     if (status == EAI_SYSTEM)
 *         perror("relay");                      (errno says why)
 *     else if (status != 0)
 *         fprintf(stderr, "relay: %s\n", gai_strerror(status));
 *
 * The host specification is resolved exactly as quarn_getaddrinfo_hostspec2
 * resolves it (see <quarn/hostspec.h>), except that socktype 0 asks for
 * SOCK_STREAM. The addresses are then tried as RFC 8305 describes: in the
 * resolver's order but alternating between address families, starting with
 * the family of the first address; a new attempt starts 250 ms after the
 * previous one while earlier ones stay pending, or at once when an attempt
 * fails; the first attempt that completes wins and every other socket is
 * closed. A datagram socket's connect() sends nothing, so there the first
 * address whose socket connects wins. At most QUARN_CONNECT_MAX_ADDRESSES
 * addresses, in that order, are tried.
 *
 * timeout_ms > 0 limits the connection phase to that many milliseconds;
 * timeout_ms <= 0 sets no limit of its own (a stream attempt then ends when
 * the kernel gives up). The lookup before it is bounded by the platform
 * resolver's own configuration (resolv.conf's timeout and attempts), not by
 * timeout_ms. A signal during the wait does not end the call.
 *
 * Returns 0 and stores in *fd a connected socket, close-on-exec and in
 * blocking mode, which the caller closes. On failure *fd is left alone and the
 * result is the resolver's EAI_ status as it came, or EAI_SYSTEM with errno
 * set when no connection was made: ETIMEDOUT when the time ran out, else the
 * error of the first attempt that failed, in the order tried (ECONNREFUSED,
 * ENETUNREACH, EMFILE, ...). An empty address list gives EAI_NONAME.
 *
 * Thread-safe, keeps no state and allocates nothing of its own. The call is a
 * cancellation point: a thread cancelled in the lookup or the wait closes
 * every socket the call opened.
 */
#ifndef QUARN_CONNECT_H
#define QUARN_CONNECT_H

#include <quarn/hostspec.h>

#define QUARN_CONNECT_MAX_ADDRESSES 16
#define QUARN_CONNECT_ATTEMPT_DELAY_MS 250

#ifdef __cplusplus
extern "C" {
#endif

QUARN_API QUARN_NONNULL(1, 5) int quarn_connect_hostspec(const char *hostspec, int socktype,
                                                         int port, int timeout_ms, int *fd);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_CONNECT_H */

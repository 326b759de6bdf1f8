/* SPDX-License-Identifier: MIT */
/*
 * quarn-connect: from a host specification to a connected socket, in one
 * blocking call or driven from the caller's own event loop.
 *
 *     int fd;
 *     int status = quarn_connect_hostspec("http://relay", 0, 0, 5000, &fd);
 *     if (status == EAI_SYSTEM)
 *         perror("relay");                      (errno says why)
 *     else if (status != 0)
 *         fprintf(stderr, "relay: %s\n", gai_strerror(status));
 *
 * The host specification is read exactly as quarn_getaddrinfo_hostspec2
 * reads it (see <quarn/hostspec.h>), except that socktype 0 asks for
 * SOCK_STREAM, a port outside 0-65535 is refused with EAI_SERVICE before any
 * lookup, and a host in brackets is a numeric IPv6 address: "[::1]:8080",
 * "tcp/[fe80::1%eth0]:443", "http://[::1]".
 *
 * Names are looked up on worker threads inside the library, an IPv6 and an
 * IPv4 query at once; numeric hosts are read in the caller's thread. At most
 * 128 lookups run at once for callers still waiting (QUARN_LOOKUP_THREADS,
 * 1-1024), and the others queue: a name that never answers holds its place
 * until the resolver gives up or the caller's time limit passes. A lookup
 * given up keeps its thread until the resolver returns but no longer counts,
 * up to 256 such lookups; threads: at most the limit plus 256. See
 * quarn_connect_hostspec(3).
 * The addresses are then raced as RFC 8305 describes: IPv6 first when both
 * families answered, then alternating; a new attempt every 250 ms while
 * earlier ones stay pending, or at once when one fails; the first to connect
 * wins and every other socket is closed. A datagram socket's connect() sends
 * nothing, so there the first address whose connect() succeeds wins.
 *
 * timeout_ms > 0 bounds the whole call, lookup included; timeout_ms <= 0
 * sets no limit of its own (the resolver's and the kernel's limits apply).
 *
 * How a connection that does not succeed ends: a status of the resolver's
 * (EAI_), or EAI_SYSTEM with errno. Errors of the host specification
 * (EAI_SERVICE, EAI_NONAME for an over-long host, ...) come first; else, by
 * one rule, the first of these that holds:
 *   1. The time limit ended the lookups before any address was known:
 *      EAI_AGAIN, the resolver's own temporary failure (a lookup that was
 *      only waiting to be asked again after a resource failure: that
 *      failure).
 *   2. It ended a pending attempt, or left an address untried: EAI_SYSTEM
 *      with ETIMEDOUT.
 *   3. An attempt failed: EAI_SYSTEM with the first connect() error in the
 *      order tried (ECONNREFUSED, ENETUNREACH, ...; a socket hook's error
 *      counts as one), else the first socket() error (EAFNOSUPPORT where
 *      IPv6 is off, ...), else the first resource error (EMFILE, ENFILE,
 *      ENOBUFS, ENOMEM: each address is tried three times). A lookup still
 *      pending changes nothing of it.
 *   4. No attempt at all: the first lookup status, IPv6's before IPv4's,
 *      that is not EAI_NONAME, EAI_NODATA or EAI_ADDRFAMILY (EAI_AGAIN,
 *      EAI_MEMORY, EAI_SYSTEM for a resolver short of descriptors, ...);
 *      else EAI_NONAME. An answer with no address to race is EAI_NONAME,
 *      and so is a numeric host the family option rules out.
 * A lookup that fails for want of a resource is asked again, like an
 * address, before it counts. An address that appears twice is tried once.
 */
#ifndef QUARN_CONNECT_H
#define QUARN_CONNECT_H

#include <quarn/hostspec.h>

#include <poll.h>
#include <sys/socket.h>

#define QUARN_CONNECT_ATTEMPT_DELAY_MS 250
/* Deprecated: 0.2 tried at most this many addresses; every address is tried now. */
#define QUARN_CONNECT_MAX_ADDRESSES 16

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Connects to hostspec and stores in *fd a connected socket, blocking and
 * close-on-exec, which the caller closes; returns 0, or a status as above
 * with *fd left alone. Waits in poll; a signal does not end the wait, and a
 * thread cancelled in it (or while its lookup is pending) leaves no
 * descriptor open.
 */
QUARN_API QUARN_NONNULL(1, 5) int quarn_connect_hostspec(const char *hostspec, int socktype,
                                                         int port, int timeout_ms, int *fd);

/*
 * The same connection, driven by the caller's event loop: a connector names
 * the descriptors to wait for and a time to come back, and does the work
 * that is due when told what happened. No function of it blocks.
 *
 *     quarn_connector *c;
 *     if (quarn_connector_start(&c, "http://relay", 0, 0, 5000, NULL) != 0) ...
 *     struct pollfd *fds = NULL;
 *     int capacity = 0, n = 0, timeout;
 *     while (quarn_connector_process(c, fds, n)) {
 *         n = quarn_connector_fds(c, fds, capacity, &timeout);
 *         if (n > capacity) {                (no fixed bound: grow, ask again)
 *             fds = realloc(fds, n * sizeof *fds);          (check for NULL)
 *             capacity = n;
 *             n = quarn_connector_fds(c, fds, capacity, &timeout);
 *         }
 *         poll(fds, n, timeout);
 *     }
 *     free(fds);
 *     int status = quarn_connector_result(c, &fd);
 *     quarn_connector_free(c);
 */
typedef struct quarn_connector quarn_connector;

struct quarn_connect_options { /* NULL or all zero: the defaults */
  int attempt_delay_ms;        /* 0: 250; clamped to 10..2000 (RFC 8305 section 5) */
  int resolution_delay_ms;     /* 0: 50 (section 3) */
  int first_family_count;      /* 0: 1 (section 4) */
  int family;                  /* 0 (AF_UNSPEC), AF_INET or AF_INET6 */
  int reserved[4];             /* 0; room to grow without an ABI break */
};

struct quarn_connect_attempt { /* one address tried, in the order tried */
  struct sockaddr_storage address;
  socklen_t address_length;
  int error;                /* 0: this one connected; EINPROGRESS: still pending when
                               the race ended; else the errno it failed with */
  int started_ms, ended_ms; /* since quarn_connector_start; ended_ms -1 while pending */
};

struct quarn_connect_lookup { /* one per family asked for a name, IPv6 first */
  int family;                 /* AF_INET6 or AF_INET */
  int status;                 /* getaddrinfo's once answered, EAI_NONAME for an answer
                                 with no address to race; 0 while pending */
  int error;                  /* errno for EAI_SYSTEM */
  int address_count;          /* addresses new to the race it added */
  int answered_ms;            /* since quarn_connector_start; -1 while pending, or
                                 when the race ended first */
};

/*
 * Starts connecting to hostspec, as quarn_connect_hostspec does. Returns 0
 * with *connector set, or EAI_MEMORY, or EAI_SYSTEM with errno (eventfd's or
 * pthread_create's error) with *connector untouched; every other failure,
 * of the host specification or the lookup, comes from quarn_connector_result.
 * Negative option values count as 0.
 */
QUARN_API QUARN_NONNULL(1,
                        2) int quarn_connector_start(quarn_connector **connector,
                                                     const char *hostspec, int socktype, int port,
                                                     int timeout_ms,
                                                     const struct quarn_connect_options *options);

/*
 * Races the addresses of list, a resolver list the caller made (its own
 * resolver, c-ares, uv_getaddrinfo, ...). The list is copied, in its order:
 * its stream entries (socket type 0 counts as stream), or with none the
 * entries of its first entry's type; only AF_INET and AF_INET6 entries whose
 * ai_addrlen is at least the family's own; each address once. The first
 * entry raced sets the family that goes first, and options->family filters
 * it. Other entries are skipped.
 */
QUARN_API QUARN_NONNULL(1) int quarn_connector_start_addresses(
    quarn_connector **connector, const struct addrinfo *list, int timeout_ms,
    const struct quarn_connect_options *options);

/*
 * Fills at most capacity entries with the descriptors and events to wait
 * for, sets *timeout_ms to the milliseconds until the connector must be
 * processed even without an event (-1: none), and returns how many entries
 * it needs. The set changes as the connector works: ask again after every
 * quarn_connector_process. Once finished: 0 and -1.
 */
QUARN_API QUARN_NONNULL(1, 4) int quarn_connector_fds(const quarn_connector *connector,
                                                      struct pollfd *fds, int capacity,
                                                      int *timeout_ms);

/*
 * Takes the entries back with revents filled (entries of other descriptors,
 * and revents of 0, are fine; NULL and 0 when the wait timed out), does the
 * work that is due and returns 1 while the connector is working, 0 once it
 * has finished.
 */
QUARN_API QUARN_NONNULL(1) int quarn_connector_process(quarn_connector *connector,
                                                       const struct pollfd *fds, int nfds);

/*
 * Once finished: 0 with *fd set to the connected socket, non-blocking and
 * close-on-exec, which the caller owns (handed over once: a later call is
 * EAI_SYSTEM with errno EALREADY), or the failure's status by the rule at
 * the top. Before: EAI_SYSTEM with errno EINPROGRESS. Status 0 always comes
 * with a socket.
 */
QUARN_API QUARN_NONNULL(1, 2) int quarn_connector_result(quarn_connector *connector, int *fd);

/* Called for each attempt's socket after socket() and before connect(), in the
   thread that called quarn_connector_process. The socket is the connector's:
   the hook may set options on it or bind it, never close, replace or block it,
   nor call quarn_connector_process on its connector (each of those ends the
   attempt with EINVAL; quarn_connector_free of it frees it once the hook has
   returned). Its family is the address's, its type the connector's
   (SOCK_DGRAM for udp/, where TCP_NODELAY fails with ENOPROTOOPT: getsockopt
   SO_TYPE tells). Returns 0 to go on, or an errno value that ends this attempt
   with that error; anything else (-1, EINPROGRESS, EALREADY) is EINVAL. */
typedef int quarn_socket_hook(void *arg, int fd, const struct sockaddr *address,
                              socklen_t address_length);

/* Every attempt of connector goes through hook (NULL: none). Only before the
   first quarn_connector_process: returns 0, or EINVAL after it. */
QUARN_API QUARN_NONNULL(1) int quarn_connector_set_socket_hook(quarn_connector *connector,
                                                               quarn_socket_hook *hook, void *arg);

/* Copies at most capacity attempt records; returns how many there are. */
QUARN_API QUARN_NONNULL(1) int quarn_connector_attempts(const quarn_connector *connector,
                                                        struct quarn_connect_attempt *attempts,
                                                        int capacity);

/* Copies at most capacity lookup records; returns how many there are (0
 * for a numeric host or a list). */
QUARN_API QUARN_NONNULL(1) int quarn_connector_lookups(const quarn_connector *connector,
                                                       struct quarn_connect_lookup *lookups,
                                                       int capacity);

/*
 * Closes every socket the connector still owns (not one handed out), drops
 * a lookup still running and frees everything. Any time; NULL is fine. In a
 * child after fork(), connectors of the parent may only be freed.
 */
QUARN_API void quarn_connector_free(quarn_connector *connector);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_CONNECT_H */

/* SPDX-License-Identifier: MIT */
/*
 * quarn: resolve a host specification into the platform resolver's list.
 *
 * A host specification names a server:
 *
 *     [prefix] host [":" port]
 *
 *   prefix  "http://" or "http/"  SOCK_STREAM, IPPROTO_TCP, default port 80
 *           "tcp/"                SOCK_STREAM, IPPROTO_TCP
 *           "udp/"                SOCK_DGRAM,  IPPROTO_UDP
 *           Recognised only at the very start, case-sensitively. A prefix
 *           replaces the caller's socket type.
 *   host    everything after the prefix up to the first ':' (or the end);
 *           may be empty; passed to the resolver as it stands. A host of
 *           more than 255 characters is not resolved: the call returns
 *           EAI_NONAME without calling the resolver.
 *   port    read after the first ':' like strtol with base 0 in the C
 *           locale (white space, sign, 0x hex, 0 octal, else decimal), clamped
 *           to the int32 range; text after the number is ignored and no
 *           digits give 0. A port in the text beats the caller's port, which
 *           beats the prefix's default.
 *
 * The port reaches getaddrinfo as unsigned decimal service text, with hints
 * zero except ai_socktype and ai_protocol. The result is getaddrinfo's own
 * status (0 or an EAI_ code, see gai_strerror); only the resolver writes
 * *res, and on success the caller frees the list with freeaddrinfo.
 *
 * Both functions keep no state and may be called from any number of threads.
 *
 * Strict ISO C modes (-std=c99 and so on) hide struct addrinfo and
 * freeaddrinfo in <netdb.h>; define _POSIX_C_SOURCE to 200112L or later
 * before the first system header to use them.
 */
#ifndef QUARN_HOSTSPEC_H
#define QUARN_HOSTSPEC_H

#include <netdb.h>

#include <quarn/version.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUARN_API __attribute__((__visibility__("default")))
#define QUARN_NONNULL(...) __attribute__((__nonnull__(__VA_ARGS__)))
#else
#define QUARN_API
#define QUARN_NONNULL(...)
#endif

/*
 * Not noexcept for C++: getaddrinfo is a thread cancellation point, and the
 * unwinding of a cancelled thread must be able to pass through.
 */
#ifdef __cplusplus
extern "C" {
#endif

struct addrinfo;

/*
 * Resolves hostspec. socktype is asked for when the text has no prefix (0 for
 * any); port is the default port in host byte order (0 for none). Returns
 * getaddrinfo's status.
 */
QUARN_API QUARN_NONNULL(1, 4) int quarn_getaddrinfo_hostspec2(const char *hostspec, int socktype,
                                                              int port, struct addrinfo **res);

/* quarn_getaddrinfo_hostspec2 with socktype 0. */
QUARN_API QUARN_NONNULL(1, 3) int quarn_getaddrinfo_hostspec(const char *hostspec, int port,
                                                             struct addrinfo **res);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_HOSTSPEC_H */

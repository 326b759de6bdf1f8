/* SPDX-License-Identifier: MIT */
#ifndef QUARN_BENCH_INSTANT_RESOLVER_H
#define QUARN_BENCH_INSTANT_RESOLVER_H

#include <netdb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero: getaddrinfo calls go to the C library's resolver; zero: they
 * succeed at once with an empty list. Single-threaded use only. */
void instant_resolver_forward(int on);

/* Non-null: getaddrinfo calls succeed at once with this list, which
 * freeaddrinfo leaves alone; null: back to the mode above. */
void instant_resolver_answer(struct addrinfo *list);

#ifdef __cplusplus
}
#endif

#endif

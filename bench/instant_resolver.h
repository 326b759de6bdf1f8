#ifndef QUARN_BENCH_INSTANT_RESOLVER_H
#define QUARN_BENCH_INSTANT_RESOLVER_H

#include <netdb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero: getaddrinfo calls go to the C library's resolver; zero: they
 * succeed at once with an empty list. Single-threaded use only. */
void instant_resolver_forward(int on);

#ifdef __cplusplus
}
#endif

#endif

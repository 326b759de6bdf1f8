/* SPDX-License-Identifier: MIT */
/* The programs' stand-in resolver under other names, for libquarn_fault.so,
 * whose own getaddrinfo and freeaddrinfo wrap it. */
#define getaddrinfo quarn_test_getaddrinfo
#define freeaddrinfo quarn_test_freeaddrinfo
#include "support/program_resolver.c"

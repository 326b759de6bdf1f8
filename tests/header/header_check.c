/* SPDX-License-Identifier: MIT */
/* The public headers compile cleanly in strict ISO C; with _POSIX_C_SOURCE
 * they also bring what a caller needs from <netdb.h>. */
#include <quarn/connect.h>
#include <quarn/hostspec.h>

int (*const check_hostspec2)(const char *, int, int,
                             struct addrinfo **) = quarn_getaddrinfo_hostspec2;
int (*const check_hostspec)(const char *, int, struct addrinfo **) = quarn_getaddrinfo_hostspec;
int (*const check_connect)(const char *, int, int, int, int *) = quarn_connect_hostspec;

#if QUARN_VERSION < QUARN_MAKE_VERSION(0, 2, 0) || !defined(QUARN_VERSION_STRING)
#error "<quarn/hostspec.h> brings no version"
#endif

#ifdef _POSIX_C_SOURCE
int check_resolve(struct addrinfo **res) {
  const int status = quarn_getaddrinfo_hostspec2("tcp/relay", SOCK_STREAM, 80, res);
  if (status == EAI_NONAME) {
    return status;
  }
  freeaddrinfo(*res);
  return 0;
}
#endif

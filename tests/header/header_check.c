/* SPDX-License-Identifier: MIT */
/* The public headers compile cleanly in strict ISO C; with _POSIX_C_SOURCE
 * they also bring what a caller needs from <netdb.h>. */
#include <quarn/connect.h>
#include <quarn/hostspec.h>

/* Compile-time check of the C prototypes: each constant pointer spells out a full signature and is
   initialised from the library function, so a changed parameter or return type needs a diagnostic
   from the compiler. In C these constants have external linkage, which keeps them from counting as
   unused. Addrinfo and pollfd appear only behind pointers, so an incomplete declaration of them is
   enough here. */
int (*const check_hostspec2)(const char *, int, int,
                             struct addrinfo **) = quarn_getaddrinfo_hostspec2;
int (*const check_hostspec)(const char *, int, struct addrinfo **) = quarn_getaddrinfo_hostspec;
int (*const check_connect)(const char *, int, int, int, int *) = quarn_connect_hostspec;
int (*const check_connector_start)(quarn_connector **, const char *, int, int, int,
                                   const struct quarn_connect_options *) = quarn_connector_start;
int (*const check_connector_start_addresses)(quarn_connector **, const struct addrinfo *, int,
                                             const struct quarn_connect_options *) =
    quarn_connector_start_addresses;
int (*const check_connector_fds)(const quarn_connector *, struct pollfd *, int,
                                 int *) = quarn_connector_fds;
int (*const check_connector_process)(quarn_connector *, const struct pollfd *,
                                     int) = quarn_connector_process;
int (*const check_connector_result)(quarn_connector *, int *) = quarn_connector_result;
int (*const check_connector_attempts)(const quarn_connector *, struct quarn_connect_attempt *,
                                      int) = quarn_connector_attempts;
void (*const check_connector_free)(quarn_connector *) = quarn_connector_free;
/* Initialised by position, so the struct must keep room for four values ahead of the braced group
   of four; excess initialisers break a C constraint. */
const struct quarn_connect_options check_options = {0, 0, 0, 0, {0, 0, 0, 0}};

#if QUARN_VERSION < QUARN_MAKE_VERSION(0, 2, 0) || !defined(QUARN_VERSION_STRING)
#error "<quarn/hostspec.h> brings no version"
#endif

#ifdef _POSIX_C_SOURCE
/* Needs the POSIX names (SOCK_STREAM, EAI_NONAME, freeaddrinfo), which strict ISO C mode hides,
   hence the guard. */
int check_resolve(struct addrinfo **res) {
  const int status = quarn_getaddrinfo_hostspec2("tcp/relay", SOCK_STREAM, 80, res);
  if (status == EAI_NONAME) {
    return status;
  }
  freeaddrinfo(*res);
  return 0;
}
#endif

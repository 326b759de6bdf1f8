/* The public header compiles cleanly in strict ISO C; with _POSIX_C_SOURCE it
 * also brings what a caller needs from <netdb.h>. */
#include <quarn/hostspec.h>

int (*const check_hostspec2)(const char *, int, int,
                             struct addrinfo **) = quarn_getaddrinfo_hostspec2;
int (*const check_hostspec)(const char *, int, struct addrinfo **) = quarn_getaddrinfo_hostspec;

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

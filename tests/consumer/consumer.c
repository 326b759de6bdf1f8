/* A C program built with `pkg-config --cflags --libs quarn`. */
#define _POSIX_C_SOURCE 200112L
#include <quarn/hostspec.h>

#include <netinet/in.h>
#include <stdio.h>

int main(void) {
  struct addrinfo *list = NULL;
  const int status = quarn_getaddrinfo_hostspec("http://127.0.0.1", 0, &list);
  if (status != 0) {
    fprintf(stderr, "consumer: %s\n", gai_strerror(status));
    return 1;
  }
  const struct sockaddr_in *sin = (const struct sockaddr_in *)list->ai_addr;
  const int port = ntohs(sin->sin_port);
  freeaddrinfo(list);
  if (port != 80) {
    fprintf(stderr, "consumer: port %d\n", port);
    return 1;
  }
  puts("consumer: ok");
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* A C program of a library user: resolves with libquarn and connects a UDP
 * socket (which sends nothing) with libquarn-connect. */
#define _POSIX_C_SOURCE 200112L
#include <quarn/connect.h>
#include <quarn/hostspec.h>

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  struct addrinfo *list = NULL;
  int status = quarn_getaddrinfo_hostspec("http://127.0.0.1", 0, &list);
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

  int fd = -1;
  status = quarn_connect_hostspec("udp/127.0.0.1:9", 0, 0, 1000, &fd);
  if (status != 0) {
    fprintf(stderr, "consumer: connect: %s\n", gai_strerror(status));
    return 1;
  }
  close(fd);
  if (strcmp(QUARN_VERSION_STRING, "") == 0) {
    return 1;
  }
  printf("consumer: ok (quarn %s)\n", QUARN_VERSION_STRING);
  return 0;
}

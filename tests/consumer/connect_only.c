/* SPDX-License-Identifier: MIT */
/* A C program that only connects: with --as-needed its one NEEDED entry is
 * libquarn-connect, which must find libquarn by itself. It runs without
 * LD_LIBRARY_PATH. */
#define _POSIX_C_SOURCE 200112L
#include <quarn/connect.h>

#include <stdio.h>
#include <unistd.h>

int main(void) {
  int fd = -1;
  const int status = quarn_connect_hostspec("udp/127.0.0.1:9", 0, 0, 1000, &fd);
  if (status != 0) {
    fprintf(stderr, "connect-only: %s\n", gai_strerror(status));
    return 1;
  }
  close(fd);
  printf("connect-only: ok\n");
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* Both C headers straight from the source tree: no build, no generated file. */
#include <quarn/connect.h>
#include <quarn/hostspec.h>

#include <stdio.h>

int main(void) {
  printf("quarn %s\n", QUARN_VERSION_STRING);
  return 0;
}

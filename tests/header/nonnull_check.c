/* SPDX-License-Identifier: MIT */
/* Each line marked "warns" must draw a -Wnonnull warning at that line: null
 * where a header forbids it. check_nonnull.cmake finds the marks. */
#include <quarn/connect.h>
#include <quarn/hostspec.h>

int check_null_res(void) { return quarn_getaddrinfo_hostspec("relay", 0, 0); } /* warns */
int check_null_spec(struct addrinfo **res) {
  return quarn_getaddrinfo_hostspec2(0, 0, 0, res); /* warns */
}
int check_null_fd(void) { return quarn_connect_hostspec("relay", 0, 0, 0, 0); }          /* warns */
int check_null_connect_spec(int *fd) { return quarn_connect_hostspec(0, 0, 0, 0, fd); }  /* warns */
int check_null_connector(void) { return quarn_connector_start(0, "relay", 0, 0, 0, 0); } /* warns */
int check_null_timeout(const quarn_connector *c) {
  return quarn_connector_fds(c, 0, 0, 0); /* warns */
}

// SPDX-License-Identifier: MIT
// Host specification resolution: one request built on the stack, one
// getaddrinfo call, its status returned as it came.
//
// Built without exceptions and with unwind tables: the library needs no C++
// runtime (a C program links the static archive with plain cc), and the
// unwinding of a thread cancelled inside getaddrinfo passes through.

#include "quarn/hostspec.h"

#include "hostspec_request.h"

#include <sys/socket.h>

extern "C" int quarn_getaddrinfo_hostspec2(const char *hostspec, int socktype, int port,
                                           struct addrinfo **res) {
  quarn_internal::hostspec_request request;
  const int status = quarn_internal::build_request(hostspec, socktype, port,
                                                   quarn_internal::brackets::as_written, request);
  if (status != 0) {
    return status;
  }
  addrinfo hints{};
  hints.ai_socktype = request.socktype;
  hints.ai_protocol = request.protocol;
  return getaddrinfo(request.host, request.service, &hints, res);
}

extern "C" int quarn_getaddrinfo_hostspec(const char *hostspec, int port, struct addrinfo **res) {
  return quarn_getaddrinfo_hostspec2(hostspec, 0, port, res);
}

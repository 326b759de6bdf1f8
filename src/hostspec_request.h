// SPDX-License-Identifier: MIT
// Internal to both libraries: the resolver request a host specification turns
// into. libquarn and libquarn-connect compile this one piece each, hidden, so
// that the two can never read a host specification differently.
#ifndef QUARN_SRC_HOSTSPEC_REQUEST_H
#define QUARN_SRC_HOSTSPEC_REQUEST_H

#include <cstddef>
#include <cstdint>

#include <netdb.h>

namespace quarn_internal {

// 255 characters and the NUL; the largest decimal port text and the NUL.
constexpr std::size_t host_capacity = 256;
constexpr std::size_t service_capacity = 32;

struct hostspec_request {
  char host[host_capacity];
  char service[service_capacity];
  int socktype;
  int protocol;
  std::int32_t port;  // the effective port, in host byte order, as read
  bool bracketed;     // the host was written in brackets, "[::1]:80"
};

// How a host in brackets is read. The resolver functions pass text on as
// written (the host of "[::1]:80" is "["); connecting reads "[address]" as
// one numeric host, since such text never resolved before.
enum class brackets { as_written, address };

// Fills request from hostspec, the caller's socket type and default port.
// Returns 0, or EAI_NONAME for a host of more than 255 characters (and, when
// brackets are read, for text after "]" that is not ":port").
int build_request(const char *hostspec, int socktype, int port, brackets mode,
                  hostspec_request &request) noexcept;

}  // namespace quarn_internal

#endif

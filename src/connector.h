// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: the connector, from a host specification or
// a list to one connected socket without ever blocking.
//
// It owns an address set, a race and, for a name, a lookup set of a lookup
// backend, and ties them together: the request is built once; a numeric
// host is read at once, a name is looked up per family (RFC 8305 section 3)
// and each answer's addresses join the set; attempts start when the race
// says, held back by the resolution delay while IPv6 is pending and IPv4 has
// answered; a lookup that failed for want of a resource is asked again; and
// when the race is won, nothing is left to wait for, or the deadline has
// come, final_status() says how it ended. The C API (connector_api.cpp) is
// a thin layer over these functions and the records.
//
// The rule every ending keeps: status 0 comes with a connected socket, and
// nothing else does.
#ifndef QUARN_SRC_CONNECTOR_H
#define QUARN_SRC_CONNECTOR_H

#include "quarn/connect.h"

#include "address_set.h"
#include "lookup_backend.h"
#include "race.h"

#include <cstdint>

namespace quarn_internal {

// What the lookup of one family has said.
struct family_lookup {
  bool asked;
  bool running;
  bool answered;
  std::uint8_t tries;  // lookups started
  int status;          // getaddrinfo's; an answer without a raced address: EAI_NONAME
  int error;           // errno, for EAI_SYSTEM
  int address_count;   // new addresses it added to the race
  // A failure that waits to be asked again: as a resource status, and when.
  int failed_status;
  int failed_error;
  std::int64_t retry_ns;  // no_deadline: none
  std::int64_t answered_ns;
};

}  // namespace quarn_internal

struct quarn_connector {
  std::int64_t start_ns;
  std::int64_t deadline_ns;
  std::int64_t resolution_delay_ns;
  std::int64_t ended_ns;
  quarn_internal::address_set addresses;
  quarn_internal::race race;
  const quarn_internal::lookup_backend *backend;  // for a name
  quarn_internal::lookup_set *lookups;            // open while a lookup is pending
  quarn_internal::family_lookup families[quarn_internal::slot_count];
  int port;          // for the addresses of a lookup shared with another port's
  int early_status;  // found at the start; the first process ends with it
  int early_error;
  int status;
  int error;
  int fd;          // the winner's socket, -1 once handed over
  bool processed;  // quarn_connector_process has been called
  bool finished;
  bool free_after_hook;  // quarn_connector_free came from the hook
};

namespace quarn_internal {

int connector_start(quarn_connector **out, const char *hostspec, int socktype, int port,
                    int timeout_ms, const quarn_connect_options *options) noexcept;
int connector_start_list(quarn_connector **out, const addrinfo *list, int timeout_ms,
                         const quarn_connect_options *options) noexcept;
int connector_fds(const quarn_connector &c, pollfd *fds, int capacity, int *timeout_ms) noexcept;
// Returns 1 while working, 0 once finished (or freed from the hook).
int connector_process(quarn_connector &c, const pollfd *fds, int nfds) noexcept;
void connector_free(quarn_connector *c) noexcept;

struct outcome {
  int status;
  int error;  // errno, for EAI_SYSTEM
};

// How a race that is not won ended; at_deadline when the time limit ended it.
outcome final_status(const quarn_connector &c, bool at_deadline) noexcept;

}  // namespace quarn_internal

#endif

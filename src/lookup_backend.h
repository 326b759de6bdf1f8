// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: how a connector looks a name up.
//
// A lookup backend runs one connector's lookups of one name, one per family
// asked (RFC 8305 section 3), and only hands over what each answered; it
// knows nothing of the race. The connector opens a lookup set for its name,
// starts each family (and starts one again after a resource failure), adds
// the set's descriptors and due time to what quarn_connector_fds reports,
// hands it every revents in quarn_connector_process, takes each family's
// answer once there is one and drops that family, and closes the set when
// no lookup is left (or when it is freed: a family still running is then
// dropped, and whatever it answers later is discarded).
//
// All of it runs in the thread that drives the connector; a backend may use
// threads of its own behind it (the pool does).
#ifndef QUARN_SRC_LOOKUP_BACKEND_H
#define QUARN_SRC_LOOKUP_BACKEND_H

#include <cstdint>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace quarn_internal {

// Lookups: one per family, IPv6 first.
enum lookup_slot : int { ipv6_slot, ipv4_slot, slot_count };
constexpr int slot_family[slot_count] = {AF_INET6, AF_INET};

struct lookup_request {
  const char *host;
  const char *service;  // the port as text
  int socktype;
  int protocol;
};

// What one family's lookup answered.
struct lookup_answer {
  int status;            // getaddrinfo's
  int error;             // errno after it, for EAI_SYSTEM
  bool strained;         // failed while the process was short of descriptors: ask again
  const addrinfo *list;  // valid until the family is dropped
  bool other_service;    // the list's ports are another lookup's: write the connector's own
};

struct lookup_set;

struct lookup_backend {
  // A set for request, copied; null with errno set.
  lookup_set *(*open)(const lookup_request &request) noexcept;
  // Starts (again) the lookup of one family; false with errno set.
  bool (*start)(lookup_set *set, int slot) noexcept;
  // Fills at most capacity entries with what to wait for; returns how many.
  int (*fds)(const lookup_set *set, pollfd *fds, int capacity) noexcept;
  // When the set must be processed even without an event, or no_deadline.
  std::int64_t (*due)(const lookup_set *set) noexcept;
  // What the loop saw (entries of other descriptors are fine) at now.
  void (*process)(lookup_set *set, const pollfd *fds, int nfds, std::int64_t now) noexcept;
  // True with answer filled once that family's lookup has answered.
  bool (*answer)(lookup_set *set, int slot, lookup_answer &answer) noexcept;
  // Done with that family: drops it, running or answered.
  void (*drop)(lookup_set *set, int slot) noexcept;
  // Drops every family and frees the set.
  void (*close)(lookup_set *set) noexcept;
};

// getaddrinfo on the pool's worker threads, answers announced through a
// wake descriptor (src/pool_backend.cpp).
extern const lookup_backend pool_backend;

}  // namespace quarn_internal

#endif

// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: the addresses a connector races.
//
// Candidates are copied out of resolver lists in the order given, each
// endpoint (family, address, port, IPv6 scope) and protocol once, on one of
// two sides: the preferred family and the others. next() hands them out as
// RFC 8305 section 4 interleaves them: first_family_count of the preferred
// family, then the sides in turn, each in its own order; a candidate given
// back with again() (after a resource error) comes before any fresh one.
// Only AF_INET and AF_INET6 entries of the socket type raced whose
// ai_addrlen is at least the family's own are taken, filtered by family.
//
// It knows nothing of attempts or lookups. The first few candidates live in
// the set itself, and duplicates among them are found by comparison; past
// that, candidates move to the heap and a hash set finds duplicates, so a
// long list costs time in proportion to its length.
#ifndef QUARN_SRC_ADDRESS_SET_H
#define QUARN_SRC_ADDRESS_SET_H

#include "inline_array.h"

#include <cstdint>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quarn_internal {

union socket_address {
  sockaddr any;
  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
};

enum address_side : std::uint8_t { preferred_side, other_side };

struct candidate {
  socket_address address;  // the family's own length of it is used
  std::uint16_t protocol;  // the entry's ai_protocol (0: any)
  std::uint8_t side;
  std::uint8_t tries;  // attempts begun with it
};

// Candidates the set holds in place; one allocation for a name with an
// address of each family.
constexpr int inline_candidates = 2;

struct address_set {
  inline_array<candidate, inline_candidates> items;  // in the order added
  std::uint32_t *slots;  // past inline_candidates: the duplicate set, else null
  std::uint32_t slot_capacity;
  inline_array<int, 2> again;  // candidates to try again, oldest first
  int again_next;
  int next[2];   // per side: where its first untaken candidate may be
  int taken[2];  // per side: candidates handed out
  int held[2];   // per side: candidates
  int last_side;
  int first_family_count;
  int preferred_family;
  int family;    // the filter: AF_UNSPEC, AF_INET or AF_INET6
  int socktype;  // the one raced
};

// An empty set in zeroed memory (the connector's calloc); the socket type
// raced is SOCK_STREAM until address_set_choose() or the caller says another.
void address_set_init(address_set &s, int family, int preferred_family,
                      int first_family_count) noexcept;

// For a list the caller made: its stream entries (socket type 0 counts as
// stream), or with none the entries of its first raceable entry's type; its
// first raced entry's family goes first.
void address_set_choose(address_set &s, const addrinfo *list) noexcept;

// Adds the entries of list that can be raced, each endpoint once, with port
// written in unless it is -1. Returns how many were new, or -1 when memory
// ran out (those added so far stay).
int address_set_add(address_set &s, const addrinfo *list, int port) noexcept;

// The next candidate to try, as section 4 orders them, or -1 when none is
// left.
int address_set_next(address_set &s) noexcept;

// Gives candidate index back, to be tried again before any fresh one; false
// when memory ran out (it is not tried again then).
bool address_set_again(address_set &s, int index) noexcept;

inline bool address_set_known(const address_set &s) noexcept { return s.items.count > 0; }

// Candidates never handed out (those given back do not count).
inline bool address_set_fresh(const address_set &s) noexcept {
  return s.taken[preferred_side] < s.held[preferred_side] ||
         s.taken[other_side] < s.held[other_side];
}

inline bool address_set_untried(const address_set &s) noexcept {
  return address_set_fresh(s) || s.again_next < s.again.count;
}

inline const candidate &address_set_at(const address_set &s, int index) noexcept {
  return s.items[index];
}

// The length of a socket address of family, 0 for a family not raced.
socklen_t family_length(int family) noexcept;

// Equal in where a connection goes: family, address, port (and IPv6 scope).
bool same_endpoint(const socket_address &a, const socket_address &b) noexcept;

void address_set_free(address_set &s) noexcept;

}  // namespace quarn_internal

#endif

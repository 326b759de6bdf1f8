// SPDX-License-Identifier: MIT
// The address set: candidates in one array in the order added, a cursor per
// side, and a duplicate set that starts as a comparison with each candidate
// and becomes open addressing over candidate numbers once there are more
// than linear_limit. See address_set.h for the contract.

#include "address_set.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

namespace quarn_internal {
namespace {

// Up to this many candidates, comparing with each is cheaper than hashing.
constexpr int linear_limit = 8;

// Socket type 0 in a list means any, and a connection is a stream.
int effective_socktype(int socktype) noexcept { return socktype == 0 ? SOCK_STREAM : socktype; }

// An entry that can be raced at all: an IPv4 or IPv6 address (a longer
// ai_addrlen, such as a sockaddr_storage's, is fine) that passes the filter.
bool raceable(const address_set &s, const addrinfo &ai) noexcept {
  const socklen_t length = family_length(ai.ai_family);
  return length != 0 && ai.ai_addr != nullptr && ai.ai_addrlen >= length &&
         ai.ai_addr->sa_family == ai.ai_family &&
         (s.family == AF_UNSPEC || ai.ai_family == s.family);
}

// Equal as a connection: endpoint and protocol (every candidate has the
// set's one socket type).
bool same_candidate(const candidate &a, const candidate &b) noexcept {
  return a.protocol == b.protocol && same_endpoint(a.address, b.address);
}

// FNV-1a over the members same_candidate compares.
std::uint32_t candidate_hash(const candidate &k) noexcept {
  std::uint32_t h = 2166136261U;
  const auto mix = [&h](const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i) {
      h = (h ^ bytes[i]) * 16777619U;
    }
  };
  if (k.address.any.sa_family == AF_INET) {
    mix(&k.address.ipv4.sin_addr, sizeof k.address.ipv4.sin_addr);
    mix(&k.address.ipv4.sin_port, sizeof k.address.ipv4.sin_port);
  } else {
    mix(&k.address.ipv6.sin6_addr, sizeof k.address.ipv6.sin6_addr);
    mix(&k.address.ipv6.sin6_port, sizeof k.address.ipv6.sin6_port);
  }
  mix(&k.protocol, sizeof k.protocol);
  return h;
}

// The slot of k in the hash set: the one holding an equal candidate, or the
// empty one where it goes. A slot holds a candidate's index + 1, 0 if empty.
std::uint32_t *find_slot(const address_set &s, const candidate &k) noexcept {
  const std::uint32_t mask = s.slot_capacity - 1;
  for (std::uint32_t i = candidate_hash(k) & mask;; i = (i + 1) & mask) {
    std::uint32_t *slot = &s.slots[i];
    if (*slot == 0 || same_candidate(s.items[static_cast<int>(*slot - 1)], k)) {
      return slot;
    }
  }
}

// Room in the hash set for one more candidate, never more than half full;
// false when memory ran out.
bool grow_slots(address_set &s, int count) noexcept {
  const auto needed = static_cast<std::uint32_t>(2 * (count + 1));
  if (needed <= s.slot_capacity) {
    return true;
  }
  std::uint32_t capacity = s.slot_capacity == 0 ? 4 * linear_limit : s.slot_capacity;
  while (capacity < needed) {
    capacity *= 2;
  }
  auto *slots = static_cast<std::uint32_t *>(std::calloc(capacity, sizeof(std::uint32_t)));
  if (slots == nullptr) {
    return false;
  }
  std::free(s.slots);
  s.slots = slots;
  s.slot_capacity = capacity;
  for (int i = 0; i < count; ++i) {  // the count candidates already held
    *find_slot(s, s.items[i]) = static_cast<std::uint32_t>(i) + 1;
  }
  return true;
}

// Whether k, just written after the candidates held, is one of them; with
// a hash set, records it there when it is new. False with ok false when
// memory ran out.
bool held_already(address_set &s, const candidate &k, bool &ok) noexcept {
  const int count = s.items.count;
  if (count < linear_limit) {
    for (int i = 0; i < count; ++i) {
      if (same_candidate(s.items[i], k)) {
        return true;
      }
    }
    return false;
  }
  if (!grow_slots(s, count)) {
    ok = false;
    return false;
  }
  std::uint32_t *slot = find_slot(s, k);
  if (*slot != 0) {
    return true;
  }
  *slot = static_cast<std::uint32_t>(count) + 1;
  return false;
}

// Hands out the first untaken candidate of side.
int take(address_set &s, int side) noexcept {
  int &i = s.next[side];
  while (s.items[i].side != side) {
    ++i;
  }
  ++s.taken[side];
  s.last_side = side;
  return i++;
}

}  // namespace

socklen_t family_length(int family) noexcept {
  return family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

bool same_endpoint(const socket_address &a, const socket_address &b) noexcept {
  if (a.any.sa_family != b.any.sa_family) {
    return false;
  }
  if (a.any.sa_family == AF_INET) {
    return a.ipv4.sin_port == b.ipv4.sin_port && a.ipv4.sin_addr.s_addr == b.ipv4.sin_addr.s_addr;
  }
  return a.any.sa_family == AF_INET6 && a.ipv6.sin6_port == b.ipv6.sin6_port &&
         a.ipv6.sin6_scope_id == b.ipv6.sin6_scope_id &&
         std::memcmp(&a.ipv6.sin6_addr, &b.ipv6.sin6_addr, sizeof a.ipv6.sin6_addr) == 0;
}

void address_set_init(address_set &s, int family, int preferred_family,
                      int first_family_count) noexcept {
  s.items.init();
  s.again.init();
  s.last_side = other_side;  // so that the preferred side goes first
  s.first_family_count = first_family_count;
  s.preferred_family = preferred_family;
  s.family = family;
  s.socktype = SOCK_STREAM;
}

void address_set_choose(address_set &s, const addrinfo *list) noexcept {
  const addrinfo *first = nullptr;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    if (!raceable(s, *ai)) {
      continue;
    }
    if (effective_socktype(ai->ai_socktype) == SOCK_STREAM) {
      s.socktype = SOCK_STREAM;
      s.preferred_family = ai->ai_family;
      return;
    }
    if (first == nullptr) {
      first = ai;
    }
  }
  if (first != nullptr) {
    s.socktype = first->ai_socktype;
    s.preferred_family = first->ai_family;
  }
}

int address_set_add(address_set &s, const addrinfo *list, int port) noexcept {
  int added = 0;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    if (!raceable(s, *ai) || effective_socktype(ai->ai_socktype) != s.socktype) {
      continue;
    }
    if (!s.items.reserve(s.items.count + 1)) {
      return -1;
    }
    candidate &k = s.items[s.items.count];
    std::memset(static_cast<void *>(&k), 0, sizeof k);
    std::memcpy(&k.address, ai->ai_addr, family_length(ai->ai_family));
    if (port >= 0) {  // the same offset in both families
      k.address.ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    k.protocol = static_cast<std::uint16_t>(ai->ai_protocol);
    k.side = ai->ai_family == s.preferred_family ? preferred_side : other_side;
    bool ok = true;
    if (held_already(s, k, ok)) {
      continue;
    }
    if (!ok) {
      return -1;
    }
    ++s.held[k.side];
    ++s.items.count;
    ++added;
  }
  return added;
}

int address_set_next(address_set &s) noexcept {
  if (s.again_next < s.again.count) {
    return s.again[s.again_next++];
  }
  const bool preferred = s.taken[preferred_side] < s.held[preferred_side];
  const bool other = s.taken[other_side] < s.held[other_side];
  if (!preferred || !other) {
    return preferred ? take(s, preferred_side) : other ? take(s, other_side) : -1;
  }
  if (s.taken[preferred_side] < s.first_family_count) {
    return take(s, preferred_side);
  }
  return take(s, s.last_side == preferred_side ? other_side : preferred_side);
}

bool address_set_again(address_set &s, int index) noexcept {
  assert(index >= 0 && index < s.items.count);
  if (!s.again.reserve(s.again.count + 1)) {
    return false;
  }
  s.again[s.again.count++] = index;
  return true;
}

void address_set_free(address_set &s) noexcept {
  s.items.release();
  s.again.release();
  std::free(s.slots);
  s.slots = nullptr;
  s.slot_capacity = 0;
}

}  // namespace quarn_internal

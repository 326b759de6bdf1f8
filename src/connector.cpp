// SPDX-License-Identifier: MIT
// The connector: from a host specification, or a list, to one connected
// socket without ever blocking. Lookups run in the pool (per family, RFC 8305
// section 3); addresses are interleaved by family (section 4) and raced with
// non-blocking sockets, a new attempt every attempt delay or as soon as one
// fails (section 5), all under one deadline.
//
// The caller's loop drives it: quarn_connector_fds says what to wait for and
// until when, quarn_connector_process does what is due. Every descriptor the
// connector holds is in its own struct at every cancellation point (connect,
// read), so quarn_connector_free from a cleanup handler closes them all.
//
// The rule every ending keeps: status 0 comes with a connected socket, and
// nothing else does.

#include "quarn/connect.h"

#include "cancellation.h"
#include "hostspec_request.h"
#include "lookup_pool.h"
#include "nonblocking.h"
#include "wake.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

using quarn_internal::close_uncancelled;
using quarn_internal::lookup;

namespace {

constexpr std::int64_t no_deadline = INT64_MAX;
constexpr std::int64_t ns_per_ms = 1000000;
// An address that meets a resource error (EMFILE, ...) is tried again, at
// most this many times in all. With nothing else pending the next try comes
// soon, after a wait that doubles from first_resource_wait_ns up to the
// attempt delay: a descriptor freed a moment later must not fail a call
// whose limit is below the attempt delay.
constexpr int tries_per_address = 3;
constexpr std::int64_t first_resource_wait_ns = 4 * ns_per_ms;
// Without a wake descriptor (opening one met a resource error), answers are
// looked for this often.
constexpr std::int64_t answer_poll_ns = 5 * ns_per_ms;
// A lookup that failed for want of a resource is asked again, as an address
// is (tries_per_address in all): the failure says nothing about the name.
constexpr int tries_per_lookup = tries_per_address;
// errno values a hook may return: Linux's range (the kernel's MAX_ERRNO).
constexpr int largest_errno = 4095;

union socket_address {
  sockaddr any;
  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
};

// One address to try, copied out of a resolver list.
struct candidate {
  socket_address address;
  socklen_t length;  // the family's own
  int family;
  int protocol;
  int tries;
};

// The addresses of one side of the interleaving, in the order given; next is
// the first one not yet taken.
struct address_queue {
  candidate *items;
  int count;
  int capacity;
  int next;
};

// Sides: the preferred family, the others, and addresses to try again.
enum side : int { preferred_side, other_side, retry_side, side_count };

// The addresses taken in so far, so that one listed twice is tried once:
// open addressing over codes of (side, index), never more than half full.
struct address_set {
  std::uint32_t *slots;  // 0: empty; else (index << 2 | side) + 1
  std::uint32_t capacity;
  std::uint32_t count;
};

enum class origin : unsigned char { socket_call, connect_call };

struct attempt {
  int side;
  int index;  // into that side's items
  int fd;     // -1 once closed or handed over
  int error;  // 0: connected; EINPROGRESS: pending; else errno
  origin from;
  std::int64_t started_ns;
  std::int64_t ended_ns;
};

// Lookups: one per family, IPv6 first.
enum lookup_slot : int { ipv6_slot, ipv4_slot, slot_count };
constexpr int slot_family[slot_count] = {AF_INET6, AF_INET};

// What the lookup of one family has said.
struct family_lookup {
  lookup *handle;  // while it runs
  bool asked;
  bool answered;
  int status;  // getaddrinfo's; an answer without a raced address: EAI_NONAME
  int error;
  int address_count;  // new addresses it added to the race
  int tries;          // lookups started
  std::int64_t answered_ns;
  std::int64_t retry_ns;  // when to ask again after a resource failure, or no_deadline
  int failed_status;      // that failure, as a resource status (see set_resource_status)
  int failed_error;
};

std::int64_t now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Grows items to hold at least needed; false when memory ran out.
template <typename T>
bool reserve(T *&items, int &capacity, int needed) noexcept {
  if (needed <= capacity) {
    return true;
  }
  const int grown = capacity < 4 ? 4 : capacity * 2;
  const int wanted = grown < needed ? needed : grown;
  void *p = std::realloc(items, static_cast<std::size_t>(wanted) * sizeof(T));
  if (p == nullptr) {
    return false;
  }
  items = static_cast<T *>(p);
  capacity = wanted;
  return true;
}

bool is_resource_error(int error) noexcept {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A resolver's failure for want of a descriptor or memory, which says nothing
// about the name. glibc short of descriptors answers an AF_INET6 query
// EAI_NONAME with errno EMFILE, an AF_INET one EAI_SYSTEM with EMFILE, and now
// and then EAI_SYSTEM with errno 0.
bool is_resource_failure(int status, int error) noexcept {
  return status == EAI_MEMORY ||
         ((status == EAI_SYSTEM || status == EAI_NONAME) && is_resource_error(error)) ||
         (status == EAI_SYSTEM && error == 0);
}

bool is_not_found(int status) noexcept {
  return status == EAI_NONAME
#ifdef EAI_NODATA
         || status == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
         || status == EAI_ADDRFAMILY
#endif
      ;
}

// The length of a socket address of family, 0 for a family not raced.
socklen_t family_length(int family) noexcept {
  return family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

// Socket type 0 in a list means any, and a connection is a stream.
int effective_socktype(int socktype) noexcept { return socktype == 0 ? SOCK_STREAM : socktype; }

}  // namespace

struct quarn_connector {
  std::int64_t start_ns;
  std::int64_t deadline_ns;
  std::int64_t attempt_delay_ns;
  std::int64_t resolution_delay_ns;
  std::int64_t resource_wait_ns;  // before the next try after a resource error
  int first_family_count;
  int family;            // the caller's filter, or AF_UNSPEC
  int preferred_family;  // of the preferred side
  int socktype;          // the one raced; entries of others are skipped

  address_queue sides[side_count];
  address_set seen;     // of the preferred and other sides
  int preferred_taken;  // attempts begun from the preferred side
  int last_side;        // of the latest attempt, preferred or other
  attempt *attempts;
  int attempt_count;
  int attempt_capacity;
  // The attempts in progress, by index: no event scans the finished ones.
  int *pending;
  int pending_count;
  int pending_capacity;
  std::int64_t next_start_ns;  // the earliest the next attempt may begin

  family_lookup lookups[slot_count];
  int port;                   // for the addresses of a lookup shared with another port's
  quarn_internal::wake wake;  // open while a lookup is pending, when it could be

  quarn_socket_hook *hook;  // for each socket before connect(), or null
  void *hook_arg;
  bool processed;                            // quarn_connector_process has been called
  bool in_hook;                              // the hook is running: calls back into c are refused
  bool called_back;                          // ... and one came while it ran
  bool free_after_hook;                      // quarn_connector_free came from the hook
  std::int64_t answer_poll_due_ns;           // without a wake descriptor: the next look for answers
  quarn_internal::hostspec_request request;  // of a name, for a lookup asked again

  int early_status;  // found at the start; the first process ends with it
  int early_error;

  bool finished;
  int status;
  int error;
  int winner;  // the attempt that connected, for status 0
  int fd;      // its socket, -1 once handed over
  std::int64_t ended_ns;
};

namespace {

using connector = quarn_connector;

int ms_since_start(const connector &c, std::int64_t t) noexcept {
  const std::int64_t ms = (t - c.start_ns) / ns_per_ms;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

connector *new_connector(int timeout_ms, const quarn_connect_options *options) noexcept {
  auto *c = static_cast<connector *>(std::calloc(1, sizeof(connector)));
  if (c == nullptr) {
    return nullptr;
  }
  quarn_connect_options o{};
  if (options != nullptr) {
    o = *options;
  }
  const int attempt_ms = o.attempt_delay_ms <= 0     ? QUARN_CONNECT_ATTEMPT_DELAY_MS
                         : o.attempt_delay_ms < 10   ? 10
                         : o.attempt_delay_ms > 2000 ? 2000
                                                     : o.attempt_delay_ms;
  c->start_ns = now_ns();
  c->deadline_ns = timeout_ms > 0 ? c->start_ns + timeout_ms * ns_per_ms : no_deadline;
  c->attempt_delay_ns = attempt_ms * ns_per_ms;
  c->resolution_delay_ns = (o.resolution_delay_ms <= 0 ? 50 : o.resolution_delay_ms) * ns_per_ms;
  c->resource_wait_ns = first_resource_wait_ns;
  c->first_family_count = o.first_family_count <= 0 ? 1 : o.first_family_count;
  c->family = o.family < 0 ? AF_UNSPEC : o.family;
  c->preferred_family = c->family == AF_INET ? AF_INET : AF_INET6;
  c->socktype = SOCK_STREAM;
  c->last_side = other_side;
  c->next_start_ns = c->start_ns;
  c->wake = quarn_internal::wake{};
  for (family_lookup &l : c->lookups) {
    l.retry_ns = no_deadline;
  }
  c->fd = -1;
  if (c->family != AF_UNSPEC && c->family != AF_INET && c->family != AF_INET6) {
    c->early_status = EAI_FAMILY;
  }
  return c;
}

// An entry that can be raced at all: an IPv4 or IPv6 address (a longer
// ai_addrlen, such as a sockaddr_storage's, is fine) that passes the filter.
bool raceable(const connector &c, const addrinfo &ai) noexcept {
  const socklen_t length = family_length(ai.ai_family);
  return length != 0 && ai.ai_addr != nullptr && ai.ai_addrlen >= length &&
         ai.ai_addr->sa_family == ai.ai_family &&
         (c.family == AF_UNSPEC || ai.ai_family == c.family);
}

// Equal in where a connection goes: family, address, port (and IPv6 scope).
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

// Equal as a connection: endpoint and protocol (every candidate has the
// connector's one socket type).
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
  if (k.family == AF_INET) {
    mix(&k.address.ipv4.sin_addr, sizeof k.address.ipv4.sin_addr);
    mix(&k.address.ipv4.sin_port, sizeof k.address.ipv4.sin_port);
  } else {
    mix(&k.address.ipv6.sin6_addr, sizeof k.address.ipv6.sin6_addr);
    mix(&k.address.ipv6.sin6_port, sizeof k.address.ipv6.sin6_port);
  }
  mix(&k.protocol, sizeof k.protocol);
  return h;
}

const candidate &coded_candidate(const connector &c, std::uint32_t code) noexcept {
  --code;
  return c.sides[code & 3].items[code >> 2];
}

// The slot of k in the set: the one holding an equal candidate, or the
// empty one where it goes.
std::uint32_t *find_slot(const connector &c, const candidate &k) noexcept {
  const std::uint32_t mask = c.seen.capacity - 1;
  for (std::uint32_t i = candidate_hash(k) & mask;; i = (i + 1) & mask) {
    std::uint32_t *slot = &c.seen.slots[i];
    if (*slot == 0 || same_candidate(coded_candidate(c, *slot), k)) {
      return slot;
    }
  }
}

// Doubles the set's capacity once it is half full; false when memory ran out.
bool grow_seen(connector &c) noexcept {
  if (2 * (c.seen.count + 1) <= c.seen.capacity) {
    return true;
  }
  const std::uint32_t capacity = c.seen.capacity == 0 ? 16 : 2 * c.seen.capacity;
  auto *slots = static_cast<std::uint32_t *>(std::calloc(capacity, sizeof(std::uint32_t)));
  if (slots == nullptr) {
    return false;
  }
  std::uint32_t *old = c.seen.slots;
  const std::uint32_t old_capacity = c.seen.capacity;
  c.seen.slots = slots;
  c.seen.capacity = capacity;
  for (std::uint32_t i = 0; i < old_capacity; ++i) {
    if (old[i] != 0) {
      *find_slot(c, coded_candidate(c, old[i])) = old[i];
    }
  }
  std::free(old);
  return true;
}

// Adds the raceable entries of list of the socket type raced to their sides,
// each address once, with port written in unless it is -1; false when memory
// ran out.
bool add_addresses(connector &c, const addrinfo *list, int port) noexcept {
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    if (!raceable(c, *ai) || effective_socktype(ai->ai_socktype) != c.socktype) {
      continue;
    }
    const int side = ai->ai_family == c.preferred_family ? preferred_side : other_side;
    address_queue &q = c.sides[side];
    if (!reserve(q.items, q.capacity, q.count + 1) || !grow_seen(c)) {
      return false;
    }
    candidate &k = q.items[q.count];
    std::memset(&k, 0, sizeof k);
    k.length = family_length(ai->ai_family);
    std::memcpy(&k.address, ai->ai_addr, k.length);
    if (port >= 0) {  // the same offset in both families
      k.address.ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    k.family = ai->ai_family;
    k.protocol = ai->ai_protocol;
    std::uint32_t *slot = find_slot(c, k);
    if (*slot == 0) {
      *slot = (static_cast<std::uint32_t>(q.count) << 2 | static_cast<std::uint32_t>(side)) + 1;
      ++c.seen.count;
      ++q.count;
    }
  }
  return true;
}

// A list the caller gave races its stream entries, or, when it has none, the
// entries of its first entry's type; its first raced entry's family goes
// first.
void choose_from_list(connector &c, const addrinfo *list) noexcept {
  const addrinfo *first = nullptr;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    if (!raceable(c, *ai)) {
      continue;
    }
    if (effective_socktype(ai->ai_socktype) == SOCK_STREAM) {
      c.socktype = SOCK_STREAM;
      c.preferred_family = ai->ai_family;
      return;
    }
    if (first == nullptr) {
      first = ai;
    }
  }
  if (first != nullptr) {
    c.socktype = first->ai_socktype;
    c.preferred_family = first->ai_family;
  }
}

bool untried(const address_queue &q) noexcept { return q.next < q.count; }

// Addresses never tried (addresses to try again do not count).
bool fresh_untried(const connector &c) noexcept {
  return untried(c.sides[preferred_side]) || untried(c.sides[other_side]);
}

bool anything_untried(const connector &c) noexcept {
  return fresh_untried(c) || untried(c.sides[retry_side]);
}

// A lookup running, or due to be asked again.
bool lookup_pending(const family_lookup &l) noexcept {
  return l.handle != nullptr || l.retry_ns != no_deadline;
}

bool lookup_pending(const connector &c) noexcept {
  return lookup_pending(c.lookups[ipv6_slot]) || lookup_pending(c.lookups[ipv4_slot]);
}

// No address at all, tried or not, so far.
bool nothing_known(const connector &c) noexcept {
  return c.sides[preferred_side].count == 0 && c.sides[other_side].count == 0;
}

// RFC 8305 section 4: addresses to try again first, then first_family_count
// of the preferred family, then the families in turn; -1 when none is left.
int pick_side(const connector &c) noexcept {
  if (untried(c.sides[retry_side])) {
    return retry_side;
  }
  const bool preferred = untried(c.sides[preferred_side]);
  const bool other = untried(c.sides[other_side]);
  if (!preferred || !other) {
    return preferred ? preferred_side : other ? other_side : -1;
  }
  if (c.preferred_taken < c.first_family_count) {
    return preferred_side;
  }
  return c.last_side == preferred_side ? other_side : preferred_side;
}

// Section 3: when IPv4 answered first, attempts wait the resolution delay for
// IPv6. Returns when they may start.
std::int64_t resolution_gate(const connector &c) noexcept {
  if (lookup_pending(c.lookups[ipv6_slot]) && c.lookups[ipv4_slot].answered) {
    return c.lookups[ipv4_slot].answered_ns + c.resolution_delay_ns;
  }
  return 0;
}

// When the next attempt may begin, or no_deadline when there is none to begin.
std::int64_t next_attempt_ns(const connector &c) noexcept {
  if (!anything_untried(c)) {
    return no_deadline;
  }
  const std::int64_t gate = resolution_gate(c);
  return gate > c.next_start_ns ? gate : c.next_start_ns;
}

const candidate &candidate_of(const connector &c, const attempt &a) noexcept {
  return c.sides[a.side].items[a.index];
}

void close_attempt(attempt &a) noexcept {
  if (a.fd >= 0) {
    close_uncancelled(a.fd);
    a.fd = -1;
  }
}

void drop_lookups(connector &c) noexcept {
  for (family_lookup &l : c.lookups) {
    if (l.handle != nullptr) {
      quarn_internal::lookup_drop(l.handle);
      l.handle = nullptr;
    }
    l.retry_ns = no_deadline;
  }
  quarn_internal::wake_close(c.wake);
}

// Ends the race: the winner's socket (if any) moves to c.fd, every other
// socket is closed and every lookup dropped.
void finish(connector &c, int status, int error, std::int64_t now) noexcept {
  c.finished = true;
  c.status = status;
  c.error = error;
  c.ended_ns = now;
  for (int i = 0; i < c.pending_count; ++i) {
    attempt &a = c.attempts[c.pending[i]];
    a.ended_ns = now;  // given up
    close_attempt(a);
  }
  c.pending_count = 0;
  if (status == 0) {
    c.fd = c.attempts[c.winner].fd;
    c.attempts[c.winner].fd = -1;
  }
  drop_lookups(c);
}

int attempt_rank(const attempt &a) noexcept {
  return is_resource_error(a.error) ? 3 : a.from == origin::socket_call ? 2 : 1;
}

// Why the race failed with nothing pending: the first connect() error in the
// order tried, else the first socket() error, else the first resource
// error; with no attempt at all, what the lookups said (the IPv6 query's
// real error before the IPv4 query's), else EAI_NONAME.
void finish_failed(connector &c, std::int64_t now) noexcept {
  const attempt *best = nullptr;
  for (int i = 0; i < c.attempt_count; ++i) {
    const attempt &a = c.attempts[i];
    if (a.error != 0 && a.error != EINPROGRESS &&
        (best == nullptr || attempt_rank(a) < attempt_rank(*best))) {
      best = &a;
    }
  }
  if (best != nullptr) {
    finish(c, EAI_SYSTEM, best->error, now);
    return;
  }
  int status = EAI_NONAME;
  int error = 0;
  for (int slot = 0; slot < slot_count; ++slot) {
    const family_lookup &l = c.lookups[slot];
    if (l.answered && l.status != 0 && !is_not_found(l.status)) {
      status = l.status;
      error = l.error;
      break;
    }
  }
  finish(c, status, error, now);
}

// Takes attempt number index off the pending list.
void no_longer_pending(connector &c, int index) noexcept {
  for (int i = 0; i < c.pending_count; ++i) {
    if (c.pending[i] == index) {
      std::memmove(&c.pending[i], &c.pending[i + 1],
                   static_cast<std::size_t>(c.pending_count - i - 1) * sizeof(int));
      --c.pending_count;
      return;
    }
  }
}

// How long to wait before trying again after a resource error: the attempt
// delay while an attempt is pending, else a wait that doubles from
// first_resource_wait_ns (see there).
std::int64_t resource_wait(connector &c) noexcept {
  if (c.pending_count > 0) {
    return c.attempt_delay_ns;
  }
  const std::int64_t wait = c.resource_wait_ns;
  c.resource_wait_ns = 2 * wait < c.attempt_delay_ns ? 2 * wait : c.attempt_delay_ns;
  return wait;
}

// A failed attempt: a resource error keeps its address for another try (see
// first_resource_wait_ns; an attempt ending meanwhile starts it at once); any
// other lets the next attempt start at once.
void attempt_failed(connector &c, attempt &a, int error, std::int64_t now) noexcept {
  close_attempt(a);
  a.error = error;
  a.ended_ns = now;
  if (!is_resource_error(error)) {
    c.next_start_ns = now;
    return;
  }
  c.next_start_ns = now + resource_wait(c);
  candidate again = candidate_of(c, a);
  address_queue &retry = c.sides[retry_side];
  if (++again.tries < tries_per_address && reserve(retry.items, retry.capacity, retry.count + 1)) {
    retry.items[retry.count++] = again;
  }
}

// 0 when a stream socket that reported success really is connected to
// another socket; ENOTCONN while its connect() is still in progress;
// ECONNREFUSED when TCP's simultaneous open connected it to itself, which
// happens on loopback when nobody listens on an ephemeral port.
int check_connected(int fd) noexcept {
  socket_address peer{};
  socket_address self{};
  socklen_t peer_length = sizeof peer;
  socklen_t self_length = sizeof self;
  if (getpeername(fd, &peer.any, &peer_length) != 0) {
    return errno;
  }
  if (getsockname(fd, &self.any, &self_length) == 0 && same_endpoint(peer, self)) {
    return ECONNREFUSED;
  }
  return 0;
}

// An attempt that came to an end, off the pending list: its connection wins
// the race, or its error is recorded.
void attempt_ended(connector &c, attempt &a, int error, std::int64_t now) noexcept {
  if (error != 0) {
    attempt_failed(c, a, error, now);
    return;
  }
  a.error = 0;
  a.ended_ns = now;
  c.winner = static_cast<int>(&a - c.attempts);
  finish(c, 0, 0, now);
}

// Begins the next attempt. The socket is in the attempt record before
// connect(), a cancellation point, is called.
// What a hook returned, as an attempt's error: 0, or an errno value that is
// no attempt in progress; anything else breaks its contract.
int hook_error(int returned) noexcept {
  const bool is_errno = returned > 0 && returned <= largest_errno;
  return returned == 0 || (is_errno && returned != EINPROGRESS && returned != EALREADY) ? returned
                                                                                        : EINVAL;
}

// Runs the hook on an attempt's socket and returns the attempt's error. The
// socket must come back as it went in (open, the same socket, non-blocking)
// and the hook must not have called back into c: else EINVAL. A socket the
// hook closed is no longer ours to close, and fd is -1 then.
int run_hook(connector &c, int &fd, const candidate &k) noexcept {
  struct stat before {};
  (void)fstat(fd, &before);
  c.in_hook = true;
  const int error = hook_error(c.hook(c.hook_arg, fd, &k.address.any, k.length));
  c.in_hook = false;
  const int flags = fcntl(fd, F_GETFL);
  struct stat after {};
  if (flags < 0 && errno == EBADF) {
    fd = -1;
    return EINVAL;
  }
  const bool same = flags >= 0 && (flags & O_NONBLOCK) != 0 && fstat(fd, &after) == 0 &&
                    after.st_ino == before.st_ino && after.st_dev == before.st_dev;
  if (c.called_back || !same) {
    c.called_back = false;
    return EINVAL;
  }
  return error;
}

// 0 when a datagram socket that connect() succeeded on has a peer: Linux
// accepts a connect() to port 0 and leaves the socket unconnected.
int check_datagram_connected(int fd) noexcept {
  socket_address peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, &peer.any, &length) == 0) {
    return 0;
  }
  return errno == ENOTCONN ? EDESTADDRREQ : errno;
}

void start_attempt(connector &c, int side, std::int64_t now) noexcept {
  if (!reserve(c.attempts, c.attempt_capacity, c.attempt_count + 1) ||
      !reserve(c.pending, c.pending_capacity, c.pending_count + 1)) {
    finish(c, EAI_MEMORY, 0, now);
    return;
  }
  address_queue &q = c.sides[side];
  const int index = c.attempt_count++;
  attempt &a = c.attempts[index];
  a = attempt{side, q.next++, -1, EINPROGRESS, origin::socket_call, now, -1};
  if (side != retry_side) {
    if (side == preferred_side) {
      ++c.preferred_taken;
    }
    c.last_side = side;
  }
  const candidate &k = q.items[a.index];
  a.fd = quarn_internal::open_socket(k.family, c.socktype, k.protocol);
  if (a.fd < 0) {
    attempt_failed(c, a, errno, now);
    return;
  }
  c.resource_wait_ns = first_resource_wait_ns;
  a.from = origin::connect_call;  // the hook's error counts as connect()'s
  if (c.hook != nullptr) {
    const int refused = run_hook(c, a.fd, k);
    if (refused != 0 || c.free_after_hook) {
      attempt_failed(c, a, refused != 0 ? refused : EINVAL, now_ns());
      return;
    }
  }
  if (connect(a.fd, &k.address.any, k.length) == 0) {
    const int error =
        c.socktype == SOCK_STREAM ? check_connected(a.fd) : check_datagram_connected(a.fd);
    attempt_ended(c, a, error, now_ns());
    return;
  }
  // Interrupted, the connection still goes on in the background.
  if (errno == EINPROGRESS || errno == EINTR) {
    c.pending[c.pending_count++] = index;
    c.next_start_ns = now + c.attempt_delay_ns;
    return;
  }
  const int error = errno;
  attempt_failed(c, a, error, now_ns());
}

// A pending attempt's socket changed: connected, failed, or (an entry from an
// earlier set) not yet done.
void settle(connector &c, int index, std::int64_t now) noexcept {
  attempt &a = c.attempts[index];
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  } else if (error == 0) {
    error = check_connected(a.fd);
    if (error == ENOTCONN) {
      return;
    }
  }
  no_longer_pending(c, index);
  attempt_ended(c, a, error, now);
}

// Settles the pending attempt whose socket is fd, if any.
void socket_changed(connector &c, int fd, std::int64_t now) noexcept {
  for (int i = 0; i < c.pending_count; ++i) {
    if (c.attempts[c.pending[i]].fd == fd) {
      settle(c, c.pending[i], now);
      return;
    }
  }
}

// The status of a lookup that failed for want of a resource: that
// resource's error, never "not known"; EAI_AGAIN where glibc left no errno.
void resource_status(int status, int error, int &out_status, int &out_error) noexcept {
  out_status = status == EAI_MEMORY ? EAI_MEMORY : error == 0 ? EAI_AGAIN : EAI_SYSTEM;
  out_error = out_status == EAI_SYSTEM ? error : 0;
}

void set_resource_status(family_lookup &l, int status, int error) noexcept {
  resource_status(status, error, l.status, l.error);
}

// Takes one lookup's answer: its addresses join the untried ones, or a
// failure for want of a resource (or one the pool saw under a shortage of
// descriptors) asks it again. False when memory ran out.
bool take_answer(connector &c, family_lookup &l, const quarn_internal::lookup_answer &answer,
                 std::int64_t now) noexcept {
  const bool resource_failure = is_resource_failure(answer.status, answer.error);
  if ((resource_failure || answer.strained) && l.tries < tries_per_lookup) {
    // As for an address (see first_resource_wait_ns), each lookup's own.
    const std::int64_t wait = first_resource_wait_ns << (l.tries - 1);
    l.retry_ns =
        now + (c.pending_count > 0 || wait > c.attempt_delay_ns ? c.attempt_delay_ns : wait);
    if (resource_failure) {
      resource_status(answer.status, answer.error, l.failed_status, l.failed_error);
    } else {  // strained: no sure answer, and no errno of its own
      l.failed_status = EAI_AGAIN;
      l.failed_error = 0;
    }
    return true;
  }
  if (resource_failure) {
    l.answered = true;
    l.answered_ns = now;
    set_resource_status(l, answer.status, answer.error);
    return true;
  }
  l.answered = true;
  l.answered_ns = now;
  l.status = answer.status;
  l.error = answer.status == EAI_SYSTEM ? answer.error : 0;
  const int before = c.sides[preferred_side].count + c.sides[other_side].count;
  // The candidates are this connector's own copy of the shared answer.
  // A call shared with a lookup for another port has that port in it.
  if (answer.status == 0 && !add_addresses(c, answer.list, answer.other_service ? c.port : -1)) {
    return false;
  }
  l.address_count = c.sides[preferred_side].count + c.sides[other_side].count - before;
  if (answer.status == 0 && l.address_count == 0) {
    l.status = EAI_NONAME;  // an answer without an address
  }
  return true;
}

// Takes the answers that have arrived.
void take_answers(connector &c, std::int64_t now) noexcept {
  for (family_lookup &l : c.lookups) {
    quarn_internal::lookup_answer answer{};
    if (l.handle == nullptr || !quarn_internal::lookup_done(l.handle, answer)) {
      continue;
    }
    const bool stored = take_answer(c, l, answer, now);
    quarn_internal::lookup_drop(l.handle);
    l.handle = nullptr;
    if (!stored) {
      finish(c, EAI_MEMORY, 0, now);
      return;
    }
  }
  if (!lookup_pending(c)) {
    quarn_internal::wake_close(c.wake);
  }
}

addrinfo hints_for(const quarn_internal::hostspec_request &request, int family) noexcept {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = request.socktype;
  hints.ai_protocol = request.protocol;
  return hints;
}

// Starts the lookup of one family of the name; false with errno set.
bool start_lookup(connector &c, int slot) noexcept {
  family_lookup &l = c.lookups[slot];
  const addrinfo hints = hints_for(c.request, slot_family[slot]);
  l.handle =
      quarn_internal::lookup_start(c.request.host, c.request.service, hints, c.wake.write_fd);
  l.asked = true;
  l.retry_ns = no_deadline;
  ++l.tries;
  return l.handle != nullptr;
}

// Asks again the lookups whose time has come; one that cannot start has
// failed with that error.
void restart_lookups(connector &c, std::int64_t now) noexcept {
  for (int slot = 0; slot < slot_count; ++slot) {
    family_lookup &l = c.lookups[slot];
    if (l.retry_ns <= now && !start_lookup(c, slot)) {
      const int error = errno;
      l.answered = true;
      l.answered_ns = now;
      set_resource_status(l, error == ENOMEM ? EAI_MEMORY : EAI_SYSTEM, error);
    }
  }
}

// When no lookup is running but some wait to be asked again: the failure
// of the first of them that met a resource error itself, else of the first
// one; false otherwise.
bool only_lookups_to_ask_again(const connector &c, int &status, int &error) noexcept {
  const family_lookup *first = nullptr;
  for (const family_lookup &l : c.lookups) {
    if (l.handle != nullptr) {
      return false;
    }
    if (l.retry_ns != no_deadline &&
        (first == nullptr || (first->failed_status == EAI_AGAIN && l.failed_status != EAI_AGAIN))) {
      first = &l;
    }
  }
  if (first != nullptr) {
    status = first->failed_status;
    error = first->failed_error;
  }
  return first != nullptr;
}

// Ends the race at the deadline. Addresses known and never tried are no
// failure of theirs: the limit ended the race. Only addresses to try again:
// their resource error. With no address at all, the lookups ran out of
// time: the resolver's own temporary failure, as a timeout of its own would
// be; only lookups to ask again: their resource failure.
void finish_at_deadline(connector &c, std::int64_t now) noexcept {
  int status = 0;
  int error = 0;
  if (nothing_known(c) && only_lookups_to_ask_again(c, status, error)) {
    finish(c, status, error, now);
  } else if (lookup_pending(c) && nothing_known(c)) {
    finish(c, EAI_AGAIN, 0, now);
  } else if (c.pending_count > 0 || lookup_pending(c) || fresh_untried(c)) {
    finish(c, EAI_SYSTEM, ETIMEDOUT, now);
  } else {
    finish_failed(c, now);
  }
}

// Does what is due at now: ends the race at the deadline, asks again the
// lookups and starts the attempts whose time has come, and ends the race
// when nothing is left to wait for. The clock is read again after each
// attempt begins: the hook and connect() take time.
void advance(connector &c, std::int64_t now) noexcept {
  restart_lookups(c, now);
  for (;;) {
    if (c.finished || c.free_after_hook) {
      return;
    }
    if (now >= c.deadline_ns) {
      finish_at_deadline(c, now);
      return;
    }
    if (next_attempt_ns(c) > now) {
      break;
    }
    start_attempt(c, pick_side(c), now);
    now = now_ns();
  }
  if (c.pending_count == 0 && !lookup_pending(c) && !anything_untried(c)) {
    finish_failed(c, now);
  }
}

// The family of a numeric host: a host in brackets is an IPv6 address (RFC
// 3986), a dotted quad an IPv4 one; AF_UNSPEC for a name.
int numeric_family(const quarn_internal::hostspec_request &request) noexcept {
  in_addr ipv4{};
  return request.bracketed                              ? AF_INET6
         : inet_pton(AF_INET, request.host, &ipv4) == 1 ? AF_INET
                                                        : AF_UNSPEC;
}

// A numeric host, resolved here: AI_NUMERICHOST never blocks. Returns 0, or
// EAI_MEMORY. A family filter that rules the host out, and text in brackets
// that is no IPv6 address, find nothing, as a name would.
int resolve_numeric(connector &c, const quarn_internal::hostspec_request &request,
                    int family) noexcept {
  if (c.family != AF_UNSPEC && c.family != family) {
    c.early_status = EAI_NONAME;
    return 0;
  }
  addrinfo hints = hints_for(request, family);
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *list = nullptr;
  const int status = getaddrinfo(request.host, request.service, &hints, &list);
  if (status != 0) {
    c.early_status = is_not_found(status) ? EAI_NONAME : status;
    c.early_error = errno;
    return 0;
  }
  c.preferred_family = family;
  const bool stored = add_addresses(c, list, -1);
  freeaddrinfo(list);
  return stored ? 0 : EAI_MEMORY;
}

// A name: one lookup per family in the pool. Returns 0, or the status
// quarn_connector_start fails with. Without a wake descriptor for a resource
// error, the answers are looked for on a short timer instead.
int start_lookups(connector &c, const quarn_internal::hostspec_request &request) noexcept {
  if (!quarn_internal::wake_open(c.wake) && !is_resource_error(errno)) {
    return EAI_SYSTEM;
  }
  c.request = request;
  c.answer_poll_due_ns = c.start_ns + answer_poll_ns;
  for (int slot = 0; slot < slot_count; ++slot) {
    if ((c.family == AF_UNSPEC || c.family == slot_family[slot]) && !start_lookup(c, slot)) {
      return errno == ENOMEM ? EAI_MEMORY : EAI_SYSTEM;
    }
  }
  return 0;
}

// Frees what a connector holds; closes its sockets with a cancel held off.
void free_connector(connector *c) noexcept {
  drop_lookups(*c);
  for (int i = 0; i < c->attempt_count; ++i) {
    close_attempt(c->attempts[i]);
  }
  if (c->fd >= 0) {
    close_uncancelled(c->fd);
  }
  for (address_queue &q : c->sides) {
    std::free(q.items);
  }
  std::free(c->seen.slots);
  std::free(c->attempts);
  std::free(c->pending);
  std::free(c);
}

// Ends a start that failed: frees c, keeping errno for EAI_SYSTEM.
int fail_start(connector *c, int status) noexcept {
  const int error = errno;
  free_connector(c);
  errno = error;
  return status;
}

}  // namespace

extern "C" int quarn_connector_start(quarn_connector **connector, const char *hostspec,
                                     int socktype, int port, int timeout_ms,
                                     const struct quarn_connect_options *options) {
  quarn_connector *c = new_connector(timeout_ms, options);
  if (c == nullptr) {
    return EAI_MEMORY;
  }
  quarn_internal::hostspec_request request;
  const int status =
      quarn_internal::build_request(hostspec, socktype != 0 ? socktype : SOCK_STREAM, port,
                                    quarn_internal::brackets::address, request);
  int failed = 0;
  if (c->early_status != 0) {
    // a bad option: nothing to look up
  } else if (status != 0) {
    c->early_status = status;
  } else if (request.port < 0 || request.port > 65535) {
    c->early_status = EAI_SERVICE;  // the resolver would wrap it to another port
  } else {
    c->socktype = request.socktype;
    c->port = request.port;
    const int family = numeric_family(request);
    failed =
        family != AF_UNSPEC ? resolve_numeric(*c, request, family) : start_lookups(*c, request);
  }
  if (failed != 0) {
    return fail_start(c, failed);
  }
  *connector = c;
  return 0;
}

extern "C" int quarn_connector_start_addresses(quarn_connector **connector,
                                               const struct addrinfo *list, int timeout_ms,
                                               const struct quarn_connect_options *options) {
  quarn_connector *c = new_connector(timeout_ms, options);
  if (c == nullptr) {
    return EAI_MEMORY;
  }
  choose_from_list(*c, list);
  if (!add_addresses(*c, list, -1)) {
    return fail_start(c, EAI_MEMORY);
  }
  *connector = c;
  return 0;
}

extern "C" int quarn_connector_fds(const quarn_connector *connector, struct pollfd *fds,
                                   int capacity, int *timeout_ms) {
  const quarn_connector &c = *connector;
  if (c.finished) {
    *timeout_ms = -1;
    return 0;
  }
  int count = 0;
  const auto add = [&](int fd, short events) {
    if (count < capacity) {
      fds[count] = pollfd{fd, events, 0};
    }
    ++count;
  };
  if (c.wake.read_fd >= 0) {
    add(c.wake.read_fd, POLLIN);
  }
  for (int i = 0; i < c.pending_count; ++i) {
    add(c.attempts[c.pending[i]].fd, POLLOUT);
  }
  const std::int64_t now = now_ns();
  std::int64_t until = c.early_status != 0 ? 0 : next_attempt_ns(c);
  for (const family_lookup &l : c.lookups) {
    if (l.retry_ns < until) {
      until = l.retry_ns;
    }
    if (l.handle != nullptr && c.wake.read_fd < 0 && c.answer_poll_due_ns < until) {
      until = c.answer_poll_due_ns;
    }
  }
  if (c.deadline_ns < until) {
    until = c.deadline_ns;
  }
  // Rounded up, so that a wait never ends early.
  if (until == no_deadline) {
    *timeout_ms = -1;
  } else {
    const std::int64_t wait_ns = until - now;
    const std::int64_t ms = wait_ns <= 0 ? 0 : (wait_ns + ns_per_ms - 1) / ns_per_ms;
    *timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  return count;
}

extern "C" int quarn_connector_process(quarn_connector *connector, const struct pollfd *fds,
                                       int nfds) {
  quarn_connector &c = *connector;
  if (c.in_hook) {
    c.called_back = true;  // the hook's own attempt fails
    return 1;
  }
  c.processed = true;
  if (c.finished) {
    return 0;
  }
  const std::int64_t now = now_ns();
  if (c.wake.read_fd < 0 && now >= c.answer_poll_due_ns) {
    c.answer_poll_due_ns = now + answer_poll_ns;
  }
  if (c.early_status != 0) {
    finish(c, c.early_status, c.early_error, now);
    return 0;
  }
  for (int i = 0; i < nfds && !c.finished; ++i) {
    if (fds[i].revents == 0 || fds[i].fd < 0) {
      continue;
    }
    if (fds[i].fd == c.wake.read_fd) {
      quarn_internal::wake_drain(c.wake);
    } else {
      socket_changed(c, fds[i].fd, now);
    }
  }
  if (!c.finished && lookup_pending(c)) {
    take_answers(c, now);
  }
  if (!c.finished) {
    advance(c, now);
  }
  if (c.free_after_hook) {
    free_connector(&c);
    return 0;
  }
  return c.finished ? 0 : 1;
}

extern "C" int quarn_connector_result(quarn_connector *connector, int *fd) {
  quarn_connector &c = *connector;
  if (!c.finished) {
    errno = EINPROGRESS;
    return EAI_SYSTEM;
  }
  if (c.status == 0) {
    if (c.fd < 0) {
      errno = EALREADY;  // handed over: a second call is no second success
      return EAI_SYSTEM;
    }
    *fd = c.fd;
    c.fd = -1;
  } else if (c.status == EAI_SYSTEM) {
    errno = c.error;
  }
  return c.status;
}

extern "C" int quarn_connector_set_socket_hook(quarn_connector *connector, quarn_socket_hook *hook,
                                               void *arg) {
  if (connector->processed) {
    return EINVAL;  // attempts may have begun without it
  }
  connector->hook = hook;
  connector->hook_arg = arg;
  return 0;
}

extern "C" int quarn_connector_attempts(const quarn_connector *connector,
                                        struct quarn_connect_attempt *attempts, int capacity) {
  const quarn_connector &c = *connector;
  for (int i = 0; i < c.attempt_count && i < capacity; ++i) {
    const attempt &a = c.attempts[i];
    const candidate &k = candidate_of(c, a);
    quarn_connect_attempt &out = attempts[i];
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out.address, &k.address, k.length);
    out.address_length = k.length;
    out.error = a.error;
    out.started_ms = ms_since_start(c, a.started_ns);
    out.ended_ms = a.ended_ns < 0 ? -1 : ms_since_start(c, a.ended_ns);
  }
  return c.attempt_count;
}

extern "C" int quarn_connector_lookups(const quarn_connector *connector,
                                       struct quarn_connect_lookup *lookups, int capacity) {
  const quarn_connector &c = *connector;
  int count = 0;
  for (int slot = 0; slot < slot_count; ++slot) {
    const family_lookup &l = c.lookups[slot];
    if (!l.asked) {
      continue;
    }
    if (count < capacity) {
      quarn_connect_lookup &out = lookups[count];
      out.family = slot_family[slot];
      out.status = l.status;
      out.error = l.error;
      out.address_count = l.address_count;
      out.answered_ms = l.answered ? ms_since_start(c, l.answered_ns) : -1;
    }
    ++count;
  }
  return count;
}

extern "C" void quarn_connector_free(quarn_connector *connector) {
  if (connector != nullptr && connector->in_hook) {
    connector->free_after_hook = true;  // once the hook has returned
  } else if (connector != nullptr) {
    free_connector(connector);
  }
}

// SPDX-License-Identifier: MIT
// The connector: the request, the lookups and their answers, the timing of
// attempts, and how a race ends. See connector.h for the contract.

#include "connector.h"

#include "cancellation.h"
#include "clock.h"
#include "hostspec_request.h"
#include "nonblocking.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quarn_internal {
namespace {

using connector = quarn_connector;

// RFC 8305's recommendations (sections 3 and 5), and its bounds on the
// attempt delay.
constexpr int default_resolution_delay_ms = 50;
constexpr int least_attempt_delay_ms = 10;
constexpr int most_attempt_delay_ms = 2000;
// A lookup that failed for want of a resource is asked again as an address
// is: the failure says nothing about the name.
constexpr int tries_per_lookup = tries_per_address;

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

// A resolver's failure for want of a descriptor or memory, which says nothing
// about the name. glibc short of descriptors answers an AF_INET6 query
// EAI_NONAME with errno EMFILE, an AF_INET one EAI_SYSTEM with EMFILE, and now
// and then EAI_SYSTEM with errno 0.
bool is_resource_failure(int status, int error) noexcept {
  return status == EAI_MEMORY ||
         ((status == EAI_SYSTEM || status == EAI_NONAME) && is_resource_error(error)) ||
         (status == EAI_SYSTEM && error == 0);
}

// The status of a lookup that failed for want of a resource: that
// resource's error, never "not known"; EAI_AGAIN where glibc left no errno.
outcome resource_status(int status, int error) noexcept {
  const int s = status == EAI_MEMORY ? EAI_MEMORY : error == 0 ? EAI_AGAIN : EAI_SYSTEM;
  return {s, s == EAI_SYSTEM ? error : 0};
}

bool lookup_pending(const family_lookup &l) noexcept {
  return l.running || l.retry_ns != no_deadline;
}

bool lookup_pending(const connector &c) noexcept {
  return lookup_pending(c.families[ipv6_slot]) || lookup_pending(c.families[ipv4_slot]);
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
  const int attempt_ms = o.attempt_delay_ms <= 0 ? QUARN_CONNECT_ATTEMPT_DELAY_MS
                         : o.attempt_delay_ms < least_attempt_delay_ms ? least_attempt_delay_ms
                         : o.attempt_delay_ms > most_attempt_delay_ms  ? most_attempt_delay_ms
                                                                       : o.attempt_delay_ms;
  const int resolution_ms =
      o.resolution_delay_ms <= 0 ? default_resolution_delay_ms : o.resolution_delay_ms;
  const int family = o.family < 0 ? AF_UNSPEC : o.family;
  c->start_ns = now_ns();
  c->deadline_ns = timeout_ms > 0 ? c->start_ns + timeout_ms * ns_per_ms : no_deadline;
  c->resolution_delay_ns = resolution_ms * ns_per_ms;
  address_set_init(c->addresses, family, family == AF_INET ? AF_INET : AF_INET6,
                   o.first_family_count <= 0 ? 1 : o.first_family_count);
  race_init(c->race, attempt_ms * ns_per_ms, c->start_ns);
  for (family_lookup &l : c->families) {
    l.retry_ns = no_deadline;
  }
  c->fd = -1;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    c->early_status = EAI_FAMILY;
  }
  return c;
}

void close_lookups(connector &c) noexcept {
  if (c.lookups != nullptr) {
    c.backend->close(c.lookups);
    c.lookups = nullptr;
  }
  for (family_lookup &l : c.families) {
    l.running = false;
    l.retry_ns = no_deadline;
  }
}

// Ends the race: the winner's socket (for status 0) moves to c.fd, every
// other socket is closed and every lookup dropped.
void finish(connector &c, int status, int error, std::int64_t now) noexcept {
  assert(status != 0 || c.race.winner >= 0);
  c.finished = true;
  c.status = status;
  c.error = error;
  c.ended_ns = now;
  race_stop(c.race, now);
  if (status == 0) {
    c.fd = race_take_winner(c.race);
  }
  close_lookups(c);
}

void finish_failed(connector &c, bool at_deadline, std::int64_t now) noexcept {
  const outcome o = final_status(c, at_deadline);
  finish(c, o.status, o.error, now);
}

// Section 3: when IPv4 answered first, attempts wait the resolution delay for
// IPv6. Returns when they may start.
std::int64_t resolution_gate(const connector &c) noexcept {
  if (lookup_pending(c.families[ipv6_slot]) && c.families[ipv4_slot].answered) {
    return c.families[ipv4_slot].answered_ns + c.resolution_delay_ns;
  }
  return 0;
}

// When the next attempt may begin, or no_deadline when there is none to begin.
std::int64_t next_attempt_ns(const connector &c) noexcept {
  const std::int64_t race_says = race_next_start(c.race, c.addresses);
  if (race_says == no_deadline) {
    return no_deadline;
  }
  const std::int64_t gate = resolution_gate(c);
  return gate > race_says ? gate : race_says;
}

// Takes one lookup's answer: its addresses join the set, or a failure for
// want of a resource (or one the backend saw under a shortage of
// descriptors) is asked again. False when memory ran out.
bool take_answer(connector &c, family_lookup &l, const lookup_answer &answer,
                 std::int64_t now) noexcept {
  const bool resource_failure = is_resource_failure(answer.status, answer.error);
  if ((resource_failure || answer.strained) && l.tries < tries_per_lookup) {
    // As for an address (see first_resource_wait_ns), each lookup's own.
    const std::int64_t wait = first_resource_wait_ns << (l.tries - 1);
    const std::int64_t delay = c.race.attempt_delay_ns;
    l.retry_ns = now + (race_pending(c.race) || wait > delay ? delay : wait);
    // Strained: no sure answer, and no errno of its own.
    const outcome failed =
        resource_failure ? resource_status(answer.status, answer.error) : outcome{EAI_AGAIN, 0};
    l.failed_status = failed.status;
    l.failed_error = failed.error;
    return true;
  }
  l.answered = true;
  l.answered_ns = now;
  if (resource_failure) {
    const outcome failed = resource_status(answer.status, answer.error);
    l.status = failed.status;
    l.error = failed.error;
    return true;
  }
  l.status = answer.status;
  l.error = answer.status == EAI_SYSTEM ? answer.error : 0;
  if (answer.status != 0) {
    return true;
  }
  // The candidates are this connector's own copy of the shared answer. A
  // call shared with a lookup for another port has that port in it.
  const int added = address_set_add(c.addresses, answer.list, answer.other_service ? c.port : -1);
  if (added < 0) {
    return false;
  }
  l.address_count = added;
  if (added == 0) {
    l.status = EAI_NONAME;  // an answer without an address
  }
  return true;
}

// Takes the answers that have arrived; the lookup set closes once no lookup
// is pending.
void take_answers(connector &c, std::int64_t now) noexcept {
  for (int slot = 0; slot < slot_count; ++slot) {
    family_lookup &l = c.families[slot];
    lookup_answer answer{};
    if (!l.running || !c.backend->answer(c.lookups, slot, answer)) {
      continue;
    }
    const bool stored = take_answer(c, l, answer, now);
    c.backend->drop(c.lookups, slot);
    l.running = false;
    if (!stored) {
      finish(c, EAI_MEMORY, 0, now);
      return;
    }
  }
  if (!lookup_pending(c)) {
    close_lookups(c);
  }
}

// Starts the lookup of one family of the name; false with errno set.
bool start_lookup(connector &c, int slot) noexcept {
  family_lookup &l = c.families[slot];
  l.asked = true;
  l.retry_ns = no_deadline;
  ++l.tries;
  l.running = c.backend->start(c.lookups, slot);
  return l.running;
}

// Asks again the lookups whose time has come; one that cannot start has
// failed with that error.
void restart_lookups(connector &c, std::int64_t now) noexcept {
  for (int slot = 0; slot < slot_count; ++slot) {
    family_lookup &l = c.families[slot];
    if (l.retry_ns <= now && !start_lookup(c, slot)) {
      const outcome failed = resource_status(errno == ENOMEM ? EAI_MEMORY : EAI_SYSTEM, errno);
      l.answered = true;
      l.answered_ns = now;
      l.status = failed.status;
      l.error = failed.error;
    }
  }
}

// Does what is due at now: ends the race when it is won or at the deadline,
// asks again the lookups and starts the attempts whose time has come, and
// ends the race when nothing is left to wait for. The clock is read again
// after each attempt begins: the hook and connect() take time.
void advance(connector &c, std::int64_t now) noexcept {
  restart_lookups(c, now);
  for (;;) {
    if (c.finished || c.free_after_hook) {
      return;
    }
    if (c.race.winner >= 0) {
      finish(c, 0, 0, now);
      return;
    }
    if (now >= c.deadline_ns) {
      finish_failed(c, true, now);
      return;
    }
    if (next_attempt_ns(c) > now) {
      break;
    }
    if (!race_start(c.race, c.addresses, now)) {
      finish(c, EAI_MEMORY, 0, now);
      return;
    }
    now = now_ns();
  }
  if (!race_pending(c.race) && !lookup_pending(c) && !address_set_untried(c.addresses)) {
    finish_failed(c, false, now);
  }
}

// The family of a numeric host: a host in brackets is an IPv6 address (RFC
// 3986), a dotted quad an IPv4 one; AF_UNSPEC for a name.
int numeric_family(const hostspec_request &request) noexcept {
  in_addr ipv4{};
  return request.bracketed                              ? AF_INET6
         : inet_pton(AF_INET, request.host, &ipv4) == 1 ? AF_INET
                                                        : AF_UNSPEC;
}

// A numeric host, read here: AI_NUMERICHOST never blocks. Returns 0, or
// EAI_MEMORY. A family filter that rules the host out, and text in brackets
// that is no IPv6 address, find nothing, as a name would.
int resolve_numeric(connector &c, const hostspec_request &request, int family) noexcept {
  if (c.addresses.family != AF_UNSPEC && c.addresses.family != family) {
    c.early_status = EAI_NONAME;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = request.socktype;
  hints.ai_protocol = request.protocol;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *list = nullptr;
  const int status = getaddrinfo(request.host, request.service, &hints, &list);
  if (status != 0) {
    c.early_status = is_not_found(status) ? EAI_NONAME : status;
    c.early_error = errno;
    return 0;
  }
  c.addresses.preferred_family = family;
  const int added = address_set_add(c.addresses, list, -1);
  freeaddrinfo(list);
  return added < 0 ? EAI_MEMORY : 0;
}

// A name: one lookup per family asked. Returns 0, or the status
// quarn_connector_start fails with.
int start_lookups(connector &c, const hostspec_request &request) noexcept {
  c.backend = &pool_backend;
  c.lookups = c.backend->open(
      lookup_request{request.host, request.service, request.socktype, request.protocol});
  if (c.lookups == nullptr) {
    return errno == ENOMEM ? EAI_MEMORY : EAI_SYSTEM;
  }
  for (int slot = 0; slot < slot_count; ++slot) {
    const int family = c.addresses.family;
    if ((family == AF_UNSPEC || family == slot_family[slot]) && !start_lookup(c, slot)) {
      return errno == ENOMEM ? EAI_MEMORY : EAI_SYSTEM;
    }
  }
  return 0;
}

// Ends a start that failed: frees c, keeping errno for EAI_SYSTEM.
int fail_start(connector *c, int status) noexcept {
  const int error = errno;
  connector_free(c);
  errno = error;
  return status;
}

}  // namespace

outcome final_status(const connector &c, bool at_deadline) noexcept {
  if (at_deadline && !address_set_known(c.addresses)) {
    // The limit ended the lookups: the resolver's own temporary failure, as
    // a timeout of its own would be; only lookups waiting to be asked again
    // after a resource failure: that failure, the first sure one first.
    const family_lookup *waiting = nullptr;
    for (const family_lookup &l : c.families) {
      if (l.running) {
        return {EAI_AGAIN, 0};
      }
      if (l.retry_ns != no_deadline &&
          (waiting == nullptr ||
           (waiting->failed_status == EAI_AGAIN && l.failed_status != EAI_AGAIN))) {
        waiting = &l;
      }
    }
    if (waiting != nullptr) {
      return {waiting->failed_status, waiting->failed_error};
    }
  }
  if (at_deadline && (race_pending(c.race) || address_set_fresh(c.addresses))) {
    return {EAI_SYSTEM, ETIMEDOUT};
  }
  if (const int error = race_error(c.race)) {
    return {EAI_SYSTEM, error};
  }
  // No attempt at all: what the lookups said, the IPv6 query's real error
  // before the IPv4 query's, else not found.
  const family_lookup *end = c.families + slot_count;
  const family_lookup *failed = std::find_if(c.families, end, [](const family_lookup &l) {
    return l.answered && l.status != 0 && !is_not_found(l.status);
  });
  return failed != end ? outcome{failed->status, failed->error} : outcome{EAI_NONAME, 0};
}

int connector_start(quarn_connector **out, const char *hostspec, int socktype, int port,
                    int timeout_ms, const quarn_connect_options *options) noexcept {
  connector *c = new_connector(timeout_ms, options);
  if (c == nullptr) {
    return EAI_MEMORY;
  }
  hostspec_request request;
  const int status = build_request(hostspec, socktype != 0 ? socktype : SOCK_STREAM, port,
                                   brackets::address, request);
  int failed = 0;
  if (c->early_status != 0) {
    // a bad option: nothing to look up
  } else if (status != 0) {
    c->early_status = status;
  } else if (request.port < 0 || request.port > 65535) {
    c->early_status = EAI_SERVICE;  // the resolver would wrap it to another port
  } else {
    c->addresses.socktype = c->race.socktype = request.socktype;
    c->port = request.port;
    const int family = numeric_family(request);
    failed =
        family != AF_UNSPEC ? resolve_numeric(*c, request, family) : start_lookups(*c, request);
  }
  if (failed != 0) {
    return fail_start(c, failed);
  }
  *out = c;
  return 0;
}

int connector_start_list(quarn_connector **out, const addrinfo *list, int timeout_ms,
                         const quarn_connect_options *options) noexcept {
  connector *c = new_connector(timeout_ms, options);
  if (c == nullptr) {
    return EAI_MEMORY;
  }
  address_set_choose(c->addresses, list);
  c->race.socktype = c->addresses.socktype;
  if (address_set_add(c->addresses, list, -1) < 0) {
    return fail_start(c, EAI_MEMORY);
  }
  *out = c;
  return 0;
}

int connector_fds(const connector &c, pollfd *fds, int capacity, int *timeout_ms) noexcept {
  if (c.finished) {
    *timeout_ms = -1;
    return 0;
  }
  int count = 0;
  if (c.lookups != nullptr) {
    count = c.backend->fds(c.lookups, fds, capacity);
  }
  count += race_fds(c.race, fds + (count < capacity ? count : capacity),
                    count < capacity ? capacity - count : 0);
  std::int64_t until = c.early_status != 0 ? 0 : next_attempt_ns(c);
  if (c.lookups != nullptr) {
    until = std::min(until, c.backend->due(c.lookups));
  }
  until = std::min(
      {until, c.families[ipv6_slot].retry_ns, c.families[ipv4_slot].retry_ns, c.deadline_ns});
  // Rounded up, so that a wait never ends early.
  if (until == no_deadline) {
    *timeout_ms = -1;
  } else {
    const std::int64_t wait_ns = until - now_ns();
    const std::int64_t ms = wait_ns <= 0 ? 0 : (wait_ns + ns_per_ms - 1) / ns_per_ms;
    *timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  return count;
}

int connector_process(connector &c, const pollfd *fds, int nfds) noexcept {
  c.processed = true;
  if (c.finished) {
    return 0;
  }
  const std::int64_t now = now_ns();
  if (c.early_status != 0) {
    finish(c, c.early_status, c.early_error, now);
    return 0;
  }
  if (c.lookups != nullptr) {
    c.backend->process(c.lookups, fds, nfds, now);
  }
  for (int i = 0; i < nfds && c.race.winner < 0; ++i) {
    if (fds[i].revents != 0 && fds[i].fd >= 0) {
      race_socket_changed(c.race, c.addresses, fds[i].fd, now);
    }
  }
  if (c.race.winner < 0 && c.lookups != nullptr) {
    take_answers(c, now);
  }
  if (!c.finished) {
    advance(c, now);
  }
  if (c.free_after_hook) {
    connector_free(&c);
    return 0;
  }
  return c.finished ? 0 : 1;
}

void connector_free(connector *c) noexcept {
  close_lookups(*c);
  race_free(c->race);
  if (c->fd >= 0) {
    close_uncancelled(c->fd);
  }
  address_set_free(c->addresses);
  std::free(c);
}

}  // namespace quarn_internal

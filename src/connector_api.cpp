// SPDX-License-Identifier: MIT
// The connector's C API: the calls, the hand-over of the socket, the socket
// hook and the records, over connector.h.

#include "quarn/connect.h"

#include "clock.h"
#include "connector.h"

#include <cerrno>
#include <climits>
#include <cstring>

using quarn_internal::attempt;
using quarn_internal::attempt_state;

namespace {

// Rounds down: a moment 2,999,999 ns after the start is reported as 2. A span too long for an int
// is held at INT_MAX rather than wrapping negative, since -1 in the records means "not yet".
int ms_since_start(const quarn_connector &c, std::int64_t t) noexcept {
  const std::int64_t ms = (t - c.start_ns) / quarn_internal::ns_per_ms;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Nonzero means no connector was made and *connector was not written. A malformed host or a port
// of 70000 still returns 0: the first quarn_connector_process ends with that status, and
// quarn_connector_result tells it.
extern "C" int quarn_connector_start(quarn_connector **connector, const char *hostspec,
                                     int socktype, int port, int timeout_ms,
                                     const struct quarn_connect_options *options) {
  return quarn_internal::connector_start(connector, hostspec, socktype, port, timeout_ms, options);
}

// Candidates are copied from list, so it need not outlive this call. No lookup is begun, so
// quarn_connector_lookups returns 0 for such a connector.
extern "C" int quarn_connector_start_addresses(quarn_connector **connector,
                                               const struct addrinfo *list, int timeout_ms,
                                               const struct quarn_connect_options *options) {
  return quarn_internal::connector_start_list(connector, list, timeout_ms, options);
}

// A result above capacity means the array was too small: grow it and call again before polling.
// Once finished, this gives 0 descriptors and a timeout of -1, on which poll would wait without
// end, so check the result of quarn_connector_process first.
extern "C" int quarn_connector_fds(const quarn_connector *connector, struct pollfd *fds,
                                   int capacity, int *timeout_ms) {
  return quarn_internal::connector_fds(*connector, fds, capacity, timeout_ms);
}

extern "C" int quarn_connector_process(quarn_connector *connector, const struct pollfd *fds,
                                       int nfds) {
  if (connector->race.in_hook) {
    connector->race.called_back = true;  // the hook's own attempt fails
    return 1;
  }
  return quarn_internal::connector_process(*connector, fds, nfds);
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
    // Ownership passes to the caller here; with -1 stored, quarn_connector_free no longer closes
    // the socket.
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
  connector->race.hook = hook;
  connector->race.hook_arg = arg;
  return 0;
}

// Returns the full count whatever the capacity: with 3 attempts and room for 2, two records are
// written and 3 is returned.
extern "C" int quarn_connector_attempts(const quarn_connector *connector,
                                        struct quarn_connect_attempt *attempts, int capacity) {
  const quarn_connector &c = *connector;
  const int count = c.race.attempts.count;
  for (int i = 0; i < count && i < capacity; ++i) {
    const attempt &a = c.race.attempts[i];
    const quarn_internal::candidate &k = quarn_internal::address_set_at(c.addresses, a.candidate);
    quarn_connect_attempt &out = attempts[i];
    // Clears the bytes past a shorter IPv4 address, which the copy below leaves untouched.
    std::memset(&out, 0, sizeof out);
    out.address_length = quarn_internal::family_length(k.address.any.sa_family);
    std::memcpy(&out.address, &k.address, out.address_length);
    out.error = a.state == attempt_state::failed      ? a.error
                : a.state == attempt_state::connected ? 0
                                                      : EINPROGRESS;
    out.started_ms = ms_since_start(c, a.started_ns);
    out.ended_ms = a.ended_ns < 0 ? -1 : ms_since_start(c, a.ended_ns);
  }
  return count;
}

extern "C" int quarn_connector_lookups(const quarn_connector *connector,
                                       struct quarn_connect_lookup *lookups, int capacity) {
  const quarn_connector &c = *connector;
  int count = 0;
  for (int slot = 0; slot < quarn_internal::slot_count; ++slot) {
    const quarn_internal::family_lookup &l = c.families[slot];
    if (!l.asked) {
      continue;
    }
    // Records are packed: when only the second slot was asked, its record is lookups[0]. count
    // goes on past capacity, so the caller learns the size needed.
    if (count < capacity) {
      quarn_connect_lookup &out = lookups[count];
      out.family = quarn_internal::slot_family[slot];
      // Status 0 with answered_ms -1 is a lookup still running or waiting to be asked again, not a
      // success.
      out.status = l.answered ? l.status : 0;
      out.error = l.answered ? l.error : 0;
      out.address_count = l.address_count;
      out.answered_ms = l.answered ? ms_since_start(c, l.answered_ns) : -1;
    }
    ++count;
  }
  return count;
}

extern "C" void quarn_connector_free(quarn_connector *connector) {
  if (connector != nullptr && connector->race.in_hook) {
    // The hook runs inside quarn_connector_process, which still uses the connector; that call
    // frees it and returns 0, after which the pointer is dead.
    connector->free_after_hook = true;  // freed once the hook has returned
    connector->race.called_back = true;
  } else if (connector != nullptr) {
    quarn_internal::connector_free(connector);
  }
}

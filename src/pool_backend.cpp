// SPDX-License-Identifier: MIT
// The lookup pool as a connector's lookup backend: each family a lookup on
// the pool (src/lookup_pool.h), and one wake descriptor of the set's own
// that the pool writes to when a family's call has finished, in the set
// while a lookup runs. Where no descriptor is left for it (a resource
// error), the answers are looked for on a timer instead.

#include "clock.h"
#include "lookup_backend.h"
#include "lookup_pool.h"
#include "nonblocking.h"
#include "wake.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarn_internal {
namespace {

// Without a wake descriptor, answers are looked for this often: a few ms
// more on an answer, against a wake-up of the loop per connector.
constexpr std::int64_t answer_poll_ns = 5 * ns_per_ms;

}  // namespace

struct lookup_set {
  wake w;                       // read_fd -1: none could be opened
  lookup *running[slot_count];  // per family, while it runs or until dropped
  std::int64_t poll_due_ns;     // without a wake descriptor: the next look for answers
  int socktype;
  int protocol;
  const char *service;  // both texts follow the struct
  char host[1];
};

namespace {

bool any_running(const lookup_set &set) noexcept {
  return set.running[ipv6_slot] != nullptr || set.running[ipv4_slot] != nullptr;
}

lookup_set *open_set(const lookup_request &request) noexcept {
  const std::size_t host_size = std::strlen(request.host) + 1;
  const std::size_t service_size = std::strlen(request.service) + 1;
  auto *set =
      static_cast<lookup_set *>(std::calloc(1, sizeof(lookup_set) + host_size + service_size));
  if (set == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(set->host, request.host, host_size);
  set->service =
      static_cast<char *>(std::memcpy(set->host + host_size, request.service, service_size));
  set->socktype = request.socktype;
  set->protocol = request.protocol;
  set->w = wake{};
  if (!wake_open(set->w) && !is_resource_error(errno)) {
    const int error = errno;
    std::free(set);
    errno = error;
    return nullptr;
  }
  set->poll_due_ns = now_ns() + answer_poll_ns;
  return set;
}

bool start(lookup_set *set, int slot) noexcept {
  addrinfo hints{};
  hints.ai_family = slot_family[slot];
  hints.ai_socktype = set->socktype;
  hints.ai_protocol = set->protocol;
  set->running[slot] = lookup_start(set->host, set->service, hints, set->w.write_fd);
  return set->running[slot] != nullptr;
}

int fds(const lookup_set *set, pollfd *out, int capacity) noexcept {
  if (set->w.read_fd < 0 || !any_running(*set)) {
    return 0;
  }
  if (capacity > 0) {
    out[0] = pollfd{set->w.read_fd, POLLIN, 0};
  }
  return 1;
}

std::int64_t due(const lookup_set *set) noexcept {
  return set->w.read_fd < 0 && any_running(*set) ? set->poll_due_ns : no_deadline;
}

void process(lookup_set *set, const pollfd *ready, int nfds, std::int64_t now) noexcept {
  for (int i = 0; i < nfds; ++i) {
    if (ready[i].revents != 0 && ready[i].fd >= 0 && ready[i].fd == set->w.read_fd) {
      wake_drain(set->w);
    }
  }
  if (set->w.read_fd < 0 && now >= set->poll_due_ns) {
    set->poll_due_ns = now + answer_poll_ns;
  }
}

bool answer(lookup_set *set, int slot, lookup_answer &out) noexcept {
  return set->running[slot] != nullptr && lookup_done(set->running[slot], out);
}

void drop(lookup_set *set, int slot) noexcept {
  if (set->running[slot] != nullptr) {
    lookup_drop(set->running[slot]);
    set->running[slot] = nullptr;
  }
}

void close_set(lookup_set *set) noexcept {
  for (int slot = 0; slot < slot_count; ++slot) {
    drop(set, slot);
  }
  wake_close(set->w);
  std::free(set);
}

}  // namespace

const lookup_backend pool_backend = {open_set, start, fds, due, process, answer, drop, close_set};

}  // namespace quarn_internal

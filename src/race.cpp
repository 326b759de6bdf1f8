// SPDX-License-Identifier: MIT
// The race: attempt records, the pending list, the socket hook and the
// checks around connect(). See race.h for the contract.

#include "race.h"

#include "cancellation.h"
#include "clock.h"
#include "nonblocking.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_internal {
namespace {

// errno values a hook may return: Linux's range (the kernel's MAX_ERRNO).
constexpr int largest_errno = 4095;

// What the race relies on: the pending list names exactly the attempts in
// progress, each once, each with its socket. Checked in debug builds only.
void check(const race &r) noexcept {
#ifndef NDEBUG
  int in_progress = 0;
  for (int i = 0; i < r.attempts.count; ++i) {
    in_progress += r.attempts[i].state == attempt_state::pending ? 1 : 0;
  }
  assert(in_progress == r.pending.count);
  for (int i = 0; i < r.pending.count; ++i) {
    assert(r.pending[i] >= 0 && r.pending[i] < r.attempts.count);
    assert(r.attempts[r.pending[i]].state == attempt_state::pending);
    assert(r.attempts[r.pending[i]].fd >= 0);
  }
  assert(r.winner < 0 || r.attempts[r.winner].state == attempt_state::connected);
#else
  (void)r;
#endif
}

void close_attempt(attempt &a) noexcept {
  if (a.fd >= 0) {
    close_uncancelled(a.fd);
    a.fd = -1;
  }
}

// Takes attempt number index off the pending list.
void no_longer_pending(race &r, int index) noexcept {
  int *pending = r.pending.items;
  for (int i = 0; i < r.pending.count; ++i) {
    if (pending[i] == index) {
      std::memmove(&pending[i], &pending[i + 1],
                   static_cast<std::size_t>(r.pending.count - i - 1) * sizeof(int));
      --r.pending.count;
      return;
    }
  }
}

// How long to wait before trying again after a resource error: the attempt
// delay while an attempt is pending, else a wait that doubles from
// first_resource_wait_ns up to the attempt delay.
std::int64_t resource_wait(race &r) noexcept {
  if (race_pending(r)) {
    return r.attempt_delay_ns;
  }
  const std::int64_t wait = r.resource_wait_ns;
  r.resource_wait_ns = 2 * wait < r.attempt_delay_ns ? 2 * wait : r.attempt_delay_ns;
  return wait;
}

// A failed attempt: a resource error gives its address back for another
// try; any other lets the next attempt start at once.
void attempt_failed(race &r, address_set &s, attempt &a, int error, std::int64_t now) noexcept {
  close_attempt(a);
  a.state = attempt_state::failed;
  a.error = error;
  a.ended_ns = now;
  if (!is_resource_error(error)) {
    r.next_start_ns = now;
    return;
  }
  r.next_start_ns = now + resource_wait(r);
  candidate &k = s.items[a.candidate];
  if (k.tries < tries_per_address) {
    (void)address_set_again(s, a.candidate);  // refused: the address is not tried again
  }
}

// An attempt that came to an end, off the pending list: its connection wins
// the race, or its error is recorded.
void attempt_ended(race &r, address_set &s, attempt &a, int error, std::int64_t now) noexcept {
  if (error != 0) {
    attempt_failed(r, s, a, error, now);
    return;
  }
  a.state = attempt_state::connected;
  a.ended_ns = now;
  r.winner = static_cast<int>(&a - r.attempts.items);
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

// What a hook returned, as an attempt's error: 0, or an errno value that is
// no attempt in progress; anything else breaks its contract.
int hook_error(int returned) noexcept {
  const bool is_errno = returned > 0 && returned <= largest_errno;
  return returned == 0 || (is_errno && returned != EINPROGRESS && returned != EALREADY) ? returned
                                                                                        : EINVAL;
}

// Runs the hook on an attempt's socket and returns the attempt's error. The
// socket must come back as it went in (open, the same socket, non-blocking)
// and the hook must not have called back into its connector: else EINVAL.
// A socket the hook closed is no longer ours to close, and fd is -1 then.
int run_hook(race &r, int &fd, const candidate &k) noexcept {
  struct stat before {};
  (void)fstat(fd, &before);
  r.in_hook = true;
  const int error =
      hook_error(r.hook(r.hook_arg, fd, &k.address.any, family_length(k.address.any.sa_family)));
  r.in_hook = false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 && errno == EBADF) {
    fd = -1;
    return EINVAL;
  }
  struct stat after {};
  const bool same = flags >= 0 && (flags & O_NONBLOCK) != 0 && fstat(fd, &after) == 0 &&
                    after.st_ino == before.st_ino && after.st_dev == before.st_dev;
  if (r.called_back || !same) {
    r.called_back = false;
    return EINVAL;
  }
  return error;
}

// A failed attempt's place in the order of errors: connect()'s (and the
// hook's) first, then socket()'s, then resource errors.
int rank(const attempt &a) noexcept {
  return is_resource_error(a.error) ? 3 : a.from == failure_origin::socket_call ? 2 : 1;
}

// Begins an attempt in the room race_start() made. The socket is in the
// attempt record before connect(), a cancellation point, is called.
void begin_attempt(race &r, address_set &s, std::int64_t now) noexcept {
  const int index = r.attempts.count++;
  attempt &a = r.attempts[index];
  a = attempt{address_set_next(s),         -1,  0, attempt_state::pending,
              failure_origin::socket_call, now, -1};
  assert(a.candidate >= 0);
  candidate &k = s.items[a.candidate];
  ++k.tries;
  a.fd = open_socket(k.address.any.sa_family, r.socktype, k.protocol);
  if (a.fd < 0) {
    attempt_failed(r, s, a, errno, now);
    return;
  }
  r.resource_wait_ns = first_resource_wait_ns;
  a.from = failure_origin::connect_call;
  if (r.hook != nullptr) {
    const int refused = run_hook(r, a.fd, k);
    if (refused != 0) {
      attempt_failed(r, s, a, refused, now_ns());
      return;
    }
  }
  const socklen_t length = family_length(k.address.any.sa_family);
  if (connect(a.fd, &k.address.any, length) == 0) {
    const int error =
        r.socktype == SOCK_STREAM ? check_connected(a.fd) : check_datagram_connected(a.fd);
    attempt_ended(r, s, a, error, now_ns());
    return;
  }
  // Interrupted, the connection still goes on in the background.
  if (errno == EINPROGRESS || errno == EINTR) {
    r.pending[r.pending.count++] = index;
    r.next_start_ns = now + r.attempt_delay_ns;
    return;
  }
  const int error = errno;
  attempt_failed(r, s, a, error, now_ns());
}

}  // namespace

void race_init(race &r, std::int64_t attempt_delay_ns, std::int64_t now) noexcept {
  r.attempts.init();
  r.pending.init();
  r.next_start_ns = now;
  r.attempt_delay_ns = attempt_delay_ns;
  r.resource_wait_ns = first_resource_wait_ns;
  r.socktype = SOCK_STREAM;
  r.winner = -1;
}

std::int64_t race_next_start(const race &r, const address_set &s) noexcept {
  return r.winner < 0 && address_set_untried(s) ? r.next_start_ns : no_deadline;
}

bool race_start(race &r, address_set &s, std::int64_t now) noexcept {
  if (!r.attempts.reserve(r.attempts.count + 1) || !r.pending.reserve(r.pending.count + 1)) {
    return false;
  }
  begin_attempt(r, s, now);
  check(r);
  return true;
}

void race_socket_changed(race &r, address_set &s, int fd, std::int64_t now) noexcept {
  for (int i = 0; i < r.pending.count; ++i) {
    const int index = r.pending[i];
    attempt &a = r.attempts[index];
    if (a.fd != fd) {
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    } else if (error == 0) {
      error = check_connected(a.fd);
      if (error == ENOTCONN) {
        return;  // an event of an earlier set: still connecting
      }
    }
    no_longer_pending(r, index);
    attempt_ended(r, s, a, error, now);
    check(r);
    return;
  }
}

int race_fds(const race &r, pollfd *fds, int capacity) noexcept {
  for (int i = 0; i < r.pending.count && i < capacity; ++i) {
    fds[i] = pollfd{r.attempts[r.pending[i]].fd, POLLOUT, 0};
  }
  return r.pending.count;
}

int race_error(const race &r) noexcept {
  const attempt *best = nullptr;
  for (int i = 0; i < r.attempts.count; ++i) {
    const attempt &a = r.attempts[i];
    if (a.state == attempt_state::failed && (best == nullptr || rank(a) < rank(*best))) {
      best = &a;
    }
  }
  return best != nullptr ? best->error : 0;
}

void race_stop(race &r, std::int64_t now) noexcept {
  for (int i = 0; i < r.pending.count; ++i) {
    attempt &a = r.attempts[r.pending[i]];
    a.state = attempt_state::given_up;
    a.ended_ns = now;
    close_attempt(a);
  }
  r.pending.count = 0;
  check(r);
}

int race_take_winner(race &r) noexcept {
  attempt &a = r.attempts[r.winner];
  const int fd = a.fd;
  a.fd = -1;
  return fd;
}

void race_free(race &r) noexcept {
  for (int i = 0; i < r.attempts.count; ++i) {
    close_attempt(r.attempts[i]);
  }
  r.attempts.release();
  r.pending.release();
}

}  // namespace quarn_internal

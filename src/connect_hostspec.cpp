// SPDX-License-Identifier: MIT
// Connecting to a host specification: one lookup, then the addresses raced as
// RFC 8305 sections 4 and 5 describe, with non-blocking sockets and poll.
//
// Built without exceptions and with unwind tables, like the resolver: the
// library needs no C++ runtime, and pthread_cleanup_push is then glibc's
// setjmp form, which closes the sockets of a thread cancelled in connect or
// poll without a C++ personality routine.

#include "quarn/connect.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int max_addresses = QUARN_CONNECT_MAX_ADDRESSES;
constexpr std::int64_t attempt_delay_ns = std::int64_t{QUARN_CONNECT_ATTEMPT_DELAY_MS} * 1000000;
constexpr std::int64_t no_deadline = INT64_MAX;

union socket_address {
  sockaddr any;
  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
};

// One address to try, copied out of the resolver's list so that the list is
// freed before the first cancellation point.
struct candidate {
  int family;
  int socktype;
  int protocol;
  socklen_t length;
  socket_address address;
};

// Everything a call holds. sockets[i] belongs to candidates[i]; fd -1 (which
// poll skips) means not open.
struct race {
  candidate candidates[max_addresses];
  pollfd sockets[max_addresses];
  int errors[max_addresses];  // why attempt i failed; 0 while it has not
  int count = 0;              // candidates
  int started = 0;            // attempts begun, in order
  int pending = 0;            // attempts in progress
  int connected = -1;         // the socket handed out
};

std::int64_t now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// close() is a cancellation point; acting on a cancel inside it could leave
// the descriptor open or closed, and the cleanup handler would not know which.
void close_uncancelled(int fd) noexcept {
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  (void)close(fd);
  pthread_setcancelstate(state, nullptr);
}

void close_slot(race &r, int i) noexcept {
  if (r.sockets[i].fd >= 0) {
    close_uncancelled(r.sockets[i].fd);
    r.sockets[i].fd = -1;
  }
}

// The cleanup handler: a cancelled thread leaves no socket behind.
void close_all(void *state) noexcept {
  race &r = *static_cast<race *>(state);
  for (int i = 0; i < r.started; ++i) {
    close_slot(r, i);
  }
}

const addrinfo *next_of_family(const addrinfo *ai, int family, bool same) noexcept {
  while (ai != nullptr && (ai->ai_family == family) != same) {
    ai = ai->ai_next;
  }
  return ai;
}

// RFC 8305 section 4: the resolver's order, but alternating between the
// family of the first address and the others, as long as both last.
int order_candidates(const addrinfo *list, candidate *out) noexcept {
  if (list == nullptr) {
    return 0;
  }
  const int first_family = list->ai_family;
  const addrinfo *same = list;
  const addrinfo *other = next_of_family(list, first_family, false);
  bool same_turn = true;
  int count = 0;
  while (count < max_addresses && (same != nullptr || other != nullptr)) {
    const bool use_same = other == nullptr || (same != nullptr && same_turn);
    const addrinfo *ai = use_same ? same : other;
    if (use_same) {
      same = next_of_family(same->ai_next, first_family, true);
    } else {
      other = next_of_family(other->ai_next, first_family, false);
    }
    same_turn = !use_same;
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(socket_address)) {
      continue;  // no family a socket could reach
    }
    candidate &c = out[count++];
    c.family = ai->ai_family;
    c.socktype = ai->ai_socktype;
    c.protocol = ai->ai_protocol;
    c.length = ai->ai_addrlen;
    std::memcpy(&c.address, ai->ai_addr, ai->ai_addrlen);
  }
  return count;
}

enum class outcome { connected, pending, failed };

// Begins attempt r.started; its socket is in r.sockets before connect(), a
// cancellation point, is called.
outcome start_attempt(race &r) noexcept {
  const int i = r.started++;
  const candidate &c = r.candidates[i];
  r.errors[i] = 0;
  r.sockets[i] = pollfd{-1, POLLOUT, 0};
  const int fd = socket(c.family, c.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, c.protocol);
  if (fd < 0) {
    r.errors[i] = errno;  // one family may be off; the others go on
    return outcome::failed;
  }
  r.sockets[i].fd = fd;
  if (connect(fd, &c.address.any, c.length) == 0) {
    return outcome::connected;
  }
  // Interrupted, the connection still goes on in the background.
  if (errno == EINPROGRESS || errno == EINTR) {
    ++r.pending;
    return outcome::pending;
  }
  r.errors[i] = errno;
  close_slot(r, i);
  return outcome::failed;
}

// The outcome of pending attempt i once poll has seen it change.
outcome finish_attempt(race &r, int i) noexcept {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(r.sockets[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error == 0) {
    return outcome::connected;
  }
  r.errors[i] = error;
  --r.pending;
  close_slot(r, i);
  return outcome::failed;
}

// Milliseconds for poll, rounded up so that it never wakes early.
int poll_timeout(std::int64_t wait_ns) noexcept {
  if (wait_ns == no_deadline) {
    return -1;
  }
  const std::int64_t ms = (wait_ns + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The error of the first attempt that failed, in the order tried.
int first_error(const race &r) noexcept {
  for (int i = 0; i < r.started; ++i) {
    if (r.errors[i] != 0) {
      return r.errors[i];
    }
  }
  return 0;
}

// How long poll may sleep: until the deadline or the next attempt's start.
int wait_ms(const race &r, std::int64_t now, std::int64_t deadline,
            std::int64_t next_start) noexcept {
  std::int64_t wait_ns = deadline == no_deadline ? no_deadline : deadline - now;
  if (r.started < r.count && next_start - now < wait_ns) {
    wait_ns = next_start - now;
  }
  return poll_timeout(wait_ns);
}

// Settles every attempt poll saw change; returns the winner's index or -1.
// A failure lets the next attempt start at once.
int settle_ready(race &r, std::int64_t now, std::int64_t *next_start) noexcept {
  for (int i = 0; i < r.started; ++i) {
    if (r.sockets[i].fd >= 0 && r.sockets[i].revents != 0) {
      if (finish_attempt(r, i) == outcome::connected) {
        return i;
      }
      *next_start = now;
    }
  }
  return -1;
}

// Runs the race; returns the index of the winner, or -1 with the reason in
// *error. Sockets of attempts still pending stay open for the caller to close.
int run_race(race &r, std::int64_t deadline, int *error) noexcept {
  std::int64_t next_start = 0;  // when the next attempt may begin
  for (;;) {
    const std::int64_t now = now_ns();
    if (r.started < r.count && (r.pending == 0 || now >= next_start)) {
      const outcome o = start_attempt(r);
      if (o == outcome::connected) {
        return r.started - 1;
      }
      next_start = o == outcome::pending ? now + attempt_delay_ns : now;
      continue;
    }
    if (r.pending == 0) {
      *error = first_error(r);
      return -1;
    }
    if (now >= deadline) {
      *error = ETIMEDOUT;
      return -1;
    }
    // A signal ends poll early; the deadline stays where it was.
    if (poll(r.sockets, static_cast<nfds_t>(r.started), wait_ms(r, now, deadline, next_start)) <
        0) {
      if (errno == EINTR) {
        continue;
      }
      *error = errno;
      return -1;
    }
    const int winner = settle_ready(r, now, &next_start);
    if (winner >= 0) {
      return winner;
    }
  }
}

// Closes every socket but the winner's and hands that one over in blocking mode.
int take_winner(race &r, int winner, int *error) noexcept {
  const int fd = r.sockets[winner].fd;
  r.sockets[winner].fd = -1;
  close_all(&r);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    close_uncancelled(fd);
    return -1;
  }
  return fd;
}

// Runs the race with a cleanup handler in place, so that a thread cancelled
// in connect or poll closes every socket; returns the connected socket, or -1
// with the reason in *error.
// (Results go to r, not to locals, which a longjmp could clobber.)
int connect_first(race &r, std::int64_t deadline, int *error) noexcept {
  pthread_cleanup_push(close_all, &r);
  const int winner = run_race(r, deadline, error);
  if (winner >= 0) {
    r.connected = take_winner(r, winner, error);
  } else {
    close_all(&r);
  }
  pthread_cleanup_pop(0);
  return r.connected;
}

}  // namespace

extern "C" int quarn_connect_hostspec(const char *hostspec, int socktype, int port, int timeout_ms,
                                      int *fd) {
  addrinfo *list = nullptr;
  const int status =
      quarn_getaddrinfo_hostspec2(hostspec, socktype != 0 ? socktype : SOCK_STREAM, port, &list);
  if (status != 0) {
    return status;
  }
  race r;
  r.count = order_candidates(list, r.candidates);
  freeaddrinfo(list);
  if (r.count == 0) {
    return EAI_NONAME;
  }

  const std::int64_t deadline =
      timeout_ms > 0 ? now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000 : no_deadline;
  int error = 0;
  const int connected = connect_first(r, deadline, &error);
  if (connected < 0) {
    errno = error;
    return EAI_SYSTEM;
  }
  *fd = connected;
  return 0;
}

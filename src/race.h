// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: the race of a connector's addresses (RFC
// 8305 section 5).
//
// An attempt is a non-blocking socket, through the socket hook, connecting
// to the address set's next candidate. The caller starts one whenever
// race_next_start() has come (and no earlier: it also holds the deadline
// and the resolution delay, which are not the race's): the attempt delay
// after the last one began while attempts are pending, at once after one
// failed. An address that meets a resource error (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) goes back to the set to be tried again, tries_per_address times in
// all, after the attempt delay while one is pending, else sooner. The first
// attempt to connect wins; race_stop() gives up the others.
//
// The race reads the address set and reports an outcome: won, pending, or
// the error its failed attempts come to (race_error). Every socket it holds
// is in its attempts at every cancellation point (connect()), so freeing it
// from a cleanup handler closes them all.
#ifndef QUARN_SRC_RACE_H
#define QUARN_SRC_RACE_H

#include "quarn/connect.h"

#include "address_set.h"
#include "inline_array.h"

#include <cstdint>

namespace quarn_internal {

// given_up: still pending when the race ended.
enum class attempt_state : std::uint8_t { pending, connected, failed, given_up };

// Where a failure came from, for the order of errors: a socket hook's refusal
// counts as connect()'s.
enum class failure_origin : std::uint8_t { socket_call, connect_call };

struct attempt {
  int candidate;  // in the address set
  int fd;         // -1 once closed or handed over
  int error;      // errno of a failed attempt
  attempt_state state;
  failure_origin from;
  std::int64_t started_ns;
  std::int64_t ended_ns;  // -1 while pending
};

// Attempts held in place: one allocation for up to two.
constexpr int inline_attempts = 2;

struct race {
  inline_array<attempt, inline_attempts> attempts;
  // The attempts in progress, by number: no event scans the finished ones.
  inline_array<int, inline_attempts> pending;
  std::int64_t next_start_ns;     // the earliest the next attempt may begin
  std::int64_t attempt_delay_ns;  // RFC 8305's Connection Attempt Delay
  std::int64_t resource_wait_ns;  // before the next try after a resource error
  int socktype;
  int winner;               // the attempt that connected, or -1
  quarn_socket_hook *hook;  // for each socket before connect(), or null
  void *hook_arg;
  bool in_hook;      // the hook is running: calls back into its connector are refused
  bool called_back;  // ... and one came while it ran: that attempt fails
};

// How many times an address that meets resource errors is tried in all, and
// the first wait after one with nothing else pending: a descriptor freed a
// moment later must not fail a call whose limit is below the attempt delay.
constexpr int tries_per_address = 3;
constexpr std::int64_t first_resource_wait_ns = 4000000;  // 4 ms

// A race with no attempt yet, in zeroed memory (the connector's calloc).
void race_init(race &r, std::int64_t attempt_delay_ns, std::int64_t now) noexcept;

// When the next attempt may begin, or no_deadline when no address is left.
std::int64_t race_next_start(const race &r, const address_set &s) noexcept;

// Begins an attempt with the set's next candidate at now (the clock read
// just before); false when memory ran out for its record.
bool race_start(race &r, address_set &s, std::int64_t now) noexcept;

// The pending attempt whose socket is fd, if any, has changed: it connected,
// failed, or (an event from an earlier set) is not yet done.
void race_socket_changed(race &r, address_set &s, int fd, std::int64_t now) noexcept;

// Fills at most capacity entries with the pending sockets; returns how many.
int race_fds(const race &r, pollfd *fds, int capacity) noexcept;

inline bool race_pending(const race &r) noexcept { return r.pending.count > 0; }

// The error the failed attempts come to: the first connect() error in the
// order tried, else the first socket() error, else the first resource
// error; 0 when none failed.
int race_error(const race &r) noexcept;

// Gives up every pending attempt at now, closing its socket.
void race_stop(race &r, std::int64_t now) noexcept;

// The winner's socket, handed over: the race no longer closes it.
int race_take_winner(race &r) noexcept;

// Closes every socket and frees the records.
void race_free(race &r) noexcept;

}  // namespace quarn_internal

#endif

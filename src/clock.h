// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: the one clock a connector's times are on,
// monotonic, in nanoseconds.
#ifndef QUARN_SRC_CLOCK_H
#define QUARN_SRC_CLOCK_H

#include <cstdint>
#include <ctime>

namespace quarn_internal {

constexpr std::int64_t no_deadline = INT64_MAX;
constexpr std::int64_t ns_per_ms = 1000000;

inline std::int64_t now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace quarn_internal

#endif

// SPDX-License-Identifier: MIT
// Drives C++ connectors with poll: one, as the simplest loop would, and many
// in one loop.
#ifndef QUARN_TESTS_DRIVE_H
#define QUARN_TESTS_DRIVE_H

#include <quarn/connect.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include <poll.h>

inline void run_to_end(quarn::connector &c) {
  std::vector<pollfd> fds;
  while (c.process(fds)) {
    const std::chrono::milliseconds wait = c.fds(fds);
    (void)poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  }
}

// Runs every connector to its end in one poll loop, as an event loop would:
// a connector is processed when one of its descriptors is ready or its
// timeout has passed. finished(i), if given, is called as connector i ends.
inline void run_all(std::vector<quarn::connector> &connectors,
                    const std::function<void(std::size_t)> &finished = {}) {
  using clock = std::chrono::steady_clock;
  const std::size_t count = connectors.size();
  std::vector<std::vector<pollfd>> sets(count);
  std::vector<clock::time_point> due(count, clock::time_point::min());
  std::vector<bool> done(count, false);
  std::vector<pollfd> all;
  for (std::size_t left = count; left > 0;) {
    const clock::time_point now = clock::now();
    clock::time_point next = clock::time_point::max();
    all.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (done[i]) {
        continue;
      }
      bool ready = due[i] <= now;
      for (const pollfd &p : sets[i]) {
        ready = ready || p.revents != 0;
      }
      if (ready) {
        if (!connectors[i].process(sets[i])) {
          done[i] = true;
          sets[i].clear();
          --left;
          if (finished) {
            finished(i);
          }
          continue;
        }
        const std::chrono::milliseconds wait = connectors[i].fds(sets[i]);
        due[i] = wait.count() < 0 ? clock::time_point::max() : now + wait;
      }
      next = due[i] < next ? due[i] : next;
      for (pollfd p : sets[i]) {
        p.revents = 0;
        all.push_back(p);
      }
    }
    if (left == 0) {
      break;
    }
    int timeout_ms = -1;
    if (next != clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
      timeout_ms = wait < 0 ? 0 : static_cast<int>(wait);
    }
    if (poll(all.data(), all.size(), timeout_ms) < 0) {
      continue;
    }
    // Each connector's own entries back, in the order they were added.
    std::size_t at = 0;
    for (std::vector<pollfd> &set : sets) {
      for (pollfd &p : set) {
        p = all[at++];
      }
    }
  }
}

#endif

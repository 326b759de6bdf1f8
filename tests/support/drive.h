// SPDX-License-Identifier: MIT
// Drives a C++ connector with poll, as the simplest loop would.
#ifndef QUARN_TESTS_DRIVE_H
#define QUARN_TESTS_DRIVE_H

#include <quarn/connect.hpp>

#include <chrono>
#include <vector>

#include <poll.h>

inline void run_to_end(quarn::connector &c) {
  std::vector<pollfd> fds;
  while (c.process(fds)) {
    const std::chrono::milliseconds wait = c.fds(fds);
    (void)poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  }
}

#endif

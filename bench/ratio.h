// SPDX-License-Identifier: MIT
#ifndef QUARN_BENCH_RATIO_H
#define QUARN_BENCH_RATIO_H

#include <cstdio>

// Prints a ratio of two measured times against its target; false when it
// misses it. A target of 0 prints the figure alone; an unmeasured side, a
// note.
inline bool check_ratio(const char *what, double numerator, double denominator, double target) {
  if (numerator == 0 || denominator == 0) {
    std::printf("%-58s not measured\n", what);
    return true;
  }
  const double ratio = numerator / denominator;
  if (target == 0) {
    std::printf("%-58s %5.2fx\n", what, ratio);
    return true;
  }
  std::printf("%-58s %5.2fx (target <= %.2fx) %s\n", what, ratio, target,
              ratio <= target ? "ok" : "MISSED");
  return ratio <= target;
}

#endif

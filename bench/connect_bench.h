// SPDX-License-Identifier: MIT
#ifndef QUARN_BENCH_CONNECT_BENCH_H
#define QUARN_BENCH_CONNECT_BENCH_H

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

// Registers the connection benchmarks; returns those that take the common
// repetition settings (the slow fallback case sets its own).
std::vector<benchmark::internal::Benchmark *> register_connect_benchmarks();

// Prints the connection ratios; false when one misses its target.
bool check_connect_ratios(const std::function<double(const std::string &)> &fastest_ns);

#endif

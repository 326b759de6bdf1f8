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

// For the slow cases: a few iterations, the fastest of a few repetitions.
void run_few(benchmark::internal::Benchmark *b, int iterations, int repetitions);

// Registers the lookups against the DNS server, run in the private network
// the program entered first.
void register_dns_benchmarks();

// Prints their ratios and figures, or why they were not measured (skipped
// not empty); false when one misses its target.
bool check_dns_figures(const std::function<double(const std::string &)> &fastest_ns,
                       const std::string &skipped);

#endif

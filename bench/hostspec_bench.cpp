// SPDX-License-Identifier: MIT
// quarn_bench: the module's cost against the resolver's, as ratios within one
// run. Exits 1 when a ratio misses its target.
//
// The stand-in resolver answers at once, so "module" and "length" measure the
// module's own work; "direct" and "through_module" forward to the C library's
// getaddrinfo on a numeric address, so no query leaves the machine.

#include <quarn/hostspec.h>

#include "connect_bench.h"
#include "instant_resolver.h"
#include "ratio.h"
#include "support/private_network.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const typical_specs[] = {"http://relay.example.net:8080",
                                     "udp/10.1.2.3:53",
                                     "relay",
                                     "tcp/relay:0x50",
                                     "http/relay",
                                     "relay:443"};

void module_work(benchmark::State &state, const std::string &spec) {
  addrinfo *res = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarn_getaddrinfo_hostspec2(spec.c_str(), 0, 0, &res));
  }
}

void numeric_lookup(benchmark::State &state, bool through_module) {
  instant_resolver_forward(1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  for (auto _ : state) {
    addrinfo *res = nullptr;
    const int status = through_module
                           ? quarn_getaddrinfo_hostspec2("tcp/127.0.0.1:8080", 0, 0, &res)
                           : getaddrinfo("127.0.0.1", "8080", &hints, &res);
    if (status != 0) {
      state.SkipWithError(gai_strerror(status));
      break;
    }
    freeaddrinfo(res);
  }
  instant_resolver_forward(0);
}

// Keeps the fastest of each benchmark's repetitions, in nanoseconds: noise on
// a shared machine only ever adds time, so the minimum is the steadiest
// measure of what a call costs.
class fastest_reporter : public benchmark::ConsoleReporter {
 public:
  fastest_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" && !run.error_occurred) {
        fastest[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> fastest;
};

double slowest(const fastest_reporter &reporter, const std::string &prefix) {
  double worst = 0;
  for (const auto &[name, time] : reporter.fastest) {
    if (name.rfind(prefix, 0) == 0) {
      worst = std::max(worst, time);
    }
  }
  return worst;
}

}  // namespace

int main(int argc, char **argv) {
  // Before any thread: the namespace would be the calling thread's alone.
  std::string no_private_network;
  if (enter_private_network(no_private_network)) {
    register_dns_benchmarks();
  } else {
    no_private_network += " (needs root or user namespaces)";
  }
  const std::string one_mebibyte(std::size_t{1} << 20, 'r');
  std::vector<benchmark::internal::Benchmark *> all;
  for (const char *spec : typical_specs) {
    all.push_back(benchmark::RegisterBenchmark((std::string("module/") + spec).c_str(), module_work,
                                               std::string(spec)));
  }
  all.push_back(benchmark::RegisterBenchmark("direct/getaddrinfo", numeric_lookup, false));
  all.push_back(
      benchmark::RegisterBenchmark("through_module/tcp/127.0.0.1:8080", numeric_lookup, true));
  all.push_back(benchmark::RegisterBenchmark("length/1MiB_no_colon", module_work, one_mebibyte));
  all.push_back(benchmark::RegisterBenchmark("length/1MiB_colon_at_end", module_work,
                                             one_mebibyte.substr(1) + ":"));
  for (benchmark::internal::Benchmark *b : register_connect_benchmarks()) {
    all.push_back(b);
  }
  for (benchmark::internal::Benchmark *b : all) {
    b->Repetitions(10)->MinTime(0.1)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
  }

  // Repetitions of all benchmarks run in random order, so a slow spell of a
  // shared machine falls on every benchmark alike, not on one. A later
  // command-line flag overrides this default.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) {
    return 64;
  }
  fastest_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto fastest = [&reporter](const std::string &name) {
    const auto it = reporter.fastest.find(name);
    return it == reporter.fastest.end() ? 0.0 : it->second;
  };
  const double direct = fastest("direct/getaddrinfo");
  std::printf("\nratios of the fastest repetitions:\n");
  bool ok = check_ratio("module's own work (slowest typical spec) / direct",
                        slowest(reporter, "module/"), direct, 0.25);
  ok &= check_ratio("lookup through the module / direct",
                    fastest("through_module/tcp/127.0.0.1:8080"), direct, 1.3);
  ok &= check_ratio("1 MiB specification (slower of two) / relay",
                    std::max(fastest("length/1MiB_no_colon"), fastest("length/1MiB_colon_at_end")),
                    fastest("module/relay"), 2.0);
  ok &= check_connect_ratios(fastest);
  ok &= check_dns_figures(fastest, no_private_network);
  return ok ? 0 : 1;
}

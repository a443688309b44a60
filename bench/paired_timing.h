// Paired timing for ratio benchmarks: a reference ("bare") and the code under test
// ("analysed") are timed in the same iteration, alternating which goes first, in thread CPU
// time; the reported runs are pooled for the closing ratio lines.
//
// Not thread-safe: one benchmark thread records its runs.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zorbel::bench {

// CPU time of the calling thread, in seconds: unlike wall time, not inflated when other
// processes take the core, so the two sides of a ratio stay comparable on a loaded machine.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct PairedRun {
  double bare = 0;      // seconds, all iterations
  double analysed = 0;  // seconds, all iterations
  int64_t iterations = 0;
};

// Runs the benchmark loop: per iteration `prepare` (untimed), then `bare` and `analysed`, each
// timed, the order alternating so neither side always runs on caches the other warmed. The
// iteration time reported to the library is the analysed side's.
template <typename Prepare, typename Bare, typename Analysed>
PairedRun time_pairs(benchmark::State& state, Prepare&& prepare, Bare&& bare, Analysed&& analysed) {
  PairedRun run;
  bool bare_first = true;
  for (auto _ : state) {
    prepare();
    double bare_time = 0;
    double analysed_time = 0;
    for (int side = 0; side < 2; ++side) {
      const double start = thread_cpu_seconds();
      if ((side == 0) == bare_first) {
        bare();
        bare_time = thread_cpu_seconds() - start;
      } else {
        analysed();
        analysed_time = thread_cpu_seconds() - start;
      }
    }
    bare_first = !bare_first;
    state.SetIterationTime(analysed_time);
    run.bare += bare_time;
    run.analysed += analysed_time;
  }
  run.iterations = state.iterations();
  return run;
}

// Every run per label, for the closing lines.
inline std::map<std::string, std::vector<PairedRun>>& paired_runs() {
  static std::map<std::string, std::vector<PairedRun>> runs;
  return runs;
}

// The reported runs (one per repetition: those with the most iterations; the runs before them
// only sized the count) added up, with the lowest and highest ratio analysed / bare among them.
struct PooledRuns {
  PairedRun total;
  int repetitions = 0;
  double lowest_ratio = 0;
  double highest_ratio = 0;
  double ratio() const { return total.analysed / total.bare; }
};

inline PooledRuns pool_reported(const std::vector<PairedRun>& runs) {
  int64_t reported_iterations = 0;
  for (const PairedRun& r : runs) reported_iterations = std::max(reported_iterations, r.iterations);
  PooledRuns pooled;
  for (const PairedRun& r : runs) {
    if (r.iterations != reported_iterations || r.bare <= 0) continue;
    const double ratio = r.analysed / r.bare;
    pooled.lowest_ratio = pooled.repetitions == 0 ? ratio : std::min(pooled.lowest_ratio, ratio);
    pooled.highest_ratio = pooled.repetitions == 0 ? ratio : std::max(pooled.highest_ratio, ratio);
    ++pooled.repetitions;
    pooled.total.bare += r.bare;
    pooled.total.analysed += r.analysed;
    pooled.total.iterations += r.iterations;
  }
  return pooled;
}

// " over N repetitions, each LO..HI" with the ratios shifted by `shift` (-1 for an overhead),
// or "" for a single repetition.
inline std::string spread_text(const PooledRuns& pooled, double shift = 0) {
  if (pooled.repetitions <= 1) return "";
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, " over %d repetitions, each %.3f..%.3f", pooled.repetitions,
                pooled.lowest_ratio + shift, pooled.highest_ratio + shift);
  return buffer;
}

}  // namespace zorbel::bench

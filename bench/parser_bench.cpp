// Parser benchmarks on real Python (the standard library, see python_corpus.h):
//   BM_TreeSitterParse     the bare tree-sitter parse (ts_parser_parse_string, tree deleted)
//   BM_ParseAndAnalyze     PythonParser::get_tree + analyze_tree, record and tree dropped; each
//                          iteration also times the bare parse of the same text, interleaved, so
//                          that "overhead" = (analysed - bare) / bare compares like with like.
//                          Both sides are timed in thread CPU time; the Time column is the
//                          analysed side, the CPU column both sides together
//   BM_GetTree, BM_AnalyzeTree   the two halves of the above, for the breakdown
//   BM_DecoratorScan       the text scan alone, on real text and on "@x" and blank lines only
// After the run, one line per size gives the overhead pooled over the reported BM_ParseAndAnalyze
// runs (all repetitions),
// and one line compares the decorator scans.
//
// Not thread-safe: single-threaded benchmarks.
#include <benchmark/benchmark.h>
#include <time.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/parser/decorator_scan.h"
#include "app/parser/python_parser.h"
#include "bare_parse.h"
#include "paired_timing.h"
#include "python_corpus.h"

namespace {

using zorbel::bench::paired_runs;
using zorbel::bench::PairedRun;
using zorbel::bench::pool_reported;
using zorbel::bench::PooledRuns;
using zorbel::bench::spread_text;
using zorbel::bench::thread_cpu_seconds;
using zorbel::bench::time_pairs;

constexpr std::pair<const char*, std::size_t> kSizes[] = {
    {"10KB", std::size_t{10} << 10}, {"100KB", std::size_t{100} << 10}, {"1MB", std::size_t{1} << 20}};
constexpr std::size_t kOneMB = std::size_t{1} << 20;
constexpr double kOverheadTarget = 0.4;

// The bare parse: what the analysis pays tree-sitter for, and nothing else.
void bare_parse(TSParser* parser, const std::string& text) {
  benchmark::DoNotOptimize(zorbel::bench::parse_and_delete(parser, text));
}

// The analysed parse as the analysis service runs it; the record and tree are dropped inside.
std::size_t parse_and_analyze(zorbel::PythonParser& parser, const std::string& text) {
  const auto tree = parser.get_tree(text);
  const zorbel::AnalysisRecord record = parser.analyze_tree(tree.get(), text);
  benchmark::DoNotOptimize(record.functions.size());
  return record.calls.size();
}

void BM_TreeSitterParse(benchmark::State& state, const std::string* text) {
  auto parser = zorbel::bench::make_bare_parser();
  for (auto _ : state) bare_parse(parser.get(), *text);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}

void BM_ParseAndAnalyze(benchmark::State& state, const std::string* text, std::string label) {
  auto bare = zorbel::bench::make_bare_parser();
  zorbel::PythonParser parser;
  std::size_t calls = 0;
  const PairedRun run = time_pairs(
      state, [] {}, [&] { bare_parse(bare.get(), *text); },
      [&] { calls = parse_and_analyze(parser, *text); });
  // An analysis that failed into the empty record would look fast; real Python always has calls.
  if (calls == 0) state.SkipWithError("the analysis found no calls: it failed");
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
  state.counters["bare_ms"] = 1e3 * run.bare / n;
  state.counters["overhead"] = (run.analysed - run.bare) / run.bare;
  state.counters["calls"] = static_cast<double>(calls);
  paired_runs()[label].push_back(run);
}

void BM_GetTree(benchmark::State& state, const std::string* text) {
  zorbel::PythonParser parser;
  for (auto _ : state) benchmark::DoNotOptimize(parser.get_tree(*text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}

void BM_AnalyzeTree(benchmark::State& state, const std::string* text) {
  zorbel::PythonParser parser;
  const auto tree = parser.get_tree(*text);
  for (auto _ : state) {
    const zorbel::AnalysisRecord record = parser.analyze_tree(tree.get(), *text);
    benchmark::DoNotOptimize(record.calls.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}

// Per input, thread CPU seconds per scan in the reported BM_DecoratorScan run.
std::map<std::string, double>& scan_seconds() {
  static std::map<std::string, double> t;
  return t;
}

void BM_DecoratorScan(benchmark::State& state, const std::string* text, std::string label) {
  std::size_t found = 0;
  const double start = thread_cpu_seconds();
  for (auto _ : state) {
    const zorbel::DecoratorMap map = zorbel::scan_decorators(*text);
    found = map.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
  state.counters["decorated_functions"] = static_cast<double>(found);
  scan_seconds()[label] = (thread_cpu_seconds() - start) / static_cast<double>(state.iterations());
}

// The scan must stay linear: the blank-line text within a small factor of real text of the same
// size, and four times the text about four times the time.
void print_scan_ratios() {
  const auto& t = scan_seconds();
  const auto real = t.find("real_1MB");
  const auto small = t.find("at_x_blank_lines_256KB");
  const auto big = t.find("at_x_blank_lines_1MB");
  if (real == t.end() || small == t.end() || big == t.end() || real->second <= 0 || small->second <= 0)
    return;
  std::printf(
      "decorator scan, 1 MB: \"@x\" + blank lines / real text = %.1fx; blank lines 1 MB / 256 KB = %.1fx "
      "(linear: 4)\n",
      big->second / real->second, big->second / small->second);
}

void print_overheads() {
  for (const auto& [label, size] : kSizes) {
    const auto it = paired_runs().find(label);
    if (it == paired_runs().end()) continue;
    const PooledRuns pooled = pool_reported(it->second);
    if (pooled.repetitions == 0) continue;
    const double overhead = pooled.ratio() - 1;
    const auto n = static_cast<double>(pooled.total.iterations);
    const std::string spread = spread_text(pooled, -1);
    std::printf(
        "analysis after the parse, %s: (b - a) / a = %.3f%s  (a = %.2f ms bare parse, b = %.2f ms "
        "get_tree + analyze_tree, %lld iterations)%s\n",
        label, overhead, spread.c_str(), 1e3 * pooled.total.bare / n, 1e3 * pooled.total.analysed / n,
        static_cast<long long>(pooled.total.iterations),
        size == kOneMB ? (overhead <= kOverheadTarget ? "  target <= 0.4: met" : "  target <= 0.4: MISSED")
                       : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Inputs live until exit; benchmarks hold pointers to them.
  static std::map<std::string, std::string> inputs;
  try {
    for (const auto& [label, size] : kSizes) {
      const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(size);
      inputs[label] = corpus.text;
      std::printf("input %s: %zu bytes, %zu modules of %s, up to %s\n", label, corpus.text.size(),
                  corpus.modules, zorbel::bench::python_stdlib_dir().c_str(), corpus.last_module.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parser_bench: %s\n", e.what());
    return 1;
  }
  // One decorator line followed by blank lines, and no def: the text a backtracking scan of
  // `\s*\n\s*` would take quadratic time on. Two sizes, so that the scaling shows.
  inputs["at_x_blank_lines_256KB"] = "@x" + std::string(kOneMB / 4 - 2, '\n');
  inputs["at_x_blank_lines_1MB"] = "@x" + std::string(kOneMB - 2, '\n');
  std::fflush(stdout);

  for (const auto& [label, size] : kSizes) {
    const std::string* text = &inputs[label];
    benchmark::RegisterBenchmark((std::string("BM_TreeSitterParse/") + label).c_str(), BM_TreeSitterParse,
                                 text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_ParseAndAnalyze/") + label).c_str(), BM_ParseAndAnalyze,
                                 text, std::string(label))
        ->UseManualTime()
        ->MinTime(2.0)
        ->Unit(benchmark::kMillisecond);
  }
  const std::string* real_1mb = &inputs["1MB"];
  benchmark::RegisterBenchmark("BM_GetTree/1MB", BM_GetTree, real_1mb)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AnalyzeTree/1MB", BM_AnalyzeTree, real_1mb)->Unit(benchmark::kMillisecond);
  inputs["real_1MB"] = inputs["1MB"];
  for (const char* label : {"real_1MB", "at_x_blank_lines_256KB", "at_x_blank_lines_1MB"}) {
    benchmark::RegisterBenchmark((std::string("BM_DecoratorScan/") + label).c_str(), BM_DecoratorScan,
                                 &inputs[label], std::string(label))
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_overheads();
  print_scan_ratios();
  return 0;
}

// Project analysis benchmark on a project of real Python: about 200 modules and 5 MiB of the
// standard library (see python_corpus.h), file paths as keys ("json/decoder.py"), one target
// (posixpath.py, whose functions join, split, exists, ... the other modules call). The project
// context is what an editor would send: a symbol table that lists every function defined in any
// file under its file's path, and an import map from every module name to its path.
//
//   BM_ProjectMiss       analyze_project on a fresh AnalysisService (made and dropped outside
//                        the timing): nothing cached, the target and every other file analysed
//   BM_ProjectMissEdit   one long-lived service; before each call one other file gets a new
//                        last line, so the project result misses while the target's single-file
//                        record is a hit (the usual case while the user edits)
//   BM_ProjectHit        the same call repeated: the project result is a hit
//   BM_ProjectCores      the editor workspace (python_workspace(): 71 files, target
//                        urllib/parse.py), analysed cold by a fresh service parsing on every
//                        hardware thread and by one parsing on the request's thread alone
//                        (PARSE_THREADS=1), in alternating order, in wall-clock time: what the
//                        second core saves. Target: both cores <= 0.65x one thread.
//
// Each iteration also times the bare tree-sitter parse of every file of the project
// (ts_parser_parse_string, tree deleted), interleaved and in alternating order, so that the
// ratio analysed / bare compares like with like. Both sides are timed in thread CPU time; the
// Time column is the analysed side. After the run, one line per benchmark gives the ratio pooled
// over the reported runs (all repetitions); the miss is held to the target of 1.5x.
//
// The log level is the process's (warning unless SPDLOG_LEVEL says otherwise); the first line
// printed names it. To see what the info lines cost, run with SPDLOG_LEVEL=info 2>/dev/null.
//
// Not thread-safe: single-threaded benchmarks.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/logging.h"
#include "app/ordered_map.h"
#include "app/parser/python_parser.h"
#include "app/services/analysis_service.h"
#include "app/services/cross_file_resolution.h"
#include "app/wire/requests.h"
#include "paired_timing.h"
#include "project_context.h"
#include "python_corpus.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace {

using zorbel::bench::paired_runs;
using zorbel::bench::PairedRun;
using zorbel::bench::pool_reported;
using zorbel::bench::PooledRuns;
using zorbel::bench::spread_text;
using zorbel::bench::time_pairs;

constexpr std::size_t kProjectBytes = std::size_t{5} << 20;
constexpr std::size_t kProjectModules = 200;
constexpr const char* kTarget = "posixpath.py";
constexpr double kRatioTarget = 1.5;
constexpr const char* kMiss = "BM_ProjectMiss";
constexpr const char* kWorkspaceTarget = "urllib/parse.py";
constexpr double kCoresTarget = 0.65;

struct TsParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The project as analyze_project takes it. Lives until exit; benchmarks hold pointers to it.
struct Project {
  zorbel::OrderedMap<std::string> files;  // path -> text, in the corpus's order
  zorbel::SymbolTable symbol_table;
  zorbel::OrderedMap<std::string> import_map;
  std::string target;
  std::size_t bytes = 0;
  std::size_t largest = 0;    // bytes of the largest text
  std::size_t functions = 0;  // symbol-table entries
  std::size_t target_functions = 0;

  mutable zorbel::TextMap file_views;  // what the last view() points at

  // Views of the files as they are now: the edit benchmark changes a text between views.
  zorbel::CrossFileContext view() const {
    file_views = zorbel::text_views(files);
    return {&symbol_table, &import_map, &file_views, target};
  }
};

Project make_project(const zorbel::bench::PythonProject& corpus, const char* target) {
  Project project;
  project.target = target;
  for (const zorbel::bench::PythonModule& module : corpus.modules) {
    project.files.set(module.path, module.text);
    project.bytes += module.text.size();
    project.largest = std::max(project.largest, module.text.size());
  }
  if (!project.files.contains(project.target)) {
    throw std::runtime_error(std::string("the project lacks its target ") + target);
  }
  zorbel::bench::ProjectTables tables = zorbel::bench::make_project_tables(corpus.modules, project.target);
  project.symbol_table = std::move(tables.symbol_table);
  project.import_map = std::move(tables.import_map);
  project.functions = tables.functions;
  project.target_functions = tables.target_functions;
  return project;
}

zorbel::Settings bench_settings(const Project& project) {
  zorbel::Settings settings;
  settings.MAX_FILE_SIZE = static_cast<int64_t>(project.largest);
  settings.CACHE_TIMEOUT = int64_t{3600} * 1000;  // a hit stays a hit for the whole run
  return settings;
}

// The reference: what tree-sitter alone takes for every file of the project.
void parse_all_bare(TSParser* parser, const zorbel::OrderedMap<std::string>& files) {
  for (const auto& [path, text] : files) {
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    benchmark::DoNotOptimize(tree);
    ts_tree_delete(tree);
  }
}

// Callers that other files hold, in the record's callers map.
std::size_t cross_file_callers(const zorbel::AnalysisRecord& record) {
  std::size_t n = 0;
  for (const auto& [name, positions] : record.callers_by_func) {
    for (const zorbel::PositionView position : positions) n += position.file_path() ? 1 : 0;
  }
  return n;
}

// Runs `prepare` untimed, then the bare parses and `analyse` timed, in alternating order so that
// neither side always runs on caches the other warmed.
void interleaved(benchmark::State& state, const std::string& label, Project& project,
                 const std::function<void()>& prepare, const std::function<zorbel::RecordPtr()>& analyse) {
  std::unique_ptr<TSParser, TsParserDeleter> bare(ts_parser_new());
  if (!bare || !ts_parser_set_language(bare.get(), tree_sitter_python())) {
    state.SkipWithError("no Python parser");
    return;
  }
  zorbel::RecordPtr result;
  const PairedRun run = time_pairs(
      state, prepare, [&] { parse_all_bare(bare.get(), project.files); }, [&] { result = analyse(); });
  // A failed analysis would look fast: the target has functions and the project calls them.
  const std::size_t callers = result ? cross_file_callers(*result) : 0;
  if (!result || result->functions.size() != project.target_functions || callers == 0) {
    state.SkipWithError("the project analysis found no cross-file callers: it failed");
    return;
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(project.bytes));
  state.counters["bare_ms"] = 1e3 * run.bare / n;
  state.counters["ratio"] = run.analysed / run.bare;
  state.counters["callers"] = static_cast<double>(callers);
  state.counters["calls"] = static_cast<double>(result->calls.size());
  paired_runs()[label].push_back(run);
}

void BM_ProjectMiss(benchmark::State& state, Project* project) {
  const zorbel::Settings settings = bench_settings(*project);
  std::unique_ptr<zorbel::AnalysisService> service;
  interleaved(
      state, kMiss, *project,
      [&] {
        service.reset();  // the last service and all it cached go, untimed
        service = std::make_unique<zorbel::AnalysisService>(settings);
      },
      [&] { return service->analyze_project(project->view()); });
}

void BM_ProjectMissEdit(benchmark::State& state, Project* project) {
  zorbel::AnalysisService service(bench_settings(*project));
  // The edited file: the first other file that is not blank; its text is restored at the end.
  std::string* edited = nullptr;
  for (auto& [path, text] : project->files) {
    if (path != project->target && !text.empty()) {
      edited = &text;
      break;
    }
  }
  if (edited == nullptr) {
    state.SkipWithError("the project has no other file");
    return;
  }
  const std::string original = *edited;
  service.analyze(*project->files.find(project->target), project->target);  // the target's record is cached
  int64_t edits = 0;
  interleaved(
      state, "BM_ProjectMissEdit", *project,
      [&] { *edited = original + "# edit " + std::to_string(++edits) + "\n"; },
      [&] { return service.analyze_project(project->view()); });
  *edited = original;
}

void BM_ProjectHit(benchmark::State& state, Project* project) {
  zorbel::AnalysisService service(bench_settings(*project));
  service.analyze_project(project->view());
  interleaved(
      state, "BM_ProjectHit", *project, [] {}, [&] { return service.analyze_project(project->view()); });
}

// Wall-clock totals of the two sides of BM_ProjectCores, over every run.
struct CoresRun {
  double all_cores = 0;
  double one_thread = 0;
  int64_t iterations = 0;
};
CoresRun& cores_run() {
  static CoresRun run;
  return run;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_ProjectCores(benchmark::State& state, Project* project) {
  zorbel::Settings all_cores = bench_settings(*project);
  zorbel::Settings one_thread = all_cores;
  one_thread.PARSE_THREADS = 1;
  CoresRun& run = cores_run();
  bool one_first = false;
  for (auto _ : state) {
    double sides[2] = {0, 0};  // [0]: every hardware thread, [1]: one thread
    for (int k = 0; k < 2; ++k) {
      const int side = one_first ? 1 - k : k;
      auto service = std::make_unique<zorbel::AnalysisService>(side == 0 ? all_cores : one_thread);
      const double start = wall_seconds();
      const zorbel::RecordPtr result = service->analyze_project(project->view());
      sides[side] = wall_seconds() - start;
      benchmark::DoNotOptimize(result);
      if (result->calls.empty()) {
        state.SkipWithError("the target's analysis found no calls");
        return;
      }
    }
    one_first = !one_first;
    run.all_cores += sides[0];
    run.one_thread += sides[1];
    ++run.iterations;
    state.SetIterationTime(sides[0]);
  }
  state.counters["one_thread_ms"] = 1e3 * run.one_thread / static_cast<double>(run.iterations);
  state.counters["ratio"] = run.all_cores / run.one_thread;
}

void print_ratios() {
  if (const CoresRun& run = cores_run(); run.iterations > 0) {
    const double ratio = run.all_cores / run.one_thread;
    std::printf(
        "BM_ProjectCores: every hardware thread (%u) / one thread = %.3fx  (%.1f ms / %.1f ms, wall, %lld "
        "cold "
        "analyses each)  target <= %.2fx: %s\n",
        std::thread::hardware_concurrency(), ratio, 1e3 * run.all_cores / static_cast<double>(run.iterations),
        1e3 * run.one_thread / static_cast<double>(run.iterations), static_cast<long long>(run.iterations),
        kCoresTarget, ratio <= kCoresTarget ? "met" : "MISSED");
  }
  for (const auto& [label, all] : paired_runs()) {
    const PooledRuns pooled = pool_reported(all);
    if (pooled.repetitions == 0) continue;
    const double ratio = pooled.ratio();
    const auto n = static_cast<double>(pooled.total.iterations);
    const std::string spread = spread_text(pooled);
    std::printf(
        "%s: b / a = %.3fx%s  (a = %.1f ms bare parses, b = %.1f ms analyze_project, %lld iterations)%s\n",
        label.c_str(), ratio, spread.c_str(), 1e3 * pooled.total.bare / n, 1e3 * pooled.total.analysed / n,
        static_cast<long long>(pooled.total.iterations),
        label == kMiss ? (ratio <= kRatioTarget ? "  target <= 1.5x: met" : "  target <= 1.5x: MISSED") : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static Project project;
  static Project workspace;
  try {
    project = make_project(zorbel::bench::python_project(kProjectBytes, kProjectModules), kTarget);
    workspace = make_project(zorbel::bench::python_workspace(), kWorkspaceTarget);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "project_bench: %s\n", e.what());
    return 1;
  }
  const auto level_name = [](const char* logger) {
    const auto name = spdlog::level::to_string_view(zorbel::get_logger(logger)->level());
    return std::string(name.data(), name.size());
  };
  std::printf("log level: app.parser %s, app.services.analysis_service %s\n",
              level_name("app.parser").c_str(), level_name("app.services.analysis_service").c_str());
  std::printf(
      "project: %zu files, %zu bytes of %s (largest %zu), target %s with %zu functions; "
      "symbol table %zu names, %zu entries; import map %zu modules\n",
      project.files.size(), project.bytes, zorbel::bench::python_stdlib_dir().c_str(), project.largest,
      project.target.c_str(), project.target_functions, project.symbol_table.size(), project.functions,
      project.import_map.size());
  std::fflush(stdout);

  benchmark::RegisterBenchmark(kMiss, BM_ProjectMiss, &project)
      ->UseManualTime()
      ->MinTime(5.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProjectMissEdit", BM_ProjectMissEdit, &project)
      ->UseManualTime()
      ->MinTime(5.0)
      ->Unit(benchmark::kMillisecond);
  // A hit is far shorter than the bare parses timed beside it: a fixed count bounds the run.
  benchmark::RegisterBenchmark("BM_ProjectHit", BM_ProjectHit, &project)
      ->UseManualTime()
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("BM_ProjectCores", BM_ProjectCores, &workspace)
      ->UseManualTime()
      ->Iterations(12)
      ->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}

// HTTP benchmarks of POST /analyze on real Python (the standard library, see python_corpus.h),
// against the in-process analysis of the same text. The HTTP API runs in this process on an
// ephemeral 127.0.0.1 port; requests go through httplib::Client over loopback with keep-alive
// and TCP_NODELAY.
//
//   BM_AnalyzeRoundTrip/<size>   per iteration, four timed sides in rotating order:
//       inproc_cold   AnalysisService::analyze of a fresh text (a cache miss)
//       http_cold     POST /analyze of a fresh text: body read, analysis, JSON writing, transfer
//       http_warm     POST /analyze of a text first analysed less than 2.5 s before (a hit)
//       inproc_warm   AnalysisService::analyze of such a text (digest + lookup)
//       bare_parse    ts_parser_parse_string of a fresh text, tree deleted: the floor of any
//                     analysis, and the reference of the cold round trip's second target
//     The warm text is a fresh text primed, untimed, with one cold analysis on each side; a new
//     one is primed every 2.5 s, since a hit does not renew a record's 5 s cache age.
//     A fresh text is the input with one comment line "# <n>" appended: a new digest, the same
//     work. The request bodies are built outside the timed parts (a client holds its body before
//     it sends). Times are wall clock; "cpu" counters are the CPU time of the whole process
//     (client and server threads) over the same interval. The Time column is http_cold.
//     A cold analysis of a large text deletes its tree in the background once it has answered;
//     after every side, untimed, the benchmark waits for that to finish, so that no side is
//     slowed by the work of the one before.
//   BM_HitParts/1MB   the in-process pieces of a hit, each timed alone: reading the request
//     body, the SHA-256 digest, writing the answer.
// After the run, per size, one line gives the ratios pooled over the reported iterations of
// every repetition, with their targets: cold round trip <= 1.3x the in-process cold analysis,
// for 1 MB a warm round trip <= 0.1x the in-process cold analysis and a cold round trip <= 1.25x
// the bare parse of the same text.
//
// The default settings apply except MAX_FILE_SIZE, raised to 4 MiB: the 1 MB input is the same
// text parser_bench measures (1,033,850 bytes with Debian's Python 3.11), over the default limit.
//
// Not thread-safe: single-threaded benchmarks; the server's own threads answer the requests.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/allocator.h"
#include "app/json_writer.h"
#include "app/logging.h"
#include "app/services/analysis_service.h"
#include "app/wire/analysis_result.h"
#include "app/wire/requests.h"
#include "bare_parse.h"
#include "main.h"
#include "proc_stats.h"
#include "python_corpus.h"
#include "support/serving_thread.h"

namespace {

using zorbel::AnalysisService;
using zorbel::RecordPtr;

constexpr std::pair<const char*, std::size_t> kSizes[] = {{"100KB", std::size_t{100} << 10},
                                                          {"1MB", std::size_t{1} << 20}};
constexpr std::size_t kOneMB = std::size_t{1} << 20;
constexpr int64_t kMaxFileSize = int64_t{4} << 20;
constexpr double kColdTarget = 1.3;
constexpr double kWarmTarget = 0.1;
constexpr double kBareTarget = 1.25;
// A cached record answers for CACHE_TIMEOUT (5 s) after it was stored; the warm sides re-prime
// their text when its last analysis started longer ago than this, so that every warm side is a hit.
constexpr double kPrimeAgeSeconds = 2.5;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPU time of every thread of the process, in seconds: the client's and the server's work.
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// CPU time of the calling thread: not inflated when other processes take the core.
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// One benchmark input: the text and its JSON-quoted form, from which request bodies of the text
// and of its fresh variants are built without quoting a megabyte again.
struct Input {
  std::string label;
  std::string text;
  std::string quoted;  // json_quote(text), with its quotes

  // The text with the comment line "# <n>" appended; the corpus text ends with a line feed.
  std::string fresh_text(uint64_t n) const { return text + "# " + std::to_string(n) + "\n"; }
  std::string body() const { return "{\"code\":" + quoted + "}"; }
  std::string fresh_body(uint64_t n) const {
    std::string b = "{\"code\":";
    b.append(quoted, 0, quoted.size() - 1);
    b += "# " + std::to_string(n) + "\\n\"}";
    return b;
  }
};

// The HTTP API on an ephemeral loopback port, served by a thread of this process.
class InProcessServer {
 public:
  explicit InProcessServer(const zorbel::Settings& settings) : app_(settings), serving_(app_) {}

  int port() const { return serving_.port(); }

 private:
  zorbel::HttpApi app_;
  zorbel::test::ServingThread serving_;
};

// Set in main before any benchmark runs; live until exit.
zorbel::Settings g_settings;
InProcessServer* g_server = nullptr;
uint64_t g_fresh = 0;  // numbers the fresh texts, unique over the run

std::unique_ptr<httplib::Client> make_client() {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", g_server->port());
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);  // as Node's http client does by default
  client->set_read_timeout(120);
  client->set_write_timeout(120);
  return client;
}

// POST /analyze; throws unless the answer is 200 with a body.
std::string post_analyze(httplib::Client& client, const std::string& body) {
  const httplib::Result res = client.Post("/analyze", body, "application/json");
  if (!res) throw std::runtime_error("transport failure: " + httplib::to_string(res.error()));
  if (res->status != 200) {
    throw std::runtime_error("status " + std::to_string(res->status) + ": " + res->body.substr(0, 200));
  }
  if (res->has_header("Content-Encoding")) {
    throw std::runtime_error("the answer came compressed (" + res->get_header_value("Content-Encoding") +
                             "); the figures would include compression");
  }
  return res->body;
}

enum Side { kInprocCold, kHttpCold, kHttpWarm, kInprocWarm, kBareParse, kSides };
constexpr const char* kSideNames[kSides] = {"inproc_cold", "http_cold", "http_warm", "inproc_warm",
                                            "bare_parse"};

using zorbel::bench::make_bare_parser;
using zorbel::bench::parse_and_delete;

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Per size, the totals of every run of BM_AnalyzeRoundTrip, for the closing lines. The reported
// runs (one per repetition) are those with the most iterations; the runs before them only sized
// the count.
struct Run {
  Sample side[kSides];
  int64_t iterations = 0;
};
std::map<std::string, std::vector<Run>>& runs() {
  static std::map<std::string, std::vector<Run>> r;
  return r;
}

void BM_AnalyzeRoundTrip(benchmark::State& state, const Input* input) {
  auto client = make_client();
  AnalysisService service(g_settings);
  const auto bare = make_bare_parser();
  Run run;
  // The warm text: analysed (cold) when primed, then answered from the cache until re-primed.
  double primed_at = -1e9;  // wall time at which its cold analysis started
  uint64_t warm_number = 0;
  std::string warm_text;
  std::string warm_body;
  std::string warm_answer;  // the cold answer, which every hit must repeat byte for byte
  RecordPtr warm_record;    // the in-process record, which a hit hands out itself
  std::size_t answer_bytes = 0;
  int first_side = 0;
  try {
    for (auto _ : state) {
      double http_cold_wall = 0;
      for (int k = 0; k < kSides; ++k) {
        const int side = (first_side + k) % kSides;
        // Untimed preparation of this side's input.
        std::string text;
        std::string body;
        if (side == kInprocCold || side == kBareParse) text = input->fresh_text(++g_fresh);
        if (side == kHttpCold) body = input->fresh_body(++g_fresh);
        if ((side == kHttpWarm || side == kInprocWarm) && wall_seconds() - primed_at > kPrimeAgeSeconds) {
          // A hit does not renew a cached record's age, so priming takes a new text each time.
          warm_number = ++g_fresh;
          warm_text = input->fresh_text(warm_number);
          warm_body = input->fresh_body(warm_number);
          primed_at = wall_seconds();
          warm_answer = post_analyze(*client, warm_body);
          warm_record = service.analyze(warm_text);
        }

        const double wall0 = wall_seconds();
        const double cpu0 = process_cpu_seconds();
        std::string answer;
        RecordPtr record;
        switch (side) {
          case kInprocCold:
            record = service.analyze(text);
            break;
          case kHttpCold:
            answer = post_analyze(*client, body);
            break;
          case kHttpWarm:
            answer = post_analyze(*client, warm_body);
            break;
          case kInprocWarm:
            record = service.analyze(warm_text);
            break;
          case kBareParse:
            if (!parse_and_delete(bare.get(), text)) throw std::runtime_error("the bare parse gave no tree");
            break;
          default:
            break;
        }
        const double wall = wall_seconds() - wall0;
        const double cpu = process_cpu_seconds() - cpu0;
        run.side[side].wall += wall;
        run.side[side].cpu += cpu;
        if (side == kHttpCold) {
          http_cold_wall = wall;
          answer_bytes = answer.size();
        }
        // An analysis that failed into the empty record would look fast; real Python has calls.
        if (record && record->calls.empty()) throw std::runtime_error("the analysis found no calls");
        if (side == kHttpCold && answer.rfind("{\"functions\":[{", 0) != 0) {
          throw std::runtime_error("the answer lists no functions: " + answer.substr(0, 200));
        }
        if (side == kHttpWarm && answer != warm_answer) {
          throw std::runtime_error("the cached answer differs from the fresh one");
        }
        // A hit hands out the stored record itself. The HTTP side cannot be checked that way, but
        // it is primed on the same schedule, which this check shows keeps every warm side a hit.
        if (side == kInprocWarm && record != warm_record) throw std::runtime_error("a warm side missed");
      }
      first_side = (first_side + 1) % kSides;
      state.SetIterationTime(http_cold_wall);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto n = static_cast<double>(state.iterations());
  for (int side = 0; side < kSides; ++side) {
    state.counters[std::string(kSideNames[side]) + "_ms"] = 1e3 * run.side[side].wall / n;
  }
  state.counters["cold_ratio"] = run.side[kHttpCold].wall / run.side[kInprocCold].wall;
  state.counters["warm_ratio"] = run.side[kHttpWarm].wall / run.side[kInprocCold].wall;
  state.counters["cold_vs_bare"] = run.side[kHttpCold].wall / run.side[kBareParse].wall;
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->text.size()));
  run.iterations = state.iterations();
  runs()[input->label].push_back(run);
}

// The server-side pieces of a hit, each alone, in thread CPU time.
void BM_HitParts(benchmark::State& state, const Input* input) {
  AnalysisService service(g_settings);
  const RecordPtr record = service.analyze(input->text);
  const std::string body = input->body();
  double read = 0;
  double digest = 0;
  double write = 0;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    const zorbel::AnalyzeRequest request = zorbel::read_analyze_request(body);
    double t1 = thread_cpu_seconds();
    const std::string key = zorbel::text_digest(request.code);
    double t2 = thread_cpu_seconds();
    const std::string answer = zorbel::write_analysis_result(*record);
    double t3 = thread_cpu_seconds();
    benchmark::DoNotOptimize(key.data());
    answer_bytes = answer.size();
    read += t1 - t0;
    digest += t2 - t1;
    write += t3 - t2;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_request_ms"] = 1e3 * read / n;
  state.counters["sha256_ms"] = 1e3 * digest / n;
  state.counters["write_answer_ms"] = 1e3 * write / n;
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

void print_ratios() {
  for (const auto& [label, size] : kSizes) {
    const auto it = runs().find(label);
    if (it == runs().end() || it->second.empty()) continue;
    int64_t reported_iterations = 0;
    for (const Run& r : it->second) reported_iterations = std::max(reported_iterations, r.iterations);
    Run pooled;
    int reported = 0;
    for (const Run& r : it->second) {
      if (r.iterations != reported_iterations) continue;
      ++reported;
      for (int side = 0; side < kSides; ++side) {
        pooled.side[side].wall += r.side[side].wall;
        pooled.side[side].cpu += r.side[side].cpu;
      }
      pooled.iterations += r.iterations;
    }
    if (reported == 0 || pooled.side[kInprocCold].wall <= 0 || pooled.side[kInprocCold].cpu <= 0) continue;
    const auto n = static_cast<double>(pooled.iterations);
    const auto ms = [&](Side side) { return 1e3 * pooled.side[side].wall / n; };
    const auto wall_ratio = [&](Side side) { return pooled.side[side].wall / pooled.side[kInprocCold].wall; };
    const auto cpu_ratio = [&](Side side) { return pooled.side[side].cpu / pooled.side[kInprocCold].cpu; };
    const double cold = wall_ratio(kHttpCold);
    const double warm = wall_ratio(kHttpWarm);
    const double vs_bare = pooled.side[kHttpCold].wall / pooled.side[kBareParse].wall;
    std::printf(
        "POST /analyze, %s: cold round trip / in-process cold = %.3f (cpu %.3f)%s; warm round trip / "
        "in-process cold = %.3f (cpu %.3f)%s; in-process hit / in-process cold = %.4f  (in-process cold "
        "%.2f ms, cold round trip %.2f ms, warm round trip %.2f ms, in-process hit %.3f ms, wall, %lld "
        "iterations in %d run(s))\n",
        label, cold, cpu_ratio(kHttpCold),
        cold <= kColdTarget ? "  target <= 1.3: met" : "  target <= 1.3: MISSED", warm, cpu_ratio(kHttpWarm),
        size == kOneMB ? (warm <= kWarmTarget ? "  target <= 0.1: met" : "  target <= 0.1: MISSED") : "",
        wall_ratio(kInprocWarm), ms(kInprocCold), ms(kHttpCold), ms(kHttpWarm), ms(kInprocWarm),
        static_cast<long long>(pooled.iterations), reported);
    std::printf(
        "POST /analyze, %s: cold round trip / bare parse = %.3f (cpu %.3f)%s  (bare parse %.2f ms, wall)\n",
        label, vs_bare, pooled.side[kHttpCold].cpu / pooled.side[kBareParse].cpu,
        size != kOneMB           ? ""
        : vs_bare <= kBareTarget ? "  target <= 1.25: met"
                                 : "  target <= 1.25: MISSED",
        ms(kBareParse));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The in-process server runs with the allocator set up as in the server process; the bare
  // parse shares it.
  zorbel::configure_allocator();
  zorbel::init_logging();

  // Inputs live until exit; benchmarks hold pointers to them.
  static std::map<std::string, Input> inputs;
  std::unique_ptr<InProcessServer> server;
  try {
    for (const auto& [label, size] : kSizes) {
      const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(size);
      inputs[label] = Input{label, corpus.text, zorbel::json_quote(corpus.text)};
      std::printf("input %s: %zu bytes, %zu modules of %s, up to %s\n", label, corpus.text.size(),
                  corpus.modules, zorbel::bench::python_stdlib_dir().c_str(), corpus.last_module.c_str());
    }
    g_settings.MAX_FILE_SIZE = kMaxFileSize;
    server = std::make_unique<InProcessServer>(g_settings);
    g_server = server.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_bench: %s\n", e.what());
    return 1;
  }
  std::printf("server: 127.0.0.1:%d in this process, MAX_FILE_SIZE %lld, CACHE_TIMEOUT %lld ms\n",
              server->port(), static_cast<long long>(g_settings.MAX_FILE_SIZE),
              static_cast<long long>(g_settings.CACHE_TIMEOUT));
  std::printf("load average at start: %s\n", zorbel::testkit::load_average().c_str());
  std::fflush(stdout);

  for (const auto& [label, size] : kSizes) {
    benchmark::RegisterBenchmark((std::string("BM_AnalyzeRoundTrip/") + label).c_str(), BM_AnalyzeRoundTrip,
                                 &inputs[label])
        ->UseManualTime()
        ->MinTime(size == kOneMB ? 3.0 : 1.0)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_HitParts/1MB", BM_HitParts, &inputs["1MB"])->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  g_server = nullptr;
  print_ratios();
  std::printf("load average at end: %s\n", zorbel::testkit::load_average().c_str());
  return 0;
}

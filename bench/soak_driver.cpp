// Memory soak: a compressed day of editing against a server with small byte budgets, to show
// that its resident size stays bounded by them while files keep coming, and falls back when
// the traffic stops.
//
//   soak_driver [--seconds=S] [--idle=S] [--files=N] [--state-mb=N] [--cache-mb=N] [--project-mb=N]
//               (defaults 180 s of traffic, 20 s idle, 3000 files, budgets 64, 32 and 32 MiB)
//   soak_driver --burst [--texts=N] [--rest=S]   (defaults 800 texts, 30 s)
//
// --burst measures memory at rest instead: a server with default settings gets N distinct texts
// of 100 KB (python_corpus(100 KB), each with a first line of its own) as POST /analyze without a
// file id, one after another on one connection; the child's VmRSS is read after every 50 and at
// the end (the peak). Then nothing at all is sent for S seconds, and the resident size is read
// every second. The target: RSS after the rest <= 60 % of the burst's peak, reached only if the
// server's own timer sweeps the expired records and hands the memory back.
//
// The server (zorbel::HttpApi on an ephemeral 127.0.0.1 port, see testkit/server_child.h)
// runs in a child forked before any thread exists, with STATE_MB, CACHE_MB and PROJECT_CACHE_MB as
// given, MAX_SESSIONS 1000, SESSION_TIMEOUT 30 s and CACHE_TIMEOUT 5000 ms.
//
// The day: N distinct files, each a piece of the Python standard library (python_corpus.h) cut
// at top-level `def`/`class` lines: a size drawn from 5-50 KB (97 % of the files) or 200-500 KB
// (3 %), the piece ending at the first such line past it (so a little longer). Their openings are
// spread evenly over the traffic time. Three client threads, each with a keep-alive connection
// (TCP_NODELAY, as editor clients) and at most six open files, open a file when it is due
// (POST /analyze with its file_id), then work in their open files: an edit (one line inserted at
// a random line, POST /analyze under the file's id), CodeLens under the id, a highlight, a
// navigation step without code (the server's last text of the file), now and then a project
// request (POST /analyze/project with the file and 2-4 others). After 6-16 such steps a file is
// closed (POST /close), except one in seven, which is left open and never closed.
//
// The child's VmRSS is read every second; the curve is printed every 10 s. When the traffic
// ends, nothing is sent for --idle seconds; then three GET /health, one tiny POST /analyze
// (the result cache is swept on requests) and one POST /close of an unknown file (expired
// navigation sessions are removed on store access), and the resident size a second later.
//
// Every answer must be 200 with the route's JSON, except that a navigation step may be
// answered 404 when the file's state was forgotten under the state budget (counted apart, not
// an error). Anything else, a transport failure included, is an error. The exit status is 1 on
// any error, and when the peak resident size over the baseline (the server started and warmed
// up, before the traffic) exceeds the sum of the three budgets plus a fixed margin of 150 MB.
//
// Not thread-safe beyond what it states: each client thread owns its connection, its files and
// its latencies; the shared counters are atomic and the error log takes a mutex.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/json_writer.h"
#include "child_process.h"
#include "proc_stats.h"
#include "python_corpus.h"
#include "request_texts.h"
#include "server_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kWho = "soak_driver";
constexpr int kClients = 3;
constexpr std::size_t kMaxOpenPerClient = 6;
constexpr int kMinSteps = 6;
constexpr int kMaxSteps = 16;
constexpr int kLeftOpenOneIn = 7;
constexpr std::size_t kSmallMin = std::size_t{5} << 10;
constexpr std::size_t kSmallMax = std::size_t{50} << 10;
constexpr std::size_t kLargeMin = std::size_t{200} << 10;
constexpr std::size_t kLargeMax = std::size_t{500} << 10;
constexpr int kLargePercent = 3;
constexpr std::size_t kCorpusBytes = std::size_t{4} << 20;
constexpr long kMarginMb = 150;
constexpr int kGiveUpAfter = 20;  // transport failures in a row that end a client early

struct Options {
  bool burst = false;
  int burst_texts = 800;
  double rest_seconds = 30;
  double seconds = 180;
  double idle_seconds = 20;
  int files = 3000;
  int64_t state_mb = 64;
  int64_t cache_mb = 32;
  int64_t project_mb = 32;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// ---- the files -----------------------------------------------------------------------------

struct FileSpec {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// N pieces of `corpus`, each starting at its beginning or at a top-level `def`/`class` line and
// ending just before one: from a random start, the first such line past a size drawn for the
// file. Pieces may overlap; each file's text is its own all the same once it is edited.
std::vector<FileSpec> cut_files(const std::string& corpus, int count) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = corpus.find('\n'); at != std::string::npos; at = corpus.find('\n', at + 1)) {
    if (corpus.compare(at + 1, 4, "def ") == 0 || corpus.compare(at + 1, 6, "class ") == 0) {
      starts.push_back(at + 1);
    }
  }
  std::mt19937 rng(20240917);
  std::vector<FileSpec> files;
  files.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(files.size()) < count) {
    const bool large = std::uniform_int_distribution<int>(0, 99)(rng) < kLargePercent;
    const std::size_t want = large ? std::uniform_int_distribution<std::size_t>(kLargeMin, kLargeMax)(rng)
                                   : std::uniform_int_distribution<std::size_t>(kSmallMin, kSmallMax)(rng);
    const std::size_t start = starts[std::uniform_int_distribution<std::size_t>(0, starts.size() - 1)(rng)];
    const auto end = std::lower_bound(starts.begin(), starts.end(), start + want);
    if (end == starts.end()) continue;  // too close to the end of the text
    files.push_back(FileSpec{start, *end - start});
  }
  return files;
}

using zorbel::bench::function_names;

std::string file_id(int k) {
  return "file:///soak/pkg" + std::to_string(k / 100) + "/mod" + std::to_string(k) + ".py";
}
std::string project_path(int k) {
  return "/soak/pkg" + std::to_string(k / 100) + "/mod" + std::to_string(k) + ".py";
}

// Inserts one statement line at the start of a random non-blank line whose previous line does
// not continue into it, indented as that line: a call of one of the file's functions.
void edit(std::string& text, const std::vector<std::string>& functions, uint64_t n, std::mt19937& rng) {
  std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
  for (int tries = 0; tries < 50; ++tries) {
    const std::size_t newline = text.find('\n', at);
    if (newline == std::string::npos || newline + 1 >= text.size()) {
      at = 0;
      continue;
    }
    at = newline + 1;
    std::size_t indent_end = at;
    while (indent_end < text.size() && (text[indent_end] == ' ' || text[indent_end] == '\t')) ++indent_end;
    if (indent_end >= text.size() || text[indent_end] == '\n' || text[indent_end] == '#') continue;
    std::size_t prev = newline;
    while (prev > 0 && (text[prev - 1] == ' ' || text[prev - 1] == '\r')) --prev;
    const char last = prev > 0 ? text[prev - 1] : '\n';
    if (last == ',' || last == '(' || last == '[' || last == '{' || last == '\\') continue;
    break;
  }
  const std::string callee =
      functions.empty() ? std::string("len")
                        : functions[std::uniform_int_distribution<std::size_t>(0, functions.size() - 1)(rng)];
  std::size_t indent_end = at;
  while (indent_end < text.size() && (text[indent_end] == ' ' || text[indent_end] == '\t')) ++indent_end;
  const std::string line = text.substr(at, indent_end - at) + "soak_" + std::to_string(n) + " = " + callee +
                           "(" + std::to_string(n) + ")\n";
  text.insert(at, line);
}

// ---- the clients ---------------------------------------------------------------------------

enum Route { kOpen, kEdit, kCodeLens, kHighlight, kNavigate, kProject, kClose, kRoutes };
constexpr const char* kRouteNames[kRoutes] = {"open /analyze", "edit /analyze",    "/codelens", "/highlight",
                                              "/navigate",     "/analyze/project", "/close"};
constexpr const char* kPaths[kRoutes] = {"/analyze",  "/analyze",         "/codelens", "/highlight",
                                         "/navigate", "/analyze/project", "/close"};
// How each route's answer starts: its first key, in the writers' declared order.
constexpr const char* kAnswerStarts[kRoutes] = {
    "{\"functions\":", "{\"functions\":", "{\"items\":",  "{\"callers\":",
    "{\"line\":",      "{\"functions\":", "{\"file_id\":"};

struct Latency {
  uint32_t micros;
  uint8_t route;
};

struct Shared {
  const std::string* corpus = nullptr;
  const std::vector<FileSpec>* files = nullptr;
  int port = 0;
  Clock::time_point start;
  Clock::time_point deadline;
  double open_interval = 0;  // seconds between two files' openings
  std::atomic<int> next_file{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> navigate_unknown{0};  // 404: the file's state was forgotten
  std::atomic<uint64_t> closed{0};
  std::atomic<uint64_t> left_open{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> per_route[kRoutes] = {};
};

std::mutex g_error_mutex;
std::vector<std::string> g_error_samples;

void note_error(const std::string& what) {
  std::lock_guard lock(g_error_mutex);
  if (g_error_samples.size() < 10) g_error_samples.push_back(what);
}

struct OpenFile {
  int k = 0;
  std::string id;
  std::string text;
  std::vector<std::string> functions;
  int steps_left = 0;
  bool leave_open = false;
  std::string navigating;  // the function of the navigation under way; empty when none
  int64_t index = 0;
};

class Client {
 public:
  Client(int index, Shared& shared)
      : index_(index),
        shared_(shared),
        rng_(static_cast<unsigned>(7000 + index)),
        http_("127.0.0.1", shared.port) {
    http_.set_keep_alive(true);
    // As editor clients do; with Nagle on, a body written after its headers waits for the
    // server's delayed acknowledgement.
    http_.set_tcp_nodelay(true);
    http_.set_connection_timeout(5);
    http_.set_read_timeout(120);
    http_.set_write_timeout(120);
    latencies_.reserve(1 << 16);
  }

  void run() {
    while (Clock::now() < shared_.deadline && failures_in_a_row_ < kGiveUpAfter) {
      if (open_.size() < kMaxOpenPerClient && open_due_file()) continue;
      if (open_.empty()) {
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      const std::size_t which = std::uniform_int_distribution<std::size_t>(0, open_.size() - 1)(rng_);
      step(which);
      if (open_[which].steps_left <= 0) finish(which);
    }
    if (failures_in_a_row_ >= kGiveUpAfter) {
      std::fprintf(stderr, "%s: client %d gave up after %d transport failures in a row\n", kWho, index_,
                   kGiveUpAfter);
    }
  }

  const std::vector<Latency>& latencies() const { return latencies_; }

 private:
  // Claims and opens the next file when its time has come; false when none is due.
  bool open_due_file() {
    int k = shared_.next_file.load();
    const auto files = static_cast<int>(shared_.files->size());
    while (k < files && seconds_since(shared_.start) >= k * shared_.open_interval) {
      if (shared_.next_file.compare_exchange_weak(k, k + 1)) {
        OpenFile f;
        f.k = k;
        f.id = file_id(k);
        const FileSpec& spec = (*shared_.files)[static_cast<std::size_t>(k)];
        f.text = shared_.corpus->substr(spec.offset, spec.length);
        f.functions = function_names(f.text);
        f.steps_left = std::uniform_int_distribution<int>(kMinSteps, kMaxSteps)(rng_);
        f.leave_open = std::uniform_int_distribution<int>(0, kLeftOpenOneIn - 1)(rng_) == 0;
        post(kOpen,
             "{\"code\":" + zorbel::json_quote(f.text) + ",\"file_id\":" + zorbel::json_quote(f.id) + "}");
        open_.push_back(std::move(f));
        return true;
      }
    }
    return false;
  }

  const std::string& some_function(const OpenFile& f) {
    static const std::string kNone = "main";
    if (f.functions.empty()) return kNone;
    return f.functions[std::uniform_int_distribution<std::size_t>(0, f.functions.size() - 1)(rng_)];
  }

  void step(std::size_t which) {
    OpenFile& f = open_[which];
    --f.steps_left;
    const int r = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (r < 40) {
      edit(f.text, f.functions, ++edits_, rng_);
      post(kEdit,
           "{\"code\":" + zorbel::json_quote(f.text) + ",\"file_id\":" + zorbel::json_quote(f.id) + "}");
    } else if (r < 55) {
      post(kCodeLens,
           "{\"code\":" + zorbel::json_quote(f.text) + ",\"file_id\":" + zorbel::json_quote(f.id) + "}");
    } else if (r < 65) {
      post(kHighlight, "{\"code\":" + zorbel::json_quote(f.text) +
                           ",\"function_name\":" + zorbel::json_quote(some_function(f)) + "}");
    } else if (r < 93) {
      std::string direction = "next";
      if (f.navigating.empty() || std::uniform_int_distribution<int>(0, 3)(rng_) == 0) {
        f.navigating = some_function(f);
        f.index = 0;
        direction = "first";
      } else if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) {
        direction = "prev";
      }
      const std::string answer = post(kNavigate, "{\"function_name\":" + zorbel::json_quote(f.navigating) +
                                                     ",\"file_id\":" + zorbel::json_quote(f.id) +
                                                     ",\"current_index\":" + std::to_string(f.index) +
                                                     ",\"direction\":\"" + direction + "\"}");
      const std::size_t at = answer.find("\"index\":");
      if (at != std::string::npos) f.index = std::atoll(answer.c_str() + at + 8);
    } else {
      project_request(which);
    }
  }

  // The file and 2-4 others: this client's other open files first, then files of the day under
  // 60 KB as they were cut.
  void project_request(std::size_t which) {
    const OpenFile& target = open_[which];
    const int others = std::uniform_int_distribution<int>(2, 4)(rng_);
    std::vector<std::pair<std::string, const std::string*>> files{{project_path(target.k), &target.text}};
    std::vector<std::string> owned;
    owned.reserve(static_cast<std::size_t>(others));
    for (std::size_t i = 0; i < open_.size() && static_cast<int>(files.size()) <= others; ++i) {
      if (i != which) files.emplace_back(project_path(open_[i].k), &open_[i].text);
    }
    for (int tries = 0; tries < 100 && static_cast<int>(files.size()) <= others; ++tries) {
      const int k = std::uniform_int_distribution<int>(0, static_cast<int>(shared_.files->size()) - 1)(rng_);
      const FileSpec& spec = (*shared_.files)[static_cast<std::size_t>(k)];
      const std::string path = project_path(k);
      if (spec.length > (std::size_t{60} << 10) ||
          std::any_of(files.begin(), files.end(), [&](const auto& p) { return p.first == path; })) {
        continue;
      }
      owned.push_back(shared_.corpus->substr(spec.offset, spec.length));
      files.emplace_back(path, &owned.back());
    }
    std::string body = "{\"files\":{";
    std::string paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) {
        body += ',';
        paths += ',';
      }
      body += zorbel::json_quote(files[i].first) + ":" + zorbel::json_quote(*files[i].second);
      paths += zorbel::json_quote(files[i].first);
    }
    body += "},\"project_context\":{\"project_root\":\"/soak\",\"file_paths\":[" + paths +
            "],\"import_map\":{},\"symbol_table\":{}},\"target_file\":" + zorbel::json_quote(files[0].first) +
            "}";
    post(kProject, body);
  }

  void finish(std::size_t which) {
    if (open_[which].leave_open) {
      shared_.left_open.fetch_add(1);
    } else {
      post(kClose, "{\"file_id\":" + zorbel::json_quote(open_[which].id) + "}");
      shared_.closed.fetch_add(1);
    }
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(which));
  }

  // Sends one request and checks its answer; returns the answer's body when it was a 200.
  std::string post(Route route, const std::string& body) {
    const auto start = Clock::now();
    httplib::Result res = http_.Post(kPaths[route], body, "application/json");
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    shared_.requests.fetch_add(1);
    shared_.per_route[route].fetch_add(1);
    shared_.bytes_sent.fetch_add(body.size());
    latencies_.push_back(
        Latency{static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)), static_cast<uint8_t>(route)});
    if (!res) {
      ++failures_in_a_row_;
      shared_.errors.fetch_add(1);
      note_error(std::string(kRouteNames[route]) + ": transport failure: " + httplib::to_string(res.error()));
      return {};
    }
    failures_in_a_row_ = 0;
    if (route == kNavigate && res->status == 404) {
      shared_.navigate_unknown.fetch_add(1);
      return {};
    }
    if (res->status != 200 || res->body.rfind(kAnswerStarts[route], 0) != 0 || res->body.back() != '}') {
      shared_.errors.fetch_add(1);
      note_error(std::string(kRouteNames[route]) + ": status " + std::to_string(res->status) + ": " +
                 res->body.substr(0, 160));
      return {};
    }
    return std::move(res->body);
  }

  int index_;
  Shared& shared_;
  std::mt19937 rng_;
  httplib::Client http_;
  std::vector<OpenFile> open_;
  std::vector<Latency> latencies_;
  uint64_t edits_ = 0;
  int failures_in_a_row_ = 0;
};

using zorbel::testkit::percentile_ms;

// ---- the run -------------------------------------------------------------------------------

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--burst") {
      o.burst = true;
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    const std::string name = arg.substr(2, eq - 2);
    const char* value = arg.c_str() + eq + 1;
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(v >= 0) || v > 1e6) return false;
    if (name == "texts" && v >= 1 && v == std::floor(v)) {
      o.burst_texts = static_cast<int>(v);
    } else if (name == "rest" && v > 0) {
      o.rest_seconds = v;
    } else if (name == "seconds" && v > 0) {
      o.seconds = v;
    } else if (name == "idle") {
      o.idle_seconds = v;
    } else if (name == "files" && v >= 1 && v == std::floor(v)) {
      o.files = static_cast<int>(v);
    } else if (name == "state-mb" && v == std::floor(v)) {
      o.state_mb = static_cast<int64_t>(v);
    } else if (name == "cache-mb" && v == std::floor(v)) {
      o.cache_mb = static_cast<int64_t>(v);
    } else if (name == "project-mb" && v == std::floor(v)) {
      o.project_mb = static_cast<int64_t>(v);
    } else {
      return false;
    }
  }
  return true;
}

struct Sample {
  double t = 0;
  long rss_kb = 0;
  uint64_t requests = 0;
};

// The cheap requests an editor sends while the user is away: /health, one tiny /analyze (the
// result cache is swept on requests) and the /close of a file the server never saw. Returns the
// number of answers that were not 200.
int idle_requests(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  int bad = 0;
  for (int i = 0; i < 3; ++i) {
    const auto res = client.Get("/health");
    if (!res || res->status != 200) ++bad;
  }
  const auto analyze = client.Post(
      "/analyze", "{\"code\":\"def f():\\n    g()\\n\\ndef g():\\n    pass\\n\"}", "application/json");
  if (!analyze || analyze->status != 200) ++bad;
  const auto close =
      client.Post("/close", "{\"file_id\":\"file:///soak/never-opened.py\"}", "application/json");
  if (!close || close->status != 200) ++bad;
  if (bad > 0) note_error("idle requests: " + std::to_string(bad) + " answers not 200");
  return bad;
}

int run(const Options& o, zorbel::testkit::ServerChild& child) {
  const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(kCorpusBytes);
  const std::vector<FileSpec> files = cut_files(corpus.text, o.files);
  std::size_t total = 0, large = 0, smallest = SIZE_MAX, largest = 0;
  for (const FileSpec& f : files) {
    total += f.length;
    large += f.length >= kLargeMin ? 1 : 0;
    smallest = std::min(smallest, f.length);
    largest = std::max(largest, f.length);
  }
  std::printf(
      "files: %d distinct ids, %zu..%zu bytes (mean %zu, %zu of 200 KB or more, %.1f MB in all), cut from "
      "%zu modules of %s\n",
      o.files, smallest, largest, total / files.size(), large, static_cast<double>(total) / 1e6,
      corpus.modules, zorbel::bench::python_stdlib_dir().c_str());
  std::printf(
      "day: %.0f s of traffic, one file opened every %.0f ms, %d client threads (keep-alive) with up to %zu "
      "open files each; per file %d-%d steps (40%% edit, 15%% codelens, 10%% highlight, 28%% navigate, "
      "7%% project of 3-5 files), then /close, except 1 in %d never closed; then %.0f s idle\n",
      o.seconds, 1000.0 * o.seconds / o.files, kClients, kMaxOpenPerClient, kMinSteps, kMaxSteps,
      kLeftOpenOneIn, o.idle_seconds);

  // Warm-up, then the baseline: the server started, its parsers made, before the day.
  if (idle_requests(child.port) > 0) return 1;
  std::this_thread::sleep_for(milliseconds(1000));
  const long baseline_kb = zorbel::testkit::proc_status_kb(child.pid(), "VmRSS");
  std::printf("baseline RSS %.1f MB\n\n   time      RSS  requests\n", mb(baseline_kb));
  std::fflush(stdout);

  Shared shared;
  shared.corpus = &corpus.text;
  shared.files = &files;
  shared.port = child.port;
  shared.open_interval = o.seconds / o.files;
  shared.start = Clock::now();
  shared.deadline =
      shared.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  std::vector<Sample> samples;
  Sample peak{0, baseline_kb, 0};
  const auto sample = [&](double t) {
    const Sample s{t, zorbel::testkit::proc_status_kb(child.pid(), "VmRSS"), shared.requests.load()};
    samples.push_back(s);
    if (s.rss_kb > peak.rss_kb) peak = s;
    return s;
  };
  const auto print = [](const Sample& s, const char* note) {
    std::printf("  %5.0f s %6.1f MB %9" PRIu64 "%s\n", s.t, mb(s.rss_kb), s.requests, note);
    std::fflush(stdout);
  };

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(i, shared));
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c] { c->run(); });

  for (int second = 1; Clock::now() < shared.deadline; ++second) {
    std::this_thread::sleep_until(shared.start + std::chrono::seconds(second));
    const Sample s = sample(seconds_since(shared.start));
    if (second % 10 == 0) print(s, "");
  }
  for (auto& t : threads) t.join();
  const Sample end = sample(seconds_since(shared.start));
  print(end, "  end of traffic");

  const auto idle_start = Clock::now();
  for (int second = 1; second <= static_cast<int>(o.idle_seconds); ++second) {
    std::this_thread::sleep_until(idle_start + std::chrono::seconds(second));
    const Sample s = sample(seconds_since(shared.start));
    if (second % 5 == 0) print(s, "  idle");
  }
  std::this_thread::sleep_until(idle_start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.idle_seconds)));
  const int idle_bad = idle_requests(child.port);
  std::this_thread::sleep_for(milliseconds(1000));
  const Sample after = sample(seconds_since(shared.start));
  print(after, "  after idle + 3 /health, 1 tiny /analyze, 1 /close");
  const long hwm_kb = zorbel::testkit::proc_status_kb(child.pid(), "VmHWM");

  // Figures.
  const double traffic_seconds = end.t;
  std::printf("\nrequests: %" PRIu64 " in %.1f s (%.1f/s), %.1f MB sent; errors %" PRIu64
              "; navigation 404 after eviction %" PRIu64 "\n",
              shared.requests.load(), traffic_seconds,
              static_cast<double>(shared.requests.load()) / traffic_seconds,
              static_cast<double>(shared.bytes_sent.load()) / 1e6, shared.errors.load(),
              shared.navigate_unknown.load());
  std::printf(
      "files: %d of %d opened, %" PRIu64 " closed, %" PRIu64
      " left open for good, %d still open at the end\n",
      std::min(shared.next_file.load(), o.files), o.files, shared.closed.load(), shared.left_open.load(),
      std::max(0, std::min(shared.next_file.load(), o.files) - static_cast<int>(shared.closed.load()) -
                      static_cast<int>(shared.left_open.load())));
  std::vector<uint32_t> per_route[kRoutes];
  for (const auto& c : clients) {
    for (const Latency& l : c->latencies()) per_route[l.route].push_back(l.micros);
  }
  for (int r = 0; r < kRoutes; ++r) {
    std::sort(per_route[r].begin(), per_route[r].end());
    std::printf("  %-17s %7zu  p50 %7.2f ms  p99 %8.2f ms\n", kRouteNames[r], per_route[r].size(),
                percentile_ms(per_route[r], 50), percentile_ms(per_route[r], 99));
  }
  const long budgets_mb = static_cast<long>(o.state_mb + o.cache_mb + o.project_mb);
  const double growth_mb = mb(peak.rss_kb - baseline_kb);
  const bool bounded = growth_mb <= static_cast<double>(budgets_mb + kMarginMb);
  std::printf(
      "\nkey points: baseline %.1f MB; peak %.1f MB at %.0f s (VmHWM %.1f MB); end of traffic %.1f MB; "
      "after %.0f s idle %.1f MB\n",
      mb(baseline_kb), mb(peak.rss_kb), peak.t, mb(hwm_kb), mb(end.rss_kb), o.idle_seconds, mb(after.rss_kb));
  std::printf("budgets: STATE %" PRId64 " + CACHE %" PRId64 " + PROJECT_CACHE %" PRId64
              " = %ld MB; peak - baseline "
              "= %.1f MB %s %ld MB (budgets + margin %ld MB): %s\n",
              o.state_mb, o.cache_mb, o.project_mb, budgets_mb, growth_mb, bounded ? "<=" : ">",
              budgets_mb + kMarginMb, kMarginMb, bounded ? "bounded" : "NOT BOUNDED");
  std::printf(
      "fall-back: %.1f MB from the peak, %.1f MB from the end of traffic; after idle - baseline = %.1f MB "
      "(the state and project budgets, %" PRId64 " MB, are not time-limited)\n",
      mb(peak.rss_kb - after.rss_kb), mb(end.rss_kb - after.rss_kb), mb(after.rss_kb - baseline_kb),
      o.state_mb + o.project_mb);
  {
    std::lock_guard lock(g_error_mutex);
    for (const std::string& e : g_error_samples) std::printf("error: %s\n", e.c_str());
  }
  return shared.errors.load() == 0 && idle_bad == 0 && bounded && shared.requests.load() > 0 ? 0 : 1;
}

// The burst and the rest that follows it, described at the top of the file.
int burst(const Options& o, zorbel::testkit::ServerChild& child) {
  constexpr double kTarget = 0.6;
  const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(std::size_t{100} << 10);
  std::printf(
      "burst: %d distinct texts of %zu bytes, POST /analyze without a file id; then %.0f s with no request\n",
      o.burst_texts, corpus.text.size(), o.rest_seconds);
  httplib::Client client("127.0.0.1", child.port);
  client.set_read_timeout(60);
  // Warm-up and baseline: the server started, its parsers made.
  if (idle_requests(child.port) > 0) return 1;
  std::this_thread::sleep_for(milliseconds(1000));
  const long baseline_kb = zorbel::testkit::proc_status_kb(child.pid(), "VmRSS");
  long peak_kb = baseline_kb;
  const auto start = Clock::now();
  for (int n = 0; n < o.burst_texts; ++n) {
    const std::string code = "# burst " + std::to_string(n) + "\n" + corpus.text;
    const auto res =
        client.Post("/analyze", "{\"code\":" + zorbel::json_quote(code) + "}", "application/json");
    if (!res || res->status != 200 || res->body.rfind("{\"functions\":", 0) != 0) {
      std::fprintf(stderr, "%s: burst text %d was not answered 200 with a record\n", kWho, n);
      return 1;
    }
    if (n % 50 == 49 || n + 1 == o.burst_texts) {
      peak_kb = std::max(peak_kb, zorbel::testkit::proc_status_kb(child.pid(), "VmRSS"));
    }
  }
  const double burst_seconds = seconds_since(start);
  std::printf("baseline RSS %.1f MB; burst of %.1f s, peak RSS %.1f MB\n", mb(baseline_kb), burst_seconds,
              mb(peak_kb));
  const auto rest_start = Clock::now();
  long rest_kb = peak_kb;
  for (int second = 1; second <= static_cast<int>(std::ceil(o.rest_seconds)); ++second) {
    std::this_thread::sleep_until(rest_start + std::chrono::seconds(second));
    rest_kb = zorbel::testkit::proc_status_kb(child.pid(), "VmRSS");
    if (second % 5 == 0) std::printf("  rest %3d s: RSS %6.1f MB\n", second, mb(rest_kb));
  }
  const double ratio = static_cast<double>(rest_kb) / static_cast<double>(peak_kb);
  std::printf("RSS after %.0f s at rest %.1f MB / burst peak %.1f MB = %.2f; target <= %.2f: %s\n",
              o.rest_seconds, mb(rest_kb), mb(peak_kb), ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
  return 0;
}

// Starts a server child with `settings`, runs `body(child)` against it and stops it. Returns
// body's status, or 1 when the server did not start, `body` threw or the server exited badly.
template <typename Body>
int with_server_child(const zorbel::Settings& settings, Body&& body) {
  zorbel::testkit::ServerChild child;
  try {
    zorbel::testkit::ServerChildOptions options;
    options.settings = settings;
    options.who = "soak_driver server";
    child = zorbel::testkit::start_server_child(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }
  zorbel::testkit::ServerChildGuard guard(child);
  if (child.port <= 0) {
    std::fprintf(stderr, "%s: the server did not start\n", kWho);
    return 1;
  }
  int status = 1;
  try {
    status = body(child);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    status = 1;
  }
  const int child_status = guard.stop();
  if (child_status != 0) {
    std::fprintf(stderr, "%s: the server exited with status %d\n", kWho, child_status);
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: %s [--seconds=S] [--idle=S] [--files=N] [--state-mb=N] [--cache-mb=N] [--project-mb=N]\n"
        "       (defaults 180, 20, 3000, 64, 32, 32)\n"
        "       %s --burst [--texts=N] [--rest=S]   (defaults 800, 30)\n",
        kWho, kWho);
    return 2;
  }
  zorbel::testkit::stop_children_on_signals();

  // The server child is started first, while this process has one thread.
  if (options.burst) {
    return with_server_child(zorbel::Settings{}, [&](zorbel::testkit::ServerChild& child) {
      std::printf("server: process %d on 127.0.0.1:%d; default settings\n", static_cast<int>(child.pid()),
                  child.port);
      return burst(options, child);
    });
  }
  zorbel::Settings settings;
  settings.STATE_MB = options.state_mb;
  settings.CACHE_MB = options.cache_mb;
  settings.PROJECT_CACHE_MB = options.project_mb;
  settings.MAX_SESSIONS = 1000;
  settings.SESSION_TIMEOUT = 30;
  settings.CACHE_TIMEOUT = 5000;
  return with_server_child(settings, [&](zorbel::testkit::ServerChild& child) {
    std::printf("server: process %d on 127.0.0.1:%d; STATE_MB=%" PRId64 " CACHE_MB=%" PRId64
                " PROJECT_CACHE_MB=%" PRId64 " MAX_SESSIONS=%" PRId64 " SESSION_TIMEOUT=%" PRId64
                " s CACHE_TIMEOUT=%" PRId64 " ms\n",
                static_cast<int>(child.pid()), child.port, settings.STATE_MB, settings.CACHE_MB,
                settings.PROJECT_CACHE_MB, settings.MAX_SESSIONS, settings.SESSION_TIMEOUT,
                settings.CACHE_TIMEOUT);
    return run(options, child);
  });
}

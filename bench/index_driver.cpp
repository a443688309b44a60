// The language server on large workspaces: how soon an opened file gets its callers, how long
// the whole workspace takes to index, cold and from the on-disk cache, and the resident size
// then, held against a bare tree-sitter parse of the same files on as many threads as the
// server has index workers, one per core it may use, in the same run (the mean of one parse right
// before the cold index and one right after it).
//
//   index_driver --zorbel=build-bench/zorbel_lsp [--sizes=1000,10000,50000] [--rounds=3] [--cores=N]
//                [--scratch=DIR] [--keep] [--pyright=<dir>/node_modules/pyright/langserver.index.js]
//
// --cores=N pins this driver, and so every server and parse it runs, to the first N CPUs it may
// use: the figures of an N-core machine on a larger one.
//
// Each size runs `rounds` cold indexes (each from an empty cache), with a bare parse before the
// first and after each: round i is held against the mean of the parses on either side of it.
// On a shared machine one figure can be off by a tenth either way, so the round whose ratio is
// the median is the one reported (every round is printed too).
//
// For each size N a workspace of exactly N .py files is written under the scratch directory:
// the standard library's files (python_stdlib_dir(), installed packages and the directories the
// server never enters left out) copied as copy000/..., copy001/... until N are written, each
// copy after the first with a comment that makes its texts its own. Each server run starts with `initialized`
// at t0, opens copy000/json/encoder.py at once and asks for the incoming calls of `_make_iterencode`: the
// first answer. The index is complete at the end of the progress the server creates
// (window/workDoneProgress/create); a server that creates none is complete at its "Indexed " log line (polled
// every 10 ms). The cold run gets an empty XDG_CACHE_HOME, the warm run the same directory after it.
//
// pyright, when given, answers the same question at 1,000 files. Every target is a ratio of two
// figures of this run. Exit status 1 when a server fails to answer.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/cores.h"
#include "app/lsp/uri.h"
#include "app/lsp/workspace_scan.h"
#include "bare_parse.h"
#include "child_process.h"
#include "driver_flags.h"
#include "lsp_connection.h"
#include "proc_stats.h"
#include "python_corpus.h"
#include "source_position.h"

extern char** environ;

namespace {

using zorbel::bench::flag;
using zorbel::bench::has_switch;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorbel::testkit::ChildProcess;
using zorbel::testkit::json_string;
using zorbel::testkit::LspConnection;
using zorbel::testkit::LspMessage;

constexpr auto kPhase = std::chrono::minutes(10);
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kLogPoll = std::chrono::milliseconds(10);
constexpr std::size_t kPyrightSize = 1000;

// The opened file and the function whose callers are asked for.
const std::string kOpenFile = "json/encoder.py";
const std::string kDefinition = "def _make_iterencode(";
const std::string kName = "_make_iterencode";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SourceFile {
  std::string path;  // relative to the standard library, "/" separators
  std::string text;
};

// Every .py file of the standard library the server would index, sorted by path: installed
// packages and the directories the server skips ("venv", caches) are left out, and so are files
// over its size bound, so that a workspace of N copies holds N files the server reads.
std::vector<SourceFile> stdlib_sources() {
  const fs::path dir = zorbel::bench::python_stdlib_dir();
  const std::size_t max_bytes = zorbel::lsp::ScanLimits{}.max_file_bytes;
  std::vector<SourceFile> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name == "site-packages" || name == "dist-packages" ||
          zorbel::lsp::is_skipped_directory_name(name) || fs::exists(it->path() / "pyvenv.cfg")) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (it->path().extension() != ".py" || !it->is_regular_file()) continue;
    std::string text = read_file(it->path());
    if (text.size() > max_bytes) continue;
    out.push_back({it->path().lexically_relative(dir).generic_string(), std::move(text)});
  }
  if (ec || out.empty()) {
    throw std::runtime_error("no Python files in " + dir.string() +
                             " (install libpython3.11-stdlib: ZORBEL_WITH_BENCH=1 scripts/install-deps,"
                             " or point ZORBEL_PYTHON_STDLIB at a directory of *.py files)");
  }
  std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return out;
}

struct Workspace {
  std::string root;
  std::vector<const std::string*> texts;  // the N files' texts, in the order written
  std::size_t bytes = 0;
};

std::string copy_name(std::size_t copy) {
  char name[32];
  std::snprintf(name, sizeof name, "copy%03zu", copy);
  return name;
}

// Writes exactly `files` files under `root` (emptied first): whole copies of `sources`, the
// last one partial. Bytes are written anew for each file: the server knows a file by its
// inode, so links would not count as files. Every copy after the first ends in a comment that
// names it, so that no two files have the same text, as in a real workspace: the server's
// cache is keyed by text, and identical copies would make a cold run partly warm. The bare
// parse reads the texts without that comment, which costs next to nothing to parse.
Workspace write_workspace(const std::string& root, const std::vector<SourceFile>& sources,
                          std::size_t files) {
  fs::remove_all(root);
  fs::create_directories(root);
  Workspace w;
  w.root = fs::canonical(root).string();
  std::set<fs::path> made;
  for (std::size_t i = 0; i < files; ++i) {
    const SourceFile& source = sources[i % sources.size()];
    const fs::path path = fs::path(w.root) / copy_name(i / sources.size()) / source.path;
    if (made.insert(path.parent_path()).second) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(source.text.data(), static_cast<std::streamsize>(source.text.size()));
    const std::size_t copy = i / sources.size();
    const std::string mark = copy == 0 ? "" : "\n# " + copy_name(copy) + "\n";
    out.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    w.texts.push_back(&source.text);
    w.bytes += source.text.size() + mark.size();
  }
  return w;
}

// Wall time of a bare tree-sitter parse of every text on `threads` threads, each with its
// parser, taking the next text from a shared counter.
double bare_parse_seconds(const std::vector<const std::string*>& texts, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    zorbel::bench::BareParser parser = zorbel::bench::make_bare_parser();
    for (std::size_t i = next++; i < texts.size(); i = next++) {
      if (!zorbel::bench::parse_and_delete(parser.get(), *texts[i])) failed = true;
    }
  };
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < threads; ++i) others.emplace_back(work);
  work();
  for (std::thread& t : others) t.join();
  const double s = seconds(Clock::now() - t0);
  if (failed) throw std::runtime_error("tree-sitter gave no tree for a file");
  return s;
}

// Narrows this process, and every thread and child it starts after, to the first `n` CPUs of
// those it may use. False when the system refuses.
bool pin_to_first_cores(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(CPU_COUNT(&pinned)) < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) CPU_SET(cpu, &pinned);
  }
  return sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

std::size_t directory_bytes(const fs::path& dir) {
  std::size_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += static_cast<std::size_t>(it->file_size(size_ec));
  }
  return total;
}

using zorbel::bench::position_of;

std::string json_text(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  v.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// What the reader thread sees of the server's work-done progress.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::string> created;  // tokens (JSON text) of window/workDoneProgress/create
  std::string indexing;              // the token whose begin is titled "Indexing", once seen
  std::size_t reports = 0;           // reports of any created token
  std::string last_message;          // the last report's message
  // When each report arrived, and how many files it said were done (the X of "X of Y files").
  std::vector<std::pair<Clock::time_point, std::size_t>> done_at;
  struct End {
    std::string token;
    Clock::time_point at;
    long rss_kb = -1;
    long hwm_kb = -1;
  };
  std::vector<End> ends;
};

void note_progress(ProgressLog& log, pid_t pid, const LspMessage& m) {
  if (!m.has("method") || !m["method"].IsString()) return;
  const std::string_view method = m["method"].GetString();
  if (m.is_server_request() && method == "window/workDoneProgress/create") {
    if (!m.has("params") || !m["params"].IsObject() || !m["params"].HasMember("token")) return;
    std::lock_guard lock(log.mutex);
    log.created.push_back(json_text(m["params"]["token"]));
    return;
  }
  if (!m.is_notification() || method != "$/progress" || !m.has("params") || !m["params"].IsObject()) return;
  const auto& params = m["params"];
  if (!params.HasMember("token") || !params.HasMember("value") || !params["value"].IsObject()) return;
  const auto& value = params["value"];
  if (!value.HasMember("kind") || !value["kind"].IsString()) return;
  const std::string_view kind = value["kind"].GetString();
  const std::string token = json_text(params["token"]);
  if (kind == "end") {
    // The resident size at the moment the end arrives, before anything else happens here.
    const long rss = zorbel::testkit::proc_status_kb(pid, "VmRSS");
    const long hwm = zorbel::testkit::proc_status_kb(pid, "VmHWM");
    std::lock_guard lock(log.mutex);
    log.ends.push_back({token, m.arrived, rss, hwm});
    return;
  }
  std::lock_guard lock(log.mutex);
  if (kind == "begin" && value.HasMember("title") && value["title"].IsString() &&
      std::string_view(value["title"].GetString()) == "Indexing") {
    log.indexing = token;
  } else if (kind == "report") {
    ++log.reports;
    if (value.HasMember("message") && value["message"].IsString()) {
      log.last_message = value["message"].GetString();
      char* end = nullptr;
      const unsigned long long done = std::strtoull(log.last_message.c_str(), &end, 10);
      if (end != log.last_message.c_str())
        log.done_at.emplace_back(m.arrived, static_cast<std::size_t>(done));
    }
  }
}

// Polls the server's stderr file for its "Indexed " line, from its start.
struct LogWatch {
  std::atomic<bool> seen{false};
  Clock::time_point at;
  long rss_kb = -1;
  long hwm_kb = -1;
  std::string line;
};

void watch_log(const std::string& path, pid_t pid, LogWatch& watch, const std::atomic<bool>& stop) {
  std::string pending;
  std::size_t offset = 0;
  while (!stop) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(static_cast<std::streamoff>(offset));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += chunk.size();
      pending += chunk;
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (line.find("Indexed ") == std::string::npos) continue;
        watch.at = Clock::now();
        watch.rss_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
        watch.hwm_kb = zorbel::testkit::proc_status_kb(pid, "VmHWM");
        watch.line = line;
        watch.seen = true;
        return;
      }
    }
    std::this_thread::sleep_for(kLogPoll);
  }
}

struct Run {
  bool ok = false;
  double first_answer_s = 0;  // initialized -> incomingCalls answered
  std::size_t sites = 0;      // call sites in that answer
  bool indexed = false;       // whether the run waited for the index
  double index_s = 0;         // initialized -> index complete
  std::string completion;     // what told the index complete
  long rss_end_kb = -1;
  long hwm_end_kb = -1;
  long rss_settled_kb = -1;
  std::size_t progress_reports = 0;
  std::string last_message;
  // Seconds after `initialized` at which each report arrived, and the files it said were done.
  std::vector<std::pair<double, std::size_t>> done_at;
};

// The environment of this process with XDG_CACHE_HOME set to `cache` (PATH left for
// run_program to add), and the server's info lines logged unless SPDLOG_LEVEL says otherwise:
// the "Indexed " line is one.
std::vector<std::string> environment_with_cache(const std::string& cache) {
  std::vector<std::string> env;
  bool level = false;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("PATH=")) continue;
    level = level || entry.starts_with("SPDLOG_LEVEL=");
    env.emplace_back(entry);
  }
  env.push_back("XDG_CACHE_HOME=" + cache);
  if (!level) env.emplace_back("SPDLOG_LEVEL=info");
  return env;
}

// Starts a server, asks it the first question right after `initialized` and, when
// `wait_index`, waits for its index to be complete and for its resident size to settle.
Run run_server(const std::string& label, const std::vector<std::string>& argv,
               const std::vector<std::string>* env, const Workspace& ws, const std::string& open_text,
               const std::string& stderr_path, bool wait_index) {
  Run run;
  fs::remove(stderr_path);
  zorbel::testkit::ProgramStreams streams;
  streams.pipe_stdin = true;
  streams.pipe_stdout = true;
  streams.stderr_path = stderr_path;
  ChildProcess process = ChildProcess::run_program(argv, streams, env);
  const pid_t pid = process.pid();
  ProgressLog progress;
  zorbel::testkit::LspConnectionOptions options;
  options.answer_server_requests = true;  // progress creation and registrations get null
  options.on_message = [&progress, pid](const LspMessage& m) { note_progress(progress, pid, m); };
  const int to = process.take_input_fd();
  const int from = process.take_output_fd();
  LspConnection server(to, from, std::move(options));

  LogWatch log;
  std::atomic<bool> stop_watch{false};
  std::thread watcher;
  // Whatever way this returns: the watcher stopped, the server stopped (asked, then killed),
  // the connection's reader done.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    stop_watch = true;
    if (watcher.joinable()) watcher.join();
    if (process.running() && !process.exited()) {
      server.wait_answer(server.request("shutdown", "null"), std::chrono::seconds(20));
      server.notify("exit", "null");
      server.close_output();
      process.wait(std::chrono::seconds(20));
    }
    server.close_output();
    server.join_reader();
  }};

  const std::string root_uri = zorbel::lsp::uri_of_path(ws.root);
  const int init = server.request(
      "initialize",
      "{\"processId\":" + std::to_string(::getpid()) + ",\"rootUri\":" + json_string(root_uri) +
          ",\"workspaceFolders\":[{\"uri\":" + json_string(root_uri) +
          ",\"name\":\"ws\"}],\"capabilities\":{\"window\":{\"workDoneProgress\":true},"
          "\"general\":{\"positionEncodings\":[\"utf-16\"]},\"textDocument\":{\"callHierarchy\":{}},"
          "\"workspace\":{\"workspaceFolders\":true,\"configuration\":true}},"
          "\"initializationOptions\":{}}");
  if (!server.wait_answer(init, kPhase)) {
    std::printf("%s: no answer to initialize\n", label.c_str());
    return run;
  }
  if (wait_index) watcher = std::thread(watch_log, stderr_path, pid, std::ref(log), std::cref(stop_watch));

  const Clock::time_point t0 = Clock::now();
  server.notify("initialized", "{}");
  const std::string uri = zorbel::lsp::uri_of_path(ws.root + "/" + copy_name(0) + "/" + kOpenFile);
  server.notify("textDocument/didOpen",
                "{\"textDocument\":{\"uri\":" + json_string(uri) +
                    ",\"languageId\":\"python\",\"version\":1,\"text\":" + json_string(open_text) + "}}");
  const auto [line, character] = position_of(open_text, kDefinition, kName);
  const auto items = server.wait_answer(
      server.request("textDocument/prepareCallHierarchy",
                     "{\"textDocument\":{\"uri\":" + json_string(uri) + "},\"position\":{\"line\":" +
                         std::to_string(line) + ",\"character\":" + std::to_string(character) + "}}"),
      kPhase);
  if (!items || !(*items->json)["result"].IsArray() || (*items->json)["result"].Empty()) {
    std::printf("%s: no call hierarchy item for %s\n", label.c_str(), kName.c_str());
    return run;
  }
  const auto calls =
      server.wait_answer(server.request("callHierarchy/incomingCalls",
                                        "{\"item\":" + json_text((*items->json)["result"][0]) + "}"),
                         kPhase);
  if (!calls || !calls->json->HasMember("result")) {
    std::printf("%s: no answer to incomingCalls\n", label.c_str());
    return run;
  }
  run.first_answer_s = seconds(calls->arrived - t0);
  // Sites counted once each: a server may list one call twice.
  std::set<std::string> distinct;
  if ((*calls->json)["result"].IsArray()) {
    for (const auto& call : (*calls->json)["result"].GetArray()) {
      for (const auto& r : call["fromRanges"].GetArray()) {
        distinct.insert(std::string(call["from"]["uri"].GetString()) + ":" +
                        std::to_string(r["start"]["line"].GetInt()) + ":" +
                        std::to_string(r["start"]["character"].GetInt()));
      }
    }
  }
  run.sites = distinct.size();

  if (wait_index) {
    // The end of the indexing progress (the token titled "Indexing", else the first created);
    // without any progress created, the log line.
    const Clock::time_point deadline = Clock::now() + kPhase;
    bool done = false;
    while (!done && Clock::now() < deadline) {
      {
        std::lock_guard lock(progress.mutex);
        const std::string token = !progress.indexing.empty() ? progress.indexing
                                  : progress.created.empty() ? ""
                                                             : progress.created.front();
        for (const ProgressLog::End& end : progress.ends) {
          if (token.empty() || end.token != token) continue;
          run.index_s = seconds(end.at - t0);
          run.rss_end_kb = end.rss_kb;
          run.hwm_end_kb = end.hwm_kb;
          run.completion = "progress end";
          done = true;
        }
        if (!done && progress.created.empty() && log.seen) {
          run.index_s = seconds(log.at - t0);
          run.rss_end_kb = log.rss_kb;
          run.hwm_end_kb = log.hwm_kb;
          run.completion = "log line";
          done = true;
        }
        run.progress_reports = progress.reports;
        run.last_message = progress.last_message;
        run.done_at.clear();
        for (const auto& [at, files] : progress.done_at) run.done_at.emplace_back(seconds(at - t0), files);
      }
      if (!done) {
        if (process.exited()) break;
        std::this_thread::sleep_for(kLogPoll);
      }
    }
    if (!done) {
      std::printf("%s: the index never completed (no progress end, no \"Indexed \" line)\n", label.c_str());
      return run;
    }
    if (run.completion == "log line") run.last_message = log.line.substr(log.line.find("Indexed "));
    run.indexed = true;
    std::this_thread::sleep_for(kSettle);
    run.rss_settled_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
  }
  stop_watch = true;
  if (watcher.joinable()) watcher.join();
  if (!server.wait_answer(server.request("shutdown", "null"), std::chrono::seconds(60))) {
    std::printf("%s: no answer to shutdown\n", label.c_str());
    return run;
  }
  server.notify("exit", "null");
  server.close_output();
  const int status = process.wait(std::chrono::seconds(20));
  if (status != 0) std::printf("%s: exit status %d after exit\n", label.c_str(), status);
  run.ok = true;
  return run;
}

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(at, comma - at);
    char* end = nullptr;
    const unsigned long long n = std::strtoull(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || n == 0) throw std::runtime_error("bad size: " + part);
    sizes.push_back(static_cast<std::size_t>(n));
    at = comma + 1;
  }
  return sizes;
}

struct SizeResult {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t threads = 0;  // of the bare parse: the server's index workers
  // The bare parse right before and right after the cold index, and their mean, which the index
  // is held against: on a shared machine the load drifts over a run of a minute or more.
  double bare_before_s = 0;
  double bare_after_s = 0;
  double bare_s = 0;
  Run cold;  // of the median round
  std::vector<double> round_ratios;
  Run warm;
  std::size_t cache_bytes = 0;
  std::optional<Run> pyright;
};

// The index's pace over its run: milliseconds a file in each quarter of the files, as the
// progress reports tell it (nothing when there were too few reports). A pace that falls as the
// index grows shows here.
void print_quarters(const Run& run, std::size_t files) {
  if (run.done_at.size() < 8 || files < 4) return;
  std::printf("  ms a file by quarter of the files:");
  double from_s = 0;
  std::size_t from_files = 0;
  for (std::size_t q = 1; q <= 4; ++q) {
    const std::size_t target = files * q / 4;
    const auto it = std::find_if(run.done_at.begin(), run.done_at.end(),
                                 [&](const auto& report) { return report.second >= target; });
    const double at_s = it == run.done_at.end() ? run.index_s : it->first;
    const std::size_t at_files = it == run.done_at.end() ? files : it->second;
    if (at_files > from_files)
      std::printf(" %.3f", 1000.0 * (at_s - from_s) / static_cast<double>(at_files - from_files));
    from_s = at_s;
    from_files = at_files;
  }
  std::printf("\n");
}

const char* verdict(bool met) { return met ? "yes" : "NO"; }

// The number of files the server says it indexed: N of "Indexed N ..." (the log line) or Y of
// "X of Y files" (a progress report); nullopt when the message holds neither.
std::optional<std::size_t> files_told(const std::string& message) {
  std::size_t at = message.find("Indexed ");
  if (at != std::string::npos) {
    at += std::strlen("Indexed ");
  } else if ((at = message.find(" of ")) != std::string::npos) {
    at += std::strlen(" of ");
  } else {
    return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long n = std::strtoull(message.c_str() + at, &end, 10);
  if (end == message.c_str() + at) return std::nullopt;
  return static_cast<std::size_t>(n);
}

void print_size(const SizeResult& r) {
  const double source = static_cast<double>(r.bytes);
  const double rss = static_cast<double>(r.cold.rss_end_kb) * 1024.0;
  const double settled = static_cast<double>(r.cold.rss_settled_kb) * 1024.0;
  const double index_ratio = r.cold.index_s / r.bare_s;
  const double rss_ratio = rss / source;
  const double warm_ratio = r.warm.index_s / r.cold.index_s;
  std::printf("\n== %zu files, %.1f MB of source\n", r.files, mb(source));
  std::printf("  %-40s %10s %10s %12s %4s\n", "", "value", "ratio", "target", "met");
  const std::string bare_label = "bare parse, " + std::to_string(r.threads) + " threads";
  std::printf("  %-40s %9.2fs   (%.2f s before the cold index, %.2f s after)\n", bare_label.c_str(), r.bare_s,
              r.bare_before_s, r.bare_after_s);
  std::printf("  %-40s %9.3fs %10s %12s %4s\n", "zorbel first answer (cold)", r.cold.first_answer_s, "",
              "<= 0.5 s", verdict(r.cold.first_answer_s <= 0.5));
  std::printf("  %-40s %9.2fs %9.2fx %12s %4s\n", "zorbel index (cold) / bare parse", r.cold.index_s,
              index_ratio, "<= 1.3", verdict(index_ratio <= 1.3));
  if (r.round_ratios.size() > 1) {
    std::printf("  %-40s", "  every round's index / bare, in order");
    for (const double ratio : r.round_ratios) std::printf(" %.2fx", ratio);
    std::printf(" (the median above)\n");
  }
  std::printf("  %-40s %8.0fMB %9.3fx %12s %4s\n", "zorbel RSS at index end / source", mb(rss), rss_ratio,
              r.files >= 10000 ? "<= 0.5" : "(>= 10k)", r.files >= 10000 ? verdict(rss_ratio <= 0.5) : "");
  std::printf("  %-40s %8.0fMB %9.3fx\n", "zorbel RSS 2 s later / source", mb(settled), settled / source);
  std::printf("  %-40s %8.0fMB\n", "zorbel peak RSS at index end",
              mb(static_cast<double>(r.cold.hwm_end_kb) * 1024.0));
  std::printf("  %-40s %9.2fs %9.3fx %12s %4s\n", "zorbel index (warm) / cold", r.warm.index_s, warm_ratio,
              "<= 0.1", verdict(warm_ratio <= 0.1));
  std::printf("  %-40s %9.3fs\n", "zorbel first answer (warm)", r.warm.first_answer_s);
  std::printf("  %-40s %8.1fMB\n", "on-disk cache after the cold run",
              mb(static_cast<double>(r.cache_bytes)));
  std::printf("  completion told by: cold %s, warm %s; progress reports: cold %zu, warm %zu\n",
              r.cold.completion.c_str(), r.warm.completion.c_str(), r.cold.progress_reports,
              r.warm.progress_reports);
  if (!r.cold.last_message.empty()) std::printf("  last cold message: %s\n", r.cold.last_message.c_str());
  // A server that stopped at a bound did less work than the bare parse: its ratios flatter it.
  const std::optional<std::size_t> told = files_told(r.cold.last_message);
  if (told && *told != r.files) {
    std::printf("  NOTE: the server counted %zu files of the %zu written; the ratios compare unlike work\n",
                *told, r.files);
  }
  std::printf("  callers of %s: zorbel %zu sites (cold), %zu (warm)", kName.c_str(), r.cold.sites,
              r.warm.sites);
  if (r.pyright) {
    std::printf(", pyright %zu\n", r.pyright->sites);
    std::printf("  %-40s %9.3fs %9.3fx %12s\n", "pyright first answer / zorbel's", r.pyright->first_answer_s,
                r.pyright->first_answer_s / r.cold.first_answer_s, "(reference)");
  } else {
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zorbel = flag(argc, argv, "zorbel").value_or("");
  const std::string pyright = flag(argc, argv, "pyright").value_or("");
  if (zorbel.empty()) {
    std::fprintf(stderr,
                 "usage: index_driver --zorbel=PATH [--sizes=1000,10000,50000] [--rounds=3] [--cores=N] "
                 "[--scratch=DIR]"
                 " [--keep] [--pyright=langserver.index.js]\n");
    return 2;
  }
  zorbel::testkit::stop_children_on_signals();
  const std::string sizes_flag = flag(argc, argv, "sizes").value_or("");
  const std::vector<std::size_t> sizes = parse_sizes(sizes_flag.empty() ? "1000,10000,50000" : sizes_flag);
  const bool keep = has_switch(argc, argv, "keep");
  const int rounds = std::max(1, std::atoi(flag(argc, argv, "rounds").value_or("3").c_str()));
  if (const std::optional<std::string> cores = flag(argc, argv, "cores")) {
    if (!pin_to_first_cores(static_cast<std::size_t>(std::max(1, std::atoi(cores->c_str()))))) {
      std::perror("sched_setaffinity");
      return 2;
    }
  }
  // The server runs one index worker per core it may use; the bare parse runs as many threads.
  const std::size_t threads = zorbel::usable_cores();
  const bool with_pyright = !pyright.empty() && fs::exists(pyright);
  if (!pyright.empty() && !with_pyright) std::printf("pyright: %s not found, skipped\n", pyright.c_str());
  const std::string zorbel_path = fs::absolute(zorbel).string();

  // The scratch directory: the one given (made when missing), else a fresh one under /tmp.
  std::string scratch = flag(argc, argv, "scratch").value_or("");
  bool made_scratch = false;
  if (scratch.empty()) {
    std::string pattern = (fs::temp_directory_path() / "zorbel-index-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    scratch = pattern;
    made_scratch = true;
  } else if (!fs::exists(scratch)) {
    fs::create_directories(scratch);
    made_scratch = true;
  }
  scratch = fs::canonical(scratch).string();

  const std::vector<SourceFile> sources = stdlib_sources();
  std::size_t source_bytes = 0;
  for (const SourceFile& s : sources) source_bytes += s.text.size();
  const auto open =
      std::find_if(sources.begin(), sources.end(), [](const SourceFile& s) { return s.path == kOpenFile; });
  if (open == sources.end()) {
    std::fprintf(stderr, "no %s in %s\n", kOpenFile.c_str(), zorbel::bench::python_stdlib_dir().c_str());
    return 2;
  }
  std::printf("standard library: %zu files, %.1f MB, copied whole into each copyNNN/ of a workspace\n",
              sources.size(), mb(static_cast<double>(source_bytes)));
  std::printf("scratch: %s; load average %s; %zu cores, so %zu index workers and bare parse threads\n",
              scratch.c_str(), zorbel::testkit::load_average().c_str(), threads, threads);

  int status = 0;
  std::vector<SizeResult> results;
  for (const std::size_t n : sizes) {
    SizeResult r;
    const std::string tag = std::to_string(n);
    const std::string root = scratch + "/ws-" + tag;
    const std::string cache = scratch + "/cache-" + tag;
    const Clock::time_point w0 = Clock::now();
    const Workspace ws = write_workspace(root, sources, n);
    r.files = ws.texts.size();
    r.bytes = ws.bytes;
    std::printf("\n%zu files, %zu bytes (%.1f MB) written to %s in %.1f s\n", r.files, r.bytes,
                mb(static_cast<double>(r.bytes)), ws.root.c_str(), seconds(Clock::now() - w0));
    std::fflush(stdout);
    r.threads = threads;
    double bare_before = bare_parse_seconds(ws.texts, threads);
    std::printf("bare parse on %zu threads: %.2f s\n", threads, bare_before);
    std::fflush(stdout);

    const std::vector<std::string> env = environment_with_cache(cache);
    struct Round {
      Run cold;
      double bare_before_s = 0;
      double bare_after_s = 0;
      double ratio = 0;
    };
    std::vector<Round> rounds_run;
    for (int round = 1; round <= rounds; ++round) {
      fs::remove_all(cache);
      fs::create_directories(cache);
      Round done;
      done.bare_before_s = bare_before;
      done.cold = run_server("zorbel_lsp cold", {zorbel_path}, &env, ws, open->text,
                             scratch + "/zorbel-" + tag + "-cold.log", true);
      if (!done.cold.ok) {
        r.cold = done.cold;
        break;
      }
      std::printf("cold (round %d of %d): first answer %.3f s, index %.2f s (%s), RSS %ld kB\n", round,
                  rounds, done.cold.first_answer_s, done.cold.index_s, done.cold.completion.c_str(),
                  done.cold.rss_end_kb);
      done.bare_after_s = bare_parse_seconds(ws.texts, threads);
      done.ratio = done.cold.index_s / ((done.bare_before_s + done.bare_after_s) / 2);
      std::printf("bare parse on %zu threads again: %.2f s; this round's index / bare %.2fx\n", threads,
                  done.bare_after_s, done.ratio);
      print_quarters(done.cold, r.files);
      std::fflush(stdout);
      bare_before = done.bare_after_s;
      r.round_ratios.push_back(done.ratio);
      rounds_run.push_back(std::move(done));
    }
    if (static_cast<int>(rounds_run.size()) == rounds) {
      std::vector<const Round*> by_ratio;
      for (const Round& round : rounds_run) by_ratio.push_back(&round);
      std::sort(by_ratio.begin(), by_ratio.end(),
                [](const Round* a, const Round* b) { return a->ratio < b->ratio; });
      const Round& median = *by_ratio[by_ratio.size() / 2];
      r.cold = median.cold;
      r.bare_before_s = median.bare_before_s;
      r.bare_after_s = median.bare_after_s;
      r.bare_s = (r.bare_before_s + r.bare_after_s) / 2;
      // The cache the last cold round wrote: every round writes a whole one.
      r.cache_bytes = directory_bytes(cache);
      r.warm = run_server("zorbel_lsp warm", {zorbel_path}, &env, ws, open->text,
                          scratch + "/zorbel-" + tag + "-warm.log", true);
    }
    if (r.warm.ok && with_pyright && n == kPyrightSize) {
      r.pyright = run_server("pyright", {"node", pyright, "--stdio"}, nullptr, ws, open->text,
                             scratch + "/pyright-" + tag + ".log", false);
    }
    if (!keep) {
      fs::remove_all(root);
      fs::remove_all(cache);
    }
    if (!r.cold.ok || !r.warm.ok || (r.pyright && !r.pyright->ok)) {
      std::printf("logs: %s/*-%s-*.log\n", scratch.c_str(), tag.c_str());
      status = 1;
      break;
    }
    print_size(r);
    results.push_back(std::move(r));
  }

  if (!results.empty()) {
    std::printf("\n%-8s %9s %9s %9s %9s %8s %8s %8s %9s %8s %9s\n", "files", "source", "bare", "first",
                "index", "idx/bare", "RSS", "RSS/src", "warm", "warm/cold", "pyright");
    for (const SizeResult& r : results) {
      const double rss = static_cast<double>(r.cold.rss_end_kb) * 1024.0;
      std::printf("%-8zu %7.1fMB %8.2fs %8.3fs %8.2fs %7.2fx %6.0fMB %7.3fx %8.2fs %8.3fx", r.files,
                  mb(static_cast<double>(r.bytes)), r.bare_s, r.cold.first_answer_s, r.cold.index_s,
                  r.cold.index_s / r.bare_s, mb(rss), rss / static_cast<double>(r.bytes), r.warm.index_s,
                  r.warm.index_s / r.cold.index_s);
      if (r.pyright) {
        std::printf(" %8.3fs\n", r.pyright->first_answer_s);
      } else {
        std::printf(" %9s\n", "-");
      }
    }
    std::printf(
        "targets: first answer <= 0.5 s, index/bare <= 1.3, RSS/source <= 0.5 at 10,000 files and more, "
        "warm/cold <= 0.1\n");
  }
  // The logs of a failed run stay for a look.
  if (!keep && status == 0) {
    for (const std::size_t n : sizes) {
      const std::string tag = std::to_string(n);
      for (const char* run : {"-cold.log", "-warm.log"}) fs::remove(scratch + "/zorbel-" + tag + run);
      fs::remove(scratch + "/pyright-" + tag + ".log");
    }
    if (made_scratch) fs::remove_all(scratch);
  }
  return status;
}

// Memory while busy: what the HTTP server keeps resident right after large analyses, against
// what its stores hold and what one such request needs at its peak.
//
//   Texts: call-dense 1 MB texts, "a();" repeated --calls times (default 250,000: 1,000,000
//   bytes on one line), each followed by a comment line of its own ("# memory_driver text <k>"),
//   so that no two are the same text and each is analysed and cached.
//
//   The server is the program the user runs (--server, this build's zorbel_server), started as
//   a child process on 127.0.0.1:8000 with no setting but ZORBEL_MAX_FILE_SIZE (4 MiB, so that
//   the texts are accepted): everything else is its default, the result cache's 5 s and 256 MiB
//   included. It is the program and not an HttpApi forked from this driver because the program's
//   main sets up the allocator and the parses' scratch arenas as a user's server has them.
//   Each run starts a fresh server, sends one small POST /analyze (first-use state settles), and
//   reads its VmRSS: "before". Then, POST /analyze {code} without a file_id (no file state is
//   kept, only the cached records):
//     one text       one of the texts;
//     five in a row  five of them one after another on one keep-alive connection, VmRSS read
//                    after each answer;
//     five at once   five clients, each on a connection of its own opened beforehand, sending
//                    one text each at the same moment.
//   After the last answer: VmRSS ("after") and VmHWM (the peak); then nothing is sent for
//   --quiet seconds (default 6) and VmRSS is read every second, the last reading "quiet".
//
//   The goal, for the two runs of five: RSS right after the run <= the stores' budgets in use
//   plus 2x one request's peak, where
//     one request's peak = VmHWM - before of the one-text run (a fresh server, one text);
//     the budgets in use = the five cached records, each the heap a record of the same text
//                    takes when it is built in this driver (mallinfo2 around the walk that
//                    builds it; the result cache's own count, approximate_bytes, is printed
//                    beside it). Also printed, and judged: the goal with the one-text run's
//                    "after - before" as the record, a proxy that holds the record and all else
//                    the request left resident (heap not handed back, the parse threads' kept
//                    arena pages): for a server that keeps a parse's memory it grows with what
//                    the goal bounds, so the measured record is the one to read.
//   RSS "after" is the whole resident size, before included: the literal reading of the goal.
//
//   Every run is made with the server unpinned and pinned to the first --cores CPUs this driver
//   may use (its affinity set at the fork, read back from /proc/<pid>/status), since the server
//   sizes its parse threads by the cores it may use. With --baseline-server=PATH the same runs
//   are made with that binary (an earlier build's zorbel_server) after this build's, and the
//   figures are printed side by side.
//
//   memory_driver [--server=build-bench/zorbel_server] [--baseline-server=PATH] [--calls=N]
//                 [--quiet=S] [--cores=N] [--pin=both|off|on]
//
// The exit status is 1 when something fails to run (port 8000 taken, a server that does not start
// or exits with an error, an answer that is not 200 with JSON); missed goals are printed.
//
// Not thread-safe beyond what it states: one thread starts and stops the servers (each fork is
// made while it is the only thread); the clients of "five at once" each own their connection and
// their result slot.
#include <httplib.h>
#include <malloc.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/json_writer.h"
#include "app/parser/python_parser.h"
#include "app/services/result_cache.h"
#include "child_process.h"
#include "driver_flags.h"
#include "proc_stats.h"
#include "server_child.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWho = "memory_driver";
constexpr int kPort = 8000;  // zorbel_server always listens there
constexpr long long kMaxFileSize = 4LL << 20;
constexpr int kFive = 5;

struct Options {
  std::string server = "build-bench/zorbel_server";
  std::string baseline_server;
  int calls = 250'000;
  int quiet_seconds = 6;
  int cores = 2;
  std::string pin = "both";
};

// Something failed to run: the run stops and the exit status is 1.
class RunError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }
double mb_bytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string dense_text(int calls, int k) {
  std::string out;
  out.reserve(static_cast<std::size_t>(calls) * 4 + 32);
  for (int i = 0; i < calls; ++i) out += "a();";
  out += "\n# memory_driver text " + std::to_string(k) + "\n";
  return out;
}

std::string analyze_body(const std::string& code) { return "{\"code\":" + zorbel::json_quote(code) + "}"; }

// ---- a record's heap, measured here ---------------------------------------------------------

struct RecordSize {
  std::size_t heap = 0;         // mallinfo2 in use after the walk minus before it
  std::size_t approximate = 0;  // approximate_bytes, what the result cache counts
  std::size_t calls = 0;
};

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

RecordSize record_size(const std::string& code) {
  zorbel::PythonParser parser;
  const auto tree = parser.get_tree(code);
  if (!tree) throw RunError("tree-sitter gave no tree for the dense text");
  parser.analyze_tree(tree.get(), code);  // first-use state (loggers, the scan's caches) settles
  const std::size_t before = heap_in_use();
  const zorbel::AnalysisRecord record = parser.analyze_tree(tree.get(), code);
  RecordSize out;
  out.heap = heap_in_use() - before;
  out.approximate = zorbel::approximate_bytes(record);
  out.calls = record.calls.size();
  return out;
}

// ---- the server ------------------------------------------------------------------------------

std::string cpus_allowed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string field = "Cpus_allowed_list:";
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      const std::size_t at = line.find_first_not_of(" \t", field.size());
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "?";
}

// The first `count` CPUs of this thread's affinity; nullopt when it holds fewer.
std::optional<cpu_set_t> first_cpus(int count) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) throw RunError("sched_getaffinity failed");
  cpu_set_t out;
  CPU_ZERO(&out);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  if (taken < count) return std::nullopt;
  return out;
}

// The server program, on the CPUs of `pin` when given (this thread's affinity is set for the fork
// and put back after).
zorbel::testkit::ServerChild start_server(const std::string& program, const cpu_set_t* pin) {
  if (zorbel::testkit::health_answers(kPort)) {
    throw RunError("something already answers GET /health on 127.0.0.1:8000; stop it first");
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (pin != nullptr) {
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) throw RunError("sched_getaffinity failed");
    if (sched_setaffinity(0, sizeof *pin, pin) != 0) throw RunError("sched_setaffinity failed");
  }
  zorbel::testkit::ProgramStreams streams;
  streams.quiet_stdout = true;
  streams.stderr_path = "/tmp/memory_driver_server.log";
  const std::vector<std::string> env = {"ZORBEL_MAX_FILE_SIZE=" + std::to_string(kMaxFileSize)};
  zorbel::testkit::ServerChild child = zorbel::testkit::start_server_program({program}, kPort, streams, &env);
  if (pin != nullptr) sched_setaffinity(0, sizeof mine, &mine);
  if (child.port <= 0) throw RunError(program + " did not start (log: " + streams.stderr_path + ")");
  return child;
}

class Connection {
 public:
  Connection() : http_("127.0.0.1", kPort) {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);
    http_.set_connection_timeout(5);
    http_.set_read_timeout(300);
    http_.set_write_timeout(300);
  }

  // Opens the connection (GET /health) before anything is timed or sent at once.
  void open() {
    const httplib::Result res = http_.Get("/health");
    if (!res || res->status != 200) throw RunError("GET /health was not answered 200");
  }

  // The answer's size; throws RunError unless it is 200 with a JSON object.
  std::size_t analyze(const std::string& body) {
    const httplib::Result res = http_.Post("/analyze", body, "application/json");
    if (!res) throw RunError("/analyze: transport failure: " + httplib::to_string(res.error()));
    if (res->status != 200 || res->body.empty() || res->body.front() != '{' || res->body.back() != '}') {
      throw RunError("/analyze: status " + std::to_string(res->status) + ": " + res->body.substr(0, 200));
    }
    return res->body.size();
  }

 private:
  httplib::Client http_;
};

// ---- the runs --------------------------------------------------------------------------------

enum class Run { kOne, kInARow, kAtOnce };

struct Reading {
  long before_kb = 0;
  long after_kb = 0;
  long hwm_kb = 0;
  std::vector<long> each_kb;   // five in a row: after each answer
  std::vector<long> quiet_kb;  // every second of the quiet spell
  std::size_t answer_bytes = 0;
  double seconds = 0;  // from the first send to the last answer
  std::string cpus;
  long quiet() const { return quiet_kb.empty() ? after_kb : quiet_kb.back(); }
};

Reading run_once(const Options& o, const std::string& program, const cpu_set_t* pin,
                 const std::vector<std::string>& bodies, Run run) {
  zorbel::testkit::ServerChild child = start_server(program, pin);
  zorbel::testkit::ServerChildGuard guard(child);
  const pid_t pid = child.pid();
  Reading r;
  r.cpus = cpus_allowed(pid);
  {
    Connection warm;
    warm.analyze("{\"code\":\"def f():\\n    g()\\n\\ndef g():\\n    pass\\n\"}");
  }
  r.before_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
  const Clock::time_point t0 = Clock::now();
  if (run == Run::kAtOnce) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int k = 0; k < kFive; ++k) {
      clients.push_back(std::make_unique<Connection>());
      clients.back()->open();
    }
    std::latch go(kFive + 1);
    std::vector<std::size_t> sizes(kFive, 0);
    std::vector<std::string> errors(kFive);
    std::vector<std::thread> threads;
    for (int k = 0; k < kFive; ++k) {
      threads.emplace_back([&, k] {
        go.arrive_and_wait();
        try {
          sizes[k] = clients[k]->analyze(bodies[k]);
        } catch (const std::exception& e) {
          errors[k] = e.what();
        }
      });
    }
    go.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) {
      if (!e.empty()) throw RunError(e);
    }
    r.answer_bytes = sizes.back();
  } else {
    Connection http;
    http.open();
    const int count = run == Run::kOne ? 1 : kFive;
    for (int k = 0; k < count; ++k) {
      r.answer_bytes = http.analyze(bodies[k]);
      if (run == Run::kInARow) r.each_kb.push_back(zorbel::testkit::proc_status_kb(pid, "VmRSS"));
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.after_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
  r.hwm_kb = zorbel::testkit::proc_status_kb(pid, "VmHWM");
  const Clock::time_point done = Clock::now();
  for (int s = 1; s <= o.quiet_seconds; ++s) {
    std::this_thread::sleep_until(done + std::chrono::seconds(s));
    r.quiet_kb.push_back(zorbel::testkit::proc_status_kb(pid, "VmRSS"));
  }
  if (const int status = guard.stop(); status != 0) {
    throw RunError(program + " exited with status " + std::to_string(status) +
                   " (log: /tmp/memory_driver_server.log)");
  }
  return r;
}

struct Configuration {
  std::string program;
  std::string pinning;  // "unpinned" or "pinned to N cores"
  Reading one, in_a_row, at_once;
};

void print_reading(const char* name, const Reading& r) {
  std::printf("  %-14s %9.1f %9.1f %9.1f %9.1f %8.2fs  ", name, mb(r.before_kb), mb(r.hwm_kb), mb(r.after_kb),
              mb(r.quiet()), r.seconds);
  if (!r.each_kb.empty()) {
    std::printf("each:");
    for (const long kb : r.each_kb) std::printf(" %.1f", mb(kb));
    std::printf("; ");
  }
  std::printf("quiet:");
  for (const long kb : r.quiet_kb) std::printf(" %.1f", mb(kb));
  std::printf("\n");
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

void print_configuration(const Configuration& c, const RecordSize& record) {
  std::printf("== %s, %s (server Cpus_allowed_list %s; an answer to /analyze is %.1f MB)\n",
              c.program.c_str(), c.pinning.c_str(), c.one.cpus.c_str(), mb_bytes(c.one.answer_bytes));
  std::printf("  %-14s %9s %9s %9s %9s %9s   MB; VmRSS after each answer, then every second of quiet\n",
              "run", "before", "VmHWM", "after", "quiet", "time");
  print_reading("one text", c.one);
  print_reading("five in a row", c.in_a_row);
  print_reading("five at once", c.at_once);
  const double peak = mb(c.one.hwm_kb - c.one.before_kb);
  const double proxy = mb(c.one.after_kb - c.one.before_kb);
  const double heap = mb_bytes(record.heap);
  const double counted = mb_bytes(record.approximate);
  std::printf(
      "  one request's peak (one-text VmHWM - before): %.1f MB; a record: %.1f MB of heap measured in the\n"
      "  driver (the cache counts %.1f MB), %.1f MB by the one-text run's after - before (proxy: all it "
      "left)\n",
      peak, heap, counted, proxy);
  for (const auto& [name, r] : {std::pair<const char*, const Reading*>{"five in a row", &c.in_a_row},
                                std::pair<const char*, const Reading*>{"five at once", &c.at_once}}) {
    const double after = mb(r->after_kb);
    const double by_heap = kFive * heap + 2 * peak;
    const double by_proxy = kFive * proxy + 2 * peak;
    std::printf(
        "  goal, %-13s RSS right after %.1f MB <= 5 x %.1f + 2 x %.1f = %.1f MB: %s\n"
        "                      (with the proxy record: %.1f MB, %s)\n",
        name, after, heap, peak, by_heap, verdict(after <= by_heap), by_proxy, verdict(after <= by_proxy));
  }
  std::fflush(stdout);
}

std::vector<Configuration> run_program(const Options& o, const std::string& program,
                                       const std::vector<std::string>& bodies) {
  std::vector<std::pair<std::string, std::optional<cpu_set_t>>> pinnings;
  if (o.pin != "on") pinnings.emplace_back("unpinned", std::nullopt);
  if (o.pin != "off") {
    const std::optional<cpu_set_t> cpus = first_cpus(o.cores);
    if (!cpus) throw RunError("this driver may use fewer than " + std::to_string(o.cores) + " CPUs");
    pinnings.emplace_back("pinned to " + std::to_string(o.cores) + " cores", cpus);
  }
  std::vector<Configuration> out;
  for (const auto& [name, cpus] : pinnings) {
    const cpu_set_t* pin = cpus ? &*cpus : nullptr;
    Configuration c;
    c.program = program;
    c.pinning = name;
    c.one = run_once(o, program, pin, bodies, Run::kOne);
    c.in_a_row = run_once(o, program, pin, bodies, Run::kInARow);
    c.at_once = run_once(o, program, pin, bodies, Run::kAtOnce);
    out.push_back(std::move(c));
  }
  return out;
}

bool parse_int(const std::optional<std::string>& value, int min, int max, int& out) {
  if (!value) return true;
  char* end = nullptr;
  const long v = std::strtol(value->c_str(), &end, 10);
  if (value->empty() || *end != '\0' || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  static const char* const kKnown[] = {
      "--server=", "--baseline-server=", "--calls=", "--quiet=", "--cores=", "--pin="};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool known = false;
    for (const char* k : kKnown) known = known || arg.rfind(k, 0) == 0;
    if (!known) return false;
  }
  using zorbel::bench::flag;
  if (const auto v = flag(argc, argv, "server")) o.server = *v;
  if (const auto v = flag(argc, argv, "baseline-server")) o.baseline_server = *v;
  if (const auto v = flag(argc, argv, "pin")) {
    if (*v != "both" && *v != "off" && *v != "on") return false;
    o.pin = *v;
  }
  return parse_int(flag(argc, argv, "calls"), 1, 1'000'000, o.calls) &&
         parse_int(flag(argc, argv, "quiet"), 0, 600, o.quiet_seconds) &&
         parse_int(flag(argc, argv, "cores"), 1, 4096, o.cores) && !o.server.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: %s [--server=build-bench/zorbel_server] [--baseline-server=PATH] [--calls=N]\n"
        "       [--quiet=S] [--cores=N] [--pin=both|off|on]   (defaults 250000 calls, 6 s, 2 cores)\n",
        kWho);
    return 2;
  }
  zorbel::testkit::stop_children_on_signals();
  try {
    std::vector<std::string> bodies;
    for (int k = 0; k < kFive; ++k) bodies.push_back(analyze_body(dense_text(o.calls, k)));
    const std::string first = dense_text(o.calls, 0);
    const RecordSize record = record_size(first);
    std::printf(
        "memory_driver: %d texts of \"a();\" x %d + a comment line (%zu bytes each), POST /analyze {code}; "
        "servers with ZORBEL_MAX_FILE_SIZE=%lld only; quiet %d s\n",
        kFive, o.calls, first.size(), kMaxFileSize, o.quiet_seconds);
    std::printf(
        "  a record of one text: %zu calls, %.1f MB of heap in this driver, %.1f MB by approximate_bytes\n",
        record.calls, mb_bytes(record.heap), mb_bytes(record.approximate));
    std::printf("load average at start: %s\n", zorbel::testkit::load_average().c_str());
    std::fflush(stdout);
    std::vector<Configuration> current = run_program(o, o.server, bodies);
    for (const Configuration& c : current) print_configuration(c, record);
    if (!o.baseline_server.empty()) {
      std::vector<Configuration> earlier = run_program(o, o.baseline_server, bodies);
      for (const Configuration& c : earlier) print_configuration(c, record);
      std::printf("== this build against %s (MB: this / earlier)\n", o.baseline_server.c_str());
      std::printf("  %-20s %-14s %17s %17s %17s\n", "pinning", "run", "VmHWM", "after", "quiet");
      for (std::size_t i = 0; i < current.size() && i < earlier.size(); ++i) {
        const auto row = [&](const char* name, const Reading& a, const Reading& b) {
          const auto pair = [](long x, long y) {
            char buffer[48];
            std::snprintf(buffer, sizeof buffer, "%.1f / %.1f", mb(x), mb(y));
            return std::string(buffer);
          };
          std::printf("  %-20s %-14s %17s %17s %17s\n", current[i].pinning.c_str(), name,
                      pair(a.hwm_kb, b.hwm_kb).c_str(), pair(a.after_kb, b.after_kb).c_str(),
                      pair(a.quiet(), b.quiet()).c_str());
        };
        row("one text", current[i].one, earlier[i].one);
        row("five in a row", current[i].in_a_row, earlier[i].in_a_row);
        row("five at once", current[i].at_once, earlier[i].at_once);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }
  std::printf("load average at end: %s\n", zorbel::testkit::load_average().c_str());
  return 0;
}

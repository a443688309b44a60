/*
 * Measures a server in a child process under a timed mix of HTTP requests and prints throughput,
 * latency, memory and CPU figures. run_load starts the child, then prepares the request texts, so
 * that the child's memory does not include them, and runs the client threads until a shared
 * deadline. Each thread fills its own ClientResult, which is merged after the join; the threads
 * share just the read-only texts and the mutex-guarded error samples. Memory is read while the
 * server is still up, and its CPU time comes from the usage returned when it is stopped. The
 * result is true when there was at least one request, no error and a clean server exit.
 */
#include "load_run.h"

#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/json_writer.h"
#include "proc_stats.h"
#include "python_corpus.h"
#include "request_texts.h"
#include "server_child.h"

namespace zorbel::bench {
namespace {

constexpr int kClients = 4;
constexpr std::size_t kMinText = std::size_t{10} << 10;
constexpr std::size_t kMaxText = std::size_t{100} << 10;
constexpr std::size_t kTexts = 24;
constexpr int kFreshPercent = 20;
constexpr int kGiveUpAfter = 20;  // transport failures in a row that end a client early

using Clock = std::chrono::steady_clock;

// ---- the clients ---------------------------------------------------------------------------

enum Route { kAnalyze, kHighlight, kCodeLens, kDeadCode, kRoutes };
// Indexed by Route, as are kAnswerStarts and the per-route samples, so a new route goes before
// kRoutes and needs an entry at the same position in both arrays.
constexpr const char* kPaths[kRoutes] = {"/analyze", "/highlight", "/codelens", "/dead-code"};
// How each route's answer starts: its first key, in the writers' declared order.
constexpr const char* kAnswerStarts[kRoutes] = {
    "{\"functions\":", "{\"callers\":", "{\"items\":", "{\"dead_functions\":"};

struct Latency {
  uint32_t micros;
  uint8_t route;
};

struct ClientResult {
  std::vector<Latency> latencies;  // of answered requests, errors included
  uint64_t requests = 0;
  uint64_t errors = 0;
  uint64_t fresh = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

std::mutex g_error_mutex;
std::vector<std::string> g_error_samples;

// Called from the client threads, hence the lock. The first ten messages over all clients are
// kept, which bounds the report; ClientResult::errors still counts the rest.
void note_error(const std::string& what) {
  std::lock_guard lock(g_error_mutex);
  if (g_error_samples.size() < 10) g_error_samples.push_back(what);
}

// Draws 0 to 9: 0-3 give /analyze, 4-5 /highlight, 6-7 /codelens and 8-9 /dead-code. The "mix"
// line printed by run_load states these shares as literal text and has to change with them.
Route pick_route(std::mt19937& rng) {
  const int r = std::uniform_int_distribution<int>(0, 9)(rng);
  if (r < 4) return kAnalyze;
  if (r < 6) return kHighlight;
  if (r < 8) return kCodeLens;
  return kDeadCode;
}

void run_client(int index, int port, const std::vector<RequestText>& texts, Clock::time_point deadline,
                ClientResult& out) {
  // Fixed seeds, 1000 to 1003 for the four clients, give each its own repeatable sequence of
  // draws; how far a client gets in it depends on how fast the server answers.
  std::mt19937 rng(static_cast<unsigned>(1000 + index));
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  // As Node's http client does by default. With Nagle on, the library's client holds a body under one
  // segment until the server acknowledges the headers it wrote first, and the server's delayed
  // acknowledgement makes that a 40 ms stall per request, which would be measured instead.
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  client.set_write_timeout(60);
  // Room for 65536 samples up front, so the vector does not reallocate during the loop until a
  // client has sent that many requests.
  out.latencies.reserve(1 << 16);
  uint64_t n = 0;
  int failures_in_a_row = 0;
  // The deadline is tested only between requests. One already sent is waited for, so a run can
  // last longer than asked.
  while (Clock::now() < deadline) {
    const Route route = pick_route(rng);
    // Needs a non-empty list: with no texts, size() - 1 would wrap round to a huge index.
    const std::size_t which = std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng);
    const RequestText& text = texts[which];
    const bool fresh = std::uniform_int_distribution<int>(0, 99)(rng) < kFreshPercent;
    // The client index and the counter make every such line differ within a run, as in "# client 2
    // edit 7"; n advances only for fresh requests. The line ends in a backslash and an n, not a
    // newline byte: it is already in JSON-escaped form, where a raw newline is not allowed.
    const std::string fresh_line =
        fresh ? "# client " + std::to_string(index) + " edit " + std::to_string(++n) + "\\n" : std::string();
    const std::string body = view_request_body(text, fresh_line, route == kHighlight,
                                               "file:///load/text" + std::to_string(which) + ".py", rng);

    // The clock starts after the body is built, so the sample covers the Post call alone.
    const auto start = Clock::now();
    const httplib::Result res = client.Post(kPaths[route], body, "application/json");
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ++out.requests;
    out.fresh += fresh ? 1 : 0;
    out.bytes_sent += body.size();
    // Stored before the result is looked at, so a transport failure leaves a sample too and the
    // sample count equals requests. The clamp keeps a very long wait from wrapping in 32 bits.
    out.latencies.push_back(
        Latency{static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)), static_cast<uint8_t>(route)});
    if (!res) {
      ++out.errors;
      note_error(std::string(kPaths[route]) + ": transport failure: " + httplib::to_string(res.error()));
      // The server is gone; the run has failed already, and spinning would only skew the counts.
      if (++failures_in_a_row == kGiveUpAfter) {
        std::fprintf(stderr, "load run: client %d gave up after %d transport failures in a row\n", index,
                     kGiveUpAfter);
        break;
      }
      continue;
    }
    // Any answer resets the streak, even one with a wrong status, so only an unbroken run of 20
    // transport failures ends the client.
    failures_in_a_row = 0;
    out.bytes_received += res->body.size();
    // The order matters: an empty body already fails the prefix test, so back() is never called on
    // an empty string.
    if (res->status != 200 || res->body.rfind(kAnswerStarts[route], 0) != 0 || res->body.back() != '}') {
      ++out.errors;
      note_error(std::string(kPaths[route]) + ": status " + std::to_string(res->status) + ": " +
                 res->body.substr(0, 160));
    }
  }
}

// Takes its own copy because it sorts; the caller's samples keep their order. With no samples the
// maximum prints as 0.
std::string summary(std::vector<uint32_t> micros) {
  std::sort(micros.begin(), micros.end());
  char line[160];
  std::snprintf(line, sizeof line, "%7zu requests  p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms",
                micros.size(), testkit::percentile_ms(micros, 50), testkit::percentile_ms(micros, 90),
                testkit::percentile_ms(micros, 99),
                micros.empty() ? 0.0 : static_cast<double>(micros.back()) / 1000.0);
  return line;
}

}  // namespace

bool run_load(double seconds) {
  // First, while this process has one thread: the server child.
  testkit::ServerChildOptions options;
  options.who = "load run server";
  testkit::ServerChild child;
  try {
    child = testkit::start_server_child(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load run: %s\n", e.what());
    return false;
  }
  // The early returns below do not stop the child themselves; they leave that to the guard going
  // out of scope.
  testkit::ServerChildGuard guard(child);
  if (child.port <= 0) {
    std::fprintf(stderr, "load run: the server did not start\n");
    return false;
  }

  std::vector<RequestText> texts;
  try {
    texts = cut_request_texts(python_corpus(std::size_t{2} << 20).text, kMinText, kMaxText, kTexts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load run: %s\n", e.what());
    return false;
  }
  // The minima start at upper bounds and the maxima at zero, so the first text replaces them.
  std::size_t total_bytes = 0;
  std::size_t smallest = kMaxText;
  std::size_t largest = 0;
  std::size_t fewest_defs = SIZE_MAX;
  std::size_t most_defs = 0;
  for (const RequestText& t : texts) {
    fewest_defs = std::min(fewest_defs, t.functions.size());
    most_defs = std::max(most_defs, t.functions.size());
    total_bytes += t.code.size();
    smallest = std::min(smallest, t.code.size());
    largest = std::max(largest, t.code.size());
  }
  std::printf("== load: server process %d on 127.0.0.1:%d, default settings\n", static_cast<int>(child.pid()),
              child.port);
  std::printf(
      "texts: %zu of %zu..%zu bytes (mean %zu, %zu..%zu defs each) from %s; %d%% of requests send a "
      "fresh edit\n",
      texts.size(), smallest, largest, total_bytes / texts.size(), fewest_defs, most_defs,
      python_stdlib_dir().c_str(), kFreshPercent);
  std::printf(
      "mix: 40%% /analyze, 20%% /highlight, 20%% /codelens, 20%% /dead-code; %d client threads, "
      "keep-alive, %.0f s\n",
      kClients, seconds);
  std::printf("load average at start: %s\n", testkit::load_average().c_str());
  std::fflush(stdout);

  // Taken after the texts are cut, so the difference computed later leaves out that preparation
  // and whatever the process did before.
  const double client_cpu_at_start = testkit::own_cpu_seconds();
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Sized before the threads start and not resized while they run, since each holds a reference to
  // its element.
  std::vector<ClientResult> results(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(run_client, i, child.port, std::cref(texts), deadline, std::ref(results[i]));
    }
    // After the joins the counters and samples can be read without a lock.
    for (auto& t : clients) t.join();
  }
  // The measured time, not the requested seconds, is the divisor for requests/s and cores, because
  // the last answers may arrive after the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Must come before guard.stop: once the child has exited and been reaped, its /proc entry is
  // gone.
  const long hwm_kb = testkit::proc_status_kb(child.pid(), "VmHWM");
  const long rss_kb = testkit::proc_status_kb(child.pid(), "VmRSS");
  const std::string load_end = testkit::load_average();
  rusage usage{};
  const int child_status = guard.stop(&usage);

  uint64_t requests = 0, errors = 0, fresh = 0, sent = 0, received = 0;
  std::vector<uint32_t> all;
  std::vector<uint32_t> per_route[kRoutes];
  for (const ClientResult& r : results) {
    requests += r.requests;
    errors += r.errors;
    fresh += r.fresh;
    sent += r.bytes_sent;
    received += r.bytes_received;
    for (const Latency& l : r.latencies) {
      all.push_back(l.micros);
      per_route[l.route].push_back(l.micros);
    }
  }
  const double client_cpu = testkit::own_cpu_seconds() - client_cpu_at_start;
  const double server_cpu = testkit::cpu_seconds(usage);
  std::printf(
      "ran %.1f s: %llu requests, %.1f requests/s, %llu errors, %llu fresh texts; sent %.1f MB, "
      "received %.1f MB\n",
      elapsed, static_cast<unsigned long long>(requests), static_cast<double>(requests) / elapsed,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(fresh),
      static_cast<double>(sent) / 1e6, static_cast<double>(received) / 1e6);
  std::printf("  all          %s\n", summary(all).c_str());
  for (int r = 0; r < kRoutes; ++r) std::printf("  %-12s %s\n", kPaths[r], summary(per_route[r]).c_str());
  // Rounds to the nearest MB: 1535 kB gives 1 and 1536 kB gives 2. A negative value means that the
  // figure could not be read.
  const auto mb = [](long kb) {
    return kb < 0 ? std::string("n/a") : std::to_string((kb + 512) / 1024) + " MB";
  };
  // Cores are server CPU seconds over elapsed seconds: 45 s of CPU in a 30 s run prints 1.50.
  std::printf(
      "server peak RSS (VmHWM) %s, RSS at the end %s, wait4 ru_maxrss %s; server CPU %.1f s (%.2f cores), "
      "clients' CPU %.1f s; exit status %d\n",
      mb(hwm_kb).c_str(), mb(rss_kb).c_str(), mb(usage.ru_maxrss).c_str(), server_cpu, server_cpu / elapsed,
      client_cpu, child_status);
  std::printf("load average at end: %s\n", load_end.c_str());
  {
    std::lock_guard lock(g_error_mutex);
    for (const std::string& e : g_error_samples) std::printf("error: %s\n", e.c_str());
  }
  std::fflush(stdout);
  // Without the requests test, a run whose deadline had passed before the first request would
  // count as a success.
  return errors == 0 && child_status == 0 && requests > 0;
}

}  // namespace zorbel::bench

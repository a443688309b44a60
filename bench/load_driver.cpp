// HTTP load run: the application in a child process on an ephemeral 127.0.0.1 port, four client
// threads with keep-alive connections (TCP_NODELAY, as editor clients) sending a mix of POST /analyze,
// /highlight, /codelens and /dead-code for a bounded time (30 s unless given), then a report: requests/s,
// latency percentiles overall and per route, errors, the server's peak resident memory and CPU time.
//
//   load_driver [seconds]
//
// Inputs are texts of 10-100 KB cut from the Python standard library (see python_corpus.h) at
// top-level `def`/`class` lines, read at run time. Most requests repeat one of those texts, so
// the result cache answers while a record is fresh and analyses again once it has expired; one
// in five sends a fresh text (the text plus a comment line "# <n>": an edit, a new digest). Half
// of the analyze, codelens and dead-code requests name a file_id per text, so that edits reach the
// incremental reparse. Every answer must be 200 with the route's JSON; anything else, a
// transport failure included, is an error, and any error makes the exit status 1.
//
// The server runs in a child forked before any thread exists, so that its peak resident size
// (VmHWM of /proc/<pid>/status, read when the load ends) holds the server alone, not the
// clients' texts. The child stops its server when the parent closes a pipe (also when the
// parent dies) and exits; the parent waits for it and kills it only if it does not exit.
//
// Not thread-safe beyond what it states: each client thread owns its connection and counters;
// the shared error log takes a mutex.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/http/server.h"
#include "app/json_writer.h"
#include "app/logging.h"
#include "main.h"
#include "python_corpus.h"

namespace {

constexpr int kClients = 4;
constexpr double kDefaultSeconds = 30;
constexpr std::size_t kMinText = std::size_t{10} << 10;
constexpr std::size_t kMaxText = std::size_t{100} << 10;
constexpr std::size_t kTexts = 24;
constexpr int kFreshPercent = 20;
constexpr int kGiveUpAfter = 20;  // transport failures in a row that end a client early

using Clock = std::chrono::steady_clock;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- the server child ----------------------------------------------------------------------

// Runs in the child: serves until `control_fd` reads end of file, then returns the exit status.
// The port goes to `ready_fd` as text, or "0" when the server cannot start.
int serve(int ready_fd, int control_fd) {
  try {
    zorbel::init_logging();
    zorbel::Application app{zorbel::Settings{}};
    zorbel::http::ServerOptions options;
    options.port = 0;
    zorbel::http::Server server(app, options);
    int port = 0;
    try {
      server.listen();
      port = server.port();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "load_driver server: %s\n", e.what());
    }
    std::thread stopper;
    if (port > 0) {
      stopper = std::thread([&server, control_fd] {
        char byte = 0;
        ssize_t n = 0;
        do {
          n = read(control_fd, &byte, 1);  // the parent writes nothing: this waits for its close
        } while (n < 0 && errno == EINTR);
        server.stop();
      });
    }
    const std::string message = std::to_string(port) + "\n";
    if (write(ready_fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
      server.stop();
      if (stopper.joinable()) stopper.join();  // ends when the parent closes the pipe
      return 1;
    }
    close(ready_fd);
    if (port <= 0) return 1;
    server.run();
    stopper.join();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_driver server: %s\n", e.what());
    return 1;
  }
}

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int control_fd = -1;  // closing it stops the child's server
};

// Forks the server; call before any thread exists.
ServerChild start_server_child() {
  int ready[2];
  int control[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    close(ready[0]);
    close(control[1]);
    _exit(serve(ready[1], control[0]));
  }
  close(ready[1]);
  close(control[0]);
  ServerChild child{pid, 0, control[1]};

  std::string text;
  pollfd pfd{ready[0], POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  child.port = std::atoi(text.c_str());
  return child;
}

// Stops the child's server and reaps it; SIGKILL (to this child only) after 20 s.
// Returns the child's resource usage.
rusage stop_server_child(ServerChild& child, int& exit_status) {
  rusage usage{};
  if (child.control_fd >= 0) close(child.control_fd);
  child.control_fd = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (true) {
    const pid_t done = wait4(child.pid, &status, WNOHANG, &usage);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "load_driver: the server did not stop; killing process %d\n", child.pid);
      kill(child.pid, SIGKILL);
      wait4(child.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return usage;
}

// A "Vm...:  N kB" line of /proc/<pid>/status, in kB; -1 when missing.
long proc_status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// ---- the inputs ----------------------------------------------------------------------------

struct Text {
  std::string code;
  std::string quoted_open;  // json_quote(code) without its closing quote
  std::vector<std::string> functions;
};

std::vector<std::string> function_names(const std::string& code) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while ((pos = code.find("def ", pos)) != std::string::npos) {
    const std::size_t line_start = code.rfind('\n', pos) == std::string::npos ? 0 : code.rfind('\n', pos) + 1;
    const bool indented_only = std::all_of(code.begin() + static_cast<std::ptrdiff_t>(line_start),
                                           code.begin() + static_cast<std::ptrdiff_t>(pos),
                                           [](char c) { return c == ' ' || c == '\t'; });
    pos += 4;
    std::size_t end = pos;
    while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) {
      ++end;
    }
    if (indented_only && end > pos && end < code.size() && code[end] == '(') {
      names.push_back(code.substr(pos, end - pos));
    }
  }
  return names;
}

// Pieces of the standard library text that start at its beginning or at a top-level `def` or
// `class` line and end just before one, each of kMinText..kMaxText bytes: from each start, the
// first such line past a size drawn from that range, else the last one within it. Text with no
// such line within kMaxText of a start (one long class, a data table) is skipped.
std::vector<Text> cut_texts(const std::string& corpus) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = corpus.find('\n'); at != std::string::npos; at = corpus.find('\n', at + 1)) {
    if (corpus.compare(at + 1, 4, "def ") == 0 || corpus.compare(at + 1, 6, "class ") == 0) {
      starts.push_back(at + 1);
    }
  }
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> size(kMinText, kMaxText);
  std::vector<Text> texts;
  std::size_t start = 0;
  while (texts.size() < kTexts) {
    const std::size_t want = size(rng);
    auto next = std::lower_bound(starts.begin(), starts.end(), start + want);
    if (next == starts.end() || *next - start > kMaxText) {
      // The last line within kMaxText, if it leaves at least kMinText.
      next = std::upper_bound(starts.begin(), starts.end(), start + kMaxText);
      if (next != starts.begin()) --next;
      if (*next < start + kMinText) {
        const auto after = std::upper_bound(starts.begin(), starts.end(), start + kMaxText);
        if (after == starts.end()) break;
        start = *after;
        continue;
      }
    }
    Text t;
    t.code = corpus.substr(start, *next - start);
    t.quoted_open = zorbel::json_quote(t.code);
    t.quoted_open.pop_back();
    t.functions = function_names(t.code);
    texts.push_back(std::move(t));
    start = *next;
  }
  if (texts.size() < kTexts)
    throw std::runtime_error("the standard library text is too short for the inputs");
  return texts;
}

// ---- the clients ---------------------------------------------------------------------------

enum Route { kAnalyze, kHighlight, kCodeLens, kDeadCode, kRoutes };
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

void note_error(const std::string& what) {
  std::lock_guard lock(g_error_mutex);
  if (g_error_samples.size() < 10) g_error_samples.push_back(what);
}

Route pick_route(std::mt19937& rng) {
  const int r = std::uniform_int_distribution<int>(0, 9)(rng);
  if (r < 4) return kAnalyze;
  if (r < 6) return kHighlight;
  if (r < 8) return kCodeLens;
  return kDeadCode;
}

void run_client(int index, int port, const std::vector<Text>& texts, Clock::time_point deadline,
                ClientResult& out) {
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
  out.latencies.reserve(1 << 16);
  uint64_t n = 0;
  int failures_in_a_row = 0;
  while (Clock::now() < deadline) {
    const Route route = pick_route(rng);
    const std::size_t which = std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng);
    const Text& text = texts[which];
    const bool fresh = std::uniform_int_distribution<int>(0, 99)(rng) < kFreshPercent;
    std::string body = "{\"code\":" + text.quoted_open;
    if (fresh) body += "# client " + std::to_string(index) + " edit " + std::to_string(++n) + "\\n";
    body += '"';
    if (route == kHighlight) {
      const std::string name =
          text.functions.empty()
              ? std::string("main")
              : text.functions[std::uniform_int_distribution<std::size_t>(0, text.functions.size() - 1)(rng)];
      body += ",\"function_name\":" + zorbel::json_quote(name);
    } else if (std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
      body += ",\"file_id\":\"file:///load/text" + std::to_string(which) + ".py\"";
    }
    body += '}';

    const auto start = Clock::now();
    const httplib::Result res = client.Post(kPaths[route], body, "application/json");
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ++out.requests;
    out.fresh += fresh ? 1 : 0;
    out.bytes_sent += body.size();
    out.latencies.push_back(
        Latency{static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)), static_cast<uint8_t>(route)});
    if (!res) {
      ++out.errors;
      note_error(std::string(kPaths[route]) + ": transport failure: " + httplib::to_string(res.error()));
      // The server is gone; the run has failed already, and spinning would only skew the counts.
      if (++failures_in_a_row == kGiveUpAfter) {
        std::fprintf(stderr, "load_driver: client %d gave up after %d transport failures in a row\n", index,
                     kGiveUpAfter);
        break;
      }
      continue;
    }
    failures_in_a_row = 0;
    out.bytes_received += res->body.size();
    if (res->status != 200 || res->body.rfind(kAnswerStarts[route], 0) != 0 || res->body.back() != '}') {
      ++out.errors;
      note_error(std::string(kPaths[route]) + ": status " + std::to_string(res->status) + ": " +
                 res->body.substr(0, 160));
    }
  }
}

// Nearest-rank percentile of sorted values, in milliseconds.
double percentile_ms(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]) / 1000.0;
}

std::string summary(std::vector<uint32_t> micros) {
  std::sort(micros.begin(), micros.end());
  char line[160];
  std::snprintf(line, sizeof line, "%7zu requests  p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms",
                micros.size(), percentile_ms(micros, 50), percentile_ms(micros, 90),
                percentile_ms(micros, 99),
                micros.empty() ? 0.0 : static_cast<double>(micros.back()) / 1000.0);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = kDefaultSeconds;
  if (argc > 2 || (argc == 2 && (std::atof(argv[1]) <= 0 || std::atof(argv[1]) > 3600))) {
    std::fprintf(stderr, "usage: load_driver [seconds]   (0 < seconds <= 3600, default %.0f)\n",
                 kDefaultSeconds);
    return 2;
  }
  if (argc == 2) seconds = std::atof(argv[1]);
  std::signal(SIGPIPE, SIG_IGN);

  // First, while this process has one thread: the server child.
  ServerChild child;
  try {
    child = start_server_child();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_driver: %s\n", e.what());
    return 1;
  }
  int child_status = 0;
  if (child.port <= 0) {
    stop_server_child(child, child_status);
    std::fprintf(stderr, "load_driver: the server did not start\n");
    return 1;
  }

  std::vector<Text> texts;
  try {
    texts = cut_texts(zorbel::bench::python_corpus(std::size_t{2} << 20).text);
  } catch (const std::exception& e) {
    stop_server_child(child, child_status);
    std::fprintf(stderr, "load_driver: %s\n", e.what());
    return 1;
  }
  std::size_t total_bytes = 0;
  std::size_t smallest = kMaxText;
  std::size_t largest = 0;
  std::size_t fewest_defs = SIZE_MAX;
  std::size_t most_defs = 0;
  for (const Text& t : texts) {
    fewest_defs = std::min(fewest_defs, t.functions.size());
    most_defs = std::max(most_defs, t.functions.size());
    total_bytes += t.code.size();
    smallest = std::min(smallest, t.code.size());
    largest = std::max(largest, t.code.size());
  }
  std::printf("server: process %d on 127.0.0.1:%d, default settings\n", static_cast<int>(child.pid),
              child.port);
  std::printf(
      "texts: %zu of %zu..%zu bytes (mean %zu, %zu..%zu defs each) from %s; %d%% of requests send a "
      "fresh edit\n",
      texts.size(), smallest, largest, total_bytes / texts.size(), fewest_defs, most_defs,
      zorbel::bench::python_stdlib_dir().c_str(), kFreshPercent);
  std::printf(
      "mix: 40%% /analyze, 20%% /highlight, 20%% /codelens, 20%% /dead-code; %d client threads, "
      "keep-alive, %.0f s\n",
      kClients, seconds);
  std::printf("load average at start: %s\n", load_average().c_str());
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<ClientResult> results(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(run_client, i, child.port, std::cref(texts), deadline, std::ref(results[i]));
    }
    for (auto& t : clients) t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long hwm_kb = proc_status_kb(child.pid, "VmHWM");
  const long rss_kb = proc_status_kb(child.pid, "VmRSS");
  const std::string load_end = load_average();
  const rusage usage = stop_server_child(child, child_status);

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
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double client_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                            1e-6 * static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec);
  const double server_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::printf(
      "ran %.1f s: %llu requests, %.1f requests/s, %llu errors, %llu fresh texts; sent %.1f MB, "
      "received %.1f MB\n",
      elapsed, static_cast<unsigned long long>(requests), static_cast<double>(requests) / elapsed,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(fresh),
      static_cast<double>(sent) / 1e6, static_cast<double>(received) / 1e6);
  std::printf("  all          %s\n", summary(all).c_str());
  for (int r = 0; r < kRoutes; ++r) std::printf("  %-12s %s\n", kPaths[r], summary(per_route[r]).c_str());
  const auto mb = [](long kb) {
    return kb < 0 ? std::string("n/a") : std::to_string((kb + 512) / 1024) + " MB";
  };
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
  return errors == 0 && child_status == 0 && requests > 0 ? 0 : 1;
}

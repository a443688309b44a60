// The HTTP server under load and under pressure, each run printing its figures:
//
//   0. Load (load_run.h): a mixed load of 10-100 KB texts from four clients against a server of
//      its own with default settings; per-route latency, the server's peak resident size and
//      CPU time.
//
// and then four runs against one server:
//
//   1. Hostile connections: 200 idle connections (connected, silent) and 200 slow ones (a request
//      head trickled one byte every 500 ms, from one thread polling non-blocking sockets), each
//      opened again as soon as the server closes it, so that the pressure lasts the whole
//      measurement and crosses the header timeout (5 s) and the idle timeout (10 s). Meanwhile a
//      new keep-alive client sends GET /health and a few-hundred-byte POST /analyze, alternately,
//      paced evenly over the run. The same paced requests without the hostile connections, just
//      before, are the reference. Target: p99 under 50 ms with the hostile connections.
//   2. Isolation: 7 client threads send small requests (/analyze, /highlight, /codelens on texts
//      of 2-10 KB), (a) beside a process that spins on one core, then (b) beside one client thread
//      sending 1 MB texts to /analyze, each one distinct so that no answer comes from the cache.
//      Target: p99(b) / p99(a) <= 2.
//   3. Throughput: 8 client threads send the same small requests. With --reference=BINARY (an
//      earlier build's zorbel_server, which listens on 127.0.0.1:8000), the run is split into four
//      turns, the reference's and this server's in alternation, and the ratio of their totals is
//      printed: like for like on the same machine in the same minutes.
//   4. Busy: 8 client threads each POST /analyze a ~1 MB text in a loop (a line of their own at
//      the end of each, so that every request is analysed), with no file_id, keeping every core
//      busy; meanwhile a new keep-alive client sends GET /health every 10 ms. The same probe with
//      no load, just before, is the reference. Target: /health p99 under 50 ms under the load.
//
//   front_driver [--load=SECONDS] [--hostile=SECONDS] [--isolation=SECONDS] [--throughput=SECONDS]
//                [--busy=SECONDS] [--fresh=PERCENT] [--workers=N] [--reference=SERVER_BINARY]
//                (defaults 30, 12, 10, 30 and 20 s, 0 skips a run; 20 % of the small requests fresh;
//                the server's own default number of I/O threads, max(4, 2 x hardware threads))
//
// Every client keeps its connection alive and sets TCP_NODELAY, as editor clients do. Every
// answer must be 200 with a JSON body of the route's shape; anything else, a transport failure
// included, is an error, and any error makes the exit status 1.
//
// The server of runs 1-4 (zorbel::HttpApi with its default settings, except MAX_FILE_SIZE
// raised to 4 MiB for the 1 MB text, on an ephemeral 127.0.0.1 port) runs in a child forked
// while this process has one thread (testkit/server_child.h), so that its memory and CPU time are
// its own; the spinning process is a child too. Both die with this process, are killed on
// SIGINT, SIGTERM, SIGHUP and SIGABRT, and are stopped and reaped on every return from main.
//
// Inputs are cut at run time from the Python standard library (see python_corpus.h): the small
// texts at top-level `def`/`class` lines; the 1 MB text is the first megabyte of modules, the
// text parser_bench and http_bench measure. One small request in five (--fresh) sends a fresh
// text (the text plus a comment line: an edit, a new digest); the others may be answered from
// the cache. CPU figures are cores over each run: the server's, this driver's (the clients), and
// the whole machine's, which counts every other process too.
//
// Not thread-safe beyond what it states: each client thread owns its connection and its
// counters; the shared error log takes a mutex.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/json_writer.h"
#include "child_process.h"
#include "load_run.h"
#include "proc_stats.h"
#include "python_corpus.h"
#include "request_texts.h"
#include "server_child.h"

namespace {

int g_fresh_percent = 20;   // of the small requests: a fresh text, never answered from the cache
std::size_t g_workers = 0;  // the server's worker threads; 0: its default

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kIdleConnections = 200;
constexpr int kSlowConnections = 200;
constexpr milliseconds kSlowByteInterval{500};
constexpr int kProbesPerRoute = 200;
constexpr double kHostileTargetMs = 50;
constexpr int kIsolationClients = 7;
constexpr double kIsolationTarget = 2;
constexpr int kThroughputClients = 8;
constexpr int kBusyClients = 8;
constexpr std::size_t kBusyText = 1'000'000;
constexpr milliseconds kHealthInterval{10};
constexpr double kQuietSeconds = 5;
constexpr double kBusyTargetMs = 50;
constexpr std::size_t kMinSmall = std::size_t{2} << 10;
constexpr std::size_t kMaxSmall = std::size_t{10} << 10;
constexpr std::size_t kSmallTexts = 48;
constexpr std::size_t kBigText = std::size_t{1} << 20;
constexpr int64_t kMaxFileSize = int64_t{4} << 20;
constexpr int kReferencePort = 8000;  // where an earlier build's server binary always listens
constexpr int kGiveUpAfter = 20;      // transport failures in a row that end a client early

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the children --------------------------------------------------------------------------

// A process that keeps one core busy until it goes.
zorbel::testkit::ChildProcess start_spinner() {
  return zorbel::testkit::ChildProcess::run_function([] {
    volatile uint64_t counter = 0;
    while (true) counter = counter + 1;
    return 0;
  });
}

// ---- the inputs ----------------------------------------------------------------------------

using Text = zorbel::bench::RequestText;

// The first top-level definition of 200..600 bytes, with at least one call in it.
Text probe_text(const std::string& corpus) {
  const std::vector<std::size_t> starts = zorbel::bench::top_level_starts(corpus);
  for (std::size_t i = 1; i + 1 < starts.size(); ++i) {
    const std::size_t length = starts[i + 1] - starts[i];
    if (length < 200 || length > 600) continue;
    std::string code = corpus.substr(starts[i], length);
    if (code.rfind("def ", 0) == 0 && code.find("(", code.find(':')) != std::string::npos) {
      return zorbel::bench::make_request_text(std::move(code));
    }
  }
  throw std::runtime_error("no top-level definition of 200..600 bytes in the standard library text");
}

// ---- answers and figures -------------------------------------------------------------------

std::mutex g_error_mutex;
std::vector<std::string> g_error_samples;

void note_error(const std::string& what) {
  std::lock_guard lock(g_error_mutex);
  if (g_error_samples.size() < 10) g_error_samples.push_back(what);
}

// True when the answer is 200, JSON, and starts the way the route's answer does.
bool good_answer(const httplib::Result& res, const char* path, const char* starts) {
  if (!res) {
    note_error(std::string(path) + ": transport failure: " + httplib::to_string(res.error()));
    return false;
  }
  if (res->status != 200 || res->get_header_value("Content-Type").rfind("application/json", 0) != 0 ||
      res->body.rfind(starts, 0) != 0 || res->body.back() != '}') {
    note_error(std::string(path) + ": status " + std::to_string(res->status) + ": " +
               res->body.substr(0, 160));
    return false;
  }
  return true;
}

void configure(httplib::Client& client) {
  client.set_keep_alive(true);
  // With Nagle on, the library holds a body under one segment until the headers written before it
  // are acknowledged, and the server's delayed acknowledgement makes that a 40 ms stall.
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  client.set_write_timeout(60);
}

struct Figures {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<uint32_t> micros) {
  std::sort(micros.begin(), micros.end());
  Figures f;
  f.count = micros.size();
  f.p50 = zorbel::testkit::percentile_ms(micros, 50);
  f.p99 = zorbel::testkit::percentile_ms(micros, 99);
  f.max = micros.empty() ? 0.0 : static_cast<double>(micros.back()) / 1000.0;
  return f;
}

std::string line(const Figures& f) {
  char text[160];
  std::snprintf(text, sizeof text, "%7zu requests  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms", f.count, f.p50,
                f.p99, f.max);
  return text;
}

uint32_t micros_since(Clock::time_point start) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX));
}

// Over one run, as cores: the server's CPU time, this process's (the clients), and the whole
// machine's, which includes every other process on it.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid)
      : pid_(pid),
        start_(Clock::now()),
        server_(zorbel::testkit::process_cpu_seconds(pid)),
        own_(zorbel::testkit::own_cpu_seconds()),
        machine_(zorbel::testkit::machine_jiffies()) {}
  double server_cores() const {
    return (zorbel::testkit::process_cpu_seconds(pid_) - server_) / seconds_since(start_);
  }
  double client_cores() const { return (zorbel::testkit::own_cpu_seconds() - own_) / seconds_since(start_); }
  double machine_cores() const {
    const auto now = zorbel::testkit::machine_jiffies();
    const double total = now.second - machine_.second;
    return total > 0 ? (now.first - machine_.first) / total * std::thread::hardware_concurrency() : 0.0;
  }

 private:
  pid_t pid_;
  Clock::time_point start_;
  double server_;
  double own_;
  std::pair<double, double> machine_;
};

// ---- 1. hostile connections ----------------------------------------------------------------

struct HostileCounts {
  uint64_t idle_closed = 0;  // idle connections the server closed (each opened again)
  uint64_t slow_closed = 0;  // slow ones the server closed
  uint64_t slow_408 = 0;     // of which answered 408 first
  uint64_t connect_failures = 0;
  int min_open = -1, max_open = -1;  // the server's open descriptors, sampled while measuring
};

// Holds `idle` silent connections and `slow` connections that trickle a request head, from one
// thread, opening each again as soon as the server closes it, until destroyed.
class HostileLoad {
 public:
  HostileLoad(int port, pid_t server, int idle, int slow) : port_(port), server_(server) {
    for (int i = 0; i < idle + slow; ++i) sockets_.push_back(Socket{-1, i >= idle, 0, {}, {}});
    thread_ = std::thread([this] { run(); });
  }
  ~HostileLoad() {
    stop_ = true;
    thread_.join();
    for (Socket& s : sockets_) {
      if (s.fd >= 0) close(s.fd);
    }
  }
  HostileLoad(const HostileLoad&) = delete;
  HostileLoad& operator=(const HostileLoad&) = delete;

  // True once every connection has been opened at least once.
  bool all_open() const { return opened_.load() >= sockets_.size(); }
  // Starts or stops sampling the server's open descriptors.
  void sample(bool on) { sampling_ = on; }
  // What happened so far; any thread.
  HostileCounts counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  struct Socket {
    int fd;
    bool slow;
    std::size_t sent;             // bytes of the head sent on this connection
    Clock::time_point next_send;  // of the next head byte, when slow
    Clock::time_point open_at;    // of the next attempt to connect, when closed
  };

  // A head that never ends: the last field's value grows by one byte per send.
  static char head_byte(std::size_t at) {
    static const std::string head = "POST /analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    return at < head.size() ? head[at] : 'a';
  }

  void open(Socket& s, Clock::time_point now) {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
      s.open_at = now + milliseconds(50);
      std::lock_guard lock(mutex_);
      ++counts_.connect_failures;
      return;
    }
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    s.sent = 0;
    s.next_send = now;
    ++opened_;
  }

  void closed_by_server(Socket& s, bool answered_408) {
    close(s.fd);
    s.fd = -1;
    std::lock_guard lock(mutex_);
    if (!s.slow) {
      ++counts_.idle_closed;
    } else {
      ++counts_.slow_closed;
      if (answered_408) ++counts_.slow_408;
    }
  }

  void run() {
    const auto start = Clock::now();
    // The first openings are spread over one byte interval, so the slow heads are not in step.
    const auto spread = kSlowByteInterval / static_cast<int>(sockets_.size());
    for (std::size_t i = 0; i < sockets_.size(); ++i)
      sockets_[i].open_at = start + spread * static_cast<int>(i);
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    auto next_sample = start;
    while (!stop_) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        Socket& s = sockets_[i];
        if (s.fd < 0 && now >= s.open_at) open(s, now);
        if (s.fd >= 0 && s.slow && now >= s.next_send) {
          const char byte = head_byte(s.sent);
          const ssize_t n = send(s.fd, &byte, 1, MSG_NOSIGNAL);
          if (n == 1) {
            ++s.sent;
            s.next_send += kSlowByteInterval;
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            closed_by_server(s, false);
          }
        }
      }
      if (sampling_ && now >= next_sample) {
        const int open = zorbel::testkit::open_descriptors(server_);
        std::lock_guard lock(mutex_);
        if (counts_.min_open < 0 || open < counts_.min_open) counts_.min_open = open;
        counts_.max_open = std::max(counts_.max_open, open);
        next_sample = now + milliseconds(100);
      }
      polled.clear();
      which.clear();
      auto wake = now + milliseconds(50);
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        const Socket& s = sockets_[i];
        if (s.fd < 0) {
          wake = std::min(wake, s.open_at);
          continue;
        }
        if (s.slow) wake = std::min(wake, s.next_send);
        polled.push_back(pollfd{s.fd, POLLIN, 0});
        which.push_back(i);
      }
      const auto wait = std::chrono::duration_cast<milliseconds>(wake - now).count();
      if (poll(polled.data(), polled.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 50))) <= 0)
        continue;
      now = Clock::now();
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        Socket& s = sockets_[which[k]];
        bool answered_408 = false;
        bool ended = false;
        char buffer[4096];
        while (true) {
          const ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            answered_408 =
                answered_408 ||
                std::string_view(buffer, static_cast<std::size_t>(n)).find(" 408 ") != std::string_view::npos;
            continue;
          }
          ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          break;
        }
        if (answered_408 && !ended) {
          // The server lingers after its answer; the connection is done either way.
          ended = true;
        }
        if (ended) {
          closed_by_server(s, answered_408);
          open(s, now);
        }
      }
    }
  }

  const int port_;
  const pid_t server_;
  std::vector<Socket> sockets_;  // the thread's alone while it runs
  std::atomic<std::size_t> opened_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> sampling_{false};
  std::mutex mutex_;
  HostileCounts counts_;
  std::thread thread_;
};

struct ProbeResult {
  std::vector<uint32_t> health, analyze;
  uint64_t errors = 0;
};

// A few untimed requests of each kind, so that the reference does not time the first parses.
void warm_up(int port, const Text& text) {
  httplib::Client client("127.0.0.1", port);
  configure(client);
  for (int i = 0; i < 20; ++i) {
    good_answer(client.Get("/health"), "/health", "{\"status\":\"ok\"");
    const std::string body = "{\"code\":" + text.quoted_open + "# warm-up " + std::to_string(i) + "\\n\"}";
    good_answer(client.Post("/analyze", body, "application/json"), "/analyze", "{\"functions\":");
  }
}

// A new keep-alive client sends GET /health and POST /analyze (the probe text, fresh each time)
// alternately, kProbesPerRoute of each, evenly paced over `seconds`.
ProbeResult probe(int port, const Text& text, double seconds, const std::string& tag) {
  ProbeResult result;
  httplib::Client client("127.0.0.1", port);
  configure(client);
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds / (2.0 * kProbesPerRoute)));
  auto next = Clock::now();
  for (int i = 0; i < 2 * kProbesPerRoute; ++i) {
    std::this_thread::sleep_until(next);
    next += interval;
    const auto start = Clock::now();
    if (i % 2 == 0) {
      const httplib::Result res = client.Get("/health");
      result.health.push_back(micros_since(start));
      if (!good_answer(res, "/health", "{\"status\":\"ok\"")) ++result.errors;
    } else {
      const std::string body =
          "{\"code\":" + text.quoted_open + "# " + tag + " probe " + std::to_string(i) + "\\n\"}";
      const auto built = Clock::now();
      const httplib::Result res = client.Post("/analyze", body, "application/json");
      result.analyze.push_back(micros_since(built));
      if (!good_answer(res, "/analyze", "{\"functions\":")) ++result.errors;
    }
  }
  return result;
}

bool run_hostile(const zorbel::testkit::ServerChild& server, const Text& text, double seconds) {
  std::printf(
      "\n== 1. hostile connections: %d idle (connected, silent) and %d slow (a request head, one byte "
      "every %lld ms),\n"
      "   each opened again as soon as the server closes it (idle timeout 10 s, header timeout 5 s), so the "
      "pressure\n"
      "   lasts the whole measurement; a new keep-alive client sends GET /health and POST /analyze of a "
      "%zu-byte text\n"
      "   (a fresh comment line each time: never cached), alternately, %d of each paced over %.0f s\n",
      kIdleConnections, kSlowConnections, static_cast<long long>(kSlowByteInterval.count()), text.code.size(),
      kProbesPerRoute, seconds);
  const int descriptors_before = zorbel::testkit::open_descriptors(server.pid());
  warm_up(server.port, text);
  const ProbeResult quiet = probe(server.port, text, seconds, "quiet");
  std::printf("  without hostile connections (reference):\n");
  const Figures quiet_health = figures(quiet.health);
  const Figures quiet_analyze = figures(quiet.analyze);
  std::printf("    GET /health    %s\n    POST /analyze  %s\n", line(quiet_health).c_str(),
              line(quiet_analyze).c_str());
  std::fflush(stdout);

  ProbeResult loud;
  HostileCounts counts;
  double server_cores = 0, client_cores = 0, machine_cores = 0;
  {
    HostileLoad hostile(server.port, server.pid(), kIdleConnections, kSlowConnections);
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!hostile.all_open() && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(50));
    std::this_thread::sleep_for(milliseconds(500));  // every socket accepted, every slow head begun
    hostile.sample(true);
    const CpuMeter cpu(server.pid());
    loud = probe(server.port, text, seconds, "loud");
    server_cores = cpu.server_cores();
    client_cores = cpu.client_cores();
    machine_cores = cpu.machine_cores();
    hostile.sample(false);
    counts = hostile.counts();
  }
  const Figures loud_health = figures(loud.health);
  const Figures loud_analyze = figures(loud.analyze);
  std::printf("  with the hostile connections:\n");
  std::printf("    GET /health    %s\n    POST /analyze  %s\n", line(loud_health).c_str(),
              line(loud_analyze).c_str());
  std::printf(
      "  hostile side: %llu idle and %llu slow connections closed by the server and opened again "
      "(%llu slow ones answered 408 first), %llu connect failures;\n"
      "  server's open descriptors while measuring %d..%d (%d before); CPU (cores): server %.2f, this driver "
      "%.2f, machine %.2f\n",
      static_cast<unsigned long long>(counts.idle_closed),
      static_cast<unsigned long long>(counts.slow_closed), static_cast<unsigned long long>(counts.slow_408),
      static_cast<unsigned long long>(counts.connect_failures), counts.min_open, counts.max_open,
      descriptors_before, server_cores, client_cores, machine_cores);
  const double worst = std::max(loud_health.p99, loud_analyze.p99);
  std::printf(
      "  p99 with hostile connections: /health %.2f ms (%.2fx the reference), /analyze %.2f ms (%.2fx); "
      "target < %.0f ms: %s\n",
      loud_health.p99, quiet_health.p99 > 0 ? loud_health.p99 / quiet_health.p99 : 0.0, loud_analyze.p99,
      quiet_analyze.p99 > 0 ? loud_analyze.p99 / quiet_analyze.p99 : 0.0, kHostileTargetMs,
      worst < kHostileTargetMs ? "met" : "MISSED");
  std::printf("  errors: %llu\n", static_cast<unsigned long long>(quiet.errors + loud.errors));
  std::fflush(stdout);
  return quiet.errors + loud.errors == 0;
}

// ---- 2. and 3. small requests ---------------------------------------------------------------

enum Route { kAnalyze, kHighlight, kCodeLens, kRoutes };
constexpr const char* kPaths[kRoutes] = {"/analyze", "/highlight", "/codelens"};
constexpr const char* kAnswerStarts[kRoutes] = {"{\"functions\":", "{\"callers\":", "{\"items\":"};

struct ClientResult {
  std::vector<uint32_t> micros;  // of every request, errors included
  uint64_t requests = 0;
  uint64_t errors = 0;
  uint64_t bytes_received = 0;  // answer bodies
};

// Half /analyze, a quarter each /highlight and /codelens, on the small texts; one in five fresh;
// half of the /analyze and /codelens requests name a file_id of this client's own.
void run_small_client(int index, int port, const std::vector<Text>& texts, Clock::time_point deadline,
                      const std::string& tag, ClientResult& out) {
  std::mt19937 rng(static_cast<unsigned>(1000 + index));
  httplib::Client client("127.0.0.1", port);
  configure(client);
  out.micros.reserve(1 << 18);
  uint64_t n = 0;
  int failures_in_a_row = 0;
  while (Clock::now() < deadline) {
    const int r = std::uniform_int_distribution<int>(0, 3)(rng);
    const Route route = r < 2 ? kAnalyze : r == 2 ? kHighlight : kCodeLens;
    const std::size_t which = std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng);
    const Text& text = texts[which];
    const std::string fresh_line =
        std::uniform_int_distribution<int>(0, 99)(rng) < g_fresh_percent
            ? "# " + tag + " client " + std::to_string(index) + " edit " + std::to_string(++n) + "\\n"
            : std::string();
    const std::string body = zorbel::bench::view_request_body(
        text, fresh_line, route == kHighlight,
        "file:///front/client" + std::to_string(index) + "/text" + std::to_string(which) + ".py", rng);

    const auto start = Clock::now();
    const httplib::Result res = client.Post(kPaths[route], body, "application/json");
    out.micros.push_back(micros_since(start));
    ++out.requests;
    if (!good_answer(res, kPaths[route], kAnswerStarts[route])) {
      ++out.errors;
      if (!res && ++failures_in_a_row == kGiveUpAfter) {
        std::fprintf(stderr, "front_driver: client %d gave up after %d transport failures in a row\n", index,
                     kGiveUpAfter);
        break;
      }
      continue;
    }
    failures_in_a_row = 0;
  }
}

// POST /analyze of the 1 MB text, a fresh comment line each time, until the deadline.
void run_big_client(int port, const Text& text, Clock::time_point deadline, ClientResult& out) {
  httplib::Client client("127.0.0.1", port);
  configure(client);
  uint64_t n = 0;
  int failures_in_a_row = 0;
  while (Clock::now() < deadline) {
    const std::string body = "{\"code\":" + text.quoted_open + "# big edit " + std::to_string(++n) + "\\n\"}";
    const auto start = Clock::now();
    const httplib::Result res = client.Post("/analyze", body, "application/json");
    out.micros.push_back(micros_since(start));
    ++out.requests;
    if (res) out.bytes_received += res->body.size();
    if (!good_answer(res, "/analyze 1 MB", "{\"functions\":")) {
      ++out.errors;
      if (!res && ++failures_in_a_row == kGiveUpAfter) break;
      continue;
    }
    failures_in_a_row = 0;
  }
}

struct SmallRun {
  Figures all;
  uint64_t requests = 0, errors = 0;
  double seconds = 0, server_cores = 0, client_cores = 0, machine_cores = 0;
};

// `clients` small clients for `seconds`, with `beside` (when set) running on a thread of its own
// until the same deadline.
SmallRun run_small(const zorbel::testkit::ServerChild& server, const std::vector<Text>& texts, int clients,
                   double seconds, const std::string& tag,
                   const std::function<void(Clock::time_point)>& beside) {
  const CpuMeter cpu(server.pid());
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<ClientResult> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::thread beside_thread;
  if (beside) beside_thread = std::thread(beside, deadline);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(run_small_client, i, server.port, std::cref(texts), deadline, tag,
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  for (auto& t : threads) t.join();
  SmallRun run;
  run.seconds = seconds_since(start);
  run.server_cores = cpu.server_cores();
  run.client_cores = cpu.client_cores();
  run.machine_cores = cpu.machine_cores();
  if (beside_thread.joinable()) beside_thread.join();
  std::vector<uint32_t> all;
  for (const ClientResult& r : results) {
    run.requests += r.requests;
    run.errors += r.errors;
    all.insert(all.end(), r.micros.begin(), r.micros.end());
  }
  run.all = figures(std::move(all));
  return run;
}

std::string run_line(const SmallRun& run) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%s  %.0f requests/s  errors %llu\n"
                "                                 CPU (cores): server %.2f, this driver %.2f, machine %.2f",
                line(run.all).c_str(), static_cast<double>(run.requests) / run.seconds,
                static_cast<unsigned long long>(run.errors), run.server_cores, run.client_cores,
                run.machine_cores);
  return text;
}

bool run_isolation(const zorbel::testkit::ServerChild& server, const std::vector<Text>& texts,
                   const Text& big, double seconds) {
  std::printf(
      "\n== 2. isolation: %d client threads send small requests for %.0f s, (a) beside a process spinning on "
      "one core,\n"
      "   (b) beside one client thread sending POST /analyze of a %zu-byte text (a fresh comment line each "
      "time: never cached)\n",
      kIsolationClients, seconds, big.code.size());
  std::fflush(stdout);
  SmallRun a;
  {
    zorbel::testkit::ChildProcess spinner = start_spinner();  // killed when it goes
    a = run_small(server, texts, kIsolationClients, seconds, "a", nullptr);
  }
  std::printf("  (a) beside a spinning core: %s\n", run_line(a).c_str());
  std::fflush(stdout);

  ClientResult big_result;
  const SmallRun b =
      run_small(server, texts, kIsolationClients, seconds, "b",
                [&](Clock::time_point deadline) { run_big_client(server.port, big, deadline, big_result); });
  std::printf("  (b) beside the 1 MB client: %s\n", run_line(b).c_str());
  std::printf("      the 1 MB /analyze:     %s  errors %llu  answers of %.1f MB each\n",
              line(figures(big_result.micros)).c_str(), static_cast<unsigned long long>(big_result.errors),
              big_result.requests > 0 ? static_cast<double>(big_result.bytes_received) / 1e6 /
                                            static_cast<double>(big_result.requests)
                                      : 0.0);
  const double ratio = a.all.p99 > 0 ? b.all.p99 / a.all.p99 : 0.0;
  std::printf("  p99(b) / p99(a) = %.2f / %.2f ms = %.2f; p50(b) / p50(a) = %.2f; target ratio <= %.0f: %s\n",
              b.all.p99, a.all.p99, ratio, a.all.p50 > 0 ? b.all.p50 / a.all.p50 : 0.0, kIsolationTarget,
              ratio <= kIsolationTarget ? "met" : "MISSED");
  std::fflush(stdout);
  return a.errors + b.errors + big_result.errors == 0 && big_result.requests > 0;
}

// An earlier build's server binary, which serves 127.0.0.1:8000 (its fixed address), started
// for the throughput comparison (its start lines to /dev/null): ready once GET /health answers
// 200. Forks; call it while this process runs no other thread.
zorbel::testkit::ServerChild start_reference(const std::string& binary) {
  zorbel::testkit::ProgramStreams streams;
  streams.quiet_stdout = true;
  zorbel::testkit::ServerChild child =
      zorbel::testkit::start_server_program({binary}, kReferencePort, streams);
  if (child.port <= 0) {
    throw std::runtime_error("the reference server " + binary +
                             " did not answer on 127.0.0.1:" + std::to_string(kReferencePort));
  }
  return child;
}

void print_throughput(const char* label, const SmallRun& run) {
  std::printf(
      "  %s: %llu requests in %.1f s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, errors %llu; "
      "CPU (cores): server %.2f, this driver %.2f, machine %.2f\n",
      label, static_cast<unsigned long long>(run.requests), run.seconds,
      static_cast<double>(run.requests) / run.seconds, run.all.p50, run.all.p99, run.all.max,
      static_cast<unsigned long long>(run.errors), run.server_cores, run.client_cores, run.machine_cores);
  std::fflush(stdout);
}

// Without a reference: one run of `seconds`. With one: four runs of seconds / 4, the reference
// and this server in turn (reference first), and the ratio of their request totals.
bool run_throughput(const zorbel::testkit::ServerChild& server, const std::vector<Text>& texts,
                    double seconds, const std::string& reference) {
  std::printf("\n== 3. throughput: %d client threads send small requests for %.0f s%s\n", kThroughputClients,
              seconds, reference.empty() ? "" : ", in four turns with the reference server");
  std::fflush(stdout);
  if (reference.empty()) {
    const SmallRun run = run_small(server, texts, kThroughputClients, seconds, "t", nullptr);
    print_throughput("this server", run);
    std::printf("  earlier reference, the previous server: 305k requests in 30 s (p50 0.8 ms, p99 2.3 ms)\n");
    return run.errors == 0 && run.requests > 0;
  }
  double ours = 0, theirs = 0;
  bool ok = true;
  for (int turn = 0; turn < 4; ++turn) {
    const bool is_reference = turn % 2 == 0;
    if (is_reference) {
      zorbel::testkit::ServerChild child = start_reference(reference);
      const SmallRun run = run_small(child, texts, kThroughputClients, seconds / 4, "r", nullptr);
      zorbel::testkit::stop_server_child(child, nullptr, std::chrono::seconds(10));
      print_throughput("reference  ", run);
      theirs += static_cast<double>(run.requests);
      ok = ok && run.errors == 0 && run.requests > 0;
    } else {
      const SmallRun run = run_small(server, texts, kThroughputClients, seconds / 4, "t", nullptr);
      print_throughput("this server", run);
      ours += static_cast<double>(run.requests);
      ok = ok && run.errors == 0 && run.requests > 0;
    }
  }
  std::printf("  requests, this server / reference: %.0f / %.0f = %.3fx  target >= 1: %s\n", ours, theirs,
              ours / std::max(theirs, 1.0), ours >= theirs ? "met" : "MISSED");
  std::fflush(stdout);
  return ok;
}

// ---- 4. busy cores -------------------------------------------------------------------------

// A new keep-alive client sends GET /health every kHealthInterval (at once after a slower answer)
// until `deadline`; the latency of each. One untimed request first opens the connection.
std::vector<uint32_t> probe_health(int port, Clock::time_point deadline, uint64_t& errors) {
  httplib::Client client("127.0.0.1", port);
  configure(client);
  if (!good_answer(client.Get("/health"), "/health", "{\"status\":\"ok\"")) ++errors;
  std::vector<uint32_t> micros;
  micros.reserve(4096);
  auto next = Clock::now();
  while (true) {
    std::this_thread::sleep_until(next);
    if (Clock::now() >= deadline) break;
    const auto start = Clock::now();
    const httplib::Result res = client.Get("/health");
    micros.push_back(micros_since(start));
    if (!good_answer(res, "/health", "{\"status\":\"ok\"")) ++errors;
    next = std::max(next + kHealthInterval, Clock::now());
  }
  return micros;
}

struct BusyResult {
  std::vector<std::pair<Clock::time_point, uint32_t>> answers;  // when each came, its latency
  uint64_t requests = 0, errors = 0;
};

// POST /analyze of `text` with a last line of this client's own each time (no file_id: every
// request is a whole analysis, none from the cache), until `stop`.
void run_busy_client(int index, int port, const Text& text, const std::atomic<bool>& stop,
                     std::atomic<int>& answered_once, BusyResult& out) {
  httplib::Client client("127.0.0.1", port);
  configure(client);
  uint64_t n = 0;
  int failures_in_a_row = 0;
  while (!stop) {
    const std::string body = "{\"code\":" + text.quoted_open + "# busy client " + std::to_string(index) +
                             " analysis " + std::to_string(++n) + "\\n\"}";
    const auto start = Clock::now();
    const httplib::Result res = client.Post("/analyze", body, "application/json");
    out.answers.emplace_back(Clock::now(), micros_since(start));
    if (out.requests++ == 0) ++answered_once;
    if (!good_answer(res, "/analyze 1 MB", "{\"functions\":")) {
      ++out.errors;
      if (!res && ++failures_in_a_row == kGiveUpAfter) break;
      continue;
    }
    failures_in_a_row = 0;
  }
}

bool run_busy(const zorbel::testkit::ServerChild& server, const Text& text, double seconds) {
  std::printf(
      "\n== 4. busy: %d client threads send POST /analyze of a %zu-byte text in a loop (a last line of "
      "their own each\n"
      "   time, no file_id: never cached) for %.0f s; meanwhile a new keep-alive client sends GET /health "
      "every %lld ms.\n"
      "   Reference: the same probe for %.0f s with no load, just before\n",
      kBusyClients, text.code.size(), seconds, static_cast<long long>(kHealthInterval.count()),
      kQuietSeconds);
  std::fflush(stdout);
  uint64_t probe_errors = 0;
  const Figures quiet = figures(probe_health(server.port,
                                             Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::duration<double>(kQuietSeconds)),
                                             probe_errors));
  std::printf("  quiet (reference):  GET /health    %s\n", line(quiet).c_str());
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::atomic<int> answered_once{0};
  std::vector<BusyResult> results(kBusyClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kBusyClients; ++i) {
    clients.emplace_back(run_busy_client, i, server.port, std::cref(text), std::cref(stop),
                         std::ref(answered_once), std::ref(results[static_cast<std::size_t>(i)]));
  }
  // The probe starts once every client has had an answer: the load is steady, none starting.
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (answered_once.load() < kBusyClients && Clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(20));
  const CpuMeter cpu(server.pid());
  const auto window_start = Clock::now();
  const std::vector<uint32_t> busy_micros = probe_health(
      server.port,
      window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
      probe_errors);
  const auto window_end = Clock::now();
  const double server_cores = cpu.server_cores();
  const double client_cores = cpu.client_cores();
  const double machine_cores = cpu.machine_cores();
  stop = true;
  for (auto& t : clients) t.join();

  std::vector<uint32_t> analyses;
  uint64_t requests = 0, errors = 0;
  for (const BusyResult& r : results) {
    requests += r.requests;
    errors += r.errors;
    for (const auto& [at, micros] : r.answers) {
      if (at >= window_start && at <= window_end) analyses.push_back(micros);
    }
  }
  const double window = std::chrono::duration<double>(window_end - window_start).count();
  const Figures busy = figures(busy_micros);
  const Figures analyze = figures(analyses);
  std::printf("  under the load:     GET /health    %s\n", line(busy).c_str());
  std::printf(
      "                      POST /analyze  %s  %.2f analyses/s (answered within the probe's %.1f s)\n",
      line(analyze).c_str(), static_cast<double>(analyze.count) / window, window);
  std::printf(
      "                      CPU (cores): server %.2f, this driver %.2f, machine %.2f; errors: /health %llu, "
      "/analyze %llu of %llu\n",
      server_cores, client_cores, machine_cores, static_cast<unsigned long long>(probe_errors),
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(requests));
  std::printf(
      "  /health under the load: p50 %.2f ms, p99 %.2f ms (%.2fx the quiet p99); target p99 < %.0f ms: %s\n",
      busy.p50, busy.p99, quiet.p99 > 0 ? busy.p99 / quiet.p99 : 0.0, kBusyTargetMs,
      busy.p99 < kBusyTargetMs ? "met" : "not met");
  std::fflush(stdout);
  return probe_errors + errors == 0 && analyze.count > 0 && busy.count > 0;
}

// ---- the command line ----------------------------------------------------------------------

// Seconds of each run (0 skips it), the percentage of fresh small requests, the server's worker
// threads.
struct Options {
  double workers = 0;
  double fresh = 20;
  double load = 30;
  double hostile = 12;
  double isolation = 10;
  double throughput = 30;
  double busy = 20;
  std::string reference;  // an earlier build's server binary, for the throughput comparison
};

bool read_option(const std::string& arg, const char* name, double& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  char* end = nullptr;
  value = std::strtod(arg.c_str() + prefix.size(), &end);
  return end != nullptr && *end == '\0' && value >= 0 && value <= 3600;
}

// The hostile, isolation, throughput and busy runs against one server child.
bool run_front(const Options& options) {
  // First, while this process has one thread: the server child.
  zorbel::testkit::ServerChildOptions server_options;
  server_options.settings.MAX_FILE_SIZE = kMaxFileSize;
  server_options.worker_threads = g_workers;
  server_options.who = "front_driver server";
  zorbel::testkit::ServerChild server;
  try {
    server = zorbel::testkit::start_server_child(server_options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "front_driver: %s\n", e.what());
    return false;
  }
  zorbel::testkit::ServerChildGuard guard(server);
  if (server.port <= 0) {
    std::fprintf(stderr, "front_driver: the server did not start\n");
    return false;
  }

  bool ok = true;
  try {
    const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(kBigText);
    const Text big = zorbel::bench::make_request_text(corpus.text);
    const Text probe_input = probe_text(corpus.text);
    const std::vector<Text> small =
        zorbel::bench::cut_request_texts(corpus.text, kMinSmall, kMaxSmall, kSmallTexts);
    std::size_t total = 0, smallest = kMaxSmall, largest = 0;
    for (const Text& t : small) {
      total += t.code.size();
      smallest = std::min(smallest, t.code.size());
      largest = std::max(largest, t.code.size());
    }
    std::printf(
        "\nserver: process %d on 127.0.0.1:%d, default settings but MAX_FILE_SIZE %lld; worker threads %s; "
        "%u "
        "hardware threads\n",
        static_cast<int>(server.pid()), server.port, static_cast<long long>(kMaxFileSize),
        g_workers == 0 ? "the server's default" : std::to_string(g_workers).c_str(),
        std::thread::hardware_concurrency());
    std::printf(
        "small texts: %zu of %zu..%zu bytes (mean %zu) from %s; requests 50%% /analyze, 25%% /highlight, "
        "25%% /codelens, %d%% fresh\n",
        small.size(), smallest, largest, total / small.size(), zorbel::bench::python_stdlib_dir().c_str(),
        g_fresh_percent);
    std::printf("load average at start: %s\n", zorbel::testkit::load_average().c_str());
    std::fflush(stdout);

    if (options.hostile > 0) {
      ok = run_hostile(server, probe_input, options.hostile) && ok;
      std::this_thread::sleep_for(milliseconds(1500));  // the hostile sockets' closes reach the server
    }
    if (options.isolation > 0) ok = run_isolation(server, small, big, options.isolation) && ok;
    if (options.throughput > 0)
      ok = run_throughput(server, small, options.throughput, options.reference) && ok;
    if (options.busy > 0) {
      const Text busy_text = zorbel::bench::make_request_text(zorbel::bench::python_corpus(kBusyText).text);
      ok = run_busy(server, busy_text, options.busy) && ok;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "front_driver: %s\n", e.what());
    ok = false;
  }

  const long hwm_kb = zorbel::testkit::proc_status_kb(server.pid(), "VmHWM");
  const int status = guard.stop();
  std::printf("\nserver peak RSS (VmHWM) %ld MB; exit status %d; load average at end: %s\n",
              (hwm_kb + 512) / 1024, status, zorbel::testkit::load_average().c_str());
  return ok && status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!read_option(arg, "load", options.load) && !read_option(arg, "hostile", options.hostile) &&
        !read_option(arg, "isolation", options.isolation) &&
        !read_option(arg, "throughput", options.throughput) && !read_option(arg, "busy", options.busy) &&
        !(read_option(arg, "fresh", options.fresh) && options.fresh <= 100) &&
        !(read_option(arg, "workers", options.workers) && options.workers <= 256) &&
        !(arg.rfind("--reference=", 0) == 0 && arg.size() > 12 &&
          (options.reference = arg.substr(12), true))) {
      std::fprintf(
          stderr,
          "usage: front_driver [--load=SECONDS] [--hostile=SECONDS] [--isolation=SECONDS] "
          "[--throughput=SECONDS]\n"
          "                    [--busy=SECONDS] [--fresh=PERCENT] [--workers=N] [--reference=SERVER_BINARY]\n"
          "       (0 <= SECONDS <= 3600, 0 skips the run; defaults %.0f, %.0f, %.0f, %.0f, %.0f;\n"
          "        0 <= PERCENT <= 100, default %.0f;\n"
          "        N: the server's worker threads, 0 <= N <= 256, default 0: the server's own default)\n",
          Options{}.load, Options{}.hostile, Options{}.isolation, Options{}.throughput, Options{}.busy,
          Options{}.fresh);
      return 2;
    }
  }
  g_fresh_percent = static_cast<int>(options.fresh);
  g_workers = static_cast<std::size_t>(options.workers);
  zorbel::testkit::stop_children_on_signals();

  bool ok = true;
  // Each run starts its own server child while this process has one thread: the load run's
  // client threads have joined before the front's server is forked.
  if (options.load > 0) ok = zorbel::bench::run_load(options.load) && ok;
  if (options.hostile > 0 || options.isolation > 0 || options.throughput > 0 || options.busy > 0)
    ok = run_front(options) && ok;
  {
    std::lock_guard lock(g_error_mutex);
    for (const std::string& e : g_error_samples) std::printf("error: %s\n", e.c_str());
  }
  return ok ? 0 : 1;
}

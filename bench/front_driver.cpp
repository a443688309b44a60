// The HTTP front under pressure, in three runs against one server, each printing its figures:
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
//
//   front_driver [--hostile=SECONDS] [--isolation=SECONDS] [--throughput=SECONDS] [--fresh=PERCENT]
//                [--workers=N] [--reference=SERVER_BINARY]
//                (defaults 12, 10 and 30 s; 20 % of the small requests fresh; the server's own
//                default worker pool, max(4, 2 x hardware threads))
//
// Every client keeps its connection alive and sets TCP_NODELAY, as editor clients do. Every
// answer must be 200 with a JSON body of the route's shape; anything else, a transport failure
// included, is an error, and any error makes the exit status 1.
//
// The server (zorbel::Application with its default settings, except MAX_FILE_SIZE raised to
// 4 MiB for the 1 MB text, on an ephemeral 127.0.0.1 port) runs in a child forked before any
// thread exists, so that its memory and CPU time are its own; the spinning process is a child
// too. Both die with this process (PR_SET_PDEATHSIG), are killed on SIGINT, SIGTERM, SIGHUP and
// SIGABRT, and are stopped and reaped on every return from main.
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
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

#include "app/http/server.h"
#include "app/json_writer.h"
#include "app/logging.h"
#include "main.h"
#include "python_corpus.h"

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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- the children --------------------------------------------------------------------------

// Read by the signal handler: the children to kill when this process is stopped by a signal.
volatile sig_atomic_t g_server_pid = 0;
volatile sig_atomic_t g_spinner_pid = 0;

extern "C" void on_stop_signal(int signal_number) {
  if (g_server_pid > 0) kill(static_cast<pid_t>(g_server_pid), SIGKILL);
  if (g_spinner_pid > 0) kill(static_cast<pid_t>(g_spinner_pid), SIGKILL);
  _exit(128 + signal_number);
}

// In a child right after fork: die with the parent, also when it died before this call.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
}

// Runs in the server child: serves until `control_fd` reads end of file, then returns the exit
// status. The port goes to `ready_fd` as text, or "0" when the server cannot start.
int serve(int ready_fd, int control_fd) {
  try {
    zorbel::init_logging();
    zorbel::Settings settings;
    settings.MAX_FILE_SIZE = kMaxFileSize;
    zorbel::Application app{settings};
    zorbel::http::ServerOptions options;
    options.port = 0;
    options.worker_threads = g_workers;
    zorbel::http::Server server(app, options);
    int port = 0;
    try {
      server.listen();
      port = server.port();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "front_driver server: %s\n", e.what());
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
    std::fprintf(stderr, "front_driver server: %s\n", e.what());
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
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(control, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    die_with_parent(parent);
    close(ready[0]);
    close(control[1]);
    _exit(serve(ready[1], control[0]));
  }
  g_server_pid = pid;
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

// Stops the child's server and reaps it; SIGKILL (to this child only) after 20 s. Returns the
// child's exit status (128 + the signal when a signal ended it) and fills `usage`.
int stop_server_child(ServerChild& child, rusage& usage) {
  if (child.pid <= 0) return 0;
  if (child.control_fd >= 0) close(child.control_fd);
  child.control_fd = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (true) {
    const pid_t done = wait4(child.pid, &status, WNOHANG, &usage);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "front_driver: the server did not stop; killing process %d\n", child.pid);
      kill(child.pid, SIGKILL);
      wait4(child.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  child.pid = -1;
  g_server_pid = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A process that keeps one core busy until it is killed.
class Spinner {
 public:
  Spinner() {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      die_with_parent(parent);
      volatile uint64_t counter = 0;
      while (true) counter = counter + 1;
    }
    g_spinner_pid = pid_;
  }
  ~Spinner() {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    g_spinner_pid = 0;
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  pid_t pid_ = -1;
};

// User plus system CPU time of a live process, in seconds; -1 when unreadable.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the command's closing parenthesis: field 3 (state) onwards; utime and stime are 14, 15.
  std::vector<std::string> fields;
  std::size_t at = paren + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// Open descriptors of a process (its sockets included); -1 when unreadable.
int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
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
    const std::size_t newline = code.rfind('\n', pos);
    const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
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

Text make_text(std::string code) {
  Text t;
  t.code = std::move(code);
  t.quoted_open = zorbel::json_quote(t.code);
  t.quoted_open.pop_back();
  t.functions = function_names(t.code);
  return t;
}

// Offsets of the corpus's top-level `def` and `class` lines, and 0.
std::vector<std::size_t> top_level_starts(const std::string& corpus) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = corpus.find('\n'); at != std::string::npos; at = corpus.find('\n', at + 1)) {
    if (corpus.compare(at + 1, 4, "def ") == 0 || corpus.compare(at + 1, 6, "class ") == 0) {
      starts.push_back(at + 1);
    }
  }
  return starts;
}

// `count` pieces of the corpus, each from one top-level line to a later one, of min..max bytes:
// from each start, the first such line past a size drawn from that range, else the last one
// within it. A start with no such line within `max` (one long class, a data table) is skipped.
std::vector<Text> cut_texts(const std::string& corpus, std::size_t min, std::size_t max, std::size_t count) {
  const std::vector<std::size_t> starts = top_level_starts(corpus);
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> size(min, max);
  std::vector<Text> texts;
  std::size_t start = 0;
  while (texts.size() < count) {
    const std::size_t want = size(rng);
    auto next = std::lower_bound(starts.begin(), starts.end(), start + want);
    if (next == starts.end() || *next - start > max) {
      next = std::upper_bound(starts.begin(), starts.end(), start + max);
      if (next != starts.begin()) --next;
      if (*next < start + min) {
        const auto after = std::upper_bound(starts.begin(), starts.end(), start + max);
        if (after == starts.end()) break;
        start = *after;
        continue;
      }
    }
    texts.push_back(make_text(corpus.substr(start, *next - start)));
    start = *next;
  }
  if (texts.size() < count) throw std::runtime_error("the standard library text is too short for the inputs");
  return texts;
}

// The first top-level definition of 200..600 bytes, with at least one call in it.
Text probe_text(const std::string& corpus) {
  const std::vector<std::size_t> starts = top_level_starts(corpus);
  for (std::size_t i = 1; i + 1 < starts.size(); ++i) {
    const std::size_t length = starts[i + 1] - starts[i];
    if (length < 200 || length > 600) continue;
    std::string code = corpus.substr(starts[i], length);
    if (code.rfind("def ", 0) == 0 && code.find("(", code.find(':')) != std::string::npos) {
      return make_text(std::move(code));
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

// Nearest-rank percentile of sorted microseconds, in milliseconds.
double percentile_ms(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]) / 1000.0;
}

struct Figures {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<uint32_t> micros) {
  std::sort(micros.begin(), micros.end());
  Figures f;
  f.count = micros.size();
  f.p50 = percentile_ms(micros, 50);
  f.p99 = percentile_ms(micros, 99);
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

// CPU time of this process (the clients), in seconds.
double own_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Busy and total jiffies of the whole machine, from the first line of /proc/stat.
std::pair<double, double> machine_jiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double total = 0, idle = 0, value = 0;
  for (int i = 0; i < 8 && in >> value; ++i) {
    total += value;
    if (i == 3 || i == 4) idle += value;  // idle, iowait
  }
  return {total - idle, total};
}

// Over one run, as cores: the server's CPU time, this process's (the clients), and the whole
// machine's, which includes every other process on it.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid)
      : pid_(pid),
        start_(Clock::now()),
        server_(process_cpu_seconds(pid)),
        own_(own_cpu_seconds()),
        machine_(machine_jiffies()) {}
  double server_cores() const { return (process_cpu_seconds(pid_) - server_) / seconds_since(start_); }
  double client_cores() const { return (own_cpu_seconds() - own_) / seconds_since(start_); }
  double machine_cores() const {
    const auto now = machine_jiffies();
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
        const int open = open_descriptors(server_);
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

bool run_hostile(const ServerChild& server, const Text& text, double seconds) {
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
  const int descriptors_before = open_descriptors(server.pid);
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
    HostileLoad hostile(server.port, server.pid, kIdleConnections, kSlowConnections);
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!hostile.all_open() && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(50));
    std::this_thread::sleep_for(milliseconds(500));  // every socket accepted, every slow head begun
    hostile.sample(true);
    const CpuMeter cpu(server.pid);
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
    std::string body = "{\"code\":" + text.quoted_open;
    if (std::uniform_int_distribution<int>(0, 99)(rng) < g_fresh_percent) {
      body += "# " + tag + " client " + std::to_string(index) + " edit " + std::to_string(++n) + "\\n";
    }
    body += '"';
    if (route == kHighlight) {
      const std::string name =
          text.functions.empty()
              ? std::string("main")
              : text.functions[std::uniform_int_distribution<std::size_t>(0, text.functions.size() - 1)(rng)];
      body += ",\"function_name\":" + zorbel::json_quote(name);
    } else if (std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
      body += ",\"file_id\":\"file:///front/client" + std::to_string(index) + "/text" +
              std::to_string(which) + ".py\"";
    }
    body += '}';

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
SmallRun run_small(const ServerChild& server, const std::vector<Text>& texts, int clients, double seconds,
                   const std::string& tag, const std::function<void(Clock::time_point)>& beside) {
  const CpuMeter cpu(server.pid);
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

bool run_isolation(const ServerChild& server, const std::vector<Text>& texts, const Text& big,
                   double seconds) {
  std::printf(
      "\n== 2. isolation: %d client threads send small requests for %.0f s, (a) beside a process spinning on "
      "one core,\n"
      "   (b) beside one client thread sending POST /analyze of a %zu-byte text (a fresh comment line each "
      "time: never cached)\n",
      kIsolationClients, seconds, big.code.size());
  std::fflush(stdout);
  SmallRun a;
  {
    const Spinner spinner;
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
// for the throughput comparison: ready once GET /health answers 200. Forks; call it while this
// process runs no other thread.
ServerChild start_reference(const std::string& binary) {
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    die_with_parent(parent);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);  // its start banner, not ours
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  g_server_pid = pid;
  ServerChild child{pid, kReferencePort, -1};
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    httplib::Client client("127.0.0.1", kReferencePort);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    if (const auto answer = client.Get("/health"); answer && answer->status == 200) return child;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // it exited: port taken, or a bad binary
    std::this_thread::sleep_for(milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  g_server_pid = 0;
  throw std::runtime_error("the reference server " + binary +
                           " did not answer on 127.0.0.1:" + std::to_string(kReferencePort));
}

void stop_reference(ServerChild& child) {
  kill(child.pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (waitpid(child.pid, nullptr, WNOHANG) != child.pid) {
    if (Clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  g_server_pid = 0;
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
bool run_throughput(const ServerChild& server, const std::vector<Text>& texts, double seconds,
                    const std::string& reference) {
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
      ServerChild child = start_reference(reference);
      const SmallRun run = run_small(child, texts, kThroughputClients, seconds / 4, "r", nullptr);
      stop_reference(child);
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

// ---- the command line ----------------------------------------------------------------------

// Seconds of each run, the percentage of fresh small requests, the server's worker threads.
struct Options {
  double workers = 0;
  double fresh = 20;
  double hostile = 12;
  double isolation = 10;
  double throughput = 30;
  std::string reference;  // an earlier build's server binary, for the throughput comparison
};

bool read_option(const std::string& arg, const char* name, double& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  char* end = nullptr;
  value = std::strtod(arg.c_str() + prefix.size(), &end);
  const bool zero_allowed = std::string(name) == "fresh" || std::string(name) == "workers";
  return end != nullptr && *end == '\0' && value >= 0 && value <= 3600 && (value > 0 || zero_allowed);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!read_option(arg, "hostile", options.hostile) && !read_option(arg, "isolation", options.isolation) &&
        !read_option(arg, "throughput", options.throughput) &&
        !(read_option(arg, "fresh", options.fresh) && options.fresh <= 100) &&
        !(read_option(arg, "workers", options.workers) && options.workers <= 256) &&
        !(arg.rfind("--reference=", 0) == 0 && arg.size() > 12 &&
          (options.reference = arg.substr(12), true))) {
      std::fprintf(
          stderr,
          "usage: front_driver [--hostile=SECONDS] [--isolation=SECONDS] [--throughput=SECONDS] "
          "[--fresh=PERCENT] [--workers=N] [--reference=SERVER_BINARY]\n"
          "       (0 < SECONDS <= 3600; defaults %.0f, %.0f, %.0f; 0 <= PERCENT <= 100, default %.0f;\n"
          "        N: the server's worker threads, 0 <= N <= 256, default 0: the server's own default)\n",
          Options{}.hostile, Options{}.isolation, Options{}.throughput, Options{}.fresh);
      return 2;
    }
  }
  g_fresh_percent = static_cast<int>(options.fresh);
  g_workers = static_cast<std::size_t>(options.workers);
  std::signal(SIGPIPE, SIG_IGN);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) std::signal(s, on_stop_signal);

  // First, while this process has one thread: the server child.
  ServerChild server;
  rusage usage{};
  try {
    server = start_server_child();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "front_driver: %s\n", e.what());
    return 1;
  }
  if (server.port <= 0) {
    stop_server_child(server, usage);
    std::fprintf(stderr, "front_driver: the server did not start\n");
    return 1;
  }

  bool ok = true;
  try {
    const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(kBigText);
    const Text big = make_text(corpus.text);
    const Text probe_input = probe_text(corpus.text);
    const std::vector<Text> small = cut_texts(corpus.text, kMinSmall, kMaxSmall, kSmallTexts);
    std::size_t total = 0, smallest = kMaxSmall, largest = 0;
    for (const Text& t : small) {
      total += t.code.size();
      smallest = std::min(smallest, t.code.size());
      largest = std::max(largest, t.code.size());
    }
    std::printf(
        "server: process %d on 127.0.0.1:%d, default settings but MAX_FILE_SIZE %lld; worker threads %s; %u "
        "hardware threads\n",
        static_cast<int>(server.pid), server.port, static_cast<long long>(kMaxFileSize),
        g_workers == 0 ? "the server's default" : std::to_string(g_workers).c_str(),
        std::thread::hardware_concurrency());
    std::printf(
        "small texts: %zu of %zu..%zu bytes (mean %zu) from %s; requests 50%% /analyze, 25%% /highlight, "
        "25%% /codelens, %d%% fresh\n",
        small.size(), smallest, largest, total / small.size(), zorbel::bench::python_stdlib_dir().c_str(),
        g_fresh_percent);
    std::printf("load average at start: %s\n", load_average().c_str());
    std::fflush(stdout);

    ok = run_hostile(server, probe_input, options.hostile) && ok;
    std::this_thread::sleep_for(milliseconds(1500));  // the hostile sockets' closes reach the server
    ok = run_isolation(server, small, big, options.isolation) && ok;
    ok = run_throughput(server, small, options.throughput, options.reference) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "front_driver: %s\n", e.what());
    ok = false;
  }

  const long hwm_kb = proc_status_kb(server.pid, "VmHWM");
  const int status = stop_server_child(server, usage);
  std::printf("\nserver peak RSS (VmHWM) %ld MB; exit status %d; load average at end: %s\n",
              (hwm_kb + 512) / 1024, status, load_average().c_str());
  {
    std::lock_guard lock(g_error_mutex);
    for (const std::string& e : g_error_samples) std::printf("error: %s\n", e.c_str());
  }
  return ok && status == 0 ? 0 : 1;
}

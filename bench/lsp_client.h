// A language-server client for benchmarks: starts any LSP server as a child process on pipes
// (stdio), sends requests and notifications, and waits for answers and notifications. Requests
// the server sends (workspace/configuration, client/registerCapability, progress creation) are
// answered at once, with nulls, so that servers such as pyright go on.
//
// Thread-safe: send and wait may be called from any thread; a reader thread owns the child's
// output. The child is stopped (SIGKILL to it only, after an orderly shutdown was tried) when the
// client goes. Constructing one ignores SIGPIPE in this process, so that a server that died
// shows as an answer that never comes rather than as the death of the benchmark.
#pragma once

#include <rapidjson/document.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorbel::bench {

struct LspReply {
  std::string text;
  std::shared_ptr<rapidjson::Document> json;  // the whole message
  std::chrono::steady_clock::time_point arrived;
};

class LspProcess {
 public:
  // Starts `argv` (argv[0] is looked up in PATH) with stderr sent to `stderr_path` ("" keeps
  // ours). Throws std::runtime_error when the child cannot be started.
  explicit LspProcess(const std::vector<std::string>& argv, const std::string& stderr_path = "/dev/null");
  ~LspProcess();
  LspProcess(const LspProcess&) = delete;
  LspProcess& operator=(const LspProcess&) = delete;

  // Sends a request with `params` (JSON text); returns its id.
  int request(std::string_view method, std::string_view params);
  void notify(std::string_view method, std::string_view params);
  // The answer to `id`; nullopt after `timeout`.
  std::optional<LspReply> wait_answer(int id, std::chrono::milliseconds timeout);
  // The first notification of `method` received (also before the call) for which `match` holds,
  // which is then consumed; nullopt after `timeout`.
  std::optional<LspReply> wait_notification(std::string_view method,
                                            const std::function<bool(const LspReply&)>& match,
                                            std::chrono::milliseconds timeout);
  // shutdown, exit, and waiting for the child; its exit status (-1 when it had to be killed).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void send(const std::string& body);
  void read_loop();
  void answer_server_request(const rapidjson::Document& m);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<LspReply> inbox_;  // GUARDED_BY(mutex_)
  bool ended_ = false;          // GUARDED_BY(mutex_)
  int next_id_ = 1;             // GUARDED_BY(write_mutex_)
  bool stopped_ = false;
};

// JSON text of a string.
std::string json_quote_string(std::string_view text);

}  // namespace zorbel::bench

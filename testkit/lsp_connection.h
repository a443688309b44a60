// A language-server client for tests and benchmarks: framed JSON-RPC to a server over two file
// descriptors (the server's stdin and stdout, or pipes to a session in this process). Messages
// from the server are read on a thread of the connection and kept until asked for.
//
// LspConnection speaks over descriptors it is given; LspChild starts any server program as a
// child process on pipes and speaks to it. Neither reports test failures: a wait that times out
// returns nullopt (or false), and a caller decides what that means.
//
// Thread-safe: every member may be called from any thread; writes are serialised, and the
// inbox is guarded by a mutex. `on_message` runs on the reader thread.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"

namespace zorbel::testkit {

// A message received from the server, parsed (json may hold a parse error: has() is then false).
struct LspMessage {
  std::string text;
  std::shared_ptr<rapidjson::Document> json;
  std::chrono::steady_clock::time_point arrived;
  const rapidjson::Value& operator[](const char* key) const { return (*json)[key]; }
  bool has(const char* key) const {
    return !json->HasParseError() && json->IsObject() && json->HasMember(key);
  }
  bool is_notification() const { return has("method") && !has("id"); }
  bool is_server_request() const { return has("method") && has("id"); }
  bool is_answer_to(int id) const {
    return !has("method") && has("id") && (*this)["id"].IsInt() && (*this)["id"].GetInt() == id;
  }
};

struct LspConnectionOptions {
  // Requests the server sends (workspace/configuration, client/registerCapability, progress
  // creation) are answered at once, with nulls, so that servers such as pyright go on. They are
  // kept for server_requests() either way.
  bool answer_server_requests = false;
  // Sees every message as it arrives, on the reader thread.
  std::function<void(const LspMessage&)> on_message;
};

class LspConnection {
 public:
  // Writes to `to_server` and reads `from_server`; owns both and closes them.
  LspConnection(int to_server, int from_server, LspConnectionOptions options = {});
  // Closes the output, waits for the server's output to end, closes the input.
  ~LspConnection();
  LspConnection(const LspConnection&) = delete;
  LspConnection& operator=(const LspConnection&) = delete;

  // Bytes as they are, for framing faults and messages split over several writes.
  void send_raw(std::string_view bytes);
  // A framed body.
  void send(std::string_view body);
  // A request with `params` (JSON text); returns its id.
  int request(std::string_view method, std::string_view params);
  void notify(std::string_view method, std::string_view params);

  // Takes the answer to `id`; nullopt after `timeout` or once the server's output ended.
  std::optional<LspMessage> wait_answer(int id, std::chrono::milliseconds timeout);
  // Takes the first notification of `method` received (also before the call) for which `match`
  // holds; nullopt after `timeout` or once the output ended.
  std::optional<LspMessage> wait_notification(std::string_view method,
                                              const std::function<bool(const LspMessage&)>& match,
                                              std::chrono::milliseconds timeout);
  // Takes the next message that is neither a notification, a server request nor an answer to a
  // numbered request (an error about a message the server could not read, for instance).
  std::optional<LspMessage> next_unnumbered(std::chrono::milliseconds timeout);
  // The notifications of `method` received so far, left in place, waiting up to `timeout` until
  // at least `at_least` came; `enough` tells whether they did.
  std::vector<LspMessage> notifications(std::string_view method, std::size_t at_least,
                                        std::chrono::milliseconds timeout, bool* enough = nullptr);
  // The requests the server sent of `method`, received so far.
  std::vector<LspMessage> server_requests(std::string_view method);

  // Closes the server's input (it sees end of file). Later sends are dropped.
  void close_output();
  // Waits until the server's output ended and the reader thread is done.
  void join_reader();

 private:
  void write_locked(std::string_view bytes);
  void read_loop();
  void answer_server_request(const LspMessage& m);
  // Waits until `take` (called under the lock) holds; false after `timeout` or the end.
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& take);

  const LspConnectionOptions options_;
  std::mutex write_mutex_;
  int to_server_ = -1;  // GUARDED_BY(write_mutex_)
  int next_id_ = 1;     // GUARDED_BY(write_mutex_)
  int from_server_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<LspMessage> inbox_;  // GUARDED_BY(mutex_)
  bool ended_ = false;            // GUARDED_BY(mutex_)
};

// JSON text of a string.
std::string json_string(std::string_view text);

// A server program on pipes: argv[0] is looked up in PATH, stderr goes to `stderr_path` (""
// keeps ours). Server requests are answered with nulls. Starting one ignores SIGPIPE in this
// process, so that a server that died shows as an answer that never comes. The child is
// stopped (shutdown and exit tried, then SIGKILL to it alone) when the LspChild goes.
class LspChild {
 public:
  // Throws std::runtime_error when the child cannot be started. Forks: see child_process.h.
  explicit LspChild(const std::vector<std::string>& argv, const std::string& stderr_path = "/dev/null");
  ~LspChild();
  LspChild(const LspChild&) = delete;
  LspChild& operator=(const LspChild&) = delete;

  LspConnection& connection() { return *connection_; }
  int request(std::string_view method, std::string_view params) {
    return connection_->request(method, params);
  }
  void notify(std::string_view method, std::string_view params) { connection_->notify(method, params); }
  std::optional<LspMessage> wait_answer(int id, std::chrono::milliseconds timeout) {
    return connection_->wait_answer(id, timeout);
  }
  std::optional<LspMessage> wait_notification(std::string_view method,
                                              const std::function<bool(const LspMessage&)>& match,
                                              std::chrono::milliseconds timeout) {
    return connection_->wait_notification(method, match, timeout);
  }

  // shutdown, exit, and waiting for the child; its exit status (-1 when it had to be killed).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  ChildProcess process_;
  std::unique_ptr<LspConnection> connection_;
  bool stopped_ = false;
};

}  // namespace zorbel::testkit

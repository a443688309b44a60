/*
 * Exchanges framed JSON-RPC with a server: callers write on their own threads under write_mutex_,
 * and one reader thread parses what comes back. That thread shows each message to on_message,
 * answers server requests when asked to, then queues the message in inbox_ under mutex_ and wakes
 * the waiters. The wait methods search the inbox again at each arrival and either take a message
 * out or copy it. Shutdown depends on order: closing the output lets the server finish, which ends
 * its output and so the reader thread.
 */
#include "lsp_connection.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "app/lsp/framing.h"
#include "app/lsp/session.h"

namespace zorbel::testkit {

std::string json_string(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

LspConnection::LspConnection(int to_server, int from_server, LspConnectionOptions options)
    : options_(std::move(options)), to_server_(to_server), from_server_(from_server) {
  // Started in the body, when all members exist: reader_ is declared before mutex_ and inbox_, so
  // a thread started in the initialiser list could use them unconstructed.
  reader_ = std::thread([this] { read_loop(); });
}

LspConnection::~LspConnection() {
  close_output();
  join_reader();
  // Closed only after the join, as the reader thread uses this descriptor until its loop ends.
  if (from_server_ >= 0) ::close(from_server_);
}

void LspConnection::close_output() {
  std::lock_guard lock(write_mutex_);
  if (to_server_ >= 0) ::close(to_server_);
  to_server_ = -1;
}

void LspConnection::join_reader() {
  if (reader_.joinable()) reader_.join();
}

void LspConnection::write_locked(std::string_view bytes) {
  // A write may take only part of the bytes: if 4 of 10 go out, the loop goes on with the other 6.
  // Errors other than EINTR drop the rest without telling the caller.
  while (to_server_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(to_server_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LspConnection::send_raw(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  write_locked(bytes);
}

void LspConnection::send(std::string_view body) { send_raw(lsp::frame_message(body)); }

int LspConnection::request(std::string_view method, std::string_view params) {
  // One lock covers both the id and the write, so ids reach the server in rising order. send()
  // can't be used here because it would lock write_mutex_ again.
  std::lock_guard lock(write_mutex_);
  const int id = next_id_++;
  write_locked(lsp::frame_message("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" +
                                  json_string(method) + ",\"params\":" + std::string(params) + "}"));
  return id;
}

void LspConnection::notify(std::string_view method, std::string_view params) {
  send("{\"jsonrpc\":\"2.0\",\"method\":" + json_string(method) + ",\"params\":" + std::string(params) + "}");
}

void LspConnection::answer_server_request(const LspMessage& m) {
  rapidjson::StringBuffer id;
  rapidjson::Writer<rapidjson::StringBuffer> w(id);
  // The id is copied as JSON text, so a string id goes back as a string and a number as a number.
  m["id"].Accept(w);
  std::string result = "null";
  if (m["method"].IsString() && std::string_view(m["method"].GetString()) == "workspace/configuration" &&
      m.has("params") && m["params"].IsObject() && m["params"].HasMember("items") &&
      m["params"]["items"].IsArray()) {
    // This method's result is an array with one entry per item asked for: three items give
    // [null,null,null].
    result = "[";
    for (rapidjson::SizeType i = 0; i < m["params"]["items"].Size(); ++i) result += i ? ",null" : "null";
    result += "]";
  }
  send("{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.GetString(), id.GetSize()) + ",\"result\":" + result +
       "}");
}

void LspConnection::read_loop() {
  lsp::MessageReader messages(lsp::fd_source(from_server_), std::size_t{1} << 30);
  for (;;) {
    lsp::ReadResult r = messages.next();
    if (r.kind == lsp::ReadResult::Kind::end) break;
    if (r.kind != lsp::ReadResult::Kind::message) continue;
    LspMessage m{std::move(r.body), std::make_shared<rapidjson::Document>(),
                 std::chrono::steady_clock::now()};
    // Parse copies the strings into the document, so json stays valid when the text is moved into
    // the inbox.
    m.json->Parse(m.text.data(), m.text.size());
    if (options_.on_message) options_.on_message(m);
    if (options_.answer_server_requests && m.is_server_request()) answer_server_request(m);
    // Locked only after the callback and the answer, so neither runs while mutex_ is held. A
    // waiter therefore sees a message only after on_message has returned.
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(m));
    arrived_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Wakes waiters that would otherwise sleep out their timeout for a message that can no longer
  // come.
  ended_ = true;
  arrived_.notify_all();
}

bool LspConnection::wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& take) {
  std::unique_lock lock(mutex_);
  bool done = false;
  // `take` runs before ended_ is looked at, so a message queued before the end is still found.
  arrived_.wait_for(lock, timeout, [&] { return (done = take()) || ended_; });
  return done;
}

std::optional<LspMessage> LspConnection::wait_answer(int id, std::chrono::milliseconds timeout) {
  std::optional<LspMessage> found;
  wait_for(timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->is_answer_to(id)) {
        found = std::move(*it);
        inbox_.erase(it);
        // Returns at once because erase has invalidated the iterator.
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<LspMessage> LspConnection::wait_notification(
    std::string_view method, const std::function<bool(const LspMessage&)>& match,
    std::chrono::milliseconds timeout) {
  std::optional<LspMessage> found;
  wait_for(timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->is_notification() && (*it)["method"].IsString() && (*it)["method"].GetString() == method &&
          match(*it)) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<LspMessage> LspConnection::next_unnumbered(std::chrono::milliseconds timeout) {
  std::optional<LspMessage> found;
  wait_for(timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      // An error with a null id or none matches here, while one with id 7 is left for
      // wait_answer(7).
      if (!it->has("method") && !(it->has("id") && (*it)["id"].IsInt())) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<LspMessage> LspConnection::notifications(std::string_view method, std::size_t at_least,
                                                     std::chrono::milliseconds timeout, bool* enough) {
  std::vector<LspMessage> out;
  const bool got = wait_for(timeout, [&] {
    // Rebuilt at each wake, so that no message is counted twice. After a timeout it holds those
    // that did come.
    out.clear();
    for (const LspMessage& m : inbox_) {
      if (m.is_notification() && m["method"].IsString() && m["method"].GetString() == method)
        out.push_back(m);
    }
    return out.size() >= at_least;
  });
  if (enough != nullptr) *enough = got;
  return out;
}

std::vector<LspMessage> LspConnection::server_requests(std::string_view method) {
  std::lock_guard lock(mutex_);
  std::vector<LspMessage> out;
  for (const LspMessage& m : inbox_) {
    if (m.is_server_request() && m["method"].IsString() && m["method"].GetString() == method)
      out.push_back(m);
  }
  return out;
}

LspChild::LspChild(const std::vector<std::string>& argv, const std::string& stderr_path) {
  ::signal(SIGPIPE, SIG_IGN);
  ProgramStreams streams;
  streams.pipe_stdin = true;
  streams.pipe_stdout = true;
  streams.stderr_path = stderr_path;
  process_ = ChildProcess::run_program(argv, streams);
  LspConnectionOptions options;
  options.answer_server_requests = true;
  // Taking both descriptors out of process_ leaves the connection as the only one to close them.
  const int to = process_.take_input_fd();
  const int from = process_.take_output_fd();
  connection_ = std::make_unique<LspConnection>(to, from, std::move(options));
}

LspChild::~LspChild() {
  if (!stopped_) stop(std::chrono::seconds(5));
}

int LspChild::stop(std::chrono::milliseconds timeout) {
  stopped_ = true;
  // `timeout` bounds this wait and the one for the exit separately, so 20 seconds can become about
  // 40.
  connection_->wait_answer(connection_->request("shutdown", "null"), timeout);
  connection_->notify("exit", "null");
  connection_->close_output();
  const int status = process_.wait(timeout);
  connection_->join_reader();  // the child's output ended with it
  // A server ended by a signal, such as 137 for SIGKILL, is reported as -1, like one that had to
  // be killed.
  return status >= 128 ? -1 : status;
}

}  // namespace zorbel::testkit

/*
 * Talks JSON-RPC to a child process over two pipes. Callers frame and write messages under
 * write_mutex_, while one reader thread parses the child's output, answers the server's own
 * requests itself and queues the rest in inbox_ under mutex_. The two wait functions search that
 * queue and take out what matches, so answers may arrive in any order. End of output sets ended_,
 * which wakes the waiters. Stopping comes before joining, because the reader leaves its loop when
 * the child's output ends.
 */
#include "lsp_client.h"

#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "app/json_writer.h"
#include "app/lsp/framing.h"
#include "app/lsp/session.h"

namespace zorbel::bench {

// The result includes the surrounding quotes. The length is passed on, so the view needs no
// terminating zero.
std::string json_quote_string(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

LspProcess::LspProcess(const std::vector<std::string>& argv, const std::string& stderr_path) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // Close-on-exec drops the original pipe ends at exec, while the dup2 copies on 0 and 1 stay
  // open. A stray copy of a write end would keep its reader from seeing end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the exec. The array is built before the fork, so
  // the child allocates nothing for it.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!stderr_path.empty()) {
      const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  // Started last, since read_loop uses from_child_ at once.
  reader_ = std::thread([this] { read_loop(); });
}

LspProcess::~LspProcess() {
  // stop may run once per child, because it reaps the pid and closes to_child_. Its timeout
  // applies to the shutdown answer and again to the exit, so this can take about ten seconds.
  if (!stopped_) stop(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) ::close(from_child_);
}

// The caller holds write_mutex_, which keeps frames from different threads from interleaving.
void LspProcess::send(const std::string& body) {
  const std::string framed = lsp::frame_message(body);
  lsp::fd_writer(to_child_)(framed);
}

int LspProcess::request(std::string_view method, std::string_view params) {
  std::lock_guard lock(write_mutex_);
  const int id = next_id_++;
  send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + json_quote_string(method) +
       ",\"params\":" + std::string(params) + "}");
  return id;
}

void LspProcess::notify(std::string_view method, std::string_view params) {
  std::lock_guard lock(write_mutex_);
  send("{\"jsonrpc\":\"2.0\",\"method\":" + json_quote_string(method) + ",\"params\":" + std::string(params) +
       "}");
}

// Runs on the reader thread. The id is written back as JSON because it may be a number or a
// string.
void LspProcess::answer_server_request(const rapidjson::Document& m) {
  rapidjson::StringBuffer id;
  rapidjson::Writer<rapidjson::StringBuffer> w(id);
  m["id"].Accept(w);
  std::string result = "null";
  if (std::string_view(m["method"].GetString()) == "workspace/configuration" && m.HasMember("params") &&
      m["params"].HasMember("items") && m["params"]["items"].IsArray()) {
    result = "[";
    // One null per requested item: three items give [null,null,null].
    for (rapidjson::SizeType i = 0; i < m["params"]["items"].Size(); ++i) result += i ? ",null" : "null";
    result += "]";
  }
  std::lock_guard lock(write_mutex_);
  send("{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.GetString(), id.GetSize()) + ",\"result\":" + result +
       "}");
}

void LspProcess::read_loop() {
  lsp::MessageReader messages(lsp::fd_source(from_child_), std::size_t{1} << 30);
  for (;;) {
    lsp::ReadResult r = messages.next();
    if (r.kind == lsp::ReadResult::Kind::end) break;
    if (r.kind != lsp::ReadResult::Kind::message) continue;
    // The arrival time is taken before parsing, so parsing a large answer does not count towards
    // the measured latency.
    LspReply reply{std::move(r.body), std::make_shared<rapidjson::Document>(),
                   std::chrono::steady_clock::now()};
    reply.json->Parse(reply.text.c_str());
    if (reply.json->HasParseError() || !reply.json->IsObject()) continue;
    if (reply.json->HasMember("method") && reply.json->HasMember("id")) {
      // Answered before mutex_ is taken, so a slow write does not block threads that search the
      // inbox.
      answer_server_request(*reply.json);
      continue;
    }
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(reply));
    arrived_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

std::optional<LspReply> LspProcess::wait_answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<LspReply> found;
  // The predicate runs before the first sleep, so an answer already queued is found at once. An
  // error answer matches too, since the id decides.
  arrived_.wait_for(lock, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      const rapidjson::Document& m = *it->json;
      if (!m.HasMember("method") && m.HasMember("id") && m["id"].IsInt() && m["id"].GetInt() == id) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    // Checked after the search: a message queued before the output ended is still delivered, and
    // otherwise the wait ends early with nullopt.
    return ended_;
  });
  return found;
}

std::optional<LspReply> LspProcess::wait_notification(std::string_view method,
                                                      const std::function<bool(const LspReply&)>& match,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<LspReply> found;
  // match runs with mutex_ held and may see the same message again after each wake-up, so it must
  // not call a wait function of this object.
  arrived_.wait_for(lock, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      const rapidjson::Document& m = *it->json;
      if (m.HasMember("method") && std::string_view(m["method"].GetString()) == method && match(*it)) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

int LspProcess::stop(std::chrono::milliseconds timeout) {
  stopped_ = true;
  const int id = request("shutdown", "null");
  // The result is ignored: exit is sent whether or not the server answered.
  wait_answer(id, timeout);
  notify("exit", "null");
  ::close(to_child_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // Death by a signal gives -1 as well.
    if (done == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  return -1;
}

}  // namespace zorbel::bench

// The HTTP transport on an ephemeral loopback port with a stub handler, driven through raw sockets
// so that slow, idle and hostile clients can be played byte for byte.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/http/server.h"
#include "support/log_capture.h"

namespace zorbel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers {"path":...,"body_bytes":...}. Refuses "/refuse" (403) and text/plain POSTs (415);
// "/block" waits in handle() until release(), "/throw" throws.
class StubHandler : public Handler {
 public:
  std::optional<Answer> screen(const Request& head) override {
    if (head.path == "/refuse") return Answer{403, R"({"detail":"refused"})", {}};
    if (head.method == "POST" && head.header("content-type").starts_with("text/plain")) {
      return Answer{415, R"({"detail":"json only"})", {}};
    }
    return std::nullopt;
  }

  Answer handle(Request request) override {
    std::unique_lock lock(mutex_);
    paths_.push_back(request.path);
    if (request.path == "/block") {
      ++blocked_;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return released_; });
    }
    if (request.path == "/throw") throw std::runtime_error("handler failure");
    return Answer{
        200,
        R"({"path":")" + request.path + R"(","body_bytes":)" + std::to_string(request.body.size()) + "}",
        {{"X-Stub", "1"}}};
  }

  Answer transport_error(int status) override { return Answer{status, R"({"detail":"transport"})", {}}; }

  void housekeep() override { ++housekeeping_runs; }
  std::atomic<int> housekeeping_runs{0};

  std::vector<std::string> take_paths() {
    std::lock_guard lock(mutex_);
    return std::exchange(paths_, {});
  }
  bool wait_blocked(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return blocked_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  int blocked_ = 0;
  bool released_ = false;
};

ServerOptions fast_options() {
  ServerOptions options;
  options.port = 0;
  options.max_body_bytes = 128 * 1024;
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.shutdown_grace = 1000ms;
  options.worker_threads = 2;
  return options;
}

// A server running on its own thread; stopped and joined on destruction.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = fast_options()) : server_(handler, options) {
    server_.listen();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~TestServer() { stop(); }
  // Stops the server and waits for run() to return; the time that took.
  Clock::duration stop() {
    const auto start = Clock::now();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    handler.release();
    return Clock::now() - start;
  }
  uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }

  StubHandler handler;

 private:
  Server server_;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  bool closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
};

// A blocking loopback client that reads with deadlines.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the test server");
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the server has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next final answer (interim 1xx answers are skipped), or nothing when the connection ends
  // or the time runs out first. The answer to a HEAD request has no body (`with_body` false).
  std::optional<Reply> read_answer(Clock::duration timeout = 5s, bool with_body = true) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply reply;
        reply.head = pending_.substr(0, end + 2);
        reply.status = std::stoi(reply.head.substr(9, 3));
        std::size_t length = 0;
        std::string lower = reply.head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos && with_body) {
          length = std::stoul(lower.substr(at + 17));
        }
        if (pending_.size() >= end + 4 + length) {
          reply.body = pending_.substr(end + 4, length);
          pending_.erase(0, end + 4 + length);
          if (reply.status >= 200) return reply;
          continue;
        }
      }
      if (!receive(deadline)) return std::nullopt;
    }
  }

  // True when the server closes the connection within `timeout` (bytes on the way are dropped).
  bool closed_within(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (receive(deadline)) pending_.clear();
    return ended_;
  }

 private:
  // Appends what arrives before `deadline` to pending_; false on the end of the stream or the
  // deadline.
  bool receive(Clock::time_point deadline) {
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16 * 1024];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool ended_ = false;
};

// Sends `text` one byte every 100 ms on its own thread until it is all sent, the server closes,
// or the object is destroyed.
class Trickler {
 public:
  Trickler(Client& client, std::string text)
      : thread_([this, &client, text = std::move(text)] {
          for (char c : text) {
            if (done_.load() || !client.send(std::string_view(&c, 1))) return;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Trickler() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "",
                 const std::string& type = "application/json") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

const std::string kChunked = "Transfer-Encoding: chunked\r\n";
// A complete request hidden in a body: it must never reach the handler.
const std::string kInner = get("/inner");

struct ExchangeCase {
  const char* name;
  std::string request;
  int status;
  std::string body_part;             // expected in the answer's body
  std::vector<std::string> handled;  // paths the handler saw
  bool closes;                       // the server ends the connection after answering
};

std::vector<ExchangeCase> exchange_cases() {
  const std::string big(100 * 1024, 'x');
  const std::string block(0x10000, 'y');
  return {
      {"get_strips_query", get("/a?x=1"), 200, R"("path":"/a","body_bytes":0)", {"/a"}, false},
      {"post_with_length", post("/echo", "hello"), 200, R"("body_bytes":5)", {"/echo"}, false},
      {"post_chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\n" + kChunked + "\r\n" + chunk("hello") + chunk(" world") +
           "0\r\n\r\n",
       200,
       R"("body_bytes":11)",
       {"/echo"},
       false},
      {"expect_continue",
       post("/echo", "hello", "Expect: 100-continue\r\n"),
       200,
       R"("body_bytes":5)",
       {"/echo"},
       false},
      {"http10_closes", "GET /a HTTP/1.0\r\n\r\n", 200, R"("path":"/a")", {"/a"}, true},
      {"connection_close", get("/a", "Connection: close\r\n"), 200, R"("path":"/a")", {"/a"}, true},
      {"handler_throws", get("/throw"), 500, "transport", {"/throw"}, false},
      // Refused by screen or by the transport: the handler never runs, not even on the body.
      {"refused", get("/refuse"), 403, "refused", {}, false},
      {"refused_small_body_discarded", post("/refuse", kInner), 403, "refused", {}, false},
      {"text_plain_body_discarded",
       post("/echo", kInner, "", "text/plain; charset=utf-8"),
       415,
       "json only",
       {},
       false},
      {"gzip_body", post("/echo", kInner, "Content-Encoding: GZip\r\n"), 415, "transport", {}, false},
      {"refused_chunked_body_closes",
       "POST /refuse HTTP/1.1\r\nHost: h\r\n" + kChunked + "\r\n" + chunk(kInner) + "0\r\n\r\n",
       403,
       "refused",
       {},
       true},
      {"refused_large_body_closes", post("/refuse", kInner + big), 403, "refused", {}, true},
      {"length_over_limit",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n",
       413,
       "transport",
       {},
       true},
      {"chunked_over_limit",
       "POST /echo HTTP/1.1\r\nHost: h\r\n" + kChunked + "\r\n" + chunk(block) + chunk(block) + chunk(block) +
           "0\r\n\r\n",
       413,
       "transport",
       {},
       true},
      {"malformed_request_line", "GARBAGE\r\n\r\n", 400, "transport", {}, true},
      {"malformed_length", "POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, "transport", {}, true},
      {"header_too_large",
       get("/a", "X-Big: " + std::string(20000, 'h') + "\r\n"),
       431,
       "transport",
       {},
       true},
  };
}

// Each case on a fresh connection: the answer, what the handler saw, and whether the connection
// still carries a next request.
TEST(HttpServerTest, AnswersEachKindOfRequest) {
  test::LogCapture log("app.http", spdlog::level::warn);
  TestServer server;
  for (const auto& c : exchange_cases()) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.read_answer();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_THAT(reply->body, HasSubstr(c.body_part));
    EXPECT_THAT(reply->head, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_EQ(reply->closes(), c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.closed_within(3s));
      EXPECT_EQ(server.handler.take_paths(), c.handled);
    } else {
      ASSERT_TRUE(client.send(get("/after")));
      const auto after = client.read_answer();
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->status, 200);
      auto expected = c.handled;
      expected.push_back("/after");
      EXPECT_EQ(server.handler.take_paths(), expected);
    }
  }
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("handler failure")));
}

// Two requests in one write, the first held in its handler: the answers come in request order on
// that connection, while another connection is answered meanwhile.
TEST(HttpServerTest, SlowHandlerDelaysOnlyItsOwnConnectionAndPipelinedAnswersKeepOrder) {
  TestServer server;
  Client pipelined(server.port());
  ASSERT_TRUE(pipelined.send(get("/block") + get("/next")));
  ASSERT_TRUE(server.handler.wait_blocked(1));

  Client other(server.port());
  ASSERT_TRUE(other.send(get("/fast")));
  const auto fast = other.read_answer(3s);
  ASSERT_TRUE(fast.has_value());
  EXPECT_THAT(fast->body, HasSubstr(R"("path":"/fast")"));

  server.handler.release();
  const auto first = pipelined.read_answer();
  const auto second = pipelined.read_answer();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(first->body, HasSubstr(R"("path":"/block")"));
  EXPECT_THAT(second->body, HasSubstr(R"("path":"/next")"));
  EXPECT_THAT(first->head, HasSubstr("X-Stub: 1\r\n"));
}

// The answer to HEAD announces its length but sends no body: the next answer follows its head.
TEST(HttpServerTest, HeadAnswerHasNoBody) {
  TestServer server;
  Client client(server.port());
  ASSERT_TRUE(client.send("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n" + get("/after")));
  const auto head = client.read_answer(5s, false);
  const auto after = client.read_answer();
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_THAT(head->head, HasSubstr("Content-Length: 28\r\n"));  // {"path":"/a","body_bytes":0}
  EXPECT_EQ(after->status, 200);
  EXPECT_THAT(after->body, HasSubstr(R"("path":"/after")"));
}

// Many idle connections and two workers: a new client is still answered at once, long before
// the idle connections time out.
TEST(HttpServerTest, IdleConnectionsDoNotDelayOthers) {
  auto options = fast_options();
  options.idle_timeout = 10s;
  TestServer server(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  Client client(server.port());
  ASSERT_TRUE(client.send(get("/a")));
  const auto reply = client.read_answer(3s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServerTest, IdleConnectionsAreClosedAfterIdleTimeout) {
  TestServer server;
  Client silent(server.port());
  Client kept(server.port());
  ASSERT_TRUE(kept.send(get("/a")));
  const auto reply = kept.read_answer();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->closes());
  EXPECT_TRUE(kept.closed_within(3s));
  EXPECT_TRUE(silent.closed_within(3s));
}

// A head sent one byte per 100 ms gets 408 once the header deadline passes; others are served
// meanwhile.
TEST(HttpServerTest, SlowHeaderIsCutOffWhileOthersAreServed) {
  TestServer server;
  Client slow(server.port());
  Trickler trickle(slow, get("/slow-head", "X-Padding: " + std::string(60, 'p') + "\r\n"));
  std::this_thread::sleep_for(150ms);
  Client other(server.port());
  ASSERT_TRUE(other.send(get("/a")));
  const auto served = other.read_answer(3s);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);

  const auto refused = slow.read_answer(3s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 408);
  EXPECT_TRUE(refused->closes());
  EXPECT_TRUE(slow.closed_within(3s));
  EXPECT_THAT(server.handler.take_paths(), ElementsAre("/a"));
}

// A body that stalls after its first bytes is dropped once it falls below the minimum rate.
TEST(HttpServerTest, StalledBodyIsDropped) {
  auto options = fast_options();
  options.min_body_bytes_per_second = 1000;
  TestServer server(options);
  Client client(server.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n0123456789"));
  EXPECT_TRUE(client.closed_within(3s));
  EXPECT_THAT(server.handler.take_paths(), IsEmpty());
}

// stop(): slow clients are closed at once, a running request is still answered (and told the
// connection closes), and run() returns well within two seconds.
TEST(HttpServerTest, StopFinishesRunningRequestsAndClosesSlowClients) {
  auto options = fast_options();
  options.header_timeout = 10s;
  options.shutdown_grace = 1500ms;
  TestServer server(options);
  Client busy(server.port());
  ASSERT_TRUE(busy.send(get("/block")));
  ASSERT_TRUE(server.handler.wait_blocked(1));
  std::vector<std::unique_ptr<Client>> slow;
  std::vector<std::unique_ptr<Trickler>> tricklers;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    tricklers.push_back(
        std::make_unique<Trickler>(*slow.back(), get("/never", "X-Padding: " + std::string(60, 'p'))));
  }
  std::this_thread::sleep_for(250ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    server.handler.release();
  });
  const auto took = server.stop();
  releaser.join();
  EXPECT_LT(took, 2s);
  const auto reply = busy.read_answer(1s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->closes());
  EXPECT_TRUE(busy.closed_within(1s));
  for (auto& client : slow) EXPECT_TRUE(client->closed_within(1s));
  EXPECT_THAT(server.handler.take_paths(), ElementsAre("/block"));
}

// Housekeeping runs on the event loop's timer while no request comes, and stops with the server.
TEST(HttpServerTest, HousekeepingRunsOnATimerWithoutRequestsUntilStop) {
  ServerOptions options = fast_options();
  options.housekeeping_interval = 10ms;
  TestServer server(options);
  const auto deadline = Clock::now() + 5s;
  while (server.handler.housekeeping_runs < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(server.handler.housekeeping_runs, 3);
  server.stop();
  const int after_stop = server.handler.housekeeping_runs;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.handler.housekeeping_runs, after_stop);
}

TEST(HttpServerTest, StopBeforeRunMakesRunReturnAtOnce) {
  StubHandler handler;
  Server server(handler, fast_options());
  server.listen();
  server.stop();
  server.stop();
  server.run();
  EXPECT_THROW(Client{server.port()}, std::runtime_error);  // nothing listens any more
}

TEST(HttpServerTest, ListenFailuresNameTheAddress) {
  TestServer first;
  StubHandler handler;
  auto options = fast_options();
  options.port = first.port();
  Server second(handler, options);
  try {
    second.listen();
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
  }
  options.host = "not-an-address";
  Server third(handler, options);
  EXPECT_THROW(third.listen(), std::runtime_error);
}

// At the cap a new connection gets 503 and is closed, with one warning per time the cap is hit;
// once connections end, new ones are served again.
TEST(HttpServerTest, ConnectionCapRefusesExtraConnectionsUntilOneEnds) {
  test::LogCapture log("app.http", spdlog::level::warn);
  auto options = fast_options();
  options.max_connections = 4;
  options.idle_timeout = 10s;
  TestServer server(options);
  auto refused_at_cap = [&] {
    Client extra(server.port());
    const auto reply = extra.read_answer(3s);
    return reply && reply->status == 503 && extra.closed_within(3s);
  };
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(open.back()->send(get("/a")));
    ASSERT_TRUE(open.back()->read_answer().has_value());
  }
  EXPECT_TRUE(refused_at_cap());
  EXPECT_TRUE(refused_at_cap());
  EXPECT_EQ(log.lines().size(), 1u);

  open.pop_back();
  std::optional<Reply> served;
  std::unique_ptr<Client> replacement;
  for (auto deadline = Clock::now() + 3s; !served && Clock::now() < deadline;) {
    replacement = std::make_unique<Client>(server.port());
    if (replacement->send(get("/a")) && (served = replacement->read_answer(1s)) && served->status != 200) {
      served.reset();
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(refused_at_cap());
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace zorbel::http

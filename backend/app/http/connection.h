// One client connection's state machine: wait for a request, read its head under the header
// deadline, screen it, read its body at a minimum rate, run the handler, write the answer, and
// start again with whatever bytes are already buffered (so pipelined requests are answered in
// order). Every refusal is answered through Handler::transport_error or the handler's own screen
// answer.
//
// Not thread-safe: every member function but executor() runs on the connection's strand (its
// socket's executor); the server posts stop() and close() there.
// Ownership: shared. Each pending asynchronous operation holds a reference, the server's
// registry another until the connection tells it, through ConnectionContext::closed, that it
// has closed.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "app/http/exchange.h"
#include "app/http/server.h"

namespace zorbel::http::detail {

class Connection;

// What every connection shares with its server. Outlives every connection's use of it.
struct ConnectionContext {
  Handler& handler;
  const ServerOptions& options;
  const std::atomic<bool>& stopping;        // the server is shutting down: answers close
  std::function<void(Connection*)> closed;  // told once, on the closing connection's strand
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, const ConnectionContext& context);

  // The strand every member function must run on.
  boost::asio::ip::tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // Starts waiting for the first request.
  void start();

  // Server shutdown: closes at once unless a request is being handled or answered; that one is
  // answered with "Connection: close" and the connection closes after it.
  void stop();

  // Closes the socket at once and tells the server. Idempotent.
  void close();

 private:
  enum class Phase { idle, head, body, discard, handling, writing, lingering, closed };
  using Clock = std::chrono::steady_clock;

  void wait_request();
  void on_readable(const boost::system::error_code& ec);
  void read_head();
  void on_head(const boost::system::error_code& ec);
  void accept_head();
  void refuse(Answer answer);
  void read_body(Phase phase);
  void read_body_some();
  void on_body(const boost::system::error_code& ec, std::size_t bytes);
  void on_body_complete();
  void dispatch();
  void write_answer(Answer answer, bool keep_alive);
  void on_written(const boost::system::error_code& ec);
  void fail(int status);  // answers transport_error(status), then closes
  void linger();
  void linger_read();
  void arm(Clock::duration timeout);
  void arm_at(Clock::time_point deadline);
  void disarm();
  void on_deadline(const boost::system::error_code& ec);
  Answer transport_answer(int status);
  Clock::time_point body_deadline() const;

  const ConnectionContext& context_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;  // bytes read and not yet parsed, kept across requests
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  Request head_;                   // the current request's method, path and headers
  std::optional<Answer> refusal_;  // sent once a small refused body has been discarded
  Phase phase_ = Phase::idle;
  unsigned version_ = 11;  // of the current request, echoed in its answer
  bool keep_alive_ = false;
  bool head_method_ = false;  // a HEAD request: its answer carries the head only
  bool timed_out_ = false;    // the current phase's deadline passed and its operation was cancelled
  bool stopping_ = false;
  Clock::time_point body_start_;
  std::size_t bytes_ = 0;  // body bytes parsed in this phase, or bytes discarded while lingering
};

// Answers a connection over the server's cap with transport_error(503), if the socket takes
// it without waiting, and closes it.
void refuse_over_capacity(boost::asio::ip::tcp::socket socket, Handler& handler);

}  // namespace zorbel::http::detail

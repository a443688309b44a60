#include "app/http/connection.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "app/json_writer.h"
#include "app/logging.h"

namespace zorbel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A refused request whose announced body is at most this long has it read and dropped, so that
// the connection can carry the next request; a longer or chunked body closes the connection.
constexpr std::uint64_t kDiscardLimit = 64 * 1024;
// After a closing answer the peer may still be sending; reading (and dropping) a little for a
// short while lets it read the answer instead of losing it to a reset.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{1000};
// How soon a timed-out read is cancelled again (see on_deadline).
constexpr std::chrono::milliseconds kCancelAgain{20};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A read asks for the buffer's spare room (at least 512 bytes): a body is read into this much
// room, so a megabyte takes a few dozen reads rather than two thousand; an idle connection gives
// the room back.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kIdleBufferRoom = 4 * 1024;

std::string to_string(beast::string_view text) { return std::string(text.data(), text.size()); }

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when every comma-separated token of every `name` header is one of `allowed` (or empty).
bool only_codings(const Request& head, std::string_view name, std::string_view allowed) {
  for (const auto& [key, value] : head.headers) {
    if (!iequals(key, name)) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const auto token = trim(rest.substr(0, comma));
      if (!token.empty() && !iequals(token, allowed)) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// A header the transport may send: no bytes that could end a line or the head early.
bool sendable(const Header& header) {
  auto clean = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  };
  return !header.first.empty() && clean(header.first) && clean(header.second);
}

Answer fallback_answer(int status) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return Answer{status, R"({"detail":")" + to_string(reason) + R"("})", {}};
}

// The transport owns framing: Content-Length, Transfer-Encoding and Connection come from it alone.
bhttp::response<bhttp::string_body> make_response(Answer answer, unsigned version, bool keep_alive) {
  if (answer.status < 200 || answer.status > 599) answer = fallback_answer(500);
  bhttp::response<bhttp::string_body> response;
  response.version(version);
  response.result(static_cast<unsigned>(answer.status));
  response.set(bhttp::field::content_type, "application/json");
  for (const auto& header : answer.headers) {
    if (!sendable(header) || iequals(header.first, "Content-Length") ||
        iequals(header.first, "Transfer-Encoding") || iequals(header.first, "Connection")) {
      continue;
    }
    if (iequals(header.first, "Content-Type")) {
      response.set(bhttp::field::content_type, header.second);
    } else {
      response.insert(header.first, header.second);
    }
  }
  response.body() = std::move(answer.body);
  response.content_length(response.body().size());
  if (keep_alive) {
    response.keep_alive(true);  // adds "Connection: keep-alive" for HTTP/1.0 only
  } else {
    response.set(bhttp::field::connection, "close");
  }
  return response;
}

Answer call_handle(Handler& handler, Request request) {
  try {
    return handler.handle(std::move(request));
  } catch (const std::exception& e) {
    get_logger("app.http")->error("request handler threw: {}", json_quote(e.what()));
  } catch (...) {
    get_logger("app.http")->error("request handler threw a non-standard exception");
  }
  try {
    return handler.transport_error(500);
  } catch (...) {
    return fallback_answer(500);
  }
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const ConnectionContext& context)
    : context_(context), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

void Connection::start() { wait_request(); }

void Connection::stop() {
  stopping_ = true;
  if (phase_ != Phase::handling && phase_ != Phase::writing) close();
}

void Connection::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  timer_.cancel();
  error_code ignored;
  socket_.close(ignored);
  // Buffers, parser and answer stay until the last pending operation lets go of this object.
  context_.closed(this);
}

// ---- waiting and reading --------------------------------------------------------------------

void Connection::wait_request() {
  if (stopping_) return close();
  if (buffer_.size() > 0) return read_head();
  if (buffer_.capacity() > kIdleBufferRoom) buffer_.shrink_to_fit();
  phase_ = Phase::idle;
  arm(context_.options.idle_timeout);
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->on_readable(ec); });
}

void Connection::on_readable(const error_code& ec) {
  if (phase_ != Phase::idle) return;
  if (ec) return close();
  read_head();
}

void Connection::read_head() {
  phase_ = Phase::head;
  timed_out_ = false;
  head_ = Request{};
  refusal_.reset();
  version_ = 11;
  keep_alive_ = false;
  head_method_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(context_.options.max_body_bytes);
  arm(context_.options.header_timeout);
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_head(ec); });
}

void Connection::on_head(const error_code& ec) {
  if (phase_ != Phase::head) return;
  if (ec) {
    if (timed_out_) return fail(408);
    if (ec == bhttp::error::body_limit) return fail(413);
    if (ec == bhttp::error::header_limit) return fail(431);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
    if (is_parse_error(ec)) return fail(400);
    return close();
  }
  const auto& message = parser_->get();
  version_ = message.version() >= 11 ? 11u : 10u;
  keep_alive_ = message.keep_alive();
  head_method_ = message.method() == bhttp::verb::head;
  head_.method = to_string(message.method_string());
  const auto target = message.target();
  head_.path = to_string(target.substr(0, target.find('?')));
  for (const auto& field : message)
    head_.headers.emplace_back(to_string(field.name_string()), to_string(field.value()));
  accept_head();
}

void Connection::accept_head() {
  // The transport never decompresses: a coded body is refused before it is read.
  if (!only_codings(head_, "Content-Encoding", "identity") ||
      !only_codings(head_, "Transfer-Encoding", "chunked")) {
    return refuse(transport_answer(415));
  }
  std::optional<Answer> refusal;
  try {
    refusal = context_.handler.screen(head_);
  } catch (...) {
    refusal = transport_answer(500);
  }
  if (refusal) return refuse(std::move(*refusal));
  if (parser_->is_done()) return dispatch();
  if (!iequals(head_.header("Expect"), "100-continue")) return read_body(Phase::body);
  // The client waits for this interim answer before it sends the body.
  phase_ = Phase::body;
  body_start_ = Clock::now();
  bytes_ = 0;
  arm_at(body_deadline());
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->phase_ != Phase::body) return;
                      if (ec) return self->close();
                      self->read_body_some();
                    });
}

// A refused body is never parsed as a request: it is read and dropped when short and announced
// by Content-Length (the connection then carries on), else the connection closes after the answer.
void Connection::refuse(Answer answer) {
  if (parser_->is_done()) return write_answer(std::move(answer), keep_alive_);
  // The parser has checked the Content-Length field; read back here without boost::optional,
  // whose inlined copy trips GCC's maybe-uninitialized warning under sanitizers.
  const auto field = head_.header("Content-Length");
  std::uint64_t length = 0;
  const bool announced = std::from_chars(field.data(), field.data() + field.size(), length).ec == std::errc{};
  const bool small = !parser_->chunked() && announced && length <= kDiscardLimit;
  if (!small || !head_.header("Expect").empty()) return write_answer(std::move(answer), false);
  refusal_ = std::move(answer);
  read_body(Phase::discard);
}

void Connection::read_body(Phase phase) {
  phase_ = phase;
  body_start_ = Clock::now();
  bytes_ = 0;
  read_body_some();
}

// The body must keep up a minimum average rate once the grace of one header timeout has passed.
Connection::Clock::time_point Connection::body_deadline() const {
  const auto rate = std::max<std::size_t>(context_.options.min_body_bytes_per_second, 1);
  const auto earned = std::chrono::milliseconds(
      static_cast<std::int64_t>(bytes_ / rate * 1000 + bytes_ % rate * 1000 / rate));
  return body_start_ + context_.options.header_timeout + earned;
}

void Connection::read_body_some() {
  if (buffer_.capacity() - buffer_.size() < kBodyReadRoom) buffer_.reserve(buffer_.size() + kBodyReadRoom);
  timed_out_ = false;
  arm_at(body_deadline());
  bhttp::async_read_some(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t bytes) { self->on_body(ec, bytes); });
}

void Connection::on_body(const error_code& ec, std::size_t bytes) {
  if (phase_ != Phase::body && phase_ != Phase::discard) return;
  if (ec) {
    if (timed_out_) return close();
    if (ec == bhttp::error::body_limit) return fail(413);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
    if (is_parse_error(ec)) return fail(400);
    return close();
  }
  bytes_ += bytes;
  if (!parser_->is_done()) return read_body_some();
  on_body_complete();
}

void Connection::on_body_complete() {
  if (phase_ == Phase::discard) {
    parser_.reset();
    return write_answer(std::move(*refusal_), keep_alive_);
  }
  dispatch();
}

// ---- handling and answering -----------------------------------------------------------------

// The handler runs here, on the strand: this connection reads nothing more until it returns,
// while the pool's other threads serve every other connection.
void Connection::dispatch() {
  phase_ = Phase::handling;
  disarm();
  Request request = std::move(head_);
  request.body = std::move(parser_->get().body());
  parser_.reset();
  Answer answer = call_handle(context_.handler, std::move(request));
  if (phase_ != Phase::handling) return;
  write_answer(std::move(answer), keep_alive_);
}

void Connection::fail(int status) { write_answer(transport_answer(status), false); }

void Connection::write_answer(Answer answer, bool keep_alive) {
  phase_ = Phase::writing;
  keep_alive_ = keep_alive && !stopping_ && !context_.stopping.load();
  response_ = make_response(std::move(answer), version_, keep_alive_);
  if (head_method_) response_->body().clear();  // Content-Length still tells the full length
  // A reader gets the same allowance as a sender of a body of that size.
  body_start_ = Clock::now();
  bytes_ = response_->body().size();
  arm_at(body_deadline());
  bhttp::async_write(socket_, *response_, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_written(ec);
  });
}

void Connection::on_written(const error_code& ec) {
  if (phase_ != Phase::writing) return;
  response_.reset();
  if (ec) return close();
  if (keep_alive_ && !stopping_ && !context_.stopping.load()) return wait_request();
  linger();
}

void Connection::linger() {
  phase_ = Phase::lingering;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (stopping_) return close();  // shutdown does not wait for slow readers
  parser_.reset();
  buffer_.clear();
  bytes_ = 0;
  arm(std::min<Clock::duration>(kLingerTime, context_.options.header_timeout));
  linger_read();
}

void Connection::linger_read() {
  socket_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (self->phase_ != Phase::lingering) return;
                            self->bytes_ += n;
                            if (ec || self->bytes_ > kLingerBytes) return self->close();
                            self->linger_read();
                          });
}

Answer Connection::transport_answer(int status) {
  try {
    return context_.handler.transport_error(status);
  } catch (...) {
    return fallback_answer(status);
  }
}

// ---- deadlines --------------------------------------------------------------------------------

void Connection::arm(Clock::duration timeout) { arm_at(Clock::now() + timeout); }

void Connection::arm_at(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_deadline(ec); });
}

void Connection::disarm() { timer_.expires_at(Clock::time_point::max()); }

void Connection::on_deadline(const error_code& ec) {
  if (ec || phase_ == Phase::closed) return;
  // A wait that was already due when the deadline moved is stale.
  if (timer_.expiry() > Clock::now()) return;
  switch (phase_) {
    case Phase::head:
    case Phase::body:
    case Phase::discard: {
      // The pending read completes as cancelled and answers or closes for its phase. A read
      // that had already completed when the socket was cancelled lets the parser start another,
      // which this cancel never reaches (a slow client's next byte would keep it going for as
      // long as it trickles), so the cancel is repeated until the phase ends.
      timed_out_ = true;
      error_code ignored;
      socket_.cancel(ignored);
      arm(kCancelAgain);
      return;
    }
    case Phase::handling:
    case Phase::closed:
      return;
    case Phase::idle:
    case Phase::writing:
    case Phase::lingering:
      return close();
  }
}

// ---- over capacity ----------------------------------------------------------------------------

void refuse_over_capacity(asio::ip::tcp::socket socket, Handler& handler) {
  Answer answer;
  try {
    answer = handler.transport_error(503);
  } catch (...) {
    answer = fallback_answer(503);
  }
  std::ostringstream text;
  text << make_response(std::move(answer), 11, false);
  const std::string bytes = text.str();
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(bytes), ignored);  // a fresh socket's send buffer takes it whole
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace zorbel::http::detail

// What the HTTP transport hands to the HTTP API and takes back: one request, one answer, and
// the handler interface between them. The transport (server.h) owns sockets, parsing, deadlines
// and limits; the handler owns routing and every answer body.
//
// Plain values. A Handler is called from several of the server's I/O threads at once and must be
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbel::http {

// One header field as received; names keep their spelling, lookups ignore letter case.
using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string path;    // the request target up to its '?', e.g. "/analyze"
  std::vector<Header> headers;
  std::string body;  // empty until the body has been read

  // The value of the first header named `name` (any letter case), or "" when there is none.
  std::string_view header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body;             // JSON text; sent as Content-Type: application/json
  std::vector<Header> headers;  // extra header fields, e.g. {"Allow", "GET"}
};

class Handler {
 public:
  virtual ~Handler() = default;

  // Called when the request line and headers are in, before any byte of the body is read.
  // An answer refuses the request: the transport sends it and never runs the body as a request
  // (it discards a body announced by a Content-Length of at most 64 KiB and keeps the connection,
  // else closes the connection after the answer). Runs on the connection's strand, on the I/O
  // thread that read the head: must be quick.
  virtual std::optional<Answer> screen(const Request& head) = 0;

  // Called with the whole body read. Runs on the connection's strand, on the I/O thread that read
  // the body, with no hand-off to other threads: while it runs, that thread serves nothing else
  // and its connection reads nothing more, and the server's other I/O threads serve every other
  // connection (so a long analysis delays others only when every I/O thread is busy in a
  // handler). Must not throw; if it does, the exception is logged and the answer is
  // transport_error(500).
  virtual Answer handle(Request request) = 0;

  // The answer to a request the transport refuses itself: 400 malformed, 408 too slow,
  // 413 body over the limit, 415 a Content-Encoding other than identity (or a Transfer-Encoding
  // other than chunked), 431 header fields over 16 KiB, 500 handle() threw, 503 no capacity.
  // Runs on one of the server's I/O threads (500: right after handle() threw, on its thread):
  // must be quick.
  virtual Answer transport_error(int status) = 0;

  // Called on a timer of the server's event loop (ServerOptions::housekeeping_interval) for as
  // long as it serves, requests or none: the place to let memory fall while no client calls.
  // Runs on one of the server's I/O threads, one call at a time; must not throw.
  virtual void housekeep() {}
};

}  // namespace zorbel::http

// The HTTP/1.1 transport: an event-driven server on one loopback address in which an idle or slow
// connection costs a socket and a timer, never a thread. One event loop, run by the thread that
// calls run() and a small pool of I/O threads, serves every connection; each connection's work
// (reads, its handler, writes) is serialised on a strand of its own, so requests on one
// connection are answered in order (pipelining included) and a handler runs on the I/O thread
// that read its request, with no hand-off to a separate worker pool.
//
// Thread-safe: stop() may be called from any thread, at any time, any number of times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/http/exchange.h"

namespace zorbel::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8000;                                 // 0: an ephemeral port, read back with Server::port()
  int backlog = 511;                                    // at least 128 is used
  std::size_t max_connections = 1024;                   // further connections get 503 and are closed at once;
                                                        // one warning each time the cap is reached
  std::size_t max_body_bytes = std::size_t{256} << 20;  // bytes actually read, chunked or not
  // From the first byte of a request to the end of its header fields; past it: 408, then close.
  std::chrono::milliseconds header_timeout{5000};
  // A connection waiting for the first byte of a request (a new one included) is closed after it.
  std::chrono::milliseconds idle_timeout{10000};
  // A body, and an answer being written, must keep this average rate once a grace of
  // header_timeout has passed, else the connection is closed.
  std::size_t min_body_bytes_per_second = 64 * 1024;
  std::chrono::milliseconds shutdown_grace{1500};  // running requests may finish within
  // How often Handler::housekeep runs while the server serves.
  std::chrono::milliseconds housekeeping_interval{1000};
  // I/O threads that run the event loop besides the one in run(). They read, run handlers and
  // write: each may be busy in one handler while the others keep serving every other connection.
  // 0: max(4, 2 x hardware threads).
  std::size_t worker_threads = 0;
};

class Server {
 public:
  // `handler` must outlive the server.
  Server(Handler& handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Throws std::runtime_error("cannot listen on HOST:PORT: <reason>").
  void listen();

  // The bound port. REQUIRES: listen() returned.
  uint16_t port() const;

  // Serves until stop() on the calling thread and the pool's. Returns when every connection is
  // closed and every pool thread has joined.
  // REQUIRES: listen() returned; called once.
  void run();

  // Stops accepting, closes connections with no request running at once, lets running requests
  // finish within the shutdown grace (answered with "Connection: close"), closes the rest.
  // Before run(), makes run() return at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorbel::http

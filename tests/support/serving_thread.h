// Serves a handler on an ephemeral 127.0.0.1 port, on a thread of its own, until destroyed:
// the one way tests and benchmarks start and stop an in-process server.
//
// Not thread-safe: one owner constructs and destroys it; the port may be read from any thread.
#pragma once

#include <cstdint>
#include <thread>

#include "app/http/server.h"

namespace zorbel::test {

class ServingThread {
 public:
  // Listens before returning, so the port accepts connections at once. Throws what listen throws.
  explicit ServingThread(http::Handler& handler, http::ServerOptions options = with_ephemeral_port())
      : server_(handler, options) {
    server_.listen();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~ServingThread() {
    server_.stop();
    thread_.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  uint16_t port() const { return server_.port(); }

  static http::ServerOptions with_ephemeral_port() {
    http::ServerOptions options;
    options.port = 0;
    return options;
  }

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace zorbel::test

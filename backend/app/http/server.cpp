// The transport on cpp-httplib's thread pool.
#include "app/http/server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zorbel::http {

struct Server::Impl {
  Impl(Handler& h, ServerOptions o) : handler(h), options(std::move(o)) {}

  Handler& handler;
  ServerOptions options;
  httplib::Server server;
  int port = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
};

namespace {

Request head_of(const httplib::Request& req) {
  Request head;
  head.method = req.method;
  head.path = req.path;
  for (const auto& [name, value] : req.headers) head.headers.emplace_back(name, value);
  return head;
}

void write(const Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(answer.body, "application/json");
}

}  // namespace

Server::Server(Handler& handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {
  httplib::Server& s = impl_->server;
  Handler& h = handler;
  s.set_payload_max_length(impl_->options.max_body_bytes);
  s.set_keep_alive_max_count(1000);
  s.set_tcp_nodelay(true);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the port.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_pre_routing_handler([&h](const httplib::Request& req, httplib::Response& res) {
    // Answers go out uncompressed: the library compresses for any client that accepts it.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (auto refused = h.screen(head_of(req))) {
      write(*refused, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto handle = [&h](const httplib::Request& req, httplib::Response& res) {
    Request request = head_of(req);
    request.body = req.body;
    write(h.handle(std::move(request)), res);
  };
  s.Get(".*", handle);
  s.Post(".*", handle);
  s.set_exception_handler([&h](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    write(h.transport_error(500), res);
  });
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([&h](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) write(h.transport_error(res.status), res);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

Server::~Server() { stop(); }

void Server::listen() {
  errno = 0;
  const auto& o = impl_->options;
  int port = o.port;
  if (o.port == 0) {
    port = impl_->server.bind_to_any_port(o.host);
  } else if (!impl_->server.bind_to_port(o.host, o.port)) {
    port = -1;
  }
  if (port <= 0) {
    const int err = errno;
    throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port) +
                             (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
  }
  impl_->port = port;
}

uint16_t Server::port() const { return static_cast<uint16_t>(impl_->port); }

void Server::run() {
  impl_->started = true;
  if (!impl_->stopped) impl_->server.listen_after_bind();
  impl_->finished = true;
}

void Server::stop() {
  impl_->stopped = true;
  // The server may be between run() and accepting; ask until it serves, or for a second.
  for (int i = 0; i < 1000; ++i) {
    if (impl_->server.is_running()) {
      impl_->server.stop();
      return;
    }
    if (!impl_->started || impl_->finished) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zorbel::http

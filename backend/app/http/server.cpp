// The listening socket and the server's lifecycle: accept under the connection cap, keep the
// registry of open connections, and shut down within the grace. Everything below runs on the
// one I/O thread (the thread in run()), except listen(), port() and stop().
#include "app/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/http/connection.h"
#include "app/logging.h"

namespace zorbel::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using detail::Connection;

namespace {

constexpr std::chrono::milliseconds kAcceptRetry{50};

std::size_t pool_size(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(4, 2 * std::size_t{std::thread::hardware_concurrency()});
}

}  // namespace

struct Server::Impl {
  Impl(Handler& h, ServerOptions o) : handler(h), options(std::move(o)) {}

  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void on_closed(Connection* connection);
  void begin_shutdown();
  void close_all();

  Handler& handler;
  const ServerOptions options;
  std::shared_ptr<spdlog::logger> log = get_logger("app.http");
  std::atomic<bool> stop_requested{false};
  uint16_t bound_port = 0;  // written by listen(), before run()

  // Declared before every object bound to it, so that it is destroyed after them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry_timer{io};
  asio::steady_timer grace_timer{io};
  std::optional<asio::thread_pool> workers;
  std::optional<detail::ConnectionContext> context;
  // I/O thread only.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  bool cap_reported = false;  // the cap was hit and has not been left since
  bool shutting_down = false;
};

void Server::Impl::accept() {
  acceptor.async_accept(
      [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Server::Impl::on_accept(const error_code& ec, tcp::socket socket) {
  if (shutting_down) return;
  if (ec) {
    // Out of descriptors or a connection reset before it was taken: try again shortly.
    log->debug("accept failed: {}", ec.message());
    retry_timer.expires_after(kAcceptRetry);
    retry_timer.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !shutting_down) accept();
    });
    return;
  }
  if (connections.size() >= options.max_connections) {
    if (!cap_reported) {
      cap_reported = true;
      log->warn("connection limit reached ({} open): new connections are refused until one closes",
                connections.size());
    }
    detail::refuse_over_capacity(std::move(socket), handler);
  } else {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), *context);
    connections.emplace(connection.get(), connection);
    connection->start();
  }
  accept();
}

void Server::Impl::on_closed(Connection* connection) {
  connections.erase(connection);
  if (connections.size() < options.max_connections) cap_reported = false;
  if (shutting_down && connections.empty()) grace_timer.cancel();
}

void Server::Impl::begin_shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  error_code ignored;
  acceptor.close(ignored);
  retry_timer.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& entry : connections) open.push_back(entry.second);
  for (const auto& connection : open) connection->stop();
  if (connections.empty()) return;
  grace_timer.expires_after(options.shutdown_grace);
  grace_timer.async_wait([this](const error_code& ec) {
    if (!ec) close_all();
  });
}

void Server::Impl::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& entry : connections) open.push_back(entry.second);
  for (const auto& connection : open) connection->close();
}

Server::Server(Handler& handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

Server::~Server() = default;

void Server::listen() {
  Impl& s = *impl_;
  error_code ec;
  auto fail = [&] {
    error_code ignored;
    s.acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) +
                             ": " + ec.message());
  };
  const auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) fail();
  const tcp::endpoint endpoint{address, s.options.port};
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) fail();
  // Address reuse lets a restart bind past TIME_WAIT; port sharing (SO_REUSEPORT) stays off, so a
  // second server on the same port fails here.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail();
  s.acceptor.bind(endpoint, ec);
  if (ec) fail();
  s.acceptor.listen(std::max(s.options.backlog, 128), ec);
  if (ec) fail();
  s.bound_port = s.acceptor.local_endpoint(ec).port();
  if (ec) fail();
  s.log->info("listening on {}:{}", s.options.host, s.bound_port);
}

uint16_t Server::port() const { return impl_->bound_port; }

void Server::run() {
  Impl& s = *impl_;
  s.workers.emplace(pool_size(s.options.worker_threads));
  s.context.emplace(detail::ConnectionContext{s.handler, s.options, s.workers->get_executor(),
                                              [&s](Connection* connection) { s.on_closed(connection); }});
  // A stop() before this point has already queued begin_shutdown, which closes the acceptor.
  if (!s.stop_requested.load()) s.accept();
  s.io.run();
  // A handler still running after the grace keeps its worker; wait for it, then drop the answers
  // that arrived for connections already closed.
  s.workers->join();
  s.io.restart();
  s.io.poll();
}

void Server::stop() {
  if (impl_->stop_requested.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_shutdown(); });
}

}  // namespace zorbel::http

// The listening socket and the server's lifecycle: accept under the connection cap, keep the
// registry of open connections, and shut down within the grace. Accepting and shutting down run
// on the acceptor's strand; connections tell the registry, under its mutex, when they close.
#include "app/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/cores.h"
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
  return std::max<std::size_t>(4, 2 * usable_cores());
}

}  // namespace

struct Server::Impl {
  Impl(Handler& h, ServerOptions o) : handler(h), options(std::move(o)) {}

  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void on_closed(Connection* connection);
  void begin_shutdown();
  void schedule_housekeeping();
  void close_all();
  std::vector<std::shared_ptr<Connection>> open_connections();

  Handler& handler;
  const ServerOptions options;
  std::shared_ptr<spdlog::logger> log = get_logger("app.http");
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> shutting_down{false};  // set once, on the acceptor's strand
  uint16_t bound_port = 0;                 // written by listen(), before run()

  // Declared before every object bound to it, so that it is destroyed after them.
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer retry_timer{acceptor.get_executor()};
  asio::steady_timer grace_timer{acceptor.get_executor()};
  asio::steady_timer housekeeping_timer{acceptor.get_executor()};
  std::optional<detail::ConnectionContext> context;

  std::mutex mutex;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;  // GUARDED_BY(mutex)
  bool cap_reported = false;  // GUARDED_BY(mutex): the cap was hit and has not been left since
};

// Each accepted socket gets a strand of its own, where all of its connection's work runs.
void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](const error_code& ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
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
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    if (connections.size() >= options.max_connections) {
      if (!cap_reported) {
        cap_reported = true;
        log->warn("connection limit reached ({} open): new connections are refused until one closes",
                  connections.size());
      }
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      connection = std::make_shared<Connection>(std::move(socket), *context);
      connections.emplace(connection.get(), connection);
    }
  }
  if (connection) {
    asio::dispatch(connection->executor(), [connection] { connection->start(); });
  } else {
    detail::refuse_over_capacity(std::move(socket), handler);
  }
  accept();
}

// Runs on the acceptor's strand, as begin_shutdown does, so a shutdown always finds the timer
// either armed (and cancels it) or already stopped.
void Server::Impl::schedule_housekeeping() {
  if (shutting_down) return;
  housekeeping_timer.expires_after(options.housekeeping_interval);
  housekeeping_timer.async_wait([this](const error_code& ec) {
    if (ec || shutting_down) return;
    // The work itself runs off the acceptor's strand, so accepting never waits for it.
    asio::post(io, [this] {
      try {
        handler.housekeep();
      } catch (const std::exception& e) {
        log->error("housekeeping threw: {}", e.what());
      }
      asio::post(acceptor.get_executor(), [this] { schedule_housekeeping(); });
    });
  });
}

// Runs on the closing connection's strand.
void Server::Impl::on_closed(Connection* connection) {
  bool none_left = false;
  {
    std::lock_guard lock(mutex);
    connections.erase(connection);
    if (connections.size() < options.max_connections) cap_reported = false;
    none_left = connections.empty();
  }
  // The grace timer is armed on the acceptor's strand before any connection is told to stop,
  // so a cancel queued there after the last close always finds it armed.
  if (none_left && shutting_down.load()) {
    asio::post(acceptor.get_executor(), [this] { grace_timer.cancel(); });
  }
}

std::vector<std::shared_ptr<Connection>> Server::Impl::open_connections() {
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<Connection>> open;
  open.reserve(connections.size());
  for (const auto& entry : connections) open.push_back(entry.second);
  return open;
}

void Server::Impl::begin_shutdown() {
  if (shutting_down.exchange(true)) return;
  error_code ignored;
  acceptor.close(ignored);
  retry_timer.cancel();
  housekeeping_timer.cancel();
  const auto open = open_connections();
  if (open.empty()) return;
  grace_timer.expires_after(options.shutdown_grace);
  grace_timer.async_wait([this](const error_code& ec) {
    if (!ec) close_all();
  });
  for (const auto& connection : open) {
    asio::post(connection->executor(), [connection] { connection->stop(); });
  }
}

void Server::Impl::close_all() {
  for (const auto& connection : open_connections()) {
    asio::post(connection->executor(), [connection] { connection->close(); });
  }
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
  s.context.emplace(detail::ConnectionContext{s.handler, s.options, s.shutting_down,
                                              [&s](Connection* connection) { s.on_closed(connection); }});
  // A stop() before this point has already queued begin_shutdown, which closes the acceptor.
  if (!s.stop_requested.load()) {
    asio::post(s.acceptor.get_executor(), [&s] {
      s.accept();
      s.schedule_housekeeping();
    });
  }
  // io.run() returns on every thread once no connection, timer or accept is left; a handler still
  // running after the grace keeps its thread, and its connection, until it returns.
  std::vector<std::thread> pool;
  const std::size_t threads = pool_size(s.options.worker_threads);
  pool.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&s] { s.io.run(); });
  s.io.run();
  for (auto& thread : pool) thread.join();
}

void Server::stop() {
  if (impl_->stop_requested.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->begin_shutdown(); });
}

}  // namespace zorbel::http

// The program the user starts: loads the HTTP API, announces itself, serves on
// 127.0.0.1:8000 until stopped. Exit status 0 after a stop or Ctrl+C, 1 after a failure.
//
// Signals are never handled asynchronously: SIGINT and SIGTERM are blocked in every thread and
// taken synchronously by one thread with sigwait, which then stops the server.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/allocator.h"
#include "app/http/server.h"
#include "app/logging.h"
#include "app/parser/scratch_arena.h"
#include "main.h"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr uint16_t kPort = 8000;

// What the signal thread and main share: the signal taken, and the server to stop once there is
// one. The mutex keeps the server alive while the signal thread stops it.
struct Shutdown {
  std::mutex mutex;
  zorbel::http::Server* server = nullptr;  // GUARDED_BY(mutex)
  std::atomic<int> signal{0};

  void serving(zorbel::http::Server* s) {
    std::lock_guard lock(mutex);
    server = s;
    if (s != nullptr && signal.load() != 0) s->stop();
  }
  void take(int sig) {
    std::lock_guard lock(mutex);
    signal.store(sig);
    if (server != nullptr) server->stop();
  }
};

int stopped_by_signal(int sig) {
  if (sig == SIGINT) std::cout << "\nZORBEL Backend Server stopped" << std::endl;
  return 0;
}

int serve(Shutdown& shutdown) {
  try {
    zorbel::init_logging();
    zorbel::HttpApi app(zorbel::get_settings());
    if (shutdown.signal.load() != 0) return stopped_by_signal(shutdown.signal.load());

    std::cout << "Starting ZORBEL Backend Server...\n"
              << "Server will be available at: http://" << kHost << ":" << kPort << "\n"
              << "Use Ctrl+C to stop the server" << std::endl;

    zorbel::http::ServerOptions options;
    options.host = kHost;
    options.port = kPort;
    zorbel::http::Server server(app, options);
    server.listen();
    shutdown.serving(&server);
    server.run();
    shutdown.serving(nullptr);
    if (shutdown.signal.load() != 0) return stopped_by_signal(shutdown.signal.load());
    return 0;
  } catch (const std::exception& e) {
    shutdown.serving(nullptr);
    if (shutdown.signal.load() != 0) return stopped_by_signal(shutdown.signal.load());
    std::cout << "Failed to start server: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  zorbel::configure_allocator();
  zorbel::install_scratch_arena();  // the blocks' trees are made and dropped in per-thread arenas

  // The signal thread is never joined, so the state it uses is never destroyed.
  static Shutdown& shutdown = *new Shutdown;
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) shutdown.take(sig);
  }).detach();

  return serve(shutdown);
}

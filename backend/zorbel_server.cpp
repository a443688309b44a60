// The program the user starts: loads the application, announces itself, serves on
// 127.0.0.1:8000 until stopped. Exit status 0 after a stop or Ctrl+C, 1 after a failure.
//
// Signals are never handled asynchronously: SIGINT and SIGTERM are blocked in every thread and
// taken synchronously by one thread with sigwait, which then stops the server.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/logging.h"
#include "main.h"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 8000;

std::atomic<int> g_signal{0};
std::mutex g_app_mutex;  // guards g_app against the application's destruction
zorbel::Application* g_app = nullptr;
std::atomic<bool> g_done{false};

void signal_loop(sigset_t set) {
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  g_signal.store(sig);
  // The server may be between binding and accepting; keep asking until serving has ended.
  while (!g_done.load()) {
    {
      std::lock_guard lock(g_app_mutex);
      if (g_app != nullptr && g_app->server().is_running()) g_app->server().stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int stopped_by_signal() {
  if (g_signal.load() == SIGINT) std::cout << "\nZORBEL Backend Server stopped" << std::endl;
  return 0;
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread(signal_loop, set).detach();

  try {
    zorbel::init_logging();
    zorbel::Application app(zorbel::get_settings());
    if (g_signal.load() != 0) return stopped_by_signal();

    std::cout << "Starting ZORBEL Backend Server...\n"
              << "Server will be available at: http://" << kHost << ":" << kPort << "\n"
              << "Use Ctrl+C to stop the server" << std::endl;

    errno = 0;
    if (!app.server().bind_to_port(kHost, kPort)) {
      const int err = errno;
      throw std::runtime_error(std::string("cannot listen on ") + kHost + ":" + std::to_string(kPort) +
                               (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
    }
    {
      std::lock_guard lock(g_app_mutex);
      g_app = &app;
    }
    const bool served = g_signal.load() != 0 || app.server().listen_after_bind();
    g_done.store(true);
    {
      std::lock_guard lock(g_app_mutex);
      g_app = nullptr;
    }
    if (g_signal.load() != 0) return stopped_by_signal();
    if (!served) throw std::runtime_error("the HTTP server stopped with an error");
    return 0;
  } catch (const std::exception& e) {
    g_done.store(true);
    if (g_signal.load() != 0) return stopped_by_signal();
    std::cout << "Failed to start server: " << e.what() << std::endl;
    return 1;
  }
}

// The server under measurement in a child process: zorbel::Application with the given settings
// behind zorbel::http::Server on an ephemeral 127.0.0.1 port, so that its resident size and CPU
// time are its own and not the clients'.
//
// start_server_child forks; call it before any thread exists. The child dies with this process
// (PR_SET_PDEATHSIG), is killed on SIGINT, SIGTERM, SIGHUP and SIGABRT once
// install_stop_signals() has run, and stops its server when stop_server_child closes the control
// pipe (SIGKILL, to that child only, when it has not exited 20 s later).
//
// Not thread-safe: one child at a time, started and stopped from the main thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/allocator.h"
#include "app/config.h"
#include "app/http/server.h"
#include "app/logging.h"
#include "main.h"

namespace zorbel::bench {

struct ServerChild {
  pid_t pid = -1;
  int port = 0;         // 0 when the server did not start
  int control_fd = -1;  // closing it stops the child's server
};

// Read by the signal handler: the child to kill when this process is stopped by a signal.
inline volatile sig_atomic_t g_server_child_pid = 0;

extern "C" inline void kill_server_child_and_exit(int signal_number) {
  if (g_server_child_pid > 0) kill(static_cast<pid_t>(g_server_child_pid), SIGKILL);
  _exit(128 + signal_number);
}

inline void install_stop_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) std::signal(s, kill_server_child_and_exit);
}

// Runs in the child: serves until `control_fd` reads end of file, then returns the exit status.
// The port goes to `ready_fd` as text, or "0" when the server cannot start.
inline int serve_in_child(const Settings& settings, const char* who, int ready_fd, int control_fd) {
  try {
    configure_allocator();  // as the server process sets it up
    init_logging();
    Application app{settings};
    http::ServerOptions options;
    options.port = 0;
    http::Server server(app, options);
    int port = 0;
    try {
      server.listen();
      port = server.port();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s server: %s\n", who, e.what());
    }
    std::thread stopper;
    if (port > 0) {
      stopper = std::thread([&server, control_fd] {
        char byte = 0;
        ssize_t n = 0;
        do {
          n = read(control_fd, &byte, 1);  // the parent writes nothing: this waits for its close
        } while (n < 0 && errno == EINTR);
        server.stop();
      });
    }
    const std::string message = std::to_string(port) + "\n";
    if (write(ready_fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
      server.stop();
      if (stopper.joinable()) stopper.join();  // ends when the parent closes the pipe
      return 1;
    }
    close(ready_fd);
    if (port <= 0) return 1;
    server.run();
    stopper.join();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s server: %s\n", who, e.what());
    return 1;
  }
}

// Forks the server and waits up to 30 s for its port. Call before any thread exists.
inline ServerChild start_server_child(const Settings& settings, const char* who) {
  int ready[2];
  int control[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(control, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the parent died before the call above
    close(ready[0]);
    close(control[1]);
    _exit(serve_in_child(settings, who, ready[1], control[0]));
  }
  g_server_child_pid = pid;
  close(ready[1]);
  close(control[0]);
  ServerChild child{pid, 0, control[1]};

  std::string text;
  pollfd pfd{ready[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  child.port = std::atoi(text.c_str());
  return child;
}

// Stops the child's server and reaps it; SIGKILL (to this child only) after 20 s. Returns the
// child's exit status (128 + the signal when a signal ended it) and fills `usage`. Does nothing
// (returns 0) for a child already stopped.
inline int stop_server_child(ServerChild& child, rusage& usage, const char* who) {
  if (child.pid <= 0) return 0;
  if (child.control_fd >= 0) close(child.control_fd);
  child.control_fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (true) {
    const pid_t done = wait4(child.pid, &status, WNOHANG, &usage);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s: the server did not stop; killing process %d\n", who, child.pid);
      kill(child.pid, SIGKILL);
      wait4(child.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.pid = -1;
  g_server_child_pid = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Stops the child when it goes out of scope, whatever way the scope is left.
class ServerChildGuard {
 public:
  ServerChildGuard(ServerChild& child, const char* who) : child_(child), who_(who) {}
  ServerChildGuard(const ServerChildGuard&) = delete;
  ServerChildGuard& operator=(const ServerChildGuard&) = delete;
  ~ServerChildGuard() { stop(); }
  // Stops it now; later calls return 0.
  int stop() {
    rusage usage{};
    return stop_server_child(child_, usage, who_);
  }

 private:
  ServerChild& child_;
  const char* who_;
};

// A "Vm...:  N kB" line of /proc/<pid>/status, in kB; -1 when missing.
inline long proc_status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

}  // namespace zorbel::bench

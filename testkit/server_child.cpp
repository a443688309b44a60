/*
 * Runs a server in a child process, waits until it is ready and stops it again. A forked server
 * reports its port through one pipe and takes the closing of a second as its order to stop; a
 * separate program is polled over HTTP and stopped by a signal. ServerChild::control_fd records
 * which of the two applies, and stop_server_child chooses by it.
 */
#include "server_child.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/allocator.h"
#include "app/http/server.h"
#include "app/logging.h"
#include "main.h"

namespace zorbel::testkit {
namespace {

// Runs in the child: serves until `control_fd` reads end of file, then returns the exit status.
// The port goes to `ready_fd` as text, or "0" when the server cannot start.
int serve(const ServerChildOptions& o, int ready_fd, int control_fd) {
  try {
    configure_allocator();  // as the server process sets it up
    init_logging();
    HttpApi app{o.settings};
    http::ServerOptions options;
    options.port = 0;
    options.worker_threads = o.worker_threads;
    http::Server server(app, options);
    int port = 0;
    // A failure to listen is caught here, not by the outer handler, so that port stays 0 and is
    // still sent: the parent then learns of it at once.
    try {
      server.listen();
      port = server.port();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", o.who, e.what());
    }
    std::thread stopper;
    // run() below occupies this thread, so a second one waits for the pipe to close. Without a
    // listening server there is nothing to stop and no thread starts.
    if (port > 0) {
      stopper = std::thread([&server, control_fd] {
        char byte = 0;
        ssize_t n = 0;
        do {
          n = ::read(control_fd, &byte, 1);  // the parent writes nothing: this waits for its close
        } while (n < 0 && errno == EINTR);
        server.stop();
      });
    }
    const std::string message = std::to_string(port) + "\n";
    if (::write(ready_fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
      server.stop();
      if (stopper.joinable()) stopper.join();  // ends when the parent closes the pipe
      return 1;
    }
    ::close(ready_fd);
    if (port <= 0) return 1;
    server.run();
    stopper.join();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", o.who, e.what());
    return 1;
  }
}

}  // namespace

ServerChild start_server_child(const ServerChildOptions& options) {
  int ready[2];
  int control[2];
  // Close-on-exec keeps these ends out of programs started later; a stray copy of control[1] would
  // hold the pipe open, and the child would never read end of file.
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ServerChild child;
  try {
    // The child drops its copy of control[1] first, since its own open write end would keep its
    // read from ever ending.
    child.process = ChildProcess::run_function([&] {
      ::close(ready[0]);
      ::close(control[1]);
      return serve(options, ready[1], control[0]);
    });
  } catch (...) {
    for (const int fd : {ready[0], ready[1], control[0], control[1]}) ::close(fd);
    throw;
  }
  ::close(ready[1]);
  ::close(control[0]);
  child.control_fd = control[1];

  std::string text;
  pollfd pfd{ready[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waiting in steps of 100 ms lets the loop recheck the deadline; a timeout and an interrupted
    // poll both just go round again.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    // End of file means the child is gone without sending a full line; it shows only because the
    // parent closed its own ready[1] above.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  // Empty text converts to 0, the same value a failed child sends. control_fd stays open even
  // then, for stop_server_child to close.
  child.port = std::atoi(text.c_str());
  return child;
}

bool health_answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  client.set_read_timeout(std::chrono::seconds(1));
  const auto answer = client.Get("/health");
  // A failed request gives an empty result, so it is tested before its status is read.
  return answer && answer->status == 200;
}

ServerChild start_server_program(const std::vector<std::string>& argv, int port,
                                 const ProgramStreams& streams, const std::vector<std::string>* env,
                                 std::chrono::milliseconds timeout) {
  ServerChild child;
  child.process = ChildProcess::run_program(argv, streams, env);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (health_answers(port)) {
      child.port = port;
      return child;
    }
    // A program that has ended will not become ready, so this returns with port 0 without using up
    // the timeout.
    if (child.process.exited()) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.process.signal(SIGKILL);
  child.process.wait(std::chrono::seconds(5));
  return child;
}

int stop_server_child(ServerChild& child, rusage* usage, std::chrono::milliseconds timeout) {
  if (child.control_fd >= 0) {
    ::close(child.control_fd);
    // Marks the pipe as closed, so a second call cannot close an unrelated descriptor that has
    // since received the same number.
    child.control_fd = -1;
  } else if (!child.process.exited()) {
    child.process.signal(SIGTERM);
  }
  const int status = child.process.wait(timeout, usage);
  if (status == -1) std::fprintf(stderr, "the server did not stop in time and was killed\n");
  return status;
}

}  // namespace zorbel::testkit

// A server under measurement or test in a child process, so that its resident size and CPU time
// are its own and not the clients':
//
//   - start_server_child: zorbel::HttpApi with the given settings behind
//     zorbel::http::Server on an ephemeral 127.0.0.1 port, in a forked copy of this process. It
//     stops its server when stop_server_child closes the control pipe.
//   - start_server_program: a server binary (this build's zorbel_server, or an earlier build's),
//     ready once GET /health on its port answers 200. It is stopped with SIGTERM.
//
// Both fork: call them while this process runs one thread. The child dies with this process and
// is killed by the handlers of stop_children_on_signals() (child_process.h).
//
// Not thread-safe: a ServerChild is started, used and stopped from one thread.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "app/config.h"
#include "child_process.h"

namespace zorbel::testkit {

struct ServerChild {
  ChildProcess process;
  int port = 0;         // 0 when the server did not start
  int control_fd = -1;  // closing it stops an in-process server child; -1 for a program
  pid_t pid() const { return process.pid(); }
};

struct ServerChildOptions {
  Settings settings;
  std::size_t worker_threads = 0;  // http::ServerOptions::worker_threads; 0: the server's default
  const char* who = "server";      // names the child in its error lines
};

// Forks the server and waits up to 30 s for its port (port 0 when it did not start). Throws
// std::runtime_error when a pipe or the fork fails.
ServerChild start_server_child(const ServerChildOptions& options);

// Starts `argv` (with `env` as in ChildProcess::run_program when given) and waits up to
// `timeout` for GET /health on 127.0.0.1:`port` to answer 200. Port 0 in the result when it
// did not: the program exited (port taken, a bad binary) or the time ran out; the program is
// then killed and reaped.
ServerChild start_server_program(const std::vector<std::string>& argv, int port,
                                 const ProgramStreams& streams = {},
                                 const std::vector<std::string>* env = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15));

// True when GET /health on 127.0.0.1:`port` answers 200 within about a second.
bool health_answers(int port);

// Stops the server (closes the control pipe of an in-process child, SIGTERM to a program) and
// reaps it; SIGKILL to it alone after `timeout`. Returns its exit status as
// ChildProcess::wait() does and fills `usage` when given. Later calls return the same status.
int stop_server_child(ServerChild& child, rusage* usage = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Stops the child when it goes out of scope, whatever way the scope is left.
class ServerChildGuard {
 public:
  explicit ServerChildGuard(ServerChild& child) : child_(child) {}
  ServerChildGuard(const ServerChildGuard&) = delete;
  ServerChildGuard& operator=(const ServerChildGuard&) = delete;
  ~ServerChildGuard() { stop(); }
  int stop(rusage* usage = nullptr) { return stop_server_child(child_, usage); }

 private:
  ServerChild& child_;
};

}  // namespace zorbel::testkit

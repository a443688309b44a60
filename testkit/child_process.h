// A child process of a test or benchmark: forked to run a function, or to run a program, on
// pipes when asked. It dies with this process (PR_SET_PDEATHSIG, also when this process died
// before the child could ask), and is killed with SIGKILL and reaped when its ChildProcess goes
// without having been waited for. stop_children_on_signals() makes SIGINT, SIGTERM, SIGHUP and
// SIGABRT kill every live child before this process exits.
//
// Fork only while this process runs one thread (the function runs in a copy of this process in
// which only the forking thread exists).
//
// Not thread-safe: one thread starts, signals and waits for a given child. The table of live
// children read by the signal handler is updated with atomic stores.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zorbel::testkit {

// What a started program's standard streams are.
struct ProgramStreams {
  bool pipe_stdin = false;   // this process writes to the child's stdin (input_fd())
  bool pipe_stdout = false;  // this process reads the child's stdout (output_fd())
  bool stderr_to_stdout = false;
  bool quiet_stdout = false;  // stdout to /dev/null (when not piped)
  std::string stderr_path;    // stderr appended to this file; "" keeps this process's
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks; the child runs `body` and exits with its value (1 when it throws). Throws
  // std::runtime_error when the fork fails.
  static ChildProcess run_function(const std::function<int()>& body);

  // Forks and runs `argv` (argv[0] looked up in PATH). With `env` given, the program gets those
  // variables plus this process's PATH and nothing else. A program that cannot be run exits 127.
  static ChildProcess run_program(const std::vector<std::string>& argv, const ProgramStreams& streams = {},
                                  const std::vector<std::string>* env = nullptr);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  int input_fd() const { return input_fd_; }    // -1 unless stdin is piped
  int output_fd() const { return output_fd_; }  // -1 unless stdout is piped
  // Closes the child's stdin: a program reading it sees end of file.
  void close_input();
  // Hands the piped descriptors over to the caller, who closes them; -1 when not piped.
  int take_input_fd() { return std::exchange(input_fd_, -1); }
  int take_output_fd() { return std::exchange(output_fd_, -1); }

  void signal(int signal_number) const;

  // True when the child has exited (it is reaped then, with its status kept for wait()).
  bool exited();

  // Waits up to `timeout` for the child to exit; then SIGKILL to it alone. Returns its exit
  // status, 128 + the signal when a signal ended it, -1 when it had to be killed; fills `usage`
  // when given. Returns the kept status when it was reaped already, 0 when never started.
  int wait(std::chrono::milliseconds timeout, rusage* usage = nullptr);

  // The child's stdout read so far (the descriptor made non-blocking): reads until `text` appears, the output
  // ends or `timeout` passes; true when `text` appeared. REQUIRES: stdout piped.
  bool read_output_until(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }

 private:
  void forget();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

// Installs the handlers described at the top of the file and ignores SIGPIPE.
void stop_children_on_signals();

}  // namespace zorbel::testkit

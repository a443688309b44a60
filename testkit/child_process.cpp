/*
 * Starts children with fork, to run a function or a program, and follows each until waitpid or
 * wait4 has collected it. A started pid goes into a fixed table of atomics, which the signal
 * handler walks to kill what is still alive, and leaves the table once the child is reaped. pid_
 * and reaped_ together decide whether a child may still be signalled or waited for, because after
 * reaping the kernel can give the same number to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zorbel::testkit {
namespace {

// The live children, for the signal handler: a slot holds a pid or 0.
std::array<std::atomic<pid_t>, 16> g_live_children{};

void remember(pid_t pid) {
  for (auto& slot : g_live_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// `mine` is set again for each slot because a failed exchange overwrites it with what the slot
// held.
void forget_pid(pid_t pid) {
  for (auto& slot : g_live_children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// Only lock-free loads, kill and _exit are used here: exit() would flush stdio and run exit
// handlers in the middle of whatever was interrupted. SIGINT, number 2, ends this process with
// 130.
extern "C" void kill_children_and_exit(int signal_number) {
  for (auto& slot : g_live_children) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  ::_exit(128 + signal_number);
}

std::runtime_error system_error(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// In the child right after fork: die with the parent, also when it died before this call.
void die_with(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // When the parent died before prctl, no death signal will come, but the child already has
  // another parent, so getppid no longer matches the pid taken before the fork.
  if (::getppid() != parent) ::_exit(1);
}

// Exit code 3 stays 3, and death by SIGKILL, number 9, becomes 137.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

void stop_children_on_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) std::signal(s, kill_children_and_exit);
}

ChildProcess::~ChildProcess() { forget(); }

// The source keeps -1 for its pid and descriptors, so its destructor neither kills the child nor
// closes the pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_fd_(std::exchange(other.input_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      output_(std::move(other.output_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    forget();
    pid_ = std::exchange(other.pid_, -1);
    input_fd_ = std::exchange(other.input_fd_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    output_ = std::move(other.output_);
  }
  return *this;
}

void ChildProcess::forget() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL makes this blocking wait short. It is repeated when a signal interrupts it, so that
    // no zombie stays behind.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_pid(pid_);
  }
  close_input();
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
  pid_ = -1;
}

ChildProcess ChildProcess::run_function(const std::function<int()>& body) {
  // Output still buffered here would be copied by the fork and written twice, since the child
  // flushes its own copy before _exit.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw system_error("fork");
  if (pid == 0) {
    die_with(parent);
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child process: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  remember(pid);
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess ChildProcess::run_program(const std::vector<std::string>& argv, const ProgramStreams& streams,
                                       const std::vector<std::string>* env) {
  if (argv.empty()) throw std::runtime_error("run_program: no program");
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (const int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // The close-on-exec flag keeps the original ends out of the program, while the copies dup2 makes
  // lose the flag and survive. Without it the program would hold the write end of its own stdin
  // and never read end of file.
  if ((streams.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (streams.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0)) {
    // The error text is made first because closing the pipes may change errno.
    const auto error = system_error("pipe");
    close_pipes();
    throw error;
  }
  // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
  std::vector<std::string> args_storage = argv;
  std::vector<char*> args;
  for (std::string& a : args_storage) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (env != nullptr) {
    env_storage = *env;
    if (const char* path = std::getenv("PATH")) env_storage.push_back(std::string("PATH=") + path);
    // Pointers are taken only after PATH was added, since a growing vector may move its strings.
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto error = system_error("fork");
    close_pipes();
    throw error;
  }
  if (pid == 0) {
    die_with(parent);
    if (streams.pipe_stdin) ::dup2(in[0], STDIN_FILENO);
    if (streams.pipe_stdout) {
      ::dup2(out[1], STDOUT_FILENO);
    } else if (streams.quiet_stdout) {
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    }
    // Stdout is settled before this, so stderr follows it to the pipe or to /dev/null.
    if (streams.stderr_to_stdout) {
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
    } else if (!streams.stderr_path.empty()) {
      const int err = ::open(streams.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
    }
    if (env != nullptr) {
      ::execvpe(args[0], args.data(), envp.data());
    } else {
      ::execvp(args[0], args.data());
    }
    ::_exit(127);
  }
  remember(pid);
  ChildProcess child;
  child.pid_ = pid;
  if (streams.pipe_stdin) {
    ::close(in[0]);
    child.input_fd_ = in[1];
  }
  // Holding on to the write end here would keep reads from reaching end of file after the child
  // has gone.
  if (streams.pipe_stdout) {
    ::close(out[1]);
    child.output_fd_ = out[0];
  }
  return child;
}

void ChildProcess::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

void ChildProcess::signal(int signal_number) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
}

bool ChildProcess::exited() {
  if (pid_ <= 0 || reaped_) return reaped_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  status_ = exit_status(status);
  forget_pid(pid_);
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout, rusage* usage) {
  if (pid_ <= 0) return 0;
  if (reaped_) return status_;
  rusage ignored{};
  rusage* into = usage != nullptr ? usage : &ignored;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Polls every 10 ms. The child is checked before the deadline, so even a zero timeout collects
  // one that has already exited.
  while (true) {
    const pid_t done = ::wait4(pid_, &status, WNOHANG, into);
    if (done == pid_) {
      status_ = exit_status(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::wait4(pid_, &status, 0, into) < 0 && errno == EINTR) {
      }
      // Replaces the 137 that SIGKILL would give, so the caller can tell a timeout from a child
      // ended by a signal.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  forget_pid(pid_);
  return status_;
}

bool ChildProcess::read_output_until(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A blocking read could outlast the deadline; now it returns at once when the pipe is empty, and
  // the loop sleeps 10 ms.
  if (output_fd_ >= 0) ::fcntl(output_fd_, F_SETFL, ::fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  // The search covers the whole of output_, so text split over two reads is found, and text read
  // by an earlier call succeeds at once.
  while (output_fd_ >= 0 && output_.find(text) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return output_.find(text) != std::string::npos;
}

}  // namespace zorbel::testkit

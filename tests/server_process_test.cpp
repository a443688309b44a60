// The built server as a process: start lines, stop on SIGINT/SIGTERM, failure lines and status.
// These bind 127.0.0.1:8000, the server's fixed address, and so run serially.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Process {
  pid_t pid = -1;
  int out_fd = -1;
  std::string output;

  // Reads what is available within `ms`; returns when `until` appears or time runs out.
  bool read_until(const std::string& until, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (output.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = read(out_fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return output.find(until) != std::string::npos;
  }

  // Waits for exit; returns the exit status, or -1 after killing it on a time-out.
  int wait_exit(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        read_until("\x01never", 50);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }

  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) close(out_fd);
  }
};

// Starts the server with `env` added to a clean environment; stdout and stderr are captured.
void start(Process& p, const std::vector<std::string>& env) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  p.pid = fork();
  ASSERT_GE(p.pid, 0);
  if (p.pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> envp;
    std::vector<std::string> storage = env;
    if (const char* path = std::getenv("PATH")) storage.push_back(std::string("PATH=") + path);
    for (auto& e : storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZORBEL_SERVER_PATH), nullptr};
    execve(ZORBEL_SERVER_PATH, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  p.out_fd = fds[0];
  fcntl(p.out_fd, F_SETFL, O_NONBLOCK);
}

const std::string kStartLines =
    "Starting ZORBEL Backend Server...\n"
    "Server will be available at: http://127.0.0.1:8000\n"
    "Use Ctrl+C to stop the server\n";

bool health_ok() {
  httplib::Client client("127.0.0.1", 8000);
  client.set_connection_timeout(1);
  auto res = client.Get("/health");
  return res && res->status == 200;
}

bool wait_healthy(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (health_ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ServerProcess, PrintsStartLinesServesAndStopsOnSigint) {
  Process p;
  // ZORBEL_HOST and ZORBEL_PORT are read but do not move the server off 127.0.0.1:8000.
  start(p, {"ZORBEL_PORT=9000", "ZORBEL_HOST=0.0.0.0"});
  ASSERT_TRUE(p.read_until("Use Ctrl+C to stop the server\n", 10000)) << p.output;
  ASSERT_TRUE(wait_healthy(10000)) << p.output;
  EXPECT_EQ(p.output.substr(0, kStartLines.size()), kStartLines);
  kill(p.pid, SIGINT);
  EXPECT_EQ(p.wait_exit(10000), 0);
  EXPECT_NE(p.output.find(kStartLines + "\nZORBEL Backend Server stopped\n"), std::string::npos) << p.output;
}

TEST(ServerProcess, StopsCleanlyOnSigterm) {
  Process p;
  start(p, {});
  ASSERT_TRUE(wait_healthy(10000)) << p.output;
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait_exit(10000), 0);
  EXPECT_EQ(p.output.find("stopped"), std::string::npos) << p.output;
  EXPECT_FALSE(health_ok());
}

TEST(ServerProcess, FailsWithStatusOneWhenThePortIsTaken) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 8000 is busy";
  ASSERT_EQ(listen(sock, 1), 0);
  Process p;
  start(p, {});
  EXPECT_EQ(p.wait_exit(10000), 1);
  close(sock);
  EXPECT_NE(p.output.find(kStartLines + "Failed to start server: "), std::string::npos) << p.output;
  EXPECT_NE(p.output.find("Address already in use"), std::string::npos) << p.output;
}

TEST(ServerProcess, MalformedSettingFailsBeforeTheStartLines) {
  struct Case {
    std::string env;
    std::string named;
  };
  for (const Case& c :
       std::vector<Case>{{"ZORBEL_PORT=80a", "ZORBEL_PORT"},
                         {"ZORBEL_DEBUG=maybe", "ZORBEL_DEBUG"},
                         {"ZORBEL_CACHE_TIMEOUT=99999999999999999999", "ZORBEL_CACHE_TIMEOUT"}}) {
    Process p;
    start(p, {c.env});
    EXPECT_EQ(p.wait_exit(10000), 1) << c.env;
    EXPECT_EQ(p.output.rfind("Failed to start server: ", 0), 0u) << c.env << "\n" << p.output;
    EXPECT_NE(p.output.find(c.named), std::string::npos) << p.output;
    EXPECT_EQ(p.output.find("Starting"), std::string::npos) << p.output;
  }
}

}  // namespace

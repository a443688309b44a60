// The built server as a process: start lines, stop on SIGINT/SIGTERM, failure lines and status.
// These bind 127.0.0.1:8000, the server's fixed address, and so run serially.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "server_child.h"

namespace {

// The server binary as a child process (testkit/child_process.h), its stdout and stderr captured
// together in `output`.
struct Process {
  zorbel::testkit::ChildProcess child;
  pid_t pid = -1;
  std::string output;

  // Reads what is available within `ms`; returns when `until` appears or time runs out.
  bool read_until(const std::string& until, int ms) {
    const bool found = child.read_output_until(until, std::chrono::milliseconds(ms));
    output = child.output();
    return found;
  }

  // Waits for exit; returns the exit status, or -1 after killing it on a time-out.
  int wait_exit(int ms) {
    const int status = child.wait(std::chrono::milliseconds(ms));
    read_until("\x01never", 50);
    return status;
  }
};

// Starts the server with `env` added to a clean environment; stdout and stderr are captured.
void start(Process& p, const std::vector<std::string>& env) {
  zorbel::testkit::ProgramStreams streams;
  streams.pipe_stdout = true;
  streams.stderr_to_stdout = true;
  p.child = zorbel::testkit::ChildProcess::run_program({ZORBEL_SERVER_PATH}, streams, &env);
  p.pid = p.child.pid();
}

const std::string kStartLines =
    "Starting ZORBEL Backend Server...\n"
    "Server will be available at: http://127.0.0.1:8000\n"
    "Use Ctrl+C to stop the server\n";

bool health_ok() { return zorbel::testkit::health_answers(8000); }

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

// A language-server client for tests: runs a session (app/lsp/session.h) on a thread of its own
// over two pipes, as the program runs over stdio, and speaks to it through the shared LSP client
// (testkit/lsp_connection.h). This layer adds what GoogleTest needs: every message must be JSON in
// valid UTF-8, and an answer or notification that does not come within 30 s fails the test.
//
// Not thread-safe: one test thread drives a client. The backend it serves lives inside it. The
// client points XDG_CACHE_HOME at a directory of its own, so that the server's index cache is
// the test's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "app/config.h"
#include "app/lsp/session.h"
#include "app/lsp/workspace_scan.h"
#include "app/services/backend.h"
#include "lsp_connection.h"
#include "support/temp_tree.h"

namespace zorbel::test {

// A received message, parsed.
using testkit::LspMessage;
// JSON text of a string.
using testkit::json_string;

class LspClient {
 public:
  // The session's inbox holds `inbox_bytes`; the backend reads `clock`.
  explicit LspClient(lsp::ScanLimits limits = {}, Settings settings = {},
                     std::size_t inbox_bytes = lsp::kDefaultInboxBytes, Clock clock = wall_clock_seconds);
  ~LspClient();
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;

  // Bytes as they are, for framing faults and messages split over several writes.
  void send_raw(std::string_view bytes);
  // A framed body.
  void send(std::string_view body);
  // A request with `params` (JSON text); returns its id.
  int request(std::string_view method, std::string_view params);
  void notify(std::string_view method, std::string_view params);

  // The answer to request `id`; fails the test after a timeout. Notifications met on the way
  // are kept for notifications().
  LspMessage answer(int id);
  // request() then answer(): the answer's "result" (or the whole message when it is an error).
  LspMessage call(std::string_view method, std::string_view params);
  // The next message without an id of the form sent by request() (an error about a message
  // the server could not read, for instance).
  LspMessage next_message();
  // The notifications of `method` received so far, waiting until at least `at_least` came.
  std::vector<LspMessage> notifications(std::string_view method, std::size_t at_least = 0);
  // The requests the server sent (a method and an id) of `method`, received so far.
  std::vector<LspMessage> server_requests(std::string_view method);

  // initialize (with `capabilities` and `root_uri` when given) and initialized. With a root and
  // capabilities that do not name "window", the client also takes the indexing's progress and
  // waits until the whole workspace is indexed (wait_indexed).
  LspMessage initialize(std::string_view capabilities = "{}", std::string_view root_uri = "");
  // Answers the server's window/workDoneProgress/create and waits for the progress to end.
  void wait_indexed();
  void open(std::string_view uri, std::string_view text, int version = 1);
  // The JSON text of the one item prepareCallHierarchy gives at (line, character) of `uri`
  // (LSP positions); fails the test and gives "" when there is not exactly one.
  std::string call_hierarchy_item(std::string_view uri, int64_t line, int64_t character);

  // The directory XDG_CACHE_HOME named when the client was made.
  const std::string& cache_home() const { return cache_home_.root(); }

  // Closes the input and waits for the session to end; its exit status.
  int finish();

 private:
  TempTree cache_home_;  // XDG_CACHE_HOME while the client lives
  Backend backend_;
  const std::size_t inbox_bytes_;
  std::thread session_;
  int status_ = -1;
  std::unique_ptr<testkit::LspConnection> connection_;
};

}  // namespace zorbel::test

// Two language servers asked the same questions on one workspace on disk: the workspace (the
// editor workspace of python_corpus.h written under a scratch directory), a server program in a
// child process initialized on it, and the readers of the members of their answers.
//
// Not thread-safe: a Server and the OpenFile over it belong to one thread. Workspace and the
// readers are values and pure functions.
#pragma once

#include <rapidjson/document.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lsp_connection.h"

namespace zorbel::bench::lsp_compare {

// A server that did not answer, or answered with an error.
struct ServerFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An answer without a member the protocol requires.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- the workspace on disk -------------------------------------------------------------------

struct Workspace {
  std::string root;                          // canonical
  std::map<std::string, std::string> texts;  // by path relative to root

  std::string uri(const std::string& file) const;
  // The path of `uri` relative to the root; the whole path (or the URI) when outside it.
  std::string file_of(std::string_view uri) const;
  // Whether `file` (as file_of gives it) is one of the workspace's files.
  bool holds(const std::string& file) const { return texts.contains(file); }
};

// A scratch directory of this run's own under the temporary directory, so that runs at the same
// time do not share one; removed however the run ends. Throws std::runtime_error when none can
// be made.
struct Scratch {
  std::filesystem::path path;
  explicit Scratch(const std::string& prefix);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// python_workspace() written under `scratch`/workspace.
Workspace make_workspace(const std::filesystem::path& scratch);

// pyright reads stdlib module names from its typeshed stubs first; a copy of its stubs without
// the workspace's top-level names makes it read the workspace's files instead. Returns false
// (and keeps the bundled stubs) when the stubs are not where pyright 1.1.414 keeps them.
bool give_pyright_own_stubs(const std::string& pyright_js, const Workspace& ws,
                            const std::filesystem::path& scratch);

// ---- reading answers -------------------------------------------------------------------------

std::string json_text(const rapidjson::Value& value);
// The value at `path` of members under `v`; nullptr when a step is missing.
const rapidjson::Value* member(const rapidjson::Value& v, std::initializer_list<const char*> path);
// The integer at `path`; throws Malformed when there is none.
int int_at(const rapidjson::Value& v, std::initializer_list<const char*> path);
// The string at `path`; throws Malformed when there is none.
std::string string_at(const rapidjson::Value& v, std::initializer_list<const char*> path);

// TextDocumentPositionParams as JSON text.
std::string position_params(const std::string& uri, int line, int character);

// ---- one server ------------------------------------------------------------------------------

class Server {
 public:
  // Starts the server and initializes it on the workspace; `initialization_options` is JSON
  // text or "". With `index_token`, the client offers work-done progress and the constructor
  // returns once the progress of that token has ended: a server that indexes in the background
  // answers from the part of the workspace indexed so far until then. Throws ServerFailed.
  Server(std::string label, const std::vector<std::string>& argv, const Workspace& ws,
         const std::string& initialization_options, const std::string& index_token = "");

  // ServerFailed for an answer about `about` that `read` could not read.
  ServerFailed malformed(const std::string& about, const Malformed& read) const;

  // The answer to a request, which holds a result; throws ServerFailed otherwise.
  testkit::LspMessage ask(const std::string& method, const std::string& params, const std::string& about);
  // The answer to a request, nullopt when it is an error (a method the server does not have, for
  // one); throws ServerFailed when none comes.
  std::optional<testkit::LspMessage> ask_or_error(const std::string& method, const std::string& params,
                                                  const std::string& about);

  void open(const std::string& uri, const std::string& text);
  void close(const std::string& uri);

  void stop() { child_.stop(); }

 private:
  // The answer to a request, result or error; throws ServerFailed when none comes.
  testkit::LspMessage answer_to(const std::string& method, const std::string& params,
                                const std::string& about);
  // Waits for the end of the progress `token`; throws ServerFailed when it does not come.
  void wait_index(const std::string& token);

  std::string label_;
  testkit::LspChild child_;
};

// pyright answers documents it has open only: the files it is asked about are opened first
// and closed after, one at a time.
class OpenFile {
 public:
  // With `opens` false, show() does nothing (a server that answers for files it has not opened).
  OpenFile(Server& server, const Workspace& ws, bool opens) : server_(server), ws_(ws), opens_(opens) {}
  ~OpenFile() { show(""); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Makes `file` the open one ("" closes the one open).
  void show(const std::string& file);

 private:
  Server& server_;
  const Workspace& ws_;
  const bool opens_;
  std::string current_;
};

}  // namespace zorbel::bench::lsp_compare

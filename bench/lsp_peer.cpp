/*
 * Drives a language server through blocking questions about a Python workspace written to disk,
 * and turns missing or failed answers into exceptions that carry the server's label. A Scratch
 * directory holds the workspace and must outlive its use. Server completes the initialize
 * handshake in its constructor, so a constructed one is ready for questions. The JSON helpers read
 * answers and throw Malformed on an unexpected shape, which Server::malformed converts to a
 * ServerFailed with context. OpenFile builds on Server to keep one document open at a time.
 */
#include "lsp_peer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "app/lsp/uri.h"
#include "python_corpus.h"
#include "source_text.h"

namespace zorbel::bench::lsp_compare {

namespace fs = std::filesystem;
using testkit::json_string;
using testkit::LspMessage;

namespace {

// Bounds each wait for an answer or for the index, so a hung server ends in ServerFailed.
constexpr auto kLong = std::chrono::minutes(5);

}  // namespace

std::string Workspace::uri(const std::string& file) const { return lsp::uri_of_path(root + "/" + file); }

// Gives the inverse of uri for files below root. A URI that yields no path comes back unchanged,
// and a file outside root comes back as its full canonical path.
std::string Workspace::file_of(std::string_view uri) const {
  const std::optional<std::string> path = lsp::path_of_uri(uri);
  if (!path) return std::string(uri);
  const std::string canonical = lsp::canonical_path(*path);
  // The slash keeps a sibling out: with root /tmp/ws, /tmp/ws/ftplib.py becomes ftplib.py, but
  // /tmp/ws2/a.py keeps its full path.
  const std::string prefix = root + "/";
  return canonical.rfind(prefix, 0) == 0 ? canonical.substr(prefix.size()) : canonical;
}

Scratch::Scratch(const std::string& prefix) {
  std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so name holds the real directory afterwards.
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + name);
  path = name;
}

Scratch::~Scratch() {
  // With an error code, remove_all reports failures without throwing filesystem errors out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Workspace make_workspace(const fs::path& scratch) {
  Workspace ws;
  // The root is made canonical because file_of compares it with canonical paths; a temporary
  // directory reached through a symlink would otherwise never match.
  ws.root = lsp::canonical_path(write_python_workspace((scratch / "workspace").string()));
  for (const auto& module : python_workspace().modules) ws.texts[module.path] = module.text;
  return ws;
}

// Gives pyright a copy of its bundled standard library stubs without those for modules the
// workspace itself contains, leaving the installation untouched. Returns false, with nothing
// written, when the bundle is not found beside the script. Use a fresh scratch for each call: the
// copy fails on files that already exist.
bool give_pyright_own_stubs(const std::string& pyright_js, const Workspace& ws, const fs::path& scratch) {
  const fs::path bundled = fs::path(pyright_js).parent_path() / "dist" / "typeshed-fallback" / "stdlib";
  if (!fs::is_directory(bundled)) return false;
  const fs::path typeshed = scratch / "typeshed";
  fs::create_directories(typeshed);
  fs::copy(bundled, typeshed / "stdlib", fs::copy_options::recursive);
  for (const auto& [file, text] : ws.texts) {
    const std::string top = split(file, '/').front();
    // Reduces a path to its top-level module: email/utils.py gives email, and ftplib.py gives
    // ftplib. Both the package directory and the .pyi file of that name are then removed; a
    // missing one is no error, so several files of one package do no harm.
    const std::string stem = top.size() > 3 && top.ends_with(".py") ? top.substr(0, top.size() - 3) : top;
    fs::remove_all(typeshed / "stdlib" / stem);
    fs::remove(typeshed / "stdlib" / (stem + ".pyi"));
  }
  std::ofstream(fs::path(ws.root) / "pyrightconfig.json")
      << "{\"typeshedPath\": " << json_string(typeshed.string()) << "}\n";
  return true;
}

std::string json_text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  value.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Follows object keys only, not array indexes. Gives nullptr at the first missing key or
// non-object; an empty path gives v itself. The pointer refers into v's document and is valid only
// while that lives.
const rapidjson::Value* member(const rapidjson::Value& v, std::initializer_list<const char*> path) {
  const rapidjson::Value* at = &v;
  for (const char* key : path) {
    if (!at->IsObject() || !at->HasMember(key)) return nullptr;
    at = &(*at)[key];
  }
  return at;
}

// A fraction or a number outside the range of int also counts as malformed. The message quotes at
// most 200 bytes of the value.
int int_at(const rapidjson::Value& v, std::initializer_list<const char*> path) {
  const rapidjson::Value* at = member(v, path);
  if (at == nullptr || !at->IsInt()) throw Malformed("no number at " + json_text(v).substr(0, 200));
  return at->GetInt();
}

std::string string_at(const rapidjson::Value& v, std::initializer_list<const char*> path) {
  const rapidjson::Value* at = member(v, path);
  if (at == nullptr || !at->IsString()) throw Malformed("no string at " + json_text(v).substr(0, 200));
  return at->GetString();
}

// Line and character count from zero, as the protocol has them.
std::string position_params(const std::string& uri, int line, int character) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) +
         "},\"position\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(character) +
         "}}";
}

Server::Server(std::string label, const std::vector<std::string>& argv, const Workspace& ws,
               const std::string& initialization_options, const std::string& index_token)
    : label_(std::move(label)), child_(argv) {
  const std::string root = json_string(lsp::uri_of_path(ws.root));
  // The progress capability is announced only when there is a token to wait for, as servers may
  // send work progress only to clients that support it.
  const std::string window = index_token.empty() ? "" : "\"window\":{\"workDoneProgress\":true},";
  std::string params = "{\"processId\":null,\"rootUri\":" + root + ",\"workspaceFolders\":[{\"uri\":" + root +
                       ",\"name\":\"ws\"}],\"capabilities\":{" + window +
                       "\"textDocument\":{\"callHierarchy\":{},"
                       "\"definition\":{},\"documentSymbol\":{\"hierarchicalDocumentSymbolSupport\":true}},"
                       "\"workspace\":{\"workspaceFolders\":true,\"configuration\":true}}";
  // Inserted verbatim, so it must be valid JSON. The outer object is still open here and is closed
  // in the call to ask.
  if (!initialization_options.empty()) params += ",\"initializationOptions\":" + initialization_options;
  ask("initialize", params + "}", "the workspace");
  child_.notify("initialized", "{}");
  // Waits after initialized, so questions asked of the finished object meet a completed index.
  if (!index_token.empty()) wait_index(index_token);
}

// Returns the exception rather than throwing it, so the caller writes the throw.
ServerFailed Server::malformed(const std::string& about, const Malformed& read) const {
  return ServerFailed(label_ + ": malformed answer (" + about + "): " + read.what());
}

LspMessage Server::ask(const std::string& method, const std::string& params, const std::string& about) {
  LspMessage answer = answer_to(method, params, about);
  if (!answer.has("result")) {
    throw ServerFailed(label_ + ": " + method + " (" + about + ") failed: " + answer.text.substr(0, 300));
  }
  return answer;
}

// For questions a server may refuse: an answer without a result gives nullopt, but silence still
// throws, through answer_to.
std::optional<LspMessage> Server::ask_or_error(const std::string& method, const std::string& params,
                                               const std::string& about) {
  LspMessage answer = answer_to(method, params, about);
  if (!answer.has("result")) return std::nullopt;
  return answer;
}

LspMessage Server::answer_to(const std::string& method, const std::string& params, const std::string& about) {
  std::optional<LspMessage> answer = child_.wait_answer(child_.request(method, params), kLong);
  if (!answer) throw ServerFailed(label_ + ": no answer to " + method + " (" + about + ")");
  return *answer;
}

void Server::open(const std::string& uri, const std::string& text) {
  child_.notify("textDocument/didOpen",
                "{\"textDocument\":{\"uri\":" + json_string(uri) +
                    ",\"languageId\":\"python\",\"version\":1,\"text\":" + json_string(text) + "}}");
}

void Server::close(const std::string& uri) {
  child_.notify("textDocument/didClose", "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}");
}

void Server::wait_index(const std::string& token) {
  // Progress for other tokens, and begin or report steps for this one, do not match. The token
  // must be a string.
  const auto ended = [&token](const LspMessage& m) {
    if (!m.has("params")) return false;
    const rapidjson::Value& p = m["params"];
    const rapidjson::Value* kind = member(p, {"value", "kind"});
    const rapidjson::Value* of = member(p, {"token"});
    return of != nullptr && of->IsString() && of->GetString() == token && kind != nullptr &&
           kind->IsString() && std::string_view(kind->GetString()) == "end";
  };
  if (!child_.wait_notification("$/progress", ended, kLong)) {
    throw ServerFailed(label_ + ": the index never completed (no end of the progress " + token + ")");
  }
}

// Closes the old document before opening the new one. Showing the current file again sends
// nothing, and an empty name just closes what is open. A non-empty name must be a key of the
// workspace's texts.
void OpenFile::show(const std::string& file) {
  if (!opens_ || file == current_) return;
  if (!current_.empty()) server_.close(ws_.uri(current_));
  current_ = file;
  if (!current_.empty()) server_.open(ws_.uri(current_), ws_.texts.at(current_));
}

}  // namespace zorbel::bench::lsp_compare

// How right the language server's incoming calls are, with pyright's call hierarchy as the
// reference, on the 71-file editor workspace (python_workspace()).
//
//   caller_precision_driver --zorbel=build-bench/zorbel_lsp
//       --pyright=<dir>/node_modules/pyright/langserver.index.js
//       [--modes=name,possible,resolved] [--limit=N] [--show=K] [--keep-stdlib-stubs]
//
// Targets are every function and method definition of the workspace: the symbols pyright's
// textDocument/documentSymbol lists whose name follows `def` on its line (so `async def`, nested
// and decorated definitions count, and a `def` in a docstring does not), and the lines opening
// a definition (`def NAME` after the indentation, outside triple-quoted strings) that pyright
// lists no symbol for: a name defined again in one scope, code pyright deems unreachable (2,123
// in all on Python 3.11, as many as its ast module finds). Each target is of one kind: module
// function, nested function, method whose name no other definition has, method whose name 2+
// definitions have, property (its callers are attribute reads), dunder.
//
// For each target both servers are asked textDocument/prepareCallHierarchy at its name, then
// callHierarchy/incomingCalls. A call site is (file, start line and character of a fromRanges
// entry), counted once per target. zorbel_lsp runs once per mode, started with
// initializationOptions {"callers": mode}: "name" (every call of the name), "possible" (resolved
// and possible callers) and "resolved". pyright runs once.
//
// Each of our sites is of the site kind the detail of its caller item names: the word before
// ":" (possible, dispatch, constructor, reference, decorator) or the whole detail (property read,
// property assignment); any other detail (the caller's file name) marks plain calls. Possible
// sites are the unresolved ones; every other kind is resolved.
//
// Printed per mode and per target kind: the sites of each server, those both list, precision
// (both / ours) and recall (both / pyright's), the same for our resolved sites alone, and a second
// precision in which our sites that pyright does not list count as right when pyright's
// textDocument/definition there finds nothing (pyright cannot type the receiver). Then per site
// kind, how many of our resolved sites pyright lists and how many it does not, and the resolved
// precision without dispatch and constructor sites, which pyright's call hierarchy never lists (it
// binds `Cls(...)` to the class and `self.m()` to the class's own method). --show=K lists up to K
// sites per target kind on which the servers disagree, with the source line, our site's kind and
// pyright's definition there, and up to K targets a server gave no call hierarchy item for. Last,
// the mean warm incomingCalls time of each server (a second ask for 50 targets spread over the
// list) and their ratio. --limit=N asks the first N targets only.
//
// pyright resolves a module named like a standard-library one (email, json, ...) to its bundled
// typeshed stub before the workspace's own file, so every call through `from email import utils`
// would reach the stub and none the workspace's definition. pyright is therefore given
// (pyrightconfig.json's typeshedPath) a copy of its standard-library stubs without the
// workspace's top-level packages and modules, and reads the workspace as a project of its own;
// --keep-stdlib-stubs leaves the bundled stubs in place.
//
// Lines and columns printed are 1-based; columns count UTF-16 units, as LSP positions do.
// Figures are printed, never asserted. Exit status 1 when a server fails to answer.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/lsp/uri.h"
#include "driver_flags.h"
#include "lsp_connection.h"
#include "python_corpus.h"

namespace {

using zorbel::bench::flag;
using zorbel::bench::has_switch;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorbel::testkit::json_string;
using zorbel::testkit::LspChild;
using zorbel::testkit::LspMessage;

constexpr auto kLong = std::chrono::minutes(5);
constexpr std::size_t kWarmSample = 50;
const std::array<std::string, 3> kModes = {"name", "possible", "resolved"};
// The progress zorbel_lsp reports its workspace index under.
const std::string kIndexToken = "zorbel-indexing";

// A server that did not answer, or answered with an error.
struct ServerFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An answer without a member the protocol requires.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- options ---------------------------------------------------------------------------------

struct Options {
  std::string zorbel;
  std::string pyright;
  std::vector<std::string> modes{kModes.begin(), kModes.end()};
  std::size_t limit = 0;  // 0: every target
  std::size_t show = 0;
  bool keep_stdlib_stubs = false;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// nullopt (after a message) when the arguments are not usable.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  o.zorbel = flag(argc, argv, "zorbel").value_or("");
  o.pyright = flag(argc, argv, "pyright").value_or("");
  o.keep_stdlib_stubs = has_switch(argc, argv, "keep-stdlib-stubs");
  try {
    if (const auto limit = flag(argc, argv, "limit")) o.limit = std::stoul(*limit);
    if (const auto show = flag(argc, argv, "show")) o.show = std::stoul(*show);
  } catch (const std::exception&) {
    std::fprintf(stderr, "--limit and --show take a number\n");
    return std::nullopt;
  }
  if (const auto modes = flag(argc, argv, "modes")) o.modes = split(*modes, ',');
  for (const std::string& mode : o.modes) {
    if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) {
      std::fprintf(stderr, "unknown mode \"%s\" (name, possible or resolved)\n", mode.c_str());
      return std::nullopt;
    }
  }
  if (o.zorbel.empty() || o.pyright.empty()) {
    std::fprintf(stderr,
                 "usage: caller_precision_driver --zorbel=PATH --pyright=langserver.index.js "
                 "[--modes=name,possible,resolved] [--limit=N] [--show=K] [--keep-stdlib-stubs]\n");
    return std::nullopt;
  }
  return o;
}

// ---- the workspace on disk ----------------------------------------------------------------------

struct Workspace {
  std::string root;                          // canonical
  std::map<std::string, std::string> texts;  // by path relative to root

  std::string uri(const std::string& file) const { return zorbel::lsp::uri_of_path(root + "/" + file); }

  // The path of `uri` relative to the root; the whole path (or the URI) when outside it.
  std::string file_of(std::string_view uri) const {
    const std::optional<std::string> path = zorbel::lsp::path_of_uri(uri);
    if (!path) return std::string(uri);
    const std::string canonical = zorbel::lsp::canonical_path(*path);
    const std::string prefix = root + "/";
    return canonical.rfind(prefix, 0) == 0 ? canonical.substr(prefix.size()) : canonical;
  }
};

// Line `line` (0-based) of `text`, without its line break; empty past the end.
std::string_view line_of(std::string_view text, int line) {
  std::size_t at = 0;
  for (int i = 0; i < line; ++i) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  const std::size_t end = text.find('\n', at);
  std::string_view out = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

// The byte offset in `line` of UTF-16 unit `character`.
std::size_t byte_column(std::string_view line, int character) {
  std::size_t i = 0;
  for (int units = 0; i < line.size() && units < character; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::string trimmed(std::string_view s, std::size_t at_most = 100) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
  return s.size() <= at_most ? std::string(s) : std::string(s.substr(0, at_most)) + "...";
}

// Whether the text before a name on its line ends with the keyword `def`.
bool follows_def(std::string_view before_name) {
  const std::size_t end = before_name.find_last_not_of(" \t");
  if (end == std::string_view::npos || end < 2) return false;
  if (before_name.substr(end - 2, 3) != "def") return false;
  return end == 2 || before_name[end - 3] == ' ' || before_name[end - 3] == '\t';
}

// pyright reads stdlib module names from its typeshed stubs first; a copy of its stubs without
// the workspace's top-level names makes it read the workspace's files instead. Returns false
// (and keeps the bundled stubs) when the stubs are not where pyright 1.1.414 keeps them.
bool give_pyright_own_stubs(const std::string& pyright_js, const Workspace& ws, const fs::path& scratch) {
  const fs::path bundled = fs::path(pyright_js).parent_path() / "dist" / "typeshed-fallback" / "stdlib";
  if (!fs::is_directory(bundled)) return false;
  const fs::path typeshed = scratch / "typeshed";
  fs::create_directories(typeshed);
  fs::copy(bundled, typeshed / "stdlib", fs::copy_options::recursive);
  for (const auto& [file, text] : ws.texts) {
    const std::string top = split(file, '/').front();
    const std::string stem = top.size() > 3 && top.ends_with(".py") ? top.substr(0, top.size() - 3) : top;
    fs::remove_all(typeshed / "stdlib" / stem);
    fs::remove(typeshed / "stdlib" / (stem + ".pyi"));
  }
  std::ofstream(fs::path(ws.root) / "pyrightconfig.json")
      << "{\"typeshedPath\": " << json_string(typeshed.string()) << "}\n";
  return true;
}

// ---- one server ------------------------------------------------------------------------------

class Server {
 public:
  // Starts the server and initializes it on the workspace; `initialization_options` is JSON
  // text or "". With `index_token`, the client offers work-done progress and the constructor
  // returns once the progress of that token has ended: a server that indexes in the background
  // answers from the part of the workspace indexed so far until then.
  Server(std::string label, const std::vector<std::string>& argv, const Workspace& ws,
         const std::string& initialization_options, const std::string& index_token = "")
      : label_(std::move(label)), child_(argv) {
    const std::string root = json_string(zorbel::lsp::uri_of_path(ws.root));
    const std::string window = index_token.empty() ? "" : "\"window\":{\"workDoneProgress\":true},";
    std::string params = "{\"processId\":null,\"rootUri\":" + root +
                         ",\"workspaceFolders\":[{\"uri\":" + root + ",\"name\":\"ws\"}],\"capabilities\":{" +
                         window +
                         "\"textDocument\":{\"callHierarchy\":{},"
                         "\"definition\":{},\"documentSymbol\":{\"hierarchicalDocumentSymbolSupport\":true}},"
                         "\"workspace\":{\"workspaceFolders\":true,\"configuration\":true}}";
    if (!initialization_options.empty()) params += ",\"initializationOptions\":" + initialization_options;
    ask("initialize", params + "}", "the workspace");
    child_.notify("initialized", "{}");
    if (!index_token.empty()) wait_index(index_token);
  }

  // ServerFailed for an answer about `about` that `read` could not read.
  ServerFailed malformed(const std::string& about, const Malformed& read) const {
    return ServerFailed(label_ + ": malformed answer (" + about + "): " + read.what());
  }

  // The answer to a request, which holds a result; throws ServerFailed otherwise.
  LspMessage ask(const std::string& method, const std::string& params, const std::string& about) {
    std::optional<LspMessage> answer = child_.wait_answer(child_.request(method, params), kLong);
    if (!answer) throw ServerFailed(label_ + ": no answer to " + method + " (" + about + ")");
    if (!answer->has("result")) {
      throw ServerFailed(label_ + ": " + method + " (" + about + ") failed: " + answer->text.substr(0, 300));
    }
    return *answer;
  }

  void open(const std::string& uri, const std::string& text) {
    child_.notify("textDocument/didOpen",
                  "{\"textDocument\":{\"uri\":" + json_string(uri) +
                      ",\"languageId\":\"python\",\"version\":1,\"text\":" + json_string(text) + "}}");
  }
  void close(const std::string& uri) {
    child_.notify("textDocument/didClose", "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}");
  }

  void stop() { child_.stop(); }

 private:
  // Waits for the end of the progress `token`; throws ServerFailed when it does not come.
  void wait_index(const std::string& token) {
    const auto ended = [&token](const LspMessage& m) {
      if (!m.has("params")) return false;
      const rapidjson::Value& p = m["params"];
      return p.IsObject() && p.HasMember("token") && p["token"].IsString() &&
             p["token"].GetString() == token && p.HasMember("value") && p["value"].IsObject() &&
             p["value"].HasMember("kind") && p["value"]["kind"].IsString() &&
             std::string_view(p["value"]["kind"].GetString()) == "end";
    };
    if (!child_.wait_notification("$/progress", ended, kLong)) {
      throw ServerFailed(label_ + ": the index never completed (no end of the progress " + token + ")");
    }
  }

  std::string label_;
  LspChild child_;
};

std::string position_params(const std::string& uri, int line, int character) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) +
         "},\"position\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(character) +
         "}}";
}

std::string json_text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  value.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The value at `path` of members under `v`; nullptr when a step is missing.
const rapidjson::Value* member(const rapidjson::Value& v, std::initializer_list<const char*> path) {
  const rapidjson::Value* at = &v;
  for (const char* key : path) {
    if (!at->IsObject() || !at->HasMember(key)) return nullptr;
    at = &(*at)[key];
  }
  return at;
}

// The integer at `path`; throws Malformed when there is none.
int int_at(const rapidjson::Value& v, std::initializer_list<const char*> path) {
  const rapidjson::Value* at = member(v, path);
  if (at == nullptr || !at->IsInt()) throw Malformed("no number at " + json_text(v).substr(0, 200));
  return at->GetInt();
}

// The string at `path`; throws Malformed when there is none.
std::string string_at(const rapidjson::Value& v, std::initializer_list<const char*> path) {
  const rapidjson::Value* at = member(v, path);
  if (at == nullptr || !at->IsString()) throw Malformed("no string at " + json_text(v).substr(0, 200));
  return at->GetString();
}

// pyright answers documents it has open only: the files it is asked about are opened first
// and closed after, one at a time.
class OpenFile {
 public:
  OpenFile(Server& server, const Workspace& ws, bool opens) : server_(server), ws_(ws), opens_(opens) {}
  ~OpenFile() { show(""); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Makes `file` the open one ("" closes the one open).
  void show(const std::string& file) {
    if (!opens_ || file == current_) return;
    if (!current_.empty()) server_.close(ws_.uri(current_));
    current_ = file;
    if (!current_.empty()) server_.open(ws_.uri(current_), ws_.texts.at(current_));
  }

 private:
  Server& server_;
  const Workspace& ws_;
  const bool opens_;
  std::string current_;
};

// ---- targets ---------------------------------------------------------------------------------

enum class Kind { module_function, nested_function, unique_method, common_method, property, dunder };
constexpr std::array<Kind, 6> kKinds = {Kind::module_function, Kind::nested_function, Kind::unique_method,
                                        Kind::common_method,   Kind::property,        Kind::dunder};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::module_function:
      return "module function";
    case Kind::nested_function:
      return "nested function";
    case Kind::unique_method:
      return "method, unique name";
    case Kind::common_method:
      return "method, common name";
    case Kind::property:
      return "property";
    case Kind::dunder:
      return "__dunder__";
  }
  return "?";
}

enum class Scope { module, class_body, function_body };

struct Target {
  std::string file;
  int line = 0;  // of the name, 0-based
  int character = 0;
  std::string name;
  std::string owner;  // the enclosing class or function, "" at the top level
  Scope scope = Scope::module;
  Kind kind = Kind::module_function;

  // file:line and the qualified name, as Python spells it (Class.method, outer.<locals>.inner).
  std::string label() const {
    const std::string qualified = scope == Scope::module       ? name
                                  : scope == Scope::class_body ? owner + "." + name
                                                               : owner + ".<locals>." + name;
    return file + ":" + std::to_string(line + 1) + " " + qualified;
  }
};

// A class or function body, lines [first, last] (0-based), as pyright's symbols give it.
struct Body {
  int first = 0;
  int last = 0;
  Scope scope = Scope::module;
  std::string owner;
};

constexpr int kSymbolClass = 5;

// The definitions among pyright's symbols (a name that follows `def` on its line), and the
// bodies of classes and functions.
void collect_symbols(const rapidjson::Value& symbols, const std::string& file, const std::string& text,
                     Scope scope, const std::string& owner, std::vector<Target>& targets,
                     std::vector<Body>& bodies) {
  if (!symbols.IsArray()) return;
  for (const auto& s : symbols.GetArray()) {
    const int line = int_at(s, {"selectionRange", "start", "line"});
    const int character = int_at(s, {"selectionRange", "start", "character"});
    const std::string_view line_text = line_of(text, line);
    const std::string name = string_at(s, {"name"});
    // A definition or a class opens a body; other symbols (variables) leave the scope as it is.
    std::optional<Scope> opens;
    if (follows_def(line_text.substr(0, byte_column(line_text, character)))) {
      targets.push_back(Target{file, line, character, name, owner, scope, Kind::module_function});
      opens = Scope::function_body;
    } else if (int_at(s, {"kind"}) == kSymbolClass) {
      opens = Scope::class_body;
    }
    if (opens) {
      bodies.push_back(
          Body{int_at(s, {"range", "start", "line"}), int_at(s, {"range", "end", "line"}), *opens, name});
    }
    if (const rapidjson::Value* children = member(s, {"children"})) {
      collect_symbols(*children, file, text, opens.value_or(scope), opens ? name : owner, targets, bodies);
    }
  }
}

// A line that opens a definition: `def NAME` or `async def NAME` after the indentation, outside
// triple-quoted strings.
struct DefLine {
  int line = 0;
  int character = 0;  // of the name
  std::string name;
};

// For each line of Python source, whether it starts inside a triple-quoted string (a docstring's
// example code is no definition). Comments, escapes and one-line strings are skipped over.
std::vector<bool> starts_in_string(std::string_view text) {
  std::vector<bool> inside{false};
  std::string_view quote;  // the open string's delimiter, empty outside strings
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (quote.size() == 1) quote = {};  // an unterminated one-line string ends with its line
      inside.push_back(!quote.empty());
    } else if (!quote.empty()) {
      if (c == '\\') {
        i += text.substr(i + 1, 1) == "\n" ? 0 : 1;  // an escaped line break still counts as a line
      } else if (text.substr(i, quote.size()) == quote) {
        i += quote.size() - 1;
        quote = {};
      }
    } else if (c == '#') {
      const std::size_t end = text.find('\n', i);
      i = (end == std::string_view::npos ? text.size() : end) - 1;
    } else if (c == '"' || c == '\'') {
      const bool triple = text.substr(i, 3) == std::string(3, c);
      quote = text.substr(i, triple ? 3 : 1);
      i += quote.size() - 1;
    }
  }
  return inside;
}

std::vector<DefLine> def_lines(std::string_view text) {
  std::vector<DefLine> out;
  const std::vector<bool> in_string = starts_in_string(text);
  const auto identifier = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t at = 0;
  for (int line = 0; at < text.size(); ++line) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view whole = text.substr(at, end - at);
    std::size_t i =
        in_string[static_cast<std::size_t>(line)] ? std::string_view::npos : whole.find_first_not_of(" \t");
    if (i != std::string_view::npos && whole.substr(i).starts_with("async "))
      i = whole.find_first_not_of(" \t", i + 6);
    if (i != std::string_view::npos &&
        (whole.substr(i).starts_with("def ") || whole.substr(i).starts_with("def\t"))) {
      const std::size_t name = whole.find_first_not_of(" \t", i + 3);
      std::size_t name_end = name;
      while (name_end < whole.size() && identifier(whole[name_end])) ++name_end;
      // The text up to the name is ASCII: its bytes are its UTF-16 units.
      if (name_end > name)
        out.push_back(
            DefLine{line, static_cast<int>(name), std::string(whole.substr(name, name_end - name))});
    }
    at = end + 1;
  }
  return out;
}

// The definitions pyright's symbols leave out: a name defined again in the same scope (pyright
// lists one symbol per name and scope) and code it deems unreachable (another platform's
// branch). Their scope is the innermost body around them.
void add_unlisted(const std::string& file, const std::string& text, const std::vector<Body>& bodies,
                  std::vector<Target>& targets) {
  std::set<int> listed;
  for (const Target& t : targets) listed.insert(t.line);
  for (const DefLine& d : def_lines(text)) {
    if (listed.contains(d.line)) continue;
    const Body* inner = nullptr;
    for (const Body& b : bodies) {
      if (b.first < d.line && d.line <= b.last && (inner == nullptr || b.first >= inner->first)) inner = &b;
    }
    targets.push_back(Target{file, d.line, d.character, d.name, inner ? inner->owner : "",
                             inner ? inner->scope : Scope::module, Kind::module_function});
  }
}

// Whether the definition at `line` is decorated as a property (@property, @cached_property,
// @NAME.setter, .getter or .deleter): its callers are attribute reads, not calls.
bool is_property(std::string_view text, int line) {
  for (int above = line - 1; above >= 0; --above) {
    const std::string decorator = trimmed(line_of(text, above), std::string::npos);
    if (!decorator.starts_with("@")) return false;
    for (const char* tail : {"property", ".setter", ".getter", ".deleter"}) {
      if (decorator.ends_with(tail)) return true;
    }
  }
  return false;
}

void classify(std::vector<Target>& targets, const Workspace& ws) {
  std::map<std::string, std::size_t> defined;
  for (const Target& t : targets) ++defined[t.name];
  for (Target& t : targets) {
    if (t.scope == Scope::class_body && is_property(ws.texts.at(t.file), t.line)) {
      t.kind = Kind::property;
    } else if (t.name.size() > 4 && t.name.starts_with("__") && t.name.ends_with("__")) {
      t.kind = Kind::dunder;
    } else if (t.scope == Scope::class_body) {
      t.kind = defined[t.name] > 1 ? Kind::common_method : Kind::unique_method;
    } else {
      t.kind = t.scope == Scope::module ? Kind::module_function : Kind::nested_function;
    }
  }
}

// Every definition of the workspace, in file order and then by position: pyright's symbols, and
// the lines opening a definition that they leave out. Returns how many came from the text.
std::size_t find_targets(Server& pyright, const Workspace& ws, std::vector<Target>& targets) {
  std::size_t from_text = 0;
  OpenFile open(pyright, ws, true);
  for (const auto& [file, text] : ws.texts) {
    open.show(file);
    const LspMessage answer =
        pyright.ask("textDocument/documentSymbol",
                    "{\"textDocument\":{\"uri\":" + json_string(ws.uri(file)) + "}}", file);
    std::vector<Target> here;
    std::vector<Body> bodies;
    try {
      collect_symbols(answer["result"], file, text, Scope::module, "", here, bodies);
    } catch (const Malformed& e) {
      throw pyright.malformed(file, e);
    }
    const std::size_t listed = here.size();
    add_unlisted(file, text, bodies, here);
    from_text += here.size() - listed;
    std::sort(here.begin(), here.end(), [](const Target& a, const Target& b) {
      return std::tie(a.line, a.character) < std::tie(b.line, b.character);
    });
    targets.insert(targets.end(), here.begin(), here.end());
  }
  classify(targets, ws);
  return from_text;
}

// ---- call sites -----------------------------------------------------------------------------

struct Site {
  std::string file;
  int line = 0;
  int character = 0;
  auto operator<=>(const Site&) const = default;
};

std::string where(const Site& s) {
  return s.file + ":" + std::to_string(s.line + 1) + ":" + std::to_string(s.character + 1);
}

// What our server says a site is, by the detail of its caller item (pyright's sites are read the
// same way; their kind is not used).
enum class SiteKind {
  plain,
  possible,             // the receiver's type is unknown: not resolved
  dispatch,             // a call in a base class reaching the target through its override
  constructor,          // `Cls(...)` as a caller of Cls.__init__ or __new__
  reference,            // a bound method loaded as a value, not called
  property_read,        // a read of a property's attribute
  property_assignment,  // an assignment to it
  decorator,            // a call of a decorated function, credited to the decorator's inner function
};
constexpr std::array<SiteKind, 8> kSiteKinds = {SiteKind::plain,
                                                SiteKind::possible,
                                                SiteKind::dispatch,
                                                SiteKind::constructor,
                                                SiteKind::reference,
                                                SiteKind::property_read,
                                                SiteKind::property_assignment,
                                                SiteKind::decorator};

// As the server's detail spells the kind (plain has no detail of its own).
const char* site_kind_name(SiteKind kind) {
  switch (kind) {
    case SiteKind::plain:
      return "plain";
    case SiteKind::possible:
      return "possible";
    case SiteKind::dispatch:
      return "dispatch";
    case SiteKind::constructor:
      return "constructor";
    case SiteKind::reference:
      return "reference";
    case SiteKind::property_read:
      return "property read";
    case SiteKind::property_assignment:
      return "property assignment";
    case SiteKind::decorator:
      return "decorator";
  }
  return "?";
}

// The kind a caller item's detail names: the text before its ":" ("dispatch: calls the method
// this one overrides"), or the whole detail ("property read"). Any other detail, such as the
// caller's file name, marks plain calls.
SiteKind site_kind_of(const rapidjson::Value& item) {
  const rapidjson::Value* detail = member(item, {"detail"});
  if (detail == nullptr || !detail->IsString()) return SiteKind::plain;
  const std::string_view text = detail->GetString();
  const std::string_view head = text.substr(0, text.find(':'));
  for (const SiteKind kind : kSiteKinds) {
    if (head == site_kind_name(kind)) return kind;
  }
  return SiteKind::plain;
}

// The callers one server gives for one target: each site and its kind.
struct Callers {
  bool item = false;  // prepareCallHierarchy gave an item
  std::map<Site, SiteKind> sites;
  std::size_t two_kinds = 0;  // sites listed under two resolved kinds (the first one kept)
};

// One server's answers for all targets, and its warm incomingCalls times for the sample.
struct Run {
  std::vector<Callers> callers;
  std::vector<double> warm_ms;
  std::size_t without_item = 0;
};

void add_sites(const rapidjson::Value& result, const Workspace& ws, Callers& out) {
  if (!result.IsArray()) return;  // null: no callers
  for (const auto& call : result.GetArray()) {
    const std::string file = ws.file_of(string_at(call, {"from", "uri"}));
    const SiteKind kind = site_kind_of(call["from"]);
    const rapidjson::Value* ranges = member(call, {"fromRanges"});
    if (ranges == nullptr || !ranges->IsArray()) throw Malformed("no fromRanges in " + json_text(call));
    for (const auto& range : ranges->GetArray()) {
      const Site site{file, int_at(range, {"start", "line"}), int_at(range, {"start", "character"})};
      // A site listed both possible and resolved is resolved; one listed under two resolved kinds
      // keeps the first and is counted.
      auto [it, added] = out.sites.emplace(site, kind);
      if (added || it->second == kind || kind == SiteKind::possible) continue;
      if (it->second == SiteKind::possible) {
        it->second = kind;
      } else {
        ++out.two_kinds;
      }
    }
  }
}

// The item for the target among those prepareCallHierarchy gives: the one whose name stands at
// the target's name, else the first; nullopt when none was given.
std::optional<std::string> pick_item(const rapidjson::Value& items, const Target& t) {
  if (!items.IsArray() || items.Empty()) return std::nullopt;
  for (const auto& item : items.GetArray()) {
    if (int_at(item, {"selectionRange", "start", "line"}) == t.line &&
        int_at(item, {"selectionRange", "start", "character"}) == t.character) {
      return json_text(item);
    }
  }
  return json_text(items[0]);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The targets whose incomingCalls is asked a second time and timed: spread over the list.
std::set<std::size_t> warm_sample(std::size_t targets) {
  std::set<std::size_t> sample;
  const std::size_t n = std::min(kWarmSample, targets);
  for (std::size_t k = 0; k < n; ++k) sample.insert(k * targets / n);
  return sample;
}

Run ask_callers(Server& server, const Workspace& ws, const std::vector<Target>& targets, bool opens_files) {
  Run run;
  const std::set<std::size_t> sample = warm_sample(targets.size());
  OpenFile open(server, ws, opens_files);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    open.show(t.file);
    Callers callers;
    try {
      const LspMessage items = server.ask("textDocument/prepareCallHierarchy",
                                          position_params(ws.uri(t.file), t.line, t.character), t.label());
      const std::optional<std::string> item = pick_item(items["result"], t);
      callers.item = item.has_value();
      if (item) {
        const std::string params = "{\"item\":" + *item + "}";
        add_sites(server.ask("callHierarchy/incomingCalls", params, t.label())["result"], ws, callers);
        if (sample.contains(i)) {
          const Clock::time_point start = Clock::now();
          server.ask("callHierarchy/incomingCalls", params, t.label());
          run.warm_ms.push_back(ms(Clock::now() - start));
        }
      } else {
        ++run.without_item;
      }
    } catch (const Malformed& e) {
      throw server.malformed(t.label(), e);
    }
    run.callers.push_back(std::move(callers));
  }
  return run;
}

// ---- pyright's definitions at sites -------------------------------------------------------------

struct Definition {
  std::vector<Site> places;  // empty: pyright finds no definition
  std::string shown() const {
    if (places.empty()) return "none";
    // A stub of the standard library, by its path under the typeshed tree.
    const std::string& file = places.front().file;
    const std::size_t typeshed = file.find("/typeshed");
    std::string out = (typeshed == std::string::npos ? file : file.substr(typeshed + 1)) + ":" +
                      std::to_string(places.front().line + 1);
    if (places.size() > 1) out += " (+" + std::to_string(places.size() - 1) + " more)";
    return out;
  }
  bool names(const Target& t) const {
    return std::any_of(places.begin(), places.end(),
                       [&](const Site& p) { return p.file == t.file && p.line == t.line; });
  }
};

using Definitions = std::map<Site, Definition>;

// A Location or LocationLink: the file and line it leads to.
Site place_of(const rapidjson::Value& location, const Workspace& ws) {
  if (member(location, {"targetUri"}) != nullptr) {
    return Site{ws.file_of(string_at(location, {"targetUri"})),
                int_at(location, {"targetSelectionRange", "start", "line"}), 0};
  }
  return Site{ws.file_of(string_at(location, {"uri"})), int_at(location, {"range", "start", "line"}), 0};
}

Definition definition_of(const rapidjson::Value& result, const Workspace& ws) {
  Definition d;
  if (result.IsObject()) d.places.push_back(place_of(result, ws));
  if (result.IsArray()) {
    for (const auto& location : result.GetArray()) d.places.push_back(place_of(location, ws));
  }
  return d;
}

// Asks pyright's definition at every site of `wanted` not yet in `known`, file by file.
void find_definitions(Server& pyright, const Workspace& ws, const std::set<Site>& wanted,
                      Definitions& known) {
  OpenFile open(pyright, ws, true);
  for (const Site& site : wanted) {  // ordered by file
    if (known.contains(site)) continue;
    if (!ws.texts.contains(site.file)) {
      known[site] = Definition{};
      continue;
    }
    open.show(site.file);
    const LspMessage answer =
        pyright.ask("textDocument/definition", position_params(ws.uri(site.file), site.line, site.character),
                    where(site));
    try {
      known[site] = definition_of(answer["result"], ws);
    } catch (const Malformed& e) {
      throw pyright.malformed(where(site), e);
    }
  }
}

// ---- comparison ------------------------------------------------------------------------------

struct Tally {
  std::size_t targets = 0;
  std::size_t theirs = 0;
  std::size_t ours = 0;
  std::size_t possible = 0;
  std::size_t both = 0;
  std::size_t both_resolved = 0;
  std::size_t no_definition = 0;      // ours only, and pyright finds no definition there
  std::size_t definition_target = 0;  // ours only, and pyright's definition there is the target
  std::size_t same_line = 0;          // ours only, on a line where pyright has a site for it

  void add(const Target& t, const Callers& pyright, const Callers& zorbel, const Definitions& defs) {
    ++targets;
    theirs += pyright.sites.size();
    std::set<std::pair<std::string, int>> their_lines;
    for (const auto& [site, _] : pyright.sites) their_lines.emplace(site.file, site.line);
    for (const auto& [site, kind] : zorbel.sites) {
      const bool is_possible = kind == SiteKind::possible;
      ++ours;
      possible += is_possible ? 1 : 0;
      if (pyright.sites.contains(site)) {
        ++both;
        both_resolved += is_possible ? 0 : 1;
        continue;
      }
      const auto d = defs.find(site);
      no_definition += d != defs.end() && d->second.places.empty() ? 1 : 0;
      definition_target += d != defs.end() && d->second.names(t) ? 1 : 0;
      same_line += their_lines.contains({site.file, site.line}) ? 1 : 0;
    }
  }
};

std::string ratio(std::size_t part, std::size_t whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

void print_legend() {
  std::printf(
      "pyright, ours: call sites each server lists (possible: ours marked possible); both: listed by both;\n"
      "prec = both/ours, recall = both/pyright; r.prec, r.rec: the same for our resolved sites alone;\n"
      "no-def: ours only, where pyright finds no definition (it cannot tell); prec* = (both + no-def)/ours;\n"
      "def=tgt: ours only, though pyright's definition there is the target; line: ours only, on a line\n"
      "where pyright lists the target at another column.\n"
      "beyond pyright: our resolved sites per site kind (what our caller item's detail says), those\n"
      "pyright does not list for the target and those it does.\n");
}

void print_header() {
  std::printf("%-20s %7s %7s %7s %8s %7s %6s %6s | %6s %6s | %6s %6s | %7s %5s\n", "kind", "targets",
              "pyright", "ours", "possible", "both", "prec", "recall", "r.prec", "r.rec", "no-def", "prec*",
              "def=tgt", "line");
}

void print_row(const char* label, const Tally& t) {
  std::printf("%-20s %7zu %7zu %7zu %8zu %7zu %6s %6s | %6s %6s | %6zu %6s | %7zu %5zu\n", label, t.targets,
              t.theirs, t.ours, t.possible, t.both, ratio(t.both, t.ours).c_str(),
              ratio(t.both, t.theirs).c_str(), ratio(t.both_resolved, t.ours - t.possible).c_str(),
              ratio(t.both_resolved, t.theirs).c_str(), t.no_definition,
              ratio(t.both + t.no_definition, t.ours).c_str(), t.definition_target, t.same_line);
}

void print_table(const std::vector<Target>& targets, const Run& pyright, const Run& zorbel,
                 const Definitions& defs) {
  std::map<Kind, Tally> by_kind;
  Tally all;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    by_kind[targets[i].kind].add(targets[i], pyright.callers[i], zorbel.callers[i], defs);
    all.add(targets[i], pyright.callers[i], zorbel.callers[i], defs);
  }
  print_header();
  for (const Kind kind : kKinds) print_row(kind_name(kind), by_kind[kind]);
  print_row("all", all);
}

// Our resolved sites of one site kind.
struct KindCount {
  std::size_t listed = 0;    // pyright lists the site for the target too
  std::size_t unlisted = 0;  // it does not
};

// Per site kind, how many of our resolved sites pyright lists and how many go beyond it; then the
// resolved precision without the kinds pyright's call hierarchy never lists.
void print_beyond(const Run& pyright, const Run& zorbel) {
  std::map<SiteKind, KindCount> by_kind;
  std::size_t two_kinds = 0;
  for (std::size_t i = 0; i < zorbel.callers.size(); ++i) {
    for (const auto& [site, kind] : zorbel.callers[i].sites) {
      if (kind == SiteKind::possible) continue;
      KindCount& count = by_kind[kind];
      ++(pyright.callers[i].sites.contains(site) ? count.listed : count.unlisted);
    }
    two_kinds += zorbel.callers[i].two_kinds;
  }
  std::printf("\nbeyond pyright: our resolved sites by site kind\n");
  std::printf("%-20s %7s %11s %7s\n", "site kind", "ours", "not listed", "listed");
  KindCount all;
  KindCount comparable;  // all but dispatch and constructor
  for (const SiteKind kind : kSiteKinds) {
    if (kind == SiteKind::possible) continue;
    const KindCount& c = by_kind[kind];
    std::printf("%-20s %7zu %11zu %7zu\n", site_kind_name(kind), c.listed + c.unlisted, c.unlisted, c.listed);
    all.listed += c.listed;
    all.unlisted += c.unlisted;
    if (kind != SiteKind::dispatch && kind != SiteKind::constructor) {
      comparable.listed += c.listed;
      comparable.unlisted += c.unlisted;
    }
  }
  std::printf("%-20s %7zu %11zu %7zu\n", "all resolved", all.listed + all.unlisted, all.unlisted, all.listed);
  std::printf("r.prec (without dispatch, constructor): %s (%zu listed of %zu); with them: %s\n",
              ratio(comparable.listed, comparable.listed + comparable.unlisted).c_str(), comparable.listed,
              comparable.listed + comparable.unlisted, ratio(all.listed, all.listed + all.unlisted).c_str());
  if (two_kinds > 0) std::printf("sites listed under two resolved kinds (the first kept): %zu\n", two_kinds);
}

// ---- disagreements -------------------------------------------------------------------------------

struct Disagreement {
  std::size_t target;
  Site site;
  SiteKind kind;  // of our site
};

// Sites `from` lists for a target and `other` does not, up to `k` of one kind: one site each of
// `k` targets spread over the list when that many disagree, else round-robin over the targets,
// so that neither one target nor the first files fill the list.
std::vector<Disagreement> disagreements(const std::vector<Target>& targets, Kind kind, const Run& from,
                                        const Run& other, std::size_t k) {
  std::vector<std::vector<Disagreement>> per_target;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].kind != kind) continue;
    std::vector<Disagreement> here;
    for (const auto& [site, site_kind] : from.callers[i].sites) {
      if (!other.callers[i].sites.contains(site)) here.push_back(Disagreement{i, site, site_kind});
    }
    if (!here.empty()) per_target.push_back(std::move(here));
  }
  std::vector<Disagreement> out;
  const std::size_t n = per_target.size();
  if (n >= k) {
    for (std::size_t j = 0; j < k; ++j) out.push_back(per_target[j * n / k].front());
    return out;
  }
  for (std::size_t round = 0; out.size() < k; ++round) {
    bool any = false;
    for (const auto& here : per_target) {
      if (round >= here.size() || out.size() >= k) continue;
      out.push_back(here[round]);
      any = true;
    }
    if (!any) break;
  }
  return out;
}

std::size_t count_disagreements(const std::vector<Target>& targets, Kind kind, const Run& from,
                                const Run& other) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].kind != kind) continue;
    for (const auto& [site, _] : from.callers[i].sites) n += other.callers[i].sites.contains(site) ? 0 : 1;
  }
  return n;
}

void print_disagreement(const Disagreement& d, const std::vector<Target>& targets, const Workspace& ws,
                        const Definitions& defs, bool ours) {
  const auto text = ws.texts.find(d.site.file);
  const std::string source = text == ws.texts.end() ? "" : trimmed(line_of(text->second, d.site.line));
  const auto def = defs.find(d.site);
  std::printf("  %-44s %s\n", where(d.site).c_str(), source.c_str());
  std::string ours_is;
  if (ours) {
    ours_is = d.kind == SiteKind::possible ? " ours possible;"
                                           : " ours resolved, " + std::string(site_kind_name(d.kind)) + ";";
  }
  std::printf("      target %s;%s pyright's definition: %s\n", targets[d.target].label().c_str(),
              ours_is.c_str(), def == defs.end() ? "?" : def->second.shown().c_str());
}

// The sites `--show` will print, so that their definitions are asked before.
std::set<Site> shown_sites(const std::vector<Target>& targets, const Run& pyright, const Run& zorbel,
                           std::size_t k) {
  std::set<Site> sites;
  for (const Kind kind : kKinds) {
    for (const auto& d : disagreements(targets, kind, zorbel, pyright, k)) sites.insert(d.site);
    for (const auto& d : disagreements(targets, kind, pyright, zorbel, k)) sites.insert(d.site);
  }
  return sites;
}

// The targets a server gave no call hierarchy item for, up to `k`.
void print_without_item(const char* server, const std::vector<Target>& targets, const Run& run,
                        std::size_t k) {
  if (run.without_item == 0) return;
  std::printf("\nno call hierarchy item from %s (%zu):\n", server, run.without_item);
  for (std::size_t i = 0, shown = 0; i < targets.size() && shown < k; ++i) {
    if (run.callers[i].item) continue;
    std::printf("  %s\n", targets[i].label().c_str());
    ++shown;
  }
}

void print_disagreements(const std::vector<Target>& targets, const Workspace& ws, const Run& pyright,
                         const Run& zorbel, const Definitions& defs, std::size_t k) {
  for (const Kind kind : kKinds) {
    std::printf("\n%s: ours, not pyright's (%zu)\n", kind_name(kind),
                count_disagreements(targets, kind, zorbel, pyright));
    for (const auto& d : disagreements(targets, kind, zorbel, pyright, k)) {
      print_disagreement(d, targets, ws, defs, true);
    }
    std::printf("%s: pyright's, not ours (%zu)\n", kind_name(kind),
                count_disagreements(targets, kind, pyright, zorbel));
    for (const auto& d : disagreements(targets, kind, pyright, zorbel, k)) {
      print_disagreement(d, targets, ws, defs, false);
    }
  }
}

// Our sites pyright does not list: their definitions decide the second precision.
std::set<Site> ours_only(const Run& pyright, const Run& zorbel) {
  std::set<Site> sites;
  for (std::size_t i = 0; i < zorbel.callers.size(); ++i) {
    for (const auto& [site, _] : zorbel.callers[i].sites) {
      if (!pyright.callers[i].sites.contains(site)) sites.insert(site);
    }
  }
  return sites;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// ---- the run ---------------------------------------------------------------------------------

// A scratch directory of this run's own under the temporary directory, so that runs at the same
// time do not share one; removed however the run ends.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "zorbel-caller-precision-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + name);
    path = name;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Workspace make_workspace(const fs::path& scratch) {
  Workspace ws;
  ws.root =
      zorbel::lsp::canonical_path(zorbel::bench::write_python_workspace((scratch / "workspace").string()));
  for (const auto& module : zorbel::bench::python_workspace().modules) ws.texts[module.path] = module.text;
  return ws;
}

void print_targets(const std::vector<Target>& all, std::size_t from_text, const std::vector<Target>& asked) {
  std::map<Kind, std::size_t> kinds;
  for (const Target& t : asked) ++kinds[t.kind];
  std::printf("targets: %zu definitions (%zu of them not among pyright's symbols); asked: %zu (", all.size(),
              from_text, asked.size());
  for (const Kind kind : kKinds) {
    std::printf("%s%s %zu", kind == kKinds.front() ? "" : ", ", kind_name(kind), kinds[kind]);
  }
  std::printf(")\n");
}

void print_warm(double pyright_ms, std::size_t asked,
                const std::vector<std::pair<std::string, double>>& zorbel) {
  std::printf("\nwarm incomingCalls, mean of a second ask for %zu targets:\n", asked);
  std::printf("  %-20s %9.3f ms\n", "pyright", pyright_ms);
  for (const auto& [mode, zorbel_ms] : zorbel) {
    std::printf("  %-20s %9.3f ms   zorbel/pyright %.4f\n", ("zorbel " + mode).c_str(), zorbel_ms,
                zorbel_ms / pyright_ms);
  }
}

int run(const Options& o) {
  const Scratch scratch;
  const Workspace ws = make_workspace(scratch.path);
  std::printf("workspace: %zu files, %zu bytes\n", ws.texts.size(), zorbel::bench::python_workspace().bytes);
  if (!o.keep_stdlib_stubs && !give_pyright_own_stubs(o.pyright, ws, scratch.path)) {
    std::printf(
        "pyright's typeshed stubs not found: pyright reads the stdlib stubs for the workspace's modules\n");
  }

  Server pyright("pyright", {"node", o.pyright, "--stdio"}, ws, "");
  std::vector<Target> all;
  const std::size_t from_text = find_targets(pyright, ws, all);
  const std::vector<Target> targets(
      all.begin(),
      all.begin() + static_cast<std::ptrdiff_t>(o.limit == 0 ? all.size() : std::min(o.limit, all.size())));
  print_targets(all, from_text, targets);

  const Clock::time_point start = Clock::now();
  const Run theirs = ask_callers(pyright, ws, targets, true);
  std::printf("pyright: %zu targets in %.1f s, %zu without a call hierarchy item\n", targets.size(),
              ms(Clock::now() - start) / 1000, theirs.without_item);
  print_legend();

  Definitions defs;
  std::vector<std::pair<std::string, double>> warm;  // the mean warm time of each mode
  for (const std::string& mode : o.modes) {
    Server zorbel("zorbel_lsp (" + mode + ")", {o.zorbel}, ws, "{\"callers\":" + json_string(mode) + "}",
                  kIndexToken);
    const Run ours = ask_callers(zorbel, ws, targets, false);
    zorbel.stop();
    warm.emplace_back(mode, mean(ours.warm_ms));

    std::set<Site> wanted = ours_only(theirs, ours);
    if (o.show > 0) wanted.merge(shown_sites(targets, theirs, ours, o.show));
    find_definitions(pyright, ws, wanted, defs);

    std::printf("\n== callers \"%s\": zorbel_lsp against pyright (%zu targets without an item)\n",
                mode.c_str(), ours.without_item);
    print_table(targets, theirs, ours, defs);
    print_beyond(theirs, ours);
    if (o.show > 0) {
      print_without_item("pyright", targets, theirs, o.show);
      print_without_item("zorbel_lsp", targets, ours, o.show);
      print_disagreements(targets, ws, theirs, ours, defs, o.show);
    }
  }
  pyright.stop();

  print_warm(mean(theirs.warm_ms), theirs.warm_ms.size(), warm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  try {
    return run(*options);
  } catch (const std::exception& e) {  // a server that failed, or one that could not start
    std::printf("%s\n", e.what());
    return 1;
  }
}

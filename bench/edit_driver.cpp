// What an edit costs over HTTP against what a cold analysis of the same input costs, measured in
// one run against the real server, in three measurements:
//
//   1. keystroke: a text of real Python (python_corpus(100 KB) and python_corpus(1 MB)) is first
//      analysed under its file_id, so the server holds its file state. Before each pair, one
//      lowercase letter is typed at a seeded random place between two lowercase letters of a
//      word of four or more identifier characters that is a keyword neither before nor after (a
//      name, a string or a comment changes by one letter; the syntax stays as it was). The
//      letters accumulate, so every keystroke text is new to the result cache. The keystroke is
//      POST /analyze {code, file_id} of that text under the file's id; the cold side is
//      POST /analyze of the same text plus a comment line "# cold <n>" under a file_id never
//      used before: no file state, no cached record, the same work. After the pair, untimed, the
//      cold id is closed (POST /close) so that cold states do not pile up in the server, and the
//      two answers must be identical (a trailing comment changes no record). Each size runs clean
//      and broken: broken is the same text with "zorbel_unclosed = [" opened at the start of line
//      200, so that the rest of the file is one syntax error while letters are typed anywhere; its
//      answers may differ from the cold ones inside that error and are counted, not refused.
//   2. project: the 71-file workspace (python_workspace(), target urllib/parse.py) with the
//      context project_bench sends (project_context.h), POST /analyze/project. Before each pair
//      one new last line "zorbel_edit_<n> = <n>" is appended to a seeded random file other than
//      the target (edits accumulate). The edit is the request of the workspace so edited: the
//      project result misses, the per-file store holds every file but the edited one. The cold
//      side is the same request with every path, the target's included, under a prefix never
//      used before ("cold<n>/", in the import map and symbol table too) and every text ending
//      with a comment line "# cold <n>": no result, no per-file analysis and no file state of the
//      server can serve it, while the server process itself is warm (its parsers and threads
//      exist), as it is for the edit. After the pair, untimed, the cold target is closed, and
//      the cold answer with the prefix taken out of its paths must equal the edit's.
//   3. memory: a second server, started fresh with PROJECT_CACHE_MB = --project-mb, gets one
//      tiny /analyze (the baseline RSS is read a second later), one cold project request and
//      then --memory-edits project edits made as for the timed pairs. Its VmRSS after them, less
//      the baseline, is held to the store's budget plus a fixed margin of 64 MB, for what the
//      other stores keep meanwhile (the result cache's last 5 s of records, the target's file
//      state), the request and answer buffers and the allocator's slack.
//
//   edit_driver [--pairs=N] [--memory-edits=N] [--project-mb=N] [--seed=N] [--only=keystroke|project]
//               (defaults 40 timed pairs per comparison, 1000 edits, 32 MiB, 20240611; --only runs
//               one of the two timed comparisons, for profiling one path)
//
// Every figure is a wall-clock HTTP round trip timed in this client (the request body built
// beforehand), cold and warm interleaved in pairs whose order alternates, after two untimed
// pairs. Each side is reported as its median and p90 (nearest rank); the ratio held to a target
// is warm median / cold median, with p90 / p90 beside it. The targets: keystroke <= 0.3x on
// 100 KB and 1 MB, clean and broken, project edit <= 0.1x. A missed target is printed, not an error.
//
// The servers (zorbel::HttpApi with default settings except MAX_FILE_SIZE, 4 MiB for the
// 1 MB text, and the memory server's PROJECT_CACHE_MB) run in a child process, one at a time
// (testkit/server_child.h), so their resident size is their own. The exit status is 1 when something
// fails to run: a server that does not start or exits badly, a transport failure, an answer that
// is not 200 with the route's JSON, a project answer without cross-file callers, or an edit's
// answer that is not the cold answer of the same text.
//
// Not thread-safe: one thread sends every request.
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/json_writer.h"
#include "app/logging.h"
#include "app/lsp/uri.h"
#include "child_process.h"
#include "lsp_connection.h"
#include "proc_stats.h"
#include "project_context.h"
#include "python_corpus.h"
#include "server_child.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWho = "edit_driver";
constexpr const char* kTarget = "urllib/parse.py";
constexpr int64_t kMaxFileSize = int64_t{4} << 20;
constexpr long kMemoryMarginMb = 64;
constexpr int kWarmupPairs = 2;
constexpr double kProjectTarget = 0.1;

struct Options {
  int pairs = 40;
  int memory_edits = 1000;
  int64_t project_mb = 32;
  uint64_t seed = 20240611;
  std::string pyright;  // pyright's langserver.index.js: its warm call hierarchy beside the edit
  std::string only;     // "keystroke" or "project": run that comparison alone; empty: both
};

// A request that failed to run: the run stops and the exit status is 1.
class RunError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// ---- requests ------------------------------------------------------------------------------

class Connection {
 public:
  explicit Connection(int port) : http_("127.0.0.1", port) {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);  // as editor clients do
    http_.set_connection_timeout(5);
    http_.set_read_timeout(120);
    http_.set_write_timeout(120);
  }

  // Posts `body` and returns the answer's body with the round trip in milliseconds. Throws
  // RunError unless the answer is 200 and its body starts with `answer_start` and ends with '}'.
  std::string post(const char* path, const std::string& body, const char* answer_start,
                   double* ms = nullptr) {
    const auto start = Clock::now();
    httplib::Result res = http_.Post(path, body, "application/json");
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!res) throw RunError(std::string(path) + ": transport failure: " + httplib::to_string(res.error()));
    if (res->status != 200 || res->body.rfind(answer_start, 0) != 0 || res->body.back() != '}') {
      throw RunError(std::string(path) + ": status " + std::to_string(res->status) + ": " +
                     res->body.substr(0, 200));
    }
    if (ms != nullptr) *ms = elapsed;
    return std::move(res->body);
  }

  void close_file(const std::string& file_id) {
    post("/close", "{\"file_id\":" + zorbel::json_quote(file_id) + "}", "{\"file_id\":");
  }

 private:
  httplib::Client http_;
};

std::string analyze_body(const std::string& text, const std::string& file_id) {
  return "{\"code\":" + zorbel::json_quote(text) + ",\"file_id\":" + zorbel::json_quote(file_id) + "}";
}

// ---- figures -------------------------------------------------------------------------------

using zorbel::testkit::percentile;

struct Paired {
  std::vector<double> warm;  // ms
  std::vector<double> cold;  // ms
};

// "warm 5.12 ms (p90 6.01) / cold 20.30 ms (p90 25.10) = 0.252x (p90 0.239x); target <= 0.4x: met"
void print_ratio(const char* label, const char* warm_name, const Paired& p, double target) {
  const double warm50 = percentile(p.warm, 50), warm90 = percentile(p.warm, 90);
  const double cold50 = percentile(p.cold, 50), cold90 = percentile(p.cold, 90);
  const double ratio = warm50 / cold50;
  std::printf(
      "  %s: %s %.2f ms (p90 %.2f) / cold %.2f ms (p90 %.2f) = %.3fx (p90 %.3fx) over %zu pairs; "
      "target <= %.1fx: %s\n",
      label, warm_name, warm50, warm90, cold50, cold90, ratio, warm90 / cold90, p.warm.size(), target,
      ratio <= target ? "met" : "MISSED");
  std::fflush(stdout);
}

// Runs `pairs` timed pairs after kWarmupPairs untimed ones. Per pair: `prepare(n)` (untimed),
// then `warm(n)` and `cold(n)`, each sending one request and returning its round trip, in an
// order that alternates, then `check(n)` (untimed).
template <typename Prepare, typename Warm, typename Cold, typename Check>
Paired interleave(int pairs, Prepare&& prepare, Warm&& warm, Cold&& cold, Check&& check) {
  Paired out;
  for (int n = 0; n < kWarmupPairs + pairs; ++n) {
    prepare(n);
    double w = 0, c = 0;
    if (n % 2 == 0) {
      w = warm(n);
      c = cold(n);
    } else {
      c = cold(n);
      w = warm(n);
    }
    check(n);
    if (n < kWarmupPairs) continue;
    out.warm.push_back(w);
    out.cold.push_back(c);
  }
  return out;
}

// ---- 1. keystroke --------------------------------------------------------------------------

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool is_keyword(std::string_view word) {
  // The keywords and soft keywords of four or more letters: the only ones a typed word can be.
  static constexpr std::string_view kKeywords[] = {
      "False",    "None",     "True", "assert", "async",   "await", "break",  "case",   "class",
      "continue", "elif",     "else", "except", "finally", "from",  "global", "import", "lambda",
      "match",    "nonlocal", "pass", "raise",  "return",  "type",  "while",  "with",   "yield"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), word) != std::end(kKeywords);
}

// Types one letter into `text` as described at the top of the file.
void type_letter(std::string& text, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> place(1, text.size() - 1);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int tries = 0; tries < 100000; ++tries) {
    const std::size_t at = place(rng);
    if (!is_lower(text[at - 1]) || !is_lower(text[at])) continue;
    std::size_t begin = at - 1;
    while (begin > 0 && is_word_char(text[begin - 1])) --begin;
    std::size_t end = at;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (end - begin < 4 || std::isdigit(static_cast<unsigned char>(text[begin])) != 0) continue;
    const std::string word = text.substr(begin, end - begin);
    std::string typed = word;
    const char c = static_cast<char>('a' + letter(rng));
    typed.insert(at - begin, 1, c);
    if (is_keyword(word) || is_keyword(typed)) continue;
    text.insert(at, 1, c);
    return;
  }
  throw std::runtime_error("found no word to type into");
}

// `text` with an unclosed bracket opened at the start of its line `line` (from 1): everything
// after it is one syntax error, as while a programmer has typed "[" and not yet its pair.
std::string with_unclosed_bracket(const std::string& text, int line) {
  std::size_t at = 0;
  for (int l = 1; l < line && at != std::string::npos; ++l) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) throw std::runtime_error("the text has too few lines");
  return text.substr(0, at) + "zorbel_unclosed = [\n" + text.substr(at);
}

void keystroke(Connection& http, const char* label, std::size_t bytes, bool broken, double target,
               const Options& o) {
  const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(bytes);
  std::string text = broken ? with_unclosed_bracket(corpus.text, 200) : corpus.text;
  std::mt19937_64 rng(o.seed + bytes);
  const std::string id =
      std::string("file:///edit_driver/typed_") + label + (broken ? "_broken" : "") + ".py";
  int differing = 0;
  http.post("/analyze", analyze_body(text, id), "{\"functions\":");  // the file state
  std::string typed_body, cold_body, typed_answer, cold_answer, cold_id;
  const Paired p = interleave(
      o.pairs,
      [&](int n) {
        type_letter(text, rng);
        typed_body = analyze_body(text, id);
        cold_id = std::string("file:///edit_driver/cold_") + label + (broken ? "_broken_" : "_") +
                  std::to_string(n) + ".py";
        cold_body = analyze_body(text + "# cold " + std::to_string(n) + "\n", cold_id);
      },
      [&](int) {
        double ms = 0;
        typed_answer = http.post("/analyze", typed_body, "{\"functions\":", &ms);
        return ms;
      },
      [&](int) {
        double ms = 0;
        cold_answer = http.post("/analyze", cold_body, "{\"functions\":", &ms);
        return ms;
      },
      [&](int) {
        http.close_file(cold_id);
        // A trailing comment changes no record: the answers must be the same, or the two sides
        // did not analyse the same text the same way. In a broken text, error recovery from the
        // edited tree may settle differently inside the statement in error: counted, not fatal.
        if (broken && typed_answer != cold_answer) {
          ++differing;
        } else if (typed_answer != cold_answer) {
          throw RunError(std::string("keystroke ") + label +
                         ": the answer differs from the cold answer of the " + "same text (" +
                         std::to_string(typed_answer.size()) + " and " + std::to_string(cold_answer.size()) +
                         " bytes)");
        }
      });
  char name[160];
  std::snprintf(name, sizeof name, "%-5s %s (%zu bytes, %zu modules; answers %zu bytes%s)", label,
                broken ? "broken" : "clean ", text.size(), corpus.modules, typed_answer.size(),
                broken ? (", " + std::to_string(differing) + " differ from the cold answer").c_str() : "");
  print_ratio(name, "keystroke", p, target);
}

// ---- 2. project ----------------------------------------------------------------------------

// The workspace as request bodies are built from it: each text quoted once, the edits kept apart
// as raw lines appended to it.
class Workspace {
 public:
  Workspace() : modules_(zorbel::bench::python_workspace().modules) {
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      const std::string& text = modules_[i].text;
      std::string quoted = zorbel::json_quote(text);
      quoted.pop_back();  // the closing quote: edits follow the text
      quoted_.push_back(std::move(quoted));
      edits_.emplace_back();
      ends_with_newline_.push_back(!text.empty() && text.back() == '\n');
      bytes_ += text.size();
      if (modules_[i].path == kTarget) target_ = i;
    }
    if (target_ == SIZE_MAX) throw std::runtime_error(std::string("the workspace lacks ") + kTarget);
    tables_ = zorbel::bench::make_project_tables(modules_, kTarget);
    plain_context_ = context("");
  }

  std::size_t files() const { return modules_.size(); }
  std::size_t bytes() const { return bytes_; }
  const zorbel::bench::ProjectTables& tables() const { return tables_; }

  // Appends "zorbel_edit_<n> = <n>" as a new last line of a random file other than the target.
  void edit(uint64_t n, std::mt19937_64& rng) {
    std::size_t i = target_;
    while (i == target_) i = std::uniform_int_distribution<std::size_t>(0, modules_.size() - 1)(rng);
    edits_[i] += line(i, "zorbel_edit_" + std::to_string(n) + " = " + std::to_string(n));
  }

  // The body of the workspace as edited so far.
  std::string body() const { return body("", {}, plain_context_); }

  // The same project under paths and texts the server has never seen: every path under
  // `prefix`, every text ending with the line `comment`.
  std::string cold_body(const std::string& prefix, const std::string& comment) const {
    return body(prefix, comment, context(prefix));
  }

  std::string target_path(const std::string& prefix) const { return prefix + kTarget; }

 private:
  // `text` as a line appended to file i as edited so far.
  std::string line(std::size_t i, const std::string& text) const {
    const bool at_line_start = edits_[i].empty() ? ends_with_newline_[i] : true;
    return (at_line_start ? "" : "\n") + text + "\n";
  }

  static void append_unquoted(std::string& out, const std::string& raw) {
    const std::string quoted = zorbel::json_quote(raw);
    out.append(quoted, 1, quoted.size() - 2);
  }

  std::string body(const std::string& prefix, const std::string& comment, const std::string& context) const {
    std::string out;
    out.reserve(bytes_ + bytes_ / 8 + context.size() + 256);
    out += "{\"files\":{";
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      if (i > 0) out += ',';
      out += zorbel::json_quote(prefix + modules_[i].path);
      out += ':';
      out += quoted_[i];
      append_unquoted(out, edits_[i]);
      if (!comment.empty()) append_unquoted(out, line(i, comment));
      out += '"';
    }
    out += "},\"project_context\":";
    out += context;
    out += ",\"target_file\":" + zorbel::json_quote(prefix + kTarget) + "}";
    return out;
  }

  std::string context(const std::string& prefix) const {
    std::string out = "{\"project_root\":";
    out += zorbel::json_quote("/workspace/" + prefix);
    out += ",\"file_paths\":[";
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      if (i > 0) out += ',';
      out += zorbel::json_quote(prefix + modules_[i].path);
    }
    out += "],\"import_map\":{";
    bool first = true;
    for (const auto& [module, path] : tables_.import_map) {
      if (!first) out += ',';
      first = false;
      out += zorbel::json_quote(module);
      out += ':';
      out += zorbel::json_quote(prefix + path);
    }
    out += "},\"symbol_table\":{";
    first = true;
    for (const auto& [name, entries] : tables_.symbol_table) {
      if (!first) out += ',';
      first = false;
      out += zorbel::json_quote(name);
      out += ":[";
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (e > 0) out += ',';
        out += "{\"file_path\":";
        out += zorbel::json_quote(prefix + entries[e].file_path.value_or(std::string()));
        out += '}';
      }
      out += ']';
    }
    out += "}}";
    return out;
  }

  const std::vector<zorbel::bench::PythonModule>& modules_;
  std::vector<std::string> quoted_;  // json_quote(text) without its closing quote
  std::vector<std::string> edits_;   // raw lines appended to each text
  std::vector<bool> ends_with_newline_;
  std::size_t bytes_ = 0;
  std::size_t target_ = SIZE_MAX;
  zorbel::bench::ProjectTables tables_;
  std::string plain_context_;  // context("")
};

// Callers in other files that a project answer lists: its "file_path" keys but the record's own.
std::size_t cross_file_callers(const std::string& answer) {
  std::size_t n = 0;
  for (std::size_t at = answer.find("\"file_path\":"); at != std::string::npos;
       at = answer.find("\"file_path\":", at + 1)) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;
}

void check_callers(const std::string& answer, const char* what) {
  if (cross_file_callers(answer) == 0) {
    throw RunError(std::string(what) + ": the project answer lists no cross-file callers");
  }
}

// `answer` with every JSON string that starts with `prefix` starting without it.
std::string without_prefix(const std::string& answer, const std::string& prefix) {
  const std::string quoted = "\"" + prefix;
  std::string out;
  out.reserve(answer.size());
  std::size_t from = 0;
  for (std::size_t at = answer.find(quoted); at != std::string::npos; at = answer.find(quoted, from)) {
    out.append(answer, from, at + 1 - from);
    from = at + quoted.size();
  }
  out.append(answer, from, std::string::npos);
  return out;
}

// Returns the edit side's round trips.
std::vector<double> project(Connection& http, Workspace& ws, const Options& o) {
  std::mt19937_64 rng(o.seed + 71);
  std::string edit_body, cold_body, edit_answer, cold_answer, prefix;
  http.post("/analyze/project", ws.body(), "{\"functions\":");  // the per-file store holds the workspace
  const Paired p = interleave(
      o.pairs,
      [&](int n) {
        ws.edit(static_cast<uint64_t>(n), rng);
        edit_body = ws.body();
        prefix = "cold" + std::to_string(n) + "/";
        cold_body = ws.cold_body(prefix, "# cold " + std::to_string(n));
      },
      [&](int) {
        double ms = 0;
        edit_answer = http.post("/analyze/project", edit_body, "{\"functions\":", &ms);
        return ms;
      },
      [&](int) {
        double ms = 0;
        cold_answer = http.post("/analyze/project", cold_body, "{\"functions\":", &ms);
        return ms;
      },
      [&](int) {
        http.close_file(ws.target_path(prefix));
        check_callers(edit_answer, "project edit");
        // Comment lines at the ends of the files change no caller: under its own paths the cold
        // answer must be the edit's, or the two sides did not do the same work.
        if (without_prefix(cold_answer, prefix) != edit_answer) {
          throw RunError("project: the edit's answer differs from the cold answer of the same texts (" +
                         std::to_string(edit_answer.size()) + " and " + std::to_string(cold_answer.size()) +
                         " bytes)");
        }
      });
  char name[192];
  std::snprintf(
      name, sizeof name,
      "%zu files, %zu bytes of text (body %zu), target %s, %zu cross-file callers (answers %zu bytes)",
      ws.files(), ws.bytes(), edit_body.size(), kTarget, cross_file_callers(edit_answer), edit_answer.size());
  print_ratio(name, "edit", p, kProjectTarget);
  return p.warm;
}

// ---- 2b. pyright's warm call hierarchy on the same workspace ------------------------------

constexpr int kPyrightWarmRounds = 7;
constexpr double kPyrightTarget = 0.5;

// The median wall time of pyright's warm call hierarchy of urlparse (prepareCallHierarchy at its
// definition, then incomingCalls of the item) on the workspace written to a temporary directory,
// after one cold round. Throws RunError when pyright does not answer.
double pyright_call_hierarchy_ms(const std::string& langserver) {
  namespace fs = std::filesystem;
  const fs::path root = zorbel::bench::write_python_workspace(
      (fs::temp_directory_path() / "zorbel-edit-bench-workspace").string());
  std::string target_text;
  for (const auto& module : zorbel::bench::python_workspace().modules) {
    if (module.path == kTarget) target_text = module.text;
  }
  const std::size_t at = target_text.find("\ndef urlparse(");
  if (at == std::string::npos) throw RunError("pyright: no definition of urlparse in the target");
  const auto line =
      std::count(target_text.begin(), target_text.begin() + static_cast<std::ptrdiff_t>(at) + 1, '\n');
  const std::string uri = zorbel::lsp::uri_of_path((root / kTarget).string());
  const std::string root_uri = zorbel::testkit::json_string(zorbel::lsp::uri_of_path(root.string()));
  const std::string position = "{\"textDocument\":{\"uri\":" + zorbel::testkit::json_string(uri) +
                               "},\"position\":{\"line\":" + std::to_string(line) + ",\"character\":4}}";
  constexpr auto kWait = std::chrono::minutes(5);

  zorbel::testkit::LspChild pyright({"node", langserver, "--stdio"});
  const int init = pyright.request(
      "initialize", "{\"processId\":null,\"rootUri\":" + root_uri +
                        ",\"workspaceFolders\":[{\"uri\":" + root_uri +
                        ",\"name\":\"ws\"}],\"capabilities\":{\"textDocument\":{\"callHierarchy\":{}},"
                        "\"workspace\":{\"workspaceFolders\":true,\"configuration\":true}}}");
  if (!pyright.wait_answer(init, kWait)) throw RunError("pyright: no answer to initialize");
  pyright.notify("initialized", "{}");
  pyright.notify("textDocument/didOpen", "{\"textDocument\":{\"uri\":" + zorbel::testkit::json_string(uri) +
                                             ",\"languageId\":\"python\",\"version\":1,\"text\":" +
                                             zorbel::testkit::json_string(target_text) + "}}");
  std::vector<double> warm;
  for (int round = 0; round <= kPyrightWarmRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const auto items =
        pyright.wait_answer(pyright.request("textDocument/prepareCallHierarchy", position), kWait);
    if (!items || !(*items->json)["result"].IsArray() || (*items->json)["result"].Empty()) {
      throw RunError("pyright: no call hierarchy item for urlparse");
    }
    rapidjson::StringBuffer item;
    rapidjson::Writer<rapidjson::StringBuffer> writer(item);
    (*items->json)["result"][0].Accept(writer);
    const auto calls = pyright.wait_answer(
        pyright.request("callHierarchy/incomingCalls", std::string("{\"item\":") + item.GetString() + "}"),
        kWait);
    if (!calls || !calls->json->HasMember("result")) throw RunError("pyright: no answer to incomingCalls");
    if (round > 0) {
      warm.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  pyright.stop();
  fs::remove_all(root);
  return percentile(warm, 50);
}

// ---- 3. memory -----------------------------------------------------------------------------

// Prints the server's growth against the store's budget plus the margin; over it is a figure, not an error.
void memory(Connection& http, Workspace& ws, pid_t pid, const Options& o) {
  http.post("/analyze", "{\"code\":\"def f():\\n    g()\\n\\ndef g():\\n    pass\\n\"}", "{\"functions\":");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long baseline_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
  std::mt19937_64 rng(o.seed + 1000);
  http.post("/analyze/project", ws.body(), "{\"functions\":");
  const long after_cold_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
  std::vector<double> ms(static_cast<std::size_t>(o.memory_edits));
  uint64_t edits = 1u << 20;  // distinct from the numbers of the timed project edits
  for (double& t : ms) {
    ws.edit(++edits, rng);
    check_callers(http.post("/analyze/project", ws.body(), "{\"functions\":", &t), "memory edit");
  }
  const long after_kb = zorbel::testkit::proc_status_kb(pid, "VmRSS");
  const long hwm_kb = zorbel::testkit::proc_status_kb(pid, "VmHWM");
  const double growth = mb(after_kb - baseline_kb);
  const long limit = static_cast<long>(o.project_mb) + kMemoryMarginMb;
  std::printf(
      "  RSS: baseline %.1f MB (server up, one tiny /analyze), %.1f MB after the cold project, %.1f MB after "
      "%d edits (peak VmHWM %.1f MB); edit round trip median %.2f ms (p90 %.2f)\n",
      mb(baseline_kb), mb(after_cold_kb), mb(after_kb), o.memory_edits, mb(hwm_kb), percentile(ms, 50),
      percentile(ms, 90));
  std::printf("  RSS after - baseline = %.1f MB %s PROJECT_CACHE_MB %" PRId64 " + margin %ld = %ld MB: %s\n",
              growth, growth <= static_cast<double>(limit) ? "<=" : ">", o.project_mb, kMemoryMarginMb, limit,
              growth <= static_cast<double>(limit) ? "within" : "OVER");
  std::fflush(stdout);
}

// ---- the run -------------------------------------------------------------------------------

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    const std::string name = arg.substr(2, eq - 2);
    const char* value = arg.c_str() + eq + 1;
    if (name == "pyright" && *value != '\0') {
      o.pyright = value;
      continue;
    }
    if (name == "only") {
      o.only = value;
      if (o.only != "keystroke" && o.only != "project") return false;
      continue;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || v > 1000000000ULL) return false;
    if (name == "pairs" && v >= 1) {
      o.pairs = static_cast<int>(v);
    } else if (name == "memory-edits") {
      o.memory_edits = static_cast<int>(v);
    } else if (name == "project-mb") {
      o.project_mb = static_cast<int64_t>(v);
    } else if (name == "seed") {
      o.seed = v;
    } else {
      return false;
    }
  }
  return true;
}

// Starts a server child with `settings`, runs `body(connection, pid)` against it and stops it.
// Returns 1 when anything failed to run.
template <typename Body>
int with_server(const zorbel::Settings& settings, const char* name, Body&& body) {
  zorbel::testkit::ServerChild child;
  try {
    zorbel::testkit::ServerChildOptions options;
    options.settings = settings;
    options.who = "edit_driver server";
    child = zorbel::testkit::start_server_child(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }
  zorbel::testkit::ServerChildGuard guard(child);
  if (child.port <= 0) {
    std::fprintf(stderr, "%s: the %s server did not start\n", kWho, name);
    return 1;
  }
  std::printf("%s server: process %d on 127.0.0.1:%d; MAX_FILE_SIZE=%" PRId64 " CACHE_MB=%" PRId64
              " STATE_MB=%" PRId64 " PROJECT_CACHE_MB=%" PRId64 " CACHE_TIMEOUT=%" PRId64 " ms\n",
              name, static_cast<int>(child.pid()), child.port, settings.MAX_FILE_SIZE, settings.CACHE_MB,
              settings.STATE_MB, settings.PROJECT_CACHE_MB, settings.CACHE_TIMEOUT);
  std::fflush(stdout);
  int status = 0;
  try {
    Connection http(child.port);
    body(http, child.pid());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    status = 1;
  }
  const int child_status = guard.stop();
  if (child_status != 0) {
    std::fprintf(stderr, "%s: the %s server exited with status %d\n", kWho, name, child_status);
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--pairs=N] [--memory-edits=N] [--project-mb=N] [--seed=N] [--pyright=INDEX_JS]\n"
                 "       [--only=keystroke|project]\n"
                 "       (defaults 40, 1000, 32, 20240611; INDEX_JS: pyright's langserver.index.js)\n",
                 kWho);
    return 2;
  }
  zorbel::testkit::stop_children_on_signals();

  std::printf(
      "edit_driver: HTTP round trips, wall clock in the client, cold and edited interleaved in one run; "
      "each side is median (p90) over the timed pairs, ratio = edited median / cold median (held to the "
      "target), p90 ratio beside it. memory: server VmRSS after the edits less its baseline, against "
      "PROJECT_CACHE_MB + %ld MB\n",
      kMemoryMarginMb);
  std::printf("load average at start: %s\n", zorbel::testkit::load_average().c_str());
  std::fflush(stdout);

  // Inputs first: a missing standard library is reported before any server starts.
  std::unique_ptr<Workspace> ws;
  try {
    zorbel::bench::python_corpus(std::size_t{100} << 10);
    zorbel::bench::python_corpus(std::size_t{1} << 20);
    ws = std::make_unique<Workspace>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }

  zorbel::Settings settings;
  settings.MAX_FILE_SIZE = kMaxFileSize;
  int status = with_server(settings, "timing", [&](Connection& http, pid_t) {
    if (o.only != "project") {
      std::printf(
          "== keystroke: one letter typed, POST /analyze under the file's id (file state present) vs "
          "cold: the same text + a comment line under a new id\n");
      for (const bool broken : {false, true}) {
        keystroke(http, "100KB", std::size_t{100} << 10, broken, 0.3, o);
        keystroke(http, "1MB", std::size_t{1} << 20, broken, 0.3, o);
      }
    }
    if (o.only == "keystroke") return;
    std::printf(
        "== project: one other file gets a new last line, POST /analyze/project vs cold: every path "
        "under a new prefix, every text + a comment line\n");
    const std::vector<double> edits = project(http, *ws, o);
    if (!o.pyright.empty()) {
      const double theirs = pyright_call_hierarchy_ms(o.pyright);
      const double ours = percentile(edits, 50);
      std::printf(
          "== pyright 1.1.414 on the same workspace: warm call hierarchy of urlparse (prepare + "
          "incomingCalls), "
          "median of %d\n  project edit over HTTP %.2f ms / pyright %.2f ms = %.3fx; target <= %.1fx: %s\n",
          kPyrightWarmRounds, ours, theirs, ours / theirs, kPyrightTarget,
          ours / theirs <= kPyrightTarget ? "met" : "MISSED");
      std::fflush(stdout);
    }
  });
  if (status == 0 && o.memory_edits > 0) {
    zorbel::Settings memory_settings;
    memory_settings.PROJECT_CACHE_MB = o.project_mb;
    std::printf("== memory: %d project edits as above on a fresh server\n", o.memory_edits);
    status = with_server(memory_settings, "memory",
                         [&](Connection& http, pid_t pid) { memory(http, *ws, pid, o); });
  }
  std::printf("load average at end: %s\n", zorbel::testkit::load_average().c_str());
  return status;
}

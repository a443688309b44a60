// What typing costs, as an editor sends it, against a cold analysis of the same text, over HTTP
// and through the language server, measured in one run:
//
//   Texts: python_corpus(100'000) and python_corpus(1'000'000), each clean and broken (broken:
//   the line "x = foo(1, [2," inserted at column 0 before the first top-level statement from line
//   200 on, so that an unclosed bracket stands near the top while the typing goes on below it).
//
//   Spots, four per text, chosen from a tree-sitter parse of the clean text, each past the
//   broken line and nearest its own share of the file (0.3, 0.45, 0.6, 0.75 of the bytes):
//     function body  after a statement of a function or method body, at its indentation, typing
//                    "value = compute(item, 3)";
//     class body     after a method of a class followed by another, at the methods'
//                    indentation, typing "limit = compute(3)";
//     module level   after a top-level statement followed by another, at column 0, typing
//                    "VALUE = compute(3)";
//     dict literal   after an entry of a multi-line {...} display whose line ends with its comma,
//                    at the entry's indentation, typing "'key': make(1),"; "-" when the text
//                    has none.
//   At a spot the editor's cursor stands at the end of the line; the keystrokes are Enter, then
//   the indentation and the line one character at a time, then Enter again and the same line
//   below, and so on: kWarmupKeystrokes untimed, then --pairs timed. Most texts in between are
//   syntax errors (a call half typed).
//
//   HTTP (zorbel::HttpApi in a child process). The file is first sent under its file_id. Per
//   keystroke, in an order that alternates:
//     keystroke  POST /analyze {code, file_id} then POST /codelens {code}, as the editor sends
//                them, timed together;
//     floor      the same two requests again at once: both answered from the result cache;
//     lens id    the same keystroke typed into a second copy of the file (its own file_id, the
//                text ending with one comment line so that no answer of the first copy serves
//                it): POST /analyze {code, file_id} then POST /codelens {code, file_id};
//     cold       the keystroke's text plus a comment line "# cold <n>" under a file_id never
//                used before: both requests, no file state, no cached record (closed after, untimed).
//   Printed per text and spot: the keystroke's p50 and p95 over the cold p50, the same for lens id
//   and floor, and the goal (0.2x at 100 KB, 0.1x at 1 MB) for the keystroke's p50 and p95; then
//   the p50 of each request apart and the sizes of the answers. The answers of the keystroke and
//   lens id to /analyze and /codelens must equal the cold ones (a trailing comment changes no
//   record), and the floor's the keystroke's; keystrokes where one differs are counted and printed.
//
//   LSP (zorbel_lsp, a program in a child process on pipes, without workspace folders). Per text,
//   two servers: one where the text is opened (didOpen) and typed into, one for the cold
//   documents, since open documents count each other's calls. Per keystroke, alternating:
//     keystroke  didChange with the one character as an incremental change (a range), then
//                textDocument/codeLens, timed until the lenses arrive;
//     lenses     codeLens again, no change: what the lenses alone cost;
//     cold       didOpen of the keystroke's text plus a comment line under a new URI in the
//                other server, then codeLens, timed until the lenses arrive; then didClose and a
//                request answered behind it, untimed, so that no closing is left in its queue.
//   Printed: p50 and p95 of each over the cold p50, and the keystrokes whose lenses differ from the
//   cold document's.
//   Then the stream, into python_corpus(205'000) (105 KB on Python 3.11: the next module,
//   _pydecimal.py, is 229 KB) and into the first 205 KB of python_corpus(1'000'000) (cut before a
//   definition line): the text opened, --stream one-character didChange messages sent back to back
//   (at the function body spot, typed as above), then one codeLens: the changes per second from
//   the first send to the lenses' arrival (goal 500), the server's VmRSS before, after and
//   kRest later, and whether those lenses equal a fresh server's for the final text.
//
//   Against an earlier build (--baseline-lsp=PATH, that build's zorbel_lsp), after the typing
//   table: the two 100 KB texts and python_corpus(205'000) (clean and broken as above), each opened
//   in one server of this build and one of the earlier; at each spot every keystroke (didChange +
//   codeLens until the lenses arrive, as above) goes to both, the first of the two alternating,
//   after the same untimed ones. Printed per text and spot: the p50 and p95 of each build, this
//   p50 over the earlier p50 with the goal 0.5x, and the keystrokes whose lenses are not the same
//   from both (a build that leaves a broken statement out of the parse counts other calls in a
//   half-typed text than one that parses the whole text).
//
//   keystroke_driver [--zorbel-lsp=build-bench/zorbel_lsp] [--baseline-lsp=PATH] [--pairs=N]
//                    [--stream=N] [--only=http|lsp|stream|baseline]
//                    [--callers=name|possible|resolved]
//                    (defaults 20 timed keystrokes per spot, 2000 streamed changes; without
//                    --zorbel-lsp only the HTTP part runs; --only=baseline runs the comparison
//                    with the earlier build alone; --callers is the language server's setting,
//                    its own default when not given, the same for both builds)
//
// Both servers run with MAX_FILE_SIZE 4 MiB (the LSP's through ZORBEL_MAX_FILE_SIZE), so that a
// 1 MB text with what is typed into it stays under the limit; everything else is default.
// Every time is a wall-clock round trip in this client, request bodies built beforehand. The exit
// status is 1 when something fails to run (a server that does not start or answer, an answer
// that is not 200 with JSON, an LSP error answer); differing answers and missed goals are printed.
//
// Not thread-safe: one thread sends every request.
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/json_writer.h"
#include "bare_parse.h"
#include "child_process.h"
#include "driver_flags.h"
#include "lsp_connection.h"
#include "proc_stats.h"
#include "python_corpus.h"
#include "server_child.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zorbel::testkit::percentile;

constexpr const char* kWho = "keystroke_driver";
constexpr int64_t kMaxFileSize = int64_t{4} << 20;
constexpr int kWarmupKeystrokes = 2;
constexpr std::string_view kBrokenLine = "x = foo(1, [2,\n";
constexpr int kBrokenFromLine = 200;  // 1-based
constexpr std::size_t kStreamBytes = 205'000;
constexpr double kStreamGoal = 500;
constexpr auto kLong = std::chrono::minutes(2);
constexpr auto kRest = std::chrono::seconds(8);  // after a stream, before the resident size at rest

struct Options {
  int pairs = 20;
  int stream = 2000;
  std::string zorbel_lsp;
  std::string baseline_lsp;  // an earlier build's zorbel_lsp, timed against this one; empty: none
  std::string callers;       // the language server's `callers` setting; empty: its default
  std::string only;          // "http", "lsp", "stream" or "baseline" (the LSP stream or the comparison alone)
};

// Something failed to run: the run stops and the exit status is 1.
class RunError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// ---- texts and spots -----------------------------------------------------------------------

enum Kind { kFunctionBody, kClassBody, kModuleLevel, kDictLiteral, kKinds };

constexpr const char* kKindNames[kKinds] = {"function body", "class body", "module level", "dict literal"};
constexpr const char* kKindLines[kKinds] = {"value = compute(item, 3)", "limit = compute(3)",
                                            "VALUE = compute(3)", "'key': make(1),"};
constexpr double kKindShares[kKinds] = {0.3, 0.45, 0.6, 0.75};

struct Spot {
  std::size_t at = std::string::npos;  // the end of the line the typing follows (its '\n')
  std::string indent;
  int line = 0;  // 1-based line of `at`
  bool found() const { return at != std::string::npos; }
  // The characters typed from the spot on, in order: Enter, the indented line, Enter, ...
  std::string keys(Kind kind, std::size_t count) const {
    const std::string one = "\n" + indent + kKindLines[kind];
    std::string out;
    while (out.size() < count) out += one;
    out.resize(count);
    return out;
  }
};

struct Text {
  std::string label;  // "100KB clean"
  std::string text;
  std::size_t modules = 0;
  int broken_line = 0;  // 1-based line of the broken line, 0 when clean
  double goal = 0;      // HTTP: keystroke over cold
  std::array<Spot, kKinds> spots;
};

std::size_t line_end(const std::string& text, std::size_t from) {
  const std::size_t at = text.find('\n', from);
  return at == std::string::npos ? text.size() : at;
}

int line_of(const std::string& text, std::size_t at) {
  int line = 1;
  for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

bool named(TSNode n, const char* type) { return std::string_view(ts_node_type(n)) == type; }

std::vector<TSNode> named_children(TSNode n) {
  std::vector<TSNode> out;
  const uint32_t count = ts_node_named_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode c = ts_node_named_child(n, i);
    if (!named(c, "comment")) out.push_back(c);
  }
  return out;
}

// A spot after `first` when `second` starts on a later line, `first` starts its line (only spaces
// before it) and its last line ends after it with blanks, then `tail` (a ',' or nothing), then
// blanks and the line's end or a comment.
std::optional<Spot> spot_after(const std::string& text, TSNode first, TSNode second, std::string_view tail) {
  const TSPoint start = ts_node_start_point(first);
  if (ts_node_end_point(first).row >= ts_node_start_point(second).row) return std::nullopt;
  const std::size_t begin = ts_node_start_byte(first);
  if (begin < start.column) return std::nullopt;
  for (std::size_t i = begin - start.column; i < begin; ++i) {
    if (text[i] != ' ') return std::nullopt;
  }
  std::size_t i = ts_node_end_byte(first);
  const auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  blanks();
  if (text.compare(i, tail.size(), tail) != 0) return std::nullopt;
  i += tail.size();
  blanks();
  if (i < text.size() && text[i] != '\n' && text[i] != '#') return std::nullopt;
  Spot s;
  s.at = line_end(text, i);
  s.indent.assign(start.column, ' ');
  return s;
}

bool is_docstring(TSNode statement) {
  return named(statement, "expression_statement") && ts_node_named_child_count(statement) == 1 &&
         named(ts_node_named_child(statement, 0), "string");
}

bool is_method(TSNode n) { return named(n, "function_definition") || named(n, "decorated_definition"); }

// The spots of `text` past byte `after`, one per kind, each the candidate nearest its share of
// the text; a kind without a candidate stays not found.
std::array<Spot, kKinds> find_spots(const std::string& text, std::size_t after) {
  zorbel::bench::BareParser parser = zorbel::bench::make_bare_parser();
  const std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) throw RunError("tree-sitter gave no tree");
  std::array<std::vector<Spot>, kKinds> candidates;
  const auto consider = [&](Kind kind, const std::vector<TSNode>& list, const auto& accept,
                            std::string_view tail) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (!accept(list[i], list[i + 1])) continue;
      if (std::optional<Spot> s = spot_after(text, list[i], list[i + 1], tail); s && s->at > after) {
        candidates[kind].push_back(std::move(*s));
      }
    }
  };
  const TSNode root = ts_tree_root_node(tree.get());
  consider(
      kModuleLevel, named_children(root),
      [](TSNode a, TSNode) { return ts_node_start_point(a).column == 0 && !named(a, "ERROR"); }, "");
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const uint32_t count = ts_node_named_child_count(n);
    for (uint32_t i = 0; i < count; ++i) stack.push_back(ts_node_named_child(n, i));
    if (named(n, "function_definition") || named(n, "class_definition")) {
      const TSNode body = ts_node_child_by_field_name(n, "body", 4);
      if (ts_node_is_null(body)) continue;
      if (named(n, "function_definition")) {
        consider(
            kFunctionBody, named_children(body), [](TSNode a, TSNode) { return !is_docstring(a); }, "");
      } else {
        consider(
            kClassBody, named_children(body), [](TSNode a, TSNode b) { return is_method(a) && is_method(b); },
            "");
      }
    } else if (named(n, "dictionary")) {
      consider(
          kDictLiteral, named_children(n),
          [](TSNode a, TSNode b) { return named(a, "pair") && named(b, "pair"); }, ",");
    }
  }
  std::array<Spot, kKinds> spots;
  for (int kind = 0; kind < kKinds; ++kind) {
    const double wanted = kKindShares[kind] * static_cast<double>(text.size());
    const Spot* best = nullptr;
    for (const Spot& s : candidates[kind]) {
      const auto distance = [&](const Spot& c) { return std::abs(static_cast<double>(c.at) - wanted); };
      if (best == nullptr || distance(s) < distance(*best) ||
          (distance(s) == distance(*best) && s.at < best->at))
        best = &s;
    }
    if (best != nullptr) {
      spots[kind] = *best;
      spots[kind].line = line_of(text, best->at);
    }
  }
  return spots;
}

// The start of the first top-level statement at column 0 from line kBrokenFromLine on.
std::size_t broken_line_place(const std::string& text) {
  zorbel::bench::BareParser parser = zorbel::bench::make_bare_parser();
  const std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) throw RunError("tree-sitter gave no tree");
  for (const TSNode n : named_children(ts_tree_root_node(tree.get()))) {
    const TSPoint p = ts_node_start_point(n);
    if (p.row + 1 >= static_cast<uint32_t>(kBrokenFromLine) && p.column == 0) return ts_node_start_byte(n);
  }
  throw RunError("no top-level statement after line 200");
}

// The four texts of one size: clean and broken, with the same spots (moved past the broken line).
std::vector<Text> texts_of(const char* size_label, std::size_t bytes, double goal) {
  const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(bytes);
  const std::size_t broken_at = broken_line_place(corpus.text);
  // Every spot lies some lines past the broken line, so that the typing happens under it.
  const std::size_t after = line_end(corpus.text, broken_at) + 1;
  Text clean{std::string(size_label) + " clean", corpus.text, corpus.modules, 0, goal,
             find_spots(corpus.text, after)};
  Text broken = clean;
  broken.label = std::string(size_label) + " broken";
  broken.text.insert(broken_at, kBrokenLine);
  broken.broken_line = line_of(broken.text, broken_at);
  for (Spot& s : broken.spots) {
    if (!s.found()) continue;
    s.at += kBrokenLine.size();
    s.line += 1;
  }
  return {std::move(clean), std::move(broken)};
}

// The text after the first `count` keys of `spot`, and what follows it when given.
std::string typed_text(const Text& t, Kind kind, std::size_t count, std::string_view suffix = {}) {
  const Spot& s = t.spots[kind];
  std::string out;
  out.reserve(t.text.size() + count + suffix.size());
  out.append(t.text, 0, s.at);
  out += s.keys(kind, count);
  out.append(t.text, s.at, std::string::npos);
  out += suffix;
  return out;
}

// ---- figures -------------------------------------------------------------------------------

struct Series {
  std::vector<double> ms;
  double p50() const { return percentile(ms, 50); }
  double p95() const { return percentile(ms, 95); }
};

// "0.081x/0.120x": p50 and p95 of `s` over `cold` p50.
std::string ratios(const Series& s, double cold50) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.3fx/%.3fx", s.p50() / cold50, s.p95() / cold50);
  return buffer;
}

// ---- HTTP ----------------------------------------------------------------------------------

class Connection {
 public:
  explicit Connection(int port) : http_("127.0.0.1", port) {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);  // as editor clients do
    http_.set_connection_timeout(5);
    http_.set_read_timeout(120);
    http_.set_write_timeout(120);
  }

  // Posts `body` and returns the answer's body. Throws RunError unless the answer is 200 and its
  // body a JSON object.
  std::string post(const char* path, const std::string& body) {
    httplib::Result res = http_.Post(path, body, "application/json");
    if (!res) throw RunError(std::string(path) + ": transport failure: " + httplib::to_string(res.error()));
    if (res->status != 200 || res->body.empty() || res->body.front() != '{' || res->body.back() != '}') {
      throw RunError(std::string(path) + ": status " + std::to_string(res->status) + ": " +
                     res->body.substr(0, 200));
    }
    return std::move(res->body);
  }

 private:
  httplib::Client http_;
};

std::string body_of(const std::string& code, const std::string* file_id) {
  std::string out = "{\"code\":" + zorbel::json_quote(code);
  if (file_id != nullptr) out += ",\"file_id\":" + zorbel::json_quote(*file_id);
  return out + "}";
}

// One editor step: /analyze then /codelens, with their answers.
struct Step {
  std::string analyze;
  std::string codelens;
  double analyze_ms = 0;
  double codelens_ms = 0;
  bool operator==(const Step& other) const { return analyze == other.analyze && codelens == other.codelens; }
};

struct StepBodies {
  std::string analyze;
  std::string codelens;
};

StepBodies step_bodies(const std::string& code, const std::string& file_id, bool lens_id) {
  return {body_of(code, &file_id), body_of(code, lens_id ? &file_id : nullptr)};
}

Step send_step(Connection& http, const StepBodies& b, double& ms) {
  Step s;
  const Clock::time_point t0 = Clock::now();
  s.analyze = http.post("/analyze", b.analyze);
  const Clock::time_point t1 = Clock::now();
  s.codelens = http.post("/codelens", b.codelens);
  ms = ms_since(t0);
  s.analyze_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  s.codelens_ms = ms - s.analyze_ms;
  return s;
}

struct HttpCell {
  bool ran = false;
  int line = 0;
  Series keystroke, floor, lens_id, cold;
  int differ = 0;        // keystrokes where the keystroke's or lens id's answers are not the cold ones
  int floor_differ = 0;  // where the floor's answers are not the keystroke's
  // Each request apart: /analyze and /codelens of the keystroke, the floor and the cold side.
  Series keystroke_analyze, keystroke_codelens, floor_analyze, floor_codelens, cold_analyze, cold_codelens;
  std::size_t analysis_bytes = 0;  // the last /analyze answer
  std::size_t lens_bytes = 0;      // the last /codelens answer
};

HttpCell http_cell(Connection& http, const Text& t, Kind kind, int pairs, int& serial) {
  HttpCell cell;
  const Spot& spot = t.spots[kind];
  if (!spot.found()) return cell;
  cell.ran = true;
  cell.line = spot.line;
  const std::string tag = std::to_string(++serial);
  const std::string id = "file:///keystroke_driver/typed_" + tag + ".py";
  const std::string lens_id = "file:///keystroke_driver/lens_id_" + tag + ".py";
  const std::string lens_suffix = "# lens id " + tag + "\n";
  http.post("/analyze", body_of(t.text, &id));  // the file states, as when the file was opened
  http.post("/analyze", body_of(t.text + lens_suffix, &lens_id));
  for (int n = 0; n < kWarmupKeystrokes + pairs; ++n) {
    const std::size_t keys = static_cast<std::size_t>(n) + 1;
    const std::string text = typed_text(t, kind, keys);
    const StepBodies typed = step_bodies(text, id, false);
    const StepBodies with_id = step_bodies(typed_text(t, kind, keys, lens_suffix), lens_id, true);
    const std::string cold_id = "file:///keystroke_driver/cold_" + tag + "_" + std::to_string(n) + ".py";
    const StepBodies cold = step_bodies(text + "# cold " + std::to_string(n) + "\n", cold_id, false);
    double k_ms = 0, f_ms = 0, l_ms = 0, c_ms = 0;
    Step k, f, l, c;
    if (n % 2 == 0) {
      k = send_step(http, typed, k_ms);
      f = send_step(http, typed, f_ms);
      l = send_step(http, with_id, l_ms);
      c = send_step(http, cold, c_ms);
    } else {
      c = send_step(http, cold, c_ms);
      l = send_step(http, with_id, l_ms);
      k = send_step(http, typed, k_ms);
      f = send_step(http, typed, f_ms);
    }
    http.post("/close", "{\"file_id\":" + zorbel::json_quote(cold_id) + "}");
    if (n < kWarmupKeystrokes) continue;
    cell.keystroke.ms.push_back(k_ms);
    cell.floor.ms.push_back(f_ms);
    cell.lens_id.ms.push_back(l_ms);
    cell.cold.ms.push_back(c_ms);
    cell.differ += (k != c || l != c) ? 1 : 0;
    cell.floor_differ += f != k ? 1 : 0;
    cell.keystroke_analyze.ms.push_back(k.analyze_ms);
    cell.keystroke_codelens.ms.push_back(k.codelens_ms);
    cell.floor_analyze.ms.push_back(f.analyze_ms);
    cell.floor_codelens.ms.push_back(f.codelens_ms);
    cell.cold_analyze.ms.push_back(c.analyze_ms);
    cell.cold_codelens.ms.push_back(c.codelens_ms);
    cell.analysis_bytes = k.analyze.size();
    cell.lens_bytes = k.codelens.size();
  }
  http.post("/close", "{\"file_id\":" + zorbel::json_quote(id) + "}");
  http.post("/close", "{\"file_id\":" + zorbel::json_quote(lens_id) + "}");
  return cell;
}

void print_http_header() {
  std::printf("%-13s %-13s %6s %9s %9s %15s %15s %15s  %-26s %s\n", "text", "spot", "line", "cold p50",
              "key p50", "keystroke", "lens id", "floor", "goal (keystroke p50, p95)", "differ");
}

void print_http_row(const Text& t, Kind kind, const HttpCell& c) {
  if (!c.ran) {
    std::printf("%-13s %-13s %6s %9s %9s %15s %15s %15s  %-26s %s\n", t.label.c_str(), kKindNames[kind], "-",
                "-", "-", "-", "-", "-", "-", "-");
    return;
  }
  const double cold50 = c.cold.p50();
  const bool met50 = c.keystroke.p50() / cold50 <= t.goal;
  const bool met95 = c.keystroke.p95() / cold50 <= t.goal;
  char goal[64];
  std::snprintf(goal, sizeof goal, "<= %.1fx: %s, %s", t.goal, met50 ? "met" : "not met",
                met95 ? "met" : "not met");
  std::printf("%-13s %-13s %6d %7.2fms %7.2fms %15s %15s %15s  %-26s %d", t.label.c_str(), kKindNames[kind],
              c.line, cold50, c.keystroke.p50(), ratios(c.keystroke, cold50).c_str(),
              ratios(c.lens_id, cold50).c_str(), ratios(c.floor, cold50).c_str(), goal, c.differ);
  if (c.floor_differ != 0) std::printf(" (floor differs %d)", c.floor_differ);
  std::printf("\n");
  std::fflush(stdout);
}

// Where the time goes: each request's p50 apart, and the answers' sizes.
void print_http_split(const std::vector<Text>& texts, const std::vector<HttpCell>& cells) {
  std::printf("   p50 of each request apart, ms (/analyze + /codelens), and the keystroke's answers:\n");
  std::printf("%-13s %-13s %17s %17s %17s %19s\n", "text", "spot", "keystroke", "floor", "cold",
              "answers KB");
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const HttpCell& c = cells[i];
    if (!c.ran) continue;
    const auto pair = [](const Series& a, const Series& b) {
      char buffer[48];
      std::snprintf(buffer, sizeof buffer, "%.2f + %.2f", a.p50(), b.p50());
      return std::string(buffer);
    };
    char sizes[48];
    std::snprintf(sizes, sizeof sizes, "%.0f + %.0f", static_cast<double>(c.analysis_bytes) / 1024.0,
                  static_cast<double>(c.lens_bytes) / 1024.0);
    std::printf("%-13s %-13s %17s %17s %17s %19s\n", texts[i / kKinds].label.c_str(), kKindNames[i % kKinds],
                pair(c.keystroke_analyze, c.keystroke_codelens).c_str(),
                pair(c.floor_analyze, c.floor_codelens).c_str(),
                pair(c.cold_analyze, c.cold_codelens).c_str(), sizes);
  }
  std::fflush(stdout);
}

int run_http(const std::vector<Text>& texts, const Options& o) {
  zorbel::Settings settings;
  settings.MAX_FILE_SIZE = kMaxFileSize;
  zorbel::testkit::ServerChild child;
  try {
    zorbel::testkit::ServerChildOptions options;
    options.settings = settings;
    options.who = "keystroke_driver server";
    child = zorbel::testkit::start_server_child(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }
  zorbel::testkit::ServerChildGuard guard(child);
  if (child.port <= 0) {
    std::fprintf(stderr, "%s: the HTTP server did not start\n", kWho);
    return 1;
  }
  std::printf("== HTTP (process %d, MAX_FILE_SIZE=%" PRId64 ", CACHE_TIMEOUT=%" PRId64
              " ms): %d timed keystrokes per spot after %d untimed\n"
              "   keystroke: POST /analyze {code, file_id} + POST /codelens {code}; lens id: the same with "
              "file_id on "
              "/codelens too;\n"
              "   floor: the keystroke's two requests again (result cache); cold: the same text + a comment "
              "line under a "
              "new file_id.\n"
              "   Columns: p50/p95 over cold p50; differ: keystrokes whose answers are not the cold ones\n",
              static_cast<int>(child.pid()), settings.MAX_FILE_SIZE, settings.CACHE_TIMEOUT, o.pairs,
              kWarmupKeystrokes);
  print_http_header();
  std::fflush(stdout);
  int status = 0;
  try {
    Connection http(child.port);
    int serial = 0;
    std::vector<HttpCell> cells;
    for (const Text& t : texts) {
      for (int kind = 0; kind < kKinds; ++kind) {
        cells.push_back(http_cell(http, t, static_cast<Kind>(kind), o.pairs, serial));
        print_http_row(t, static_cast<Kind>(kind), cells.back());
      }
    }
    print_http_split(texts, cells);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    status = 1;
  }
  const int child_status = guard.stop();
  if (child_status != 0) {
    std::fprintf(stderr, "%s: the HTTP server exited with status %d\n", kWho, child_status);
    status = 1;
  }
  return status;
}

// ---- LSP -----------------------------------------------------------------------------------

using zorbel::testkit::json_string;

// This process's environment with ZORBEL_MAX_FILE_SIZE set to kMaxFileSize (PATH is added by
// run_program).
std::vector<std::string> lsp_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("ZORBEL_MAX_FILE_SIZE=") || entry.starts_with("PATH=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("ZORBEL_MAX_FILE_SIZE=" + std::to_string(kMaxFileSize));
  return env;
}

// zorbel_lsp in a child process, initialized without workspace folders, its stderr to a file.
class LspServer {
 public:
  LspServer(const Options& o, const std::string& stderr_path) : LspServer(o, o.zorbel_lsp, stderr_path) {}
  LspServer(const Options& o, const std::string& program, const std::string& stderr_path)
      : stderr_path_(stderr_path) {
    zorbel::testkit::ProgramStreams streams;
    streams.pipe_stdin = true;
    streams.pipe_stdout = true;
    streams.stderr_path = stderr_path;
    std::remove(stderr_path.c_str());
    const std::vector<std::string> env = lsp_environment();
    process_ = zorbel::testkit::ChildProcess::run_program({program}, streams, &env);
    zorbel::testkit::LspConnectionOptions options;
    options.answer_server_requests = true;
    const int to = process_.take_input_fd();
    const int from = process_.take_output_fd();
    rpc_ = std::make_unique<zorbel::testkit::LspConnection>(to, from, std::move(options));
    answer(
        "initialize",
        "{\"processId\":" + std::to_string(::getpid()) +
            ",\"rootUri\":null,\"capabilities\":{\"textDocument\":{\"codeLens\":{},"
            "\"synchronization\":{\"didSave\":true}}}" +
            (o.callers.empty() ? ""
                               : ",\"initializationOptions\":{\"callers\":" + json_string(o.callers) + "}") +
            "}");
    rpc_->notify("initialized", "{}");
  }
  ~LspServer() { stop(); }
  LspServer(const LspServer&) = delete;
  LspServer& operator=(const LspServer&) = delete;

  pid_t pid() const { return process_.pid(); }

  // The result of a request as JSON text. Throws RunError on an error answer or none.
  std::string answer(std::string_view method, std::string_view params) {
    const std::optional<zorbel::testkit::LspMessage> m =
        rpc_->wait_answer(rpc_->request(method, params), kLong);
    if (!m) throw RunError(std::string(method) + ": no answer from zorbel_lsp (log: " + stderr_path_ + ")");
    if (m->has("error") || !m->has("result")) {
      throw RunError(std::string(method) + ": " + m->text.substr(0, 300));
    }
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    (*m->json)["result"].Accept(w);
    return out.GetString();
  }

  void notify(std::string_view method, std::string_view params) { rpc_->notify(method, params); }

  std::string lenses(const std::string& uri) {
    return answer("textDocument/codeLens", "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}");
  }

  // Takes the diagnostics received so far out of the inbox.
  void drop_notifications() {
    while (rpc_->wait_notification(
        "textDocument/publishDiagnostics", [](const zorbel::testkit::LspMessage&) { return true; },
        std::chrono::milliseconds(0))) {
    }
  }

  // Its exit status (-1 when it had to be killed); later calls return the first.
  int stop() {
    if (stopped_) return status_;
    stopped_ = true;
    rpc_->wait_answer(rpc_->request("shutdown", "null"), std::chrono::seconds(20));
    rpc_->notify("exit", "null");
    rpc_->close_output();
    status_ = process_.wait(std::chrono::seconds(20));
    rpc_->join_reader();
    return status_;
  }

 private:
  std::string stderr_path_;
  zorbel::testkit::ChildProcess process_;
  std::unique_ptr<zorbel::testkit::LspConnection> rpc_;
  bool stopped_ = false;
  int status_ = 0;
};

std::string did_open_params(const std::string& uri, const std::string& text) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) +
         ",\"languageId\":\"python\",\"version\":1,\"text\":" + json_string(text) + "}}";
}

// The UTF-16 length of text[from, to).
int utf16_units(const std::string& text, std::size_t from, std::size_t to) {
  int units = 0;
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The didChange notifications of typing `keys` at byte `at` of `text`, as an editor sends them:
// one character each, an empty range at the cursor, versions from `version` on.
class Typist {
 public:
  Typist(std::string uri, const std::string& text, std::size_t at, int version)
      : uri_(std::move(uri)), version_(version) {
    line_ = line_of(text, at) - 1;
    const std::size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    character_ = utf16_units(text, newline == std::string::npos ? 0 : newline + 1, at);
  }

  std::string next(char c) {
    const std::string position =
        "{\"line\":" + std::to_string(line_) + ",\"character\":" + std::to_string(character_) + "}";
    const char key[2] = {c, '\0'};
    std::string params = "{\"textDocument\":{\"uri\":" + json_string(uri_) +
                         ",\"version\":" + std::to_string(++version_) +
                         "},\"contentChanges\":[{\"range\":{\"start\":" + position + ",\"end\":" + position +
                         "},\"text\":" + json_string(key) + "}]}";
    if (c == '\n') {
      ++line_;
      character_ = 0;
    } else {
      ++character_;
    }
    return params;
  }

 private:
  std::string uri_;
  int version_;
  int line_ = 0;
  int character_ = 0;
};

struct LspCell {
  bool ran = false;
  int line = 0;
  Series keystroke, lenses, cold;
  int differ = 0;  // keystrokes whose lenses are not the cold document's
};

LspCell lsp_cell(LspServer& server, LspServer& cold_server, const Text& t, Kind kind, int pairs,
                 int& serial) {
  LspCell cell;
  const Spot& spot = t.spots[kind];
  if (!spot.found()) return cell;
  cell.ran = true;
  cell.line = spot.line;
  const std::string tag = std::to_string(++serial);
  const std::string uri = "file:///tmp/keystroke_driver/typed_" + tag + ".py";
  server.notify("textDocument/didOpen", did_open_params(uri, t.text));
  server.lenses(uri);  // opened and analysed before the first keystroke
  Typist typist(uri, t.text, spot.at, 1);
  const std::size_t count = static_cast<std::size_t>(kWarmupKeystrokes + pairs);
  const std::string keys = spot.keys(kind, count);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string change = typist.next(keys[n]);
    const std::string cold_uri = "file:///tmp/keystroke_driver/cold_" + tag + "_" + std::to_string(n) + ".py";
    const std::string cold_open =
        did_open_params(cold_uri, typed_text(t, kind, n + 1, "# cold " + std::to_string(n) + "\n"));
    std::string typed_lenses, cold_lenses;
    double k_ms = 0, l_ms = 0, c_ms = 0;
    const auto keystroke = [&] {
      const Clock::time_point t0 = Clock::now();
      server.notify("textDocument/didChange", change);
      typed_lenses = server.lenses(uri);
      k_ms = ms_since(t0);
      const Clock::time_point t1 = Clock::now();
      server.lenses(uri);
      l_ms = ms_since(t1);
    };
    const auto cold = [&] {
      const Clock::time_point t0 = Clock::now();
      cold_server.notify("textDocument/didOpen", cold_open);
      cold_lenses = cold_server.lenses(cold_uri);
      c_ms = ms_since(t0);
      cold_server.notify("textDocument/didClose",
                         "{\"textDocument\":{\"uri\":" + json_string(cold_uri) + "}}");
      cold_server.lenses(cold_uri);  // answered (with none) once the close is done
    };
    if (n % 2 == 0) {
      keystroke();
      cold();
    } else {
      cold();
      keystroke();
    }
    server.drop_notifications();
    cold_server.drop_notifications();
    if (n < static_cast<std::size_t>(kWarmupKeystrokes)) continue;
    cell.keystroke.ms.push_back(k_ms);
    cell.lenses.ms.push_back(l_ms);
    cell.cold.ms.push_back(c_ms);
    cell.differ += typed_lenses != cold_lenses ? 1 : 0;
  }
  server.notify("textDocument/didClose", "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}");
  server.lenses(uri);
  return cell;
}

void print_lsp_header() {
  std::printf("%-13s %-13s %6s %9s %9s %15s %15s  %s\n", "text", "spot", "line", "cold p50", "key p50",
              "keystroke", "lenses alone", "differ");
}

void print_lsp_row(const Text& t, Kind kind, const LspCell& c) {
  if (!c.ran) {
    std::printf("%-13s %-13s %6s %9s %9s %15s %15s  %s\n", t.label.c_str(), kKindNames[kind], "-", "-", "-",
                "-", "-", "-");
    return;
  }
  const double cold50 = c.cold.p50();
  std::printf("%-13s %-13s %6d %7.2fms %7.2fms %15s %15s  %d\n", t.label.c_str(), kKindNames[kind], c.line,
              cold50, c.keystroke.p50(), ratios(c.keystroke, cold50).c_str(),
              ratios(c.lenses, cold50).c_str(), c.differ);
  std::fflush(stdout);
}

// The first definition line (`def`, `async def` or `class`, any indentation, no decorator
// above it) from byte `bytes` of `text` on before which the text parses without an error: a
// file of about that size that ends where a definition would start.
std::string prefix_of(const std::string& text, std::size_t bytes) {
  zorbel::bench::BareParser parser = zorbel::bench::make_bare_parser();
  std::string_view previous;  // the last line that is not blank
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = line_end(text, at);
    const std::string_view line(text.data() + at, end - at);
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) {
      at = end + 1;
      continue;
    }
    const std::string_view code = line.substr(first);
    const bool definition =
        code.starts_with("def ") || code.starts_with("async def ") || code.starts_with("class ");
    const bool decorated = previous.find_first_not_of(' ') != std::string_view::npos &&
                           previous.substr(previous.find_first_not_of(' ')).starts_with("@");
    if (at >= bytes && definition && !decorated) {
      const std::unique_ptr<TSTree, TreeDeleter> tree(
          ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(at)));
      if (tree && !ts_node_has_error(ts_tree_root_node(tree.get()))) return text.substr(0, at);
    }
    previous = line;
    at = end + 1;
  }
  throw RunError("no definition line past " + std::to_string(bytes) + " bytes");
}

// The stream: `changes` one-character changes back to back into a document of `text`, typed at
// its function body spot, then its lenses; printed with the resident size around it and the
// lenses of a fresh server for the final text.
void lsp_stream(const Options& o, const std::string& log_dir, const std::string& what,
                const std::string& text) {
  const std::array<Spot, kKinds> spots = find_spots(text, 0);
  const Spot& spot = spots[kFunctionBody];
  if (!spot.found()) throw RunError("stream: no function body spot");
  const std::string uri = "file:///tmp/keystroke_driver/stream.py";
  const std::string keys = spot.keys(kFunctionBody, static_cast<std::size_t>(o.stream));
  std::vector<std::string> changes;
  Typist typist(uri, text, spot.at, 1);
  for (const char c : keys) changes.push_back(typist.next(c));
  std::string final_text = text;
  final_text.insert(spot.at, keys);

  std::string streamed;
  double seconds = 0;
  long before_kb = 0, after_kb = 0, hwm_kb = 0, rest_kb = 0;
  {
    LspServer server(o, log_dir + "/keystroke_driver_stream.log");
    server.notify("textDocument/didOpen", did_open_params(uri, text));
    server.lenses(uri);
    before_kb = zorbel::testkit::proc_status_kb(server.pid(), "VmRSS");
    const Clock::time_point t0 = Clock::now();
    for (const std::string& change : changes) server.notify("textDocument/didChange", change);
    streamed = server.lenses(uri);
    seconds = ms_since(t0) / 1000.0;
    after_kb = zorbel::testkit::proc_status_kb(server.pid(), "VmRSS");
    hwm_kb = zorbel::testkit::proc_status_kb(server.pid(), "VmHWM");
    // The records of the last seconds expire and the heap is trimmed once the server is quiet.
    std::this_thread::sleep_for(kRest);
    rest_kb = zorbel::testkit::proc_status_kb(server.pid(), "VmRSS");
    server.drop_notifications();
    if (const int status = server.stop(); status != 0) {
      throw RunError("stream: zorbel_lsp exited with status " + std::to_string(status));
    }
  }
  std::string fresh;
  {
    LspServer server(o, log_dir + "/keystroke_driver_fresh.log");
    server.notify("textDocument/didOpen", did_open_params(uri, final_text));
    fresh = server.lenses(uri);
    server.drop_notifications();
    server.stop();
  }
  const double rate = static_cast<double>(o.stream) / seconds;
  std::printf(
      "  %s, %zu bytes, typed at line %d: %d changes + lenses in %.1f ms = %.0f changes/s; goal >= %.0f/s: "
      "%s\n"
      "    RSS %.1f MB before the first change, %.1f MB after the lenses (VmHWM %.1f MB), %.1f MB %lld s "
      "later; "
      "lenses (%zu bytes) vs a fresh server's for the final text: %s\n",
      what.c_str(), text.size(), spot.line, o.stream, seconds * 1000, rate, kStreamGoal,
      rate >= kStreamGoal ? "met" : "not met", mb(before_kb), mb(after_kb), mb(hwm_kb), mb(rest_kb),
      static_cast<long long>(kRest.count()), streamed.size(), streamed == fresh ? "equal" : "different");
  std::fflush(stdout);
}

// The typing table: per text, a server holding the typed document and one the cold documents.
// Open documents count each other's calls, so in one server the cold document of a text would be
// answered with the typed document's callers too (twice the work, other titles).
void run_lsp_typing(const std::vector<Text>& texts, const Options& o, const std::string& log_dir) {
  std::printf(
      "== LSP (%s, no workspace folders, callers: %s, ZORBEL_MAX_FILE_SIZE=%" PRId64
      "): %d timed keystrokes per spot after %d untimed\n"
      "   keystroke: didChange (one character, a range) + codeLens until the lenses arrive; lenses alone: "
      "codeLens again;\n"
      "   cold: didOpen of the same text + a comment line under a new URI (a second server) + codeLens. "
      "Columns: "
      "p50/p95 over cold p50;\n"
      "   differ: keystrokes whose lenses are not the cold document's\n",
      o.zorbel_lsp.c_str(), o.callers.empty() ? "the server's default" : o.callers.c_str(), kMaxFileSize,
      o.pairs, kWarmupKeystrokes);
  print_lsp_header();
  std::fflush(stdout);
  int serial = 0;
  for (const Text& t : texts) {
    LspServer server(o, log_dir + "/keystroke_driver_typed.log");
    LspServer cold_server(o, log_dir + "/keystroke_driver_cold.log");
    for (int kind = 0; kind < kKinds; ++kind) {
      print_lsp_row(t, static_cast<Kind>(kind),
                    lsp_cell(server, cold_server, t, static_cast<Kind>(kind), o.pairs, serial));
    }
    for (LspServer* s : {&server, &cold_server}) {
      if (const int status = s->stop(); status != 0) {
        throw RunError("zorbel_lsp exited with status " + std::to_string(status));
      }
    }
  }
}

// ---- against an earlier build ----------------------------------------------------------------

struct BaselineCell {
  bool ran = false;
  int line = 0;
  Series current, baseline;
  int differ = 0;  // keystrokes whose lenses are not the same from the two builds
};

// The keystrokes of `kind` typed into the same document opened in both servers: each keystroke
// sent to one and then to the other, which goes first alternating, each timed from its didChange
// to its lenses.
BaselineCell baseline_cell(LspServer& current, LspServer& baseline, const Text& t, Kind kind, int pairs,
                           int& serial) {
  BaselineCell cell;
  const Spot& spot = t.spots[kind];
  if (!spot.found()) return cell;
  cell.ran = true;
  cell.line = spot.line;
  const std::string uri = "file:///tmp/keystroke_driver/compared_" + std::to_string(++serial) + ".py";
  LspServer* const servers[2] = {&current, &baseline};
  for (LspServer* s : servers) {
    s->notify("textDocument/didOpen", did_open_params(uri, t.text));
    s->lenses(uri);  // opened and analysed before the first keystroke
  }
  Typist typist(uri, t.text, spot.at, 1);
  const std::size_t count = static_cast<std::size_t>(kWarmupKeystrokes + pairs);
  const std::string keys = spot.keys(kind, count);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string change = typist.next(keys[n]);
    std::string lenses[2];
    double ms[2] = {0, 0};
    const auto keystroke = [&](int which) {
      const Clock::time_point t0 = Clock::now();
      servers[which]->notify("textDocument/didChange", change);
      lenses[which] = servers[which]->lenses(uri);
      ms[which] = ms_since(t0);
    };
    const int first = static_cast<int>(n % 2);
    keystroke(first);
    keystroke(1 - first);
    for (LspServer* s : servers) s->drop_notifications();
    if (n < static_cast<std::size_t>(kWarmupKeystrokes)) continue;
    cell.current.ms.push_back(ms[0]);
    cell.baseline.ms.push_back(ms[1]);
    cell.differ += lenses[0] != lenses[1] ? 1 : 0;
  }
  for (LspServer* s : servers) {
    s->notify("textDocument/didClose", "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}");
    s->lenses(uri);
  }
  return cell;
}

constexpr double kBaselineGoal = 0.5;  // a keystroke's p50 over the earlier build's

void print_baseline_row(const Text& t, Kind kind, const BaselineCell& c) {
  if (!c.ran) {
    std::printf("%-13s %-13s %6s %10s %11s %10s %11s %9s  %-16s %s\n", t.label.c_str(), kKindNames[kind], "-",
                "-", "-", "-", "-", "-", "-", "-");
    return;
  }
  const double ratio = c.current.p50() / c.baseline.p50();
  char goal[32];
  std::snprintf(goal, sizeof goal, "<= %.1fx: %s", kBaselineGoal, ratio <= kBaselineGoal ? "met" : "not met");
  std::printf("%-13s %-13s %6d %8.2fms %9.2fms %8.2fms %9.2fms %8.3fx  %-16s %d\n", t.label.c_str(),
              kKindNames[kind], c.line, c.current.p50(), c.baseline.p50(), c.current.p95(), c.baseline.p95(),
              ratio, goal, c.differ);
  std::fflush(stdout);
}

// This build's zorbel_lsp against the earlier one at --baseline-lsp, keystroke for keystroke, in
// the 100 KB texts and in python_corpus(205'000), clean and broken.
void run_lsp_baseline(const std::vector<Text>& texts, const Options& o, const std::string& log_dir) {
  std::vector<Text> compared;
  for (const Text& t : texts) {
    if (t.label.starts_with("100KB")) compared.push_back(t);
  }
  for (Text& t : texts_of("105KB", kStreamBytes, 0)) compared.push_back(std::move(t));
  std::printf(
      "== LSP against an earlier build: %s (this) and %s (earlier), callers: %s, "
      "ZORBEL_MAX_FILE_SIZE=%" PRId64
      "; %d timed keystrokes per spot after %d untimed\n"
      "   the same document open in both; each keystroke (didChange of one character, a range, + codeLens "
      "until "
      "the lenses arrive)\n"
      "   sent to both, which goes first alternating. Columns: p50 and p95 of each, this p50 / earlier p50;\n"
      "   differ: keystrokes whose lenses are not the same from the two builds\n",
      o.zorbel_lsp.c_str(), o.baseline_lsp.c_str(),
      o.callers.empty() ? "the servers' default" : o.callers.c_str(), kMaxFileSize, o.pairs,
      kWarmupKeystrokes);
  for (const Text& t : compared) {
    if (t.label.starts_with("105KB") && t.broken_line == 0) {
      std::printf("   105KB: python_corpus(205'000), %zu bytes, %zu modules\n", t.text.size(), t.modules);
    }
  }
  std::printf("%-13s %-13s %6s %10s %11s %10s %11s %9s  %-16s %s\n", "text", "spot", "line", "this p50",
              "earlier p50", "this p95", "earlier p95", "this/earl", "goal (p50)", "differ");
  std::fflush(stdout);
  int serial = 0;
  for (const Text& t : compared) {
    LspServer current(o, o.zorbel_lsp, log_dir + "/keystroke_driver_this.log");
    LspServer baseline(o, o.baseline_lsp, log_dir + "/keystroke_driver_earlier.log");
    for (int kind = 0; kind < kKinds; ++kind) {
      print_baseline_row(t, static_cast<Kind>(kind),
                         baseline_cell(current, baseline, t, static_cast<Kind>(kind), o.pairs, serial));
    }
    for (LspServer* s : {&current, &baseline}) {
      if (const int status = s->stop(); status != 0) {
        throw RunError("zorbel_lsp exited with status " + std::to_string(status));
      }
    }
  }
}

int run_lsp(const std::vector<Text>& texts, const Options& o) {
  const std::string log_dir = std::filesystem::temp_directory_path().string();
  try {
    if (o.only.empty() || o.only == "lsp") run_lsp_typing(texts, o, log_dir);
    if (!o.baseline_lsp.empty() && o.only != "stream") run_lsp_baseline(texts, o, log_dir);
    if (o.stream > 0 && o.only != "baseline") {
      std::printf("== LSP stream: %d one-character didChange messages back to back, then codeLens\n",
                  o.stream);
      const zorbel::bench::PythonCorpus& named = zorbel::bench::python_corpus(kStreamBytes);
      lsp_stream(o, log_dir, "python_corpus(205'000) (" + std::to_string(named.modules) + " modules)",
                 named.text);
      lsp_stream(o, log_dir, "python_corpus(1'000'000) cut before a definition at 205'000",
                 prefix_of(zorbel::bench::python_corpus(1'000'000).text, kStreamBytes));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }
  return 0;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    const std::string name = arg.substr(2, eq - 2);
    const std::string value = arg.substr(eq + 1);
    if (name == "zorbel-lsp") {
      o.zorbel_lsp = value;
    } else if (name == "baseline-lsp") {
      o.baseline_lsp = value;
    } else if (name == "callers") {
      if (value != "name" && value != "possible" && value != "resolved") return false;
      o.callers = value;
    } else if (name == "only") {
      if (value != "http" && value != "lsp" && value != "stream" && value != "baseline") return false;
      o.only = value;
    } else if (name == "pairs" || name == "stream") {
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < (name == "pairs" ? 1 : 0) || v > 1'000'000) return false;
      (name == "pairs" ? o.pairs : o.stream) = static_cast<int>(v);
    } else {
      return false;
    }
  }
  if (o.only == "baseline" && o.baseline_lsp.empty()) return false;
  if (!o.baseline_lsp.empty() && o.zorbel_lsp.empty()) return false;
  return (o.only != "lsp" && o.only != "stream") || !o.zorbel_lsp.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--zorbel-lsp=PATH] [--baseline-lsp=PATH] [--pairs=N] [--stream=N]\n"
                 "       [--only=http|lsp|stream|baseline] [--callers=name|possible|resolved]\n"
                 "       (defaults 20 timed keystrokes per spot, 2000 streamed changes)\n",
                 kWho);
    return 2;
  }
  zorbel::testkit::stop_children_on_signals();
  std::printf(
      "keystroke_driver: typing at four spots of each text, one character per keystroke, against cold "
      "analyses of the same texts; wall clock in the client\n");
  std::printf("load average at start: %s\n", zorbel::testkit::load_average().c_str());

  std::vector<Text> texts;
  try {
    for (Text& t : texts_of("100KB", 100'000, 0.2)) texts.push_back(std::move(t));
    for (Text& t : texts_of("1MB", 1'000'000, 0.1)) texts.push_back(std::move(t));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kWho, e.what());
    return 1;
  }
  for (const Text& t : texts) {
    std::printf("  %-13s %zu bytes, %zu modules", t.label.c_str(), t.text.size(), t.modules);
    if (t.broken_line != 0) std::printf(", \"%.*s\" at line %d", 14, kBrokenLine.data(), t.broken_line);
    std::printf("; spots:");
    for (int kind = 0; kind < kKinds; ++kind) {
      if (t.spots[kind].found()) {
        std::printf(" %s line %d,", kKindNames[kind], t.spots[kind].line);
      } else {
        std::printf(" %s -,", kKindNames[kind]);
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);

  int status = 0;
  if (o.only.empty() || o.only == "http") status |= run_http(texts, o);
  if (o.only != "http" && !o.zorbel_lsp.empty()) status |= run_lsp(texts, o);
  std::printf("load average at end: %s\n", zorbel::testkit::load_average().c_str());
  return status;
}

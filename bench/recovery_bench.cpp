// How much of a file survives one syntax error: the whole-text parse (PythonParser::get_tree and
// analyze_tree) against the block analysis (analyze_blocks and merge_record, text_blocks.h).
//
// Inputs are top-level standard-library modules of 4 to 200 KiB, sorted by file name, of which
// --modules (default 52) are taken spread evenly over that list; a module whose clean parse
// already holds a syntax error is skipped. Into each, one broken line is inserted per trial,
// with the indentation of the place it goes:
//   module      before the first top-level statement at or past a quarter of the file's lines
//   func body   before the first statement, so placed, of a top-level function's or a method's
//               body
//   class body  before the first statement, so placed, directly in a top-level class's body
// (the last such statement before the quarter when none lies past it; a statement that does not
// begin its own line is never a place). A function of the clean text that starts on or after the
// place counts, and is kept when the broken text's record holds it with the same name, columns
// and lines one further down. In a function body, functions nested in the statement the line goes
// in front of are not counted unless that statement is a definition itself. For module-level
// places the calls are held to the same test (name, line, columns, enclosing function).
//
// Then the cold analysis of a ~1 MB text, clean and with an unclosed bracket near line 200, by
// both ways and by the bare tree-sitter parse: medians of interleaved runs in thread CPU time.
//
//   build-bench/bench/recovery_bench [--modules=N] [--runs=N] [--show=K]
//
// --show=K lists up to K lost functions per block cell below the goal. Other arguments are
// ignored, so scripts/bench may pass its Google Benchmark flags. Exits 1 when the block record of
// a clean module differs from its whole-text record: the shares would then measure that too.
//
// Not thread-safe: one thread.
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/parser/block_analysis.h"
#include "app/parser/python_parser.h"
#include "bare_parse.h"
#include "driver_flags.h"
#include "paired_timing.h"
#include "python_corpus.h"

namespace {

using zorbel::AnalysisRecord;

constexpr std::size_t kMinModuleBytes = 4 * 1024;
constexpr std::size_t kMaxModuleBytes = 200 * 1024;
constexpr double kGoal = 0.99;

// ---- inputs ------------------------------------------------------------------------------

struct Module {
  std::string name;
  std::string text;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The top-level modules of the size range sorted by file name, and `count` of them spread evenly
// over that list: the middle one of each of `count` equal stretches.
std::vector<Module> spread_modules(std::size_t count, std::size_t& eligible) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const fs::directory_entry& e : fs::directory_iterator(zorbel::bench::python_stdlib_dir())) {
    if (e.path().extension() != ".py" || !e.is_regular_file()) continue;
    if (e.file_size() >= kMinModuleBytes && e.file_size() <= kMaxModuleBytes) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  eligible = paths.size();
  count = std::min(count, paths.size());
  std::vector<Module> out;
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path& p = paths[(2 * i + 1) * paths.size() / (2 * count)];
    out.push_back(Module{p.filename().string(), read_text(p)});
  }
  return out;
}

// ---- the block analysis ------------------------------------------------------------------

// The blocks of `text` analysed from scratch: no earlier text to reuse blocks of, and the last
// argument `{}` (no runner) parses every block on the calling thread.
std::unique_ptr<zorbel::BlockedText> cold_blocks(const std::string& text) {
  return zorbel::analyze_blocks(text, nullptr, {}, {});
}

AnalysisRecord analyze_in_blocks(const std::string& text) {
  const auto blocks = cold_blocks(text);
  return blocks ? zorbel::merge_record(*blocks, text) : AnalysisRecord{};
}

// ---- places in the clean tree ------------------------------------------------------------

enum PlaceKind { kModuleLevel, kFunctionBody, kClassBody, kPlaceKinds };
constexpr const char* kPlaceNames[kPlaceKinds] = {"module", "func body", "class body"};

struct Place {
  uint32_t row = 0;    // of the statement the line goes in front of, from 0
  std::string indent;  // that line's leading white space
  // Rows [nested_begin, nested_end] whose functions are not counted; empty when begin > end.
  uint32_t nested_begin = 1;
  uint32_t nested_end = 0;
};

bool has_type(TSNode node, const char* type) { return std::strcmp(ts_node_type(node), type) == 0; }

// The statements of a module or block node: its named children but comments.
std::vector<TSNode> statements(TSNode parent) {
  std::vector<TSNode> out;
  const uint32_t n = ts_node_named_child_count(parent);
  for (uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_named_child(parent, i);
    if (!has_type(child, "comment")) out.push_back(child);
  }
  return out;
}

// The definition a statement makes, decorators looked through; the statement itself otherwise.
TSNode definition_of(TSNode statement) {
  if (!has_type(statement, "decorated_definition")) return statement;
  return ts_node_child_by_field_name(statement, "definition", 10);
}

std::vector<TSNode> body_statements(TSNode definition) {
  const TSNode body = ts_node_child_by_field_name(definition, "body", 4);
  return ts_node_is_null(body) ? std::vector<TSNode>{} : statements(body);
}

bool is_definition(TSNode statement) {
  const TSNode d = definition_of(statement);
  return has_type(d, "function_definition") || has_type(d, "class_definition");
}

// Byte offsets of every line's start.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

std::string leading_blanks(std::string_view text, std::size_t line_start) {
  std::size_t i = line_start;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(line_start, i - line_start));
}

// The place in front of the first of `candidates` that begins its own line on or past row
// `quarter`, else the last that begins its own line; nullopt when none does. With
// `skip_nested`, the functions nested in a statement that is no definition do not count.
std::optional<Place> pick_place(const std::vector<TSNode>& candidates, std::string_view text,
                                const std::vector<std::size_t>& starts, uint32_t quarter, bool skip_nested) {
  std::optional<Place> picked;
  for (const TSNode s : candidates) {
    const TSPoint at = ts_node_start_point(s);
    const std::string indent = leading_blanks(text, starts[at.row]);
    if (indent.size() != at.column) continue;
    picked = Place{at.row, indent};
    if (skip_nested && !is_definition(s)) {
      picked->nested_begin = at.row;
      picked->nested_end = ts_node_end_point(s).row;
    }
    if (at.row >= quarter) break;
  }
  return picked;
}

// The top-level classes' definitions.
std::vector<TSNode> top_level_classes(TSNode root) {
  std::vector<TSNode> out;
  for (const TSNode s : statements(root)) {
    if (has_type(definition_of(s), "class_definition")) out.push_back(definition_of(s));
  }
  return out;
}

// The top-level functions and the methods of top-level classes, in file order.
std::vector<TSNode> functions_and_methods(TSNode root) {
  std::vector<TSNode> out;
  for (const TSNode s : statements(root)) {
    const TSNode d = definition_of(s);
    if (has_type(d, "function_definition")) out.push_back(d);
    if (!has_type(d, "class_definition")) continue;
    for (const TSNode m : body_statements(d)) {
      if (has_type(definition_of(m), "function_definition")) out.push_back(definition_of(m));
    }
  }
  return out;
}

std::array<std::optional<Place>, kPlaceKinds> find_places(const zorbel::ParseTree& tree) {
  const std::string_view text = tree.source;
  const std::vector<std::size_t> starts = line_starts(text);
  const auto quarter = static_cast<uint32_t>(starts.size() / 4);
  const TSNode root = tree.root();
  std::vector<TSNode> in_functions;
  for (const TSNode f : functions_and_methods(root)) {
    for (const TSNode s : body_statements(f)) in_functions.push_back(s);
  }
  std::vector<TSNode> in_classes;
  for (const TSNode c : top_level_classes(root)) {
    for (const TSNode s : body_statements(c)) in_classes.push_back(s);
  }
  std::array<std::optional<Place>, kPlaceKinds> places;
  places[kModuleLevel] = pick_place(statements(root), text, starts, quarter, false);
  places[kFunctionBody] = pick_place(in_functions, text, starts, quarter, true);
  places[kClassBody] = pick_place(in_classes, text, starts, quarter, false);
  return places;
}

// ---- breakages ---------------------------------------------------------------------------

struct Breakage {
  const char* label;
  const char* deeper;  // indentation added to the place's
  const char* code;
};

constexpr Breakage kBreakages[] = {
    {"x = foo(1, [2,", "", "x = foo(1, [2,"}, {"y = (a +", "", "y = (a +"},
    {"z = {'k': 1,", "", "z = {'k': 1,"},     {"def broken(a, b", "", "def broken(a, b"},
    {"if a == b", "", "if a == b"},           {"s = 'abc", "", "s = 'abc"},
    {"return (+4 cols)", "    ", "return"},
};
constexpr std::size_t kBreakageCount = std::size(kBreakages);

// `text` with the breakage's line inserted in front of row `place.row`.
std::string broken_text(const std::string& text, const Place& place, const Breakage& b) {
  const std::size_t at = line_starts(text)[place.row];
  return text.substr(0, at) + place.indent + b.deeper + b.code + "\n" + text.substr(at);
}

// ---- what survives -----------------------------------------------------------------------

using FunctionKey = std::tuple<std::string_view, int64_t, int64_t, int64_t, int64_t>;
using CallKey = std::tuple<std::string_view, int64_t, int64_t, int64_t, std::optional<std::string_view>>;

std::set<FunctionKey> function_keys(const AnalysisRecord& r) {
  std::set<FunctionKey> keys;
  for (const zorbel::FunctionView f : r.functions) {
    keys.emplace(f.name(), f.line(), f.end_line(), f.start_column(), f.end_column());
  }
  return keys;
}

std::set<CallKey> call_keys(const AnalysisRecord& r) {
  std::set<CallKey> keys;
  for (const zorbel::CallView c : r.calls)
    keys.emplace(c.name(), c.line(), c.column(), c.end_column(), c.caller_function());
  return keys;
}

struct Share {
  std::size_t counted = 0;
  std::size_t whole = 0;   // kept by the whole-text parse
  std::size_t blocks = 0;  // kept by the block analysis
};

double share(std::size_t kept, std::size_t counted) {
  return counted == 0 ? 1.0 : static_cast<double>(kept) / static_cast<double>(counted);
}

// One trial's broken records, with the clean record they are held to.
struct Trial {
  const AnalysisRecord& clean;
  const Place& place;
  AnalysisRecord whole;
  AnalysisRecord blocks;
  bool still_clean = false;  // the whole parse of the broken text found no syntax error
};

bool counts(const Place& place, int64_t clean_line) {
  const int64_t row = clean_line - 1;
  if (row < place.row) return false;
  return row < place.nested_begin || row > place.nested_end;
}

// Tallies the clean functions that count, and those each way keeps; the ones blocks lose go to
// `lost` (up to `show` of them).
Share functions_kept(const Trial& t, std::size_t show, std::vector<std::string>& lost) {
  const std::set<FunctionKey> whole = function_keys(t.whole);
  const std::set<FunctionKey> blocks = function_keys(t.blocks);
  Share s;
  for (const zorbel::FunctionView f : t.clean.functions) {
    if (!counts(t.place, f.line())) continue;
    const FunctionKey moved{f.name(), f.line() + 1, f.end_line() + 1, f.start_column(), f.end_column()};
    ++s.counted;
    s.whole += whole.count(moved);
    if (blocks.count(moved) != 0) {
      ++s.blocks;
    } else if (lost.size() < show) {
      lost.push_back(std::string(f.name()) + " (clean line " + std::to_string(f.line()) + ")");
    }
  }
  return s;
}

Share calls_kept(const Trial& t) {
  const std::set<CallKey> whole = call_keys(t.whole);
  const std::set<CallKey> blocks = call_keys(t.blocks);
  Share s;
  for (const zorbel::CallView c : t.clean.calls) {
    if (!counts(t.place, c.line())) continue;
    const CallKey moved{c.name(), c.line() + 1, c.column(), c.end_column(), c.caller_function()};
    ++s.counted;
    s.whole += whole.count(moved);
    s.blocks += blocks.count(moved);
  }
  return s;
}

void add(Share& total, const Share& s) {
  total.counted += s.counted;
  total.whole += s.whole;
  total.blocks += s.blocks;
}

// ---- the recovery measurement ------------------------------------------------------------

struct Cell {
  std::size_t modules = 0;
  std::size_t still_clean = 0;
  Share functions;
  Share calls;
  std::vector<std::string> lost;  // "module:line: function" examples
};
using Table = std::array<std::array<Cell, kPlaceKinds>, kBreakageCount>;

struct Corpus {
  std::size_t eligible = 0;
  std::size_t taken = 0;
  std::vector<std::string> skipped;      // clean parse with a syntax error, or no tree
  std::vector<std::string> disagreeing;  // clean block record differs from the whole one
};

void run_module(zorbel::PythonParser& parser, const Module& m, std::size_t show, Table& table,
                Corpus& corpus) {
  const auto tree = parser.get_tree(m.text);
  if (!tree || ts_node_has_error(tree->root())) {
    corpus.skipped.push_back(m.name);
    return;
  }
  const AnalysisRecord clean = parser.analyze_tree(tree.get(), m.text);
  if (!(analyze_in_blocks(m.text) == clean)) corpus.disagreeing.push_back(m.name);
  const auto places = find_places(*tree);
  for (std::size_t b = 0; b < kBreakageCount; ++b) {
    for (std::size_t k = 0; k < kPlaceKinds; ++k) {
      if (!places[k]) continue;
      const std::string text = broken_text(m.text, *places[k], kBreakages[b]);
      Trial t{clean, *places[k], {}, {}, false};
      const auto broken_tree = parser.get_tree(text);
      t.still_clean = broken_tree && !ts_node_has_error(broken_tree->root());
      t.whole = parser.analyze_tree(broken_tree.get(), text);
      t.blocks = analyze_in_blocks(text);
      Cell& cell = table[b][k];
      ++cell.modules;
      cell.still_clean += t.still_clean;
      std::vector<std::string> lost;
      add(cell.functions, functions_kept(t, show, lost));
      if (k == kModuleLevel) add(cell.calls, calls_kept(t));
      for (const std::string& l : lost) {
        if (cell.lost.size() < show)
          cell.lost.push_back(m.name + ":" + std::to_string(places[k]->row + 1) + ": " + l);
      }
    }
  }
}

void print_function_table(const Table& table) {
  std::printf(
      "\nfunctions after the inserted line kept (kept / counted, summed over modules); no error: trials\n"
      "whose broken text the whole parse finds no syntax error in\n");
  std::printf("%-18s %-11s %7s %8s %8s %8s %8s\n", "breakage", "place", "modules", "no error", "counted",
              "whole", "blocks");
  const Cell* worst = nullptr;
  std::size_t worst_b = 0, worst_k = 0;
  bool met = true;
  for (std::size_t b = 0; b < kBreakageCount; ++b) {
    for (std::size_t k = 0; k < kPlaceKinds; ++k) {
      const Cell& c = table[b][k];
      if (c.modules == 0) continue;
      const double whole = share(c.functions.whole, c.functions.counted);
      const double blocks = share(c.functions.blocks, c.functions.counted);
      std::printf("%-18s %-11s %7zu %8zu %8zu %8.3f %8.3f\n", kBreakages[b].label, kPlaceNames[k], c.modules,
                  c.still_clean, c.functions.counted, whole, blocks);
      met = met && blocks >= kGoal;
      if (worst == nullptr || blocks < share(worst->functions.blocks, worst->functions.counted)) {
        worst = &c;
        worst_b = b;
        worst_k = k;
      }
    }
  }
  if (worst != nullptr) {
    std::printf("worst block cell: %s / %s: %.3f (%zu of %zu)\n", kBreakages[worst_b].label,
                kPlaceNames[worst_k], share(worst->functions.blocks, worst->functions.counted),
                worst->functions.blocks, worst->functions.counted);
  }
  std::printf("goal >= %.2f in every cell: %s\n", kGoal, met ? "met" : "not met");
}

void print_call_table(const Table& table) {
  std::printf("\ncalls after the inserted line kept, module-level places\n");
  std::printf("%-18s %7s %8s %8s %8s\n", "breakage", "modules", "counted", "whole", "blocks");
  for (std::size_t b = 0; b < kBreakageCount; ++b) {
    const Cell& c = table[b][kModuleLevel];
    std::printf("%-18s %7zu %8zu %8.3f %8.3f\n", kBreakages[b].label, c.modules, c.calls.counted,
                share(c.calls.whole, c.calls.counted), share(c.calls.blocks, c.calls.counted));
  }
}

void print_losses(const Table& table) {
  for (std::size_t b = 0; b < kBreakageCount; ++b) {
    for (std::size_t k = 0; k < kPlaceKinds; ++k) {
      const Cell& c = table[b][k];
      if (c.lost.empty() || share(c.functions.blocks, c.functions.counted) >= kGoal) continue;
      std::printf("lost by blocks, %s / %s:\n", kBreakages[b].label, kPlaceNames[k]);
      for (const std::string& l : c.lost) std::printf("  %s\n", l.c_str());
    }
  }
}

bool measure_recovery(std::size_t modules, std::size_t show) {
  Corpus corpus;
  const std::vector<Module> inputs = spread_modules(modules, corpus.eligible);
  corpus.taken = inputs.size();
  zorbel::PythonParser parser;
  Table table{};
  for (const Module& m : inputs) run_module(parser, m, show, table, corpus);
  std::printf("%zu of %zu top-level modules of %s (%zu-%zu KiB, sorted by name, spread evenly), %zu skipped",
              corpus.taken, corpus.eligible, zorbel::bench::python_stdlib_dir().c_str(),
              kMinModuleBytes / 1024, kMaxModuleBytes / 1024, corpus.skipped.size());
  for (const std::string& s : corpus.skipped) std::printf(" %s", s.c_str());
  std::printf("\n");
  print_function_table(table);
  print_call_table(table);
  print_losses(table);
  for (const std::string& d : corpus.disagreeing) {
    std::printf("clean text: the block record differs from the whole one in %s\n", d.c_str());
  }
  return corpus.disagreeing.empty();
}

// ---- cold analysis time ------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Thread CPU seconds of `work`. What it made (tree, blocks, record) is dropped after the clock
// stops: the time is that of having the analysis, not of giving it back.
template <typename Work>
double timed(Work&& work) {
  const double start = zorbel::bench::thread_cpu_seconds();
  [[maybe_unused]] auto made = work();
  return zorbel::bench::thread_cpu_seconds() - start;
}

enum Timed { kBare, kWholeClean, kWholeBroken, kBlocksClean, kBlocksBroken, kTimedCount };
using Work = std::array<std::function<double()>, kTimedCount>;
using Seconds = std::array<std::vector<double>, kTimedCount>;

// One round untimed, then `runs` rounds of every work, each round starting one further along the
// list so that no work always follows the same one.
Seconds interleaved(const Work& work, int runs) {
  Seconds seconds;
  for (int round = -1; round < runs; ++round) {
    for (std::size_t j = 0; j < kTimedCount; ++j) {
      const std::size_t i = (static_cast<std::size_t>(round + 1) + j) % kTimedCount;
      const double s = work[i]();
      if (round >= 0) seconds[i].push_back(s);
    }
  }
  return seconds;
}

// The median of the rounds' ratios top / bottom: the two sides of a round ran close in time, so
// a drift in the machine's speed over the run cancels out.
double median_ratio(const Seconds& seconds, Timed top, Timed bottom) {
  std::vector<double> r;
  for (std::size_t k = 0; k < seconds[top].size(); ++k) r.push_back(seconds[top][k] / seconds[bottom][k]);
  return median(r);
}

double median_ms(const Seconds& seconds, Timed t) { return 1e3 * median(seconds[t]); }

// The place in front of the first top-level statement on or past line 200.
Place near_line_200(zorbel::PythonParser& parser, const std::string& text) {
  const auto tree = parser.get_tree(text);
  if (!tree) throw std::runtime_error("no tree for the 1 MB text");
  for (const TSNode s : statements(tree->root())) {
    const TSPoint at = ts_node_start_point(s);
    if (at.row >= 199 && at.column == 0) return Place{at.row, ""};
  }
  throw std::runtime_error("the 1 MB text has no top-level statement past line 200");
}

void measure_time(int runs) {
  const zorbel::bench::PythonCorpus& corpus = zorbel::bench::python_corpus(1'000'000);
  const std::string& clean = corpus.text;
  zorbel::PythonParser parser;
  const Place place = near_line_200(parser, clean);
  const std::string broken = broken_text(clean, place, kBreakages[0]);
  auto bare = zorbel::bench::make_bare_parser();

  const auto bare_of = [&bare](const std::string& text) {
    return [&bare, &text] {
      return zorbel::TreePtr(
          ts_parser_parse_string(bare.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
    };
  };
  const auto whole_of = [&parser](const std::string& text) {
    return [&parser, &text] {
      auto tree = parser.get_tree(text);
      AnalysisRecord r = parser.analyze_tree(tree.get(), text);
      return std::make_pair(std::move(tree), std::move(r));
    };
  };
  const auto blocks_of = [](const std::string& text) {
    return [&text] {
      auto blocks = cold_blocks(text);
      AnalysisRecord r = blocks ? zorbel::merge_record(*blocks, text) : AnalysisRecord{};
      return std::make_pair(std::move(blocks), std::move(r));
    };
  };
  // A failed analysis would look fast: each must find the text's calls.
  for (const std::string* text : {&clean, &broken}) {
    if (whole_of(*text)().second.calls.empty() || blocks_of(*text)().second.calls.empty())
      throw std::runtime_error("an analysis of the 1 MB text found no calls");
  }
  const Work work = {
      [&] { return timed(bare_of(clean)); },    [&] { return timed(whole_of(clean)); },
      [&] { return timed(whole_of(broken)); },  [&] { return timed(blocks_of(clean)); },
      [&] { return timed(blocks_of(broken)); },
  };
  const Seconds seconds = interleaved(work, runs);

  std::printf("\ncold analysis of a %.2f MB text (%zu modules), one thread, thread CPU time:\n",
              static_cast<double>(clean.size()) / 1e6, corpus.modules);
  std::printf("medians of %d interleaved runs; each ratio the median of the runs' ratios\n", runs);
  std::printf("broken: \"%s\" inserted as line %u, before a top-level statement\n", kBreakages[0].code,
              place.row + 1);
  std::printf("  bare tree-sitter parse  %8.1f ms\n", median_ms(seconds, kBare));
  std::printf("  whole-text parse  clean %8.1f ms   broken %8.1f ms   broken/clean %.3f\n",
              median_ms(seconds, kWholeClean), median_ms(seconds, kWholeBroken),
              median_ratio(seconds, kWholeBroken, kWholeClean));
  std::printf("  blocks            clean %8.1f ms   broken %8.1f ms   broken/clean %.3f\n",
              median_ms(seconds, kBlocksClean), median_ms(seconds, kBlocksBroken),
              median_ratio(seconds, kBlocksBroken, kBlocksClean));
  std::printf("  blocks clean / bare parse %.3f   whole clean / bare parse %.3f\n",
              median_ratio(seconds, kBlocksClean, kBare), median_ratio(seconds, kWholeClean, kBare));
}

int positive_flag(int argc, char** argv, const char* name, int fallback) {
  const std::optional<std::string> v = zorbel::bench::flag(argc, argv, name);
  return v ? std::max(0, std::atoi(v->c_str())) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int modules = positive_flag(argc, argv, "modules", 52);
  const int runs = std::max(1, positive_flag(argc, argv, "runs", 15));
  const int show = positive_flag(argc, argv, "show", 0);
  try {
    const bool agreed = measure_recovery(static_cast<std::size_t>(modules), static_cast<std::size_t>(show));
    measure_time(runs);
    return agreed ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recovery_bench: %s\n", e.what());
    return 2;
  }
}

#include "app/parser/python_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "app/logging.h"
#include "app/parser/decorator_scan.h"
#include "app/parser/text.h"
#include "app/parser/tree_walk.h"
#include "app/utf8.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = [] {
    auto l = get_logger("app.parser");
    // The library is linked in, so it is always available once this component is loaded.
    l->info("tree-sitter library imported successfully");
    return l;
  }();
  return log;
}

// A line for the parser's log, or for `notes` when the caller keeps them.
template <typename... Args>
void note(ParseNotes* notes, spdlog::level::level_enum level, fmt::format_string<Args...> format,
          Args&&... args) {
  if (notes == nullptr) {
    logger()->log(level, format, std::forward<Args>(args)...);
  } else if (logger()->should_log(level)) {
    notes->push_back(ParseNote{level, fmt::format(format, std::forward<Args>(args)...)});
  }
}

std::string_view node_text(const ParseTree& tree, TSNode node) {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (start > end || end > tree.source.size()) {
    throw std::runtime_error("node range lies outside the source text");
  }
  return std::string_view(tree.source).substr(start, end - start);
}

// Where the called name starts: the call's start point advanced over the callee text up to
// and including its last ".". Line feeds start a new row; every other byte is one column.
TSPoint name_position(TSPoint call_start, std::string_view callee, std::size_t name_offset) {
  TSPoint p = call_start;
  for (std::size_t i = 0; i < name_offset; ++i) {
    if (callee[i] == '\n') {
      ++p.row;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Bounds on what one record may hold. A text far below any size limit can ask for a record
// quadratic in its length (each callee text of a long method chain repeats the chain before
// it; each call inside a function repeats the function's name) or multiplicative in it (each
// call of a decorated function is credited once per decorator entry and inner function).
// Past these bounds the analysis fails like any other failure, with the empty record, instead
// of exhausting memory. Ordinary code stays orders of magnitude below them.
constexpr std::size_t kCallTextBaseBudget = std::size_t{64} << 20;  // bytes
constexpr std::size_t kCallTextBudgetPerSourceByte = 16;
constexpr std::size_t kCreditedPositionBudget = std::size_t{1} << 20;  // beyond one per call

// Positions are stored in 32 bits (see record.h): a text below this size keeps every line and
// column within int32_t.
constexpr std::size_t kMaxAnalysedBytes = std::numeric_limits<int32_t>::max();

struct Enclosing {
  std::string_view name;
  uint32_t depth;
  TextRef name_in_calls = TextRef::none();  // copied into the call list at its first call
};

// Copies slices of the source into an arena, sharing bytes between slices that overlap: a slice
// that starts within (or right after) the last run copied extends that run instead of being
// copied again. The walk meets callee texts in pre-order, so their starts never decrease and a
// chain such as `x.f().g().h()` is copied once; a slice out of order starts a new run.
class SliceCopier {
 public:
  explicit SliceCopier(std::string_view source) : source_(source) {}

  TextRef copy(TextArena& arena, std::size_t start, std::size_t end) {
    const bool extends = run_open_ && start >= run_start_ && start <= run_end_ &&
                         arena.size() == run_at_ + (run_end_ - run_start_);  // nothing added since
    if (!extends) {
      run_open_ = true;
      run_start_ = start;
      run_end_ = start;
      run_at_ = arena.size();
    }
    if (end > run_end_) {
      arena.add(source_.substr(run_end_, end - run_end_));
      run_end_ = end;
    }
    return TextRef{static_cast<uint32_t>(run_at_ + (start - run_start_)), static_cast<uint32_t>(end - start)};
  }

 private:
  std::string_view source_;
  bool run_open_ = false;
  std::size_t run_start_ = 0;  // the run's bytes in the source...
  std::size_t run_end_ = 0;
  std::size_t run_at_ = 0;  // ...start here in the arena
};

}  // namespace

PythonParser::PythonParser() {
  logger();
  try {
    parser_.reset(ts_parser_new());
    const TSLanguage* python = tree_sitter_python();
    if (!parser_ || python == nullptr || !ts_parser_set_language(parser_.get(), python)) {
      throw std::runtime_error("no Python parser could be had from the tree-sitter library");
    }
    language_ = python;
    function_definition_ = ts_language_symbol_for_name(language_, "function_definition", 19, true);
    call_ = ts_language_symbol_for_name(language_, "call", 4, true);
    name_field_ = ts_language_field_id_for_name(language_, "name", 4);
    function_field_ = ts_language_field_id_for_name(language_, "function", 8);
    if (function_definition_ == 0 || call_ == 0 || name_field_ == 0 || function_field_ == 0) {
      throw std::runtime_error("the Python grammar lacks the node types the analysis needs");
    }
    logger()->info("Python parser initialized successfully");
  } catch (const std::exception& e) {
    logger()->error("Failed to initialize parser: {}", e.what());
    std::throw_with_nested(std::runtime_error(std::string("Parser initialization failed: ") + e.what()));
  }
}

TreePtr PythonParser::parse(std::string_view code, const TSTree* old_tree) {
  if (code.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error("text exceeds 4 GiB");
  }
  // Names and callee texts are handed on as UTF-8 strings; bytes that are no UTF-8 would
  // reach every reader of the record (and the JSON answers) as they are.
  if (!is_valid_utf8(code)) {
    throw std::runtime_error("text is not valid UTF-8");
  }
  return TreePtr(
      ts_parser_parse_string(parser_.get(), old_tree, code.data(), static_cast<uint32_t>(code.size())));
}

void write_parse_notes(const ParseNotes& notes) {
  for (const ParseNote& n : notes) logger()->log(n.level, "{}", n.text);
}

std::unique_ptr<ParseTree> PythonParser::get_tree(std::string_view code, ParseNotes* notes) {
  if (is_blank(code)) {
    note(notes, spdlog::level::debug, "Empty code provided to get_tree");
    return nullptr;
  }
  try {
    auto result = std::make_unique<ParseTree>();
    result->tree = parse(code, nullptr);
    if (!result->tree || ts_node_is_null(result->root())) {
      note(notes, spdlog::level::warn, "Parser returned invalid tree");
      return nullptr;
    }
    result->source.assign(code);
    return result;
  } catch (const std::exception& e) {
    note(notes, spdlog::level::err, "Failed to get tree: {}", e.what());
    return nullptr;
  }
}

AnalysisRecord PythonParser::analyze_tree(const ParseTree* tree, std::string_view code, ParseNotes* notes,
                                          const DecoratorMap* decorators) {
  if (tree == nullptr) {
    note(notes, spdlog::level::debug, "No tree provided to analyze_tree");
    return AnalysisRecord{};
  }
  try {
    AnalysisRecord record = analyze_or_throw(*tree, code, decorators);
    note(notes, spdlog::level::info, " Analyzed tree: {} functions, {} calls", record.metadata.function_count,
         record.metadata.call_count);
    return record;
  } catch (const std::exception& e) {
    note(notes, spdlog::level::err, "Failed to analyze tree: {}", e.what());
    return AnalysisRecord{};
  }
}

AnalysisRecord PythonParser::analyze_or_throw(const ParseTree& tree, std::string_view code,
                                              const DecoratorMap* scanned) const {
  AnalysisRecord record;

  if (tree.source.size() >= kMaxAnalysedBytes) {
    throw std::runtime_error("text of 2 GiB or more: positions would not fit in 32 bits");
  }

  // A. The walk: every node in pre-order, with its depth.
  std::vector<Enclosing> enclosing;
  SliceCopier callee_texts(tree.source);
  const std::size_t call_text_budget =
      kCallTextBaseBudget + kCallTextBudgetPerSourceByte * tree.source.size();
  std::size_t call_text_bytes = 0;
  walk_preorder(tree.root(), [&](const TSNode node, const uint32_t depth) {
    // Definitions at this depth or deeper have been left behind.
    while (!enclosing.empty() && enclosing.back().depth >= depth) enclosing.pop_back();

    const TSSymbol symbol = ts_node_symbol(node);
    if (symbol == function_definition_) {
      const TSNode name_node = ts_node_child_by_field_id(node, name_field_);
      if (!ts_node_is_null(name_node)) {
        const TSPoint start = ts_node_start_point(node);
        const TSPoint end = ts_node_end_point(node);
        const std::string_view name = node_text(tree, name_node);
        record.functions.push_back_row(
            FunctionRow{record.functions.text().add(name), static_cast<int32_t>(int64_t{start.row} + 1),
                        static_cast<int32_t>(int64_t{end.row} + 1), static_cast<int32_t>(start.column),
                        static_cast<int32_t>(end.column)});
        enclosing.push_back({name, depth});
      }
    } else if (symbol == call_) {
      const TSNode callee = ts_node_child_by_field_id(node, function_field_);
      if (!ts_node_is_null(callee)) {
        const std::string_view text = node_text(tree, callee);
        // The text an answer writes out for this call: full_text, plus name and receiver
        // (disjoint parts of it), plus the enclosing name. The record shares most of these
        // bytes, but the answers repeat them in full, so they are what the budget counts.
        call_text_bytes += 2 * text.size() + (enclosing.empty() ? 0 : enclosing.back().name.size());
        if (call_text_bytes > call_text_budget) {
          throw std::runtime_error("call entries would hold more than " + std::to_string(call_text_budget) +
                                   " bytes of text");
        }
        const std::size_t first_dot = text.find('.');
        const std::size_t last_dot = text.rfind('.');
        const std::size_t name_offset = last_dot == std::string_view::npos ? 0 : last_dot + 1;
        const TSPoint at = name_position(ts_node_start_point(node), text, name_offset);
        TextArena& arena = record.calls.text();
        const std::size_t start_byte = ts_node_start_byte(callee);
        CallRow call;
        call.full_text = callee_texts.copy(arena, start_byte, start_byte + text.size());
        call.name = TextRef{call.full_text.offset + static_cast<uint32_t>(name_offset),
                            static_cast<uint32_t>(text.size() - name_offset)};
        call.line = static_cast<int32_t>(int64_t{at.row} + 1);
        call.column = static_cast<int32_t>(at.column);
        call.end_column = call.column + static_cast<int32_t>(call.name.size);
        call.receiver = first_dot == std::string_view::npos
                            ? TextRef::none()
                            : TextRef{call.full_text.offset, static_cast<uint32_t>(first_dot)};
        call.caller_function = TextRef::none();
        call.file_path = TextRef::none();
        if (!enclosing.empty()) {
          Enclosing& caller = enclosing.back();
          if (caller.name_in_calls.is_none()) caller.name_in_calls = arena.add(caller.name);
          call.caller_function = caller.name_in_calls;
        }
        record.calls.push_back_row(call);
      }
    }
  });

  // B. The defined names.
  std::unordered_set<std::string_view> defined;
  defined.reserve(record.functions.size());
  for (const FunctionView f : record.functions) defined.insert(f.name());

  // C. The decorator scan over the whole text.
  DecoratorMap own_scan;
  if (scanned == nullptr) own_scan = scan_decorators(code);
  const DecoratorMap& decorators = scanned != nullptr ? *scanned : own_scan;

  // D. The inner-function map, for the names that step E can reach through a decorator: a
  // function's list holds the other-named functions that lie within its lines. A later entry
  // of the same name replaces the list only when its own list is not empty.
  std::unordered_set<std::string_view> decorator_names;
  for (const auto& [fname, names] : decorators) {
    if (defined.count(fname) == 0) continue;
    for (const auto& d : names) decorator_names.insert(d);
  }
  std::unordered_map<std::string_view, std::vector<std::string_view>> inner;
  if (!decorator_names.empty()) {
    const auto& functions = record.functions;
    // Entries come in document order, so their start lines never decrease and the entries
    // that start within a function's lines form one run; the check keeps the full scan
    // for any tree where that would not hold.
    const bool by_line =
        std::is_sorted(functions.begin(), functions.end(),
                       [](const FunctionView& a, const FunctionView& b) { return a.line() < b.line(); });
    for (const FunctionView outer : functions) {
      if (decorator_names.count(outer.name()) == 0) continue;
      auto it = functions.begin();
      if (by_line) {
        it = std::lower_bound(functions.begin(), functions.end(), outer.line(),
                              [](const FunctionView& f, int64_t line) { return f.line() < line; });
      }
      std::vector<std::string_view> found;
      for (; it != functions.end(); ++it) {
        const FunctionView f = *it;
        if (by_line && f.line() > outer.end_line()) break;
        if (f.name() != outer.name() && f.line() >= outer.line() && f.end_line() <= outer.end_line()) {
          found.push_back(f.name());
        }
      }
      if (!found.empty()) inner[outer.name()] = std::move(found);
    }
  }

  // E. The callers, with the credits that decorators pass on to their inner functions.
  const std::size_t position_budget = record.calls.size() + kCreditedPositionBudget;
  std::size_t positions = 0;
  const auto add_position = [&](std::string_view name, const CallView& call) {
    if (++positions > position_budget) {
      throw std::runtime_error("callers_by_func would hold more than " + std::to_string(position_budget) +
                               " positions");
    }
    record.callers_by_func.add(name, call.line(), call.column(), call.end_column());
  };
  for (const CallView call : record.calls) {
    if (defined.count(call.name()) == 0) continue;
    add_position(call.name(), call);
    const auto* decorated_by = decorators.find(call.name());
    if (decorated_by == nullptr) continue;
    for (const auto& decorator : *decorated_by) {
      auto it = inner.find(decorator);
      if (it == inner.end()) continue;
      for (const auto& credited : it->second) add_position(credited, call);
    }
  }

  // F. The counts.
  normalize(record);
  return record;
}

}  // namespace zorbel

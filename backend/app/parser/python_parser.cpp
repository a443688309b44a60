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

struct Enclosing {
  std::string name;
  uint32_t depth;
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

AnalysisRecord PythonParser::analyze_tree(const ParseTree* tree, std::string_view code, ParseNotes* notes) {
  if (tree == nullptr) {
    note(notes, spdlog::level::debug, "No tree provided to analyze_tree");
    return AnalysisRecord{};
  }
  try {
    AnalysisRecord record = analyze_or_throw(*tree, code);
    note(notes, spdlog::level::info, " Analyzed tree: {} functions, {} calls", record.metadata.function_count,
         record.metadata.call_count);
    return record;
  } catch (const std::exception& e) {
    note(notes, spdlog::level::err, "Failed to analyze tree: {}", e.what());
    return AnalysisRecord{};
  }
}

AnalysisRecord PythonParser::analyze_or_throw(const ParseTree& tree, std::string_view code) const {
  AnalysisRecord record;

  // A. The walk: every node in pre-order, with its depth.
  std::vector<Enclosing> enclosing;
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
        FunctionEntry entry;
        entry.name = std::string(node_text(tree, name_node));
        entry.line = int64_t{start.row} + 1;
        entry.end_line = int64_t{end.row} + 1;
        entry.start_column = start.column;
        entry.end_column = end.column;
        enclosing.push_back({entry.name, depth});
        record.functions.push_back(std::move(entry));
      }
    } else if (symbol == call_) {
      const TSNode callee = ts_node_child_by_field_id(node, function_field_);
      if (!ts_node_is_null(callee)) {
        const std::string_view text = node_text(tree, callee);
        // full_text, plus name and receiver (disjoint parts of it), plus the enclosing name.
        call_text_bytes += 2 * text.size() + (enclosing.empty() ? 0 : enclosing.back().name.size());
        if (call_text_bytes > call_text_budget) {
          throw std::runtime_error("call entries would hold more than " + std::to_string(call_text_budget) +
                                   " bytes of text");
        }
        const std::size_t first_dot = text.find('.');
        const std::size_t last_dot = text.rfind('.');
        const std::size_t name_offset = last_dot == std::string_view::npos ? 0 : last_dot + 1;
        const TSPoint at = name_position(ts_node_start_point(node), text, name_offset);
        CallEntry call;
        call.name = std::string(text.substr(name_offset));
        call.line = int64_t{at.row} + 1;
        call.column = at.column;
        call.end_column = call.column + static_cast<int64_t>(call.name.size());
        call.full_text = std::string(text);
        if (first_dot != std::string_view::npos) call.receiver = std::string(text.substr(0, first_dot));
        if (!enclosing.empty()) call.caller_function = enclosing.back().name;
        record.calls.push_back(std::move(call));
      }
    }
  });

  // B. The defined names.
  std::unordered_set<std::string_view> defined;
  defined.reserve(record.functions.size());
  for (const auto& f : record.functions) defined.insert(f.name);

  // C. The decorator scan over the whole text.
  const DecoratorMap decorators = scan_decorators(code);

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
                       [](const FunctionEntry& a, const FunctionEntry& b) { return a.line < b.line; });
    for (const auto& outer : functions) {
      if (decorator_names.count(outer.name) == 0) continue;
      auto it = functions.begin();
      if (by_line) {
        it = std::lower_bound(functions.begin(), functions.end(), outer.line,
                              [](const FunctionEntry& f, int64_t line) { return f.line < line; });
      }
      std::vector<std::string_view> found;
      for (; it != functions.end(); ++it) {
        if (by_line && it->line > outer.end_line) break;
        if (it->name != outer.name && it->line >= outer.line && it->end_line <= outer.end_line) {
          found.push_back(it->name);
        }
      }
      if (!found.empty()) inner[outer.name] = std::move(found);
    }
  }

  // E. The callers, with the credits that decorators pass on to their inner functions.
  const std::size_t position_budget = record.calls.size() + kCreditedPositionBudget;
  std::size_t positions = 0;
  const auto add_position = [&](std::string_view name, const CallerPosition& position) {
    if (++positions > position_budget) {
      throw std::runtime_error("callers_by_func would hold more than " + std::to_string(position_budget) +
                               " positions");
    }
    record.callers_by_func[name].push_back(position);
  };
  for (const auto& call : record.calls) {
    if (defined.count(call.name) == 0) continue;
    const CallerPosition position{call.line, call.column, call.end_column, std::nullopt};
    add_position(call.name, position);
    const auto* decorated_by = decorators.find(call.name);
    if (decorated_by == nullptr) continue;
    for (const auto& decorator : *decorated_by) {
      auto it = inner.find(decorator);
      if (it == inner.end()) continue;
      for (const auto& credited : it->second) add_position(credited, position);
    }
  }

  // F. The counts.
  normalize(record);
  return record;
}

}  // namespace zorbel

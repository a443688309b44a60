#include "app/parser/python_parser.h"

#include <limits>
#include <stdexcept>

#include "app/logging.h"
#include "app/parser/record_builder.h"
#include "app/parser/text.h"
#include "app/parser/tree_walk.h"
#include "app/utf8.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace zorbel {
const std::shared_ptr<spdlog::logger>& parser_logger() {
  static const auto log = [] {
    auto l = get_logger("app.parser");
    // The library is linked in, so it is always available once this component is loaded.
    l->info("tree-sitter library imported successfully");
    return l;
  }();
  return log;
}

PythonParser::PythonParser() {
  parser_logger();
  const ScratchPause long_lived;  // this parser outlives any scratch scope it is made in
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
    parser_logger()->info("Python parser initialized successfully");
  } catch (const std::exception& e) {
    parser_logger()->error("Failed to initialize parser: {}", e.what());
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
  const auto length = static_cast<uint32_t>(code.size());
  if (in_scratch_scope()) {
    // This parser's pools and stacks outlive the scope; one made in the arena goes with it.
    TSParser* scratch = ts_parser_new();
    if (scratch == nullptr || !ts_parser_set_language(scratch, language_)) {
      ts_parser_delete(scratch);
      return nullptr;
    }
    // Not from `old_tree`: the new tree would hold references to the old one's nodes that are
    // never given back, since a tree in the arena is dropped without being deleted.
    TreePtr tree(ts_parser_parse_string(scratch, nullptr, code.data(), length));
    ts_parser_delete(scratch);
    return tree;
  }
  return TreePtr(ts_parser_parse_string(parser_.get(), old_tree, code.data(), length));
}

void write_parse_notes(const ParseNotes& notes) {
  for (const ParseNote& n : notes) parser_logger()->log(n.level, "{}", n.text);
}

std::unique_ptr<ParseTree> PythonParser::get_tree(std::string_view code, ParseNotes* notes) {
  if (is_blank(code)) {
    parse_note(notes, spdlog::level::debug, "Empty code provided to get_tree");
    return nullptr;
  }
  try {
    auto result = std::make_unique<ParseTree>();
    result->tree = parse(code, nullptr);
    if (!result->tree || ts_node_is_null(result->root())) {
      parse_note(notes, spdlog::level::warn, "Parser returned invalid tree");
      return nullptr;
    }
    result->source.assign(code);
    return result;
  } catch (const std::exception& e) {
    parse_note(notes, spdlog::level::err, "Failed to get tree: {}", e.what());
    return nullptr;
  }
}

AnalysisRecord PythonParser::analyze_tree(const ParseTree* tree, std::string_view code, ParseNotes* notes,
                                          const DecoratorMap* decorators) {
  if (tree == nullptr) {
    parse_note(notes, spdlog::level::debug, "No tree provided to analyze_tree");
    return AnalysisRecord{};
  }
  RecordBuilder builder(*tree);
  try {
    // Every node in pre-order, with its depth: the named function definitions above a node are
    // those met at a smaller depth and not yet left behind.
    std::vector<std::pair<int32_t, uint32_t>> enclosing;  // entry, depth
    walk_preorder(tree->root(), [&](const TSNode node, const uint32_t depth) {
      while (!enclosing.empty() && enclosing.back().second >= depth) enclosing.pop_back();
      const TSSymbol symbol = ts_node_symbol(node);
      if (symbol == function_definition_) {
        const int32_t entry = builder.add_function(node, ts_node_child_by_field_id(node, name_field_));
        if (entry != RecordBuilder::kNoFunction) enclosing.emplace_back(entry, depth);
      } else if (symbol == call_) {
        const TSNode callee = ts_node_child_by_field_id(node, function_field_);
        if (!ts_node_is_null(callee)) {
          builder.add_call(node, callee,
                           enclosing.empty() ? RecordBuilder::kNoFunction : enclosing.back().first);
        }
      }
    });
  } catch (const std::exception& e) {
    parse_note(notes, spdlog::level::err, "Failed to analyze tree: {}", e.what());
    return AnalysisRecord{};
  }
  return finish_record(std::move(builder), code, notes, decorators);
}

AnalysisRecord PythonParser::finish_record(RecordBuilder&& builder, std::string_view code, ParseNotes* notes,
                                           const DecoratorMap* decorators) {
  try {
    AnalysisRecord record = std::move(builder).finish(code, decorators);
    parse_note(notes, spdlog::level::info, " Analyzed tree: {} functions, {} calls",
               record.metadata.function_count, record.metadata.call_count);
    return record;
  } catch (const std::exception& e) {
    parse_note(notes, spdlog::level::err, "Failed to analyze tree: {}", e.what());
    return AnalysisRecord{};
  }
}

}  // namespace zorbel

// PythonParser: parses Python text with tree-sitter and walks the tree into an analysis record.
//
// Not thread-safe: one PythonParser runs one parse at a time; callers serialise. Trees handed
// out are owned by the caller and independent of the parser. get_tree and analyze_tree never
// throw; only construction does.
#pragma once

#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/parser/decorator_scan.h"
#include "app/parser/record.h"
#include "app/parser/scratch_arena.h"

namespace zorbel {

class RecordBuilder;

// A tree made inside a scratch scope is dropped with its arena, not node by node.
struct TreeDeleter {
  void operator()(TSTree* tree) const {
    if (!in_scratch_arena(tree)) ts_tree_delete(tree);
  }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// A parse tree together with the exact text it was parsed from; node texts are read from it.
struct ParseTree {
  TreePtr tree;
  std::string source;
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

// Log lines of one parse or analysis, kept instead of written so that a caller running parses on
// several threads can write them later, in its own order.
struct ParseNote {
  spdlog::level::level_enum level;
  std::string text;
};
using ParseNotes = std::vector<ParseNote>;

// Writes `notes` to the parser's log ("app.parser"), in order.
void write_parse_notes(const ParseNotes& notes);

// The parser's log, "app.parser".
const std::shared_ptr<spdlog::logger>& parser_logger();

// A line for the parser's log, or for `notes` when the caller keeps them; formatted only when
// its level is on.
template <typename... Args>
void parse_note(ParseNotes* notes, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                Args&&... args) {
  if (notes == nullptr) {
    parser_logger()->log(level, format, std::forward<Args>(args)...);
  } else if (parser_logger()->should_log(level)) {
    notes->push_back(ParseNote{level, fmt::format(format, std::forward<Args>(args)...)});
  }
}

class PythonParser {
 public:
  // Throws std::runtime_error("Parser initialization failed: ...") when tree-sitter cannot
  // give a parser for the Python grammar.
  PythonParser();
  PythonParser(const PythonParser&) = delete;
  PythonParser& operator=(const PythonParser&) = delete;

  // The parse tree of `code`, or null for blank text or a failed parse (logged).
  // With `notes`, its log lines go there instead of the log.
  std::unique_ptr<ParseTree> get_tree(std::string_view code, ParseNotes* notes = nullptr);

  // Parses `code`, reusing `old_tree` (already edited to match `code`) when given. Inside a
  // scratch scope the parse runs on a parser made for it there, and from scratch. Returns
  // null when the library gives no tree; throws std::runtime_error for a text that is not
  // valid UTF-8 or exceeds 4 GiB.
  TreePtr parse(std::string_view code, const TSTree* old_tree);

  // The analysis record of `tree`; the empty record for a null tree or a failure (logged).
  // `code` feeds only the decorator scan; names and callee texts come from the tree's source.
  // With `notes`, its log lines go there instead of the log. With `decorators`, the scan of
  // `code` made beforehand (scan_decorators(code), for example on another core during the parse)
  // is used instead of scanning again.
  AnalysisRecord analyze_tree(const ParseTree* tree, std::string_view code, ParseNotes* notes = nullptr,
                              const DecoratorMap* decorators = nullptr);

  // The record a builder fed by some walk of a tree has made, as analyze_tree gives it: the
  // empty record for a failure (logged, or kept in `notes`). `code` and `decorators` as there.
  static AnalysisRecord finish_record(RecordBuilder&& builder, std::string_view code,
                                      ParseNotes* notes = nullptr, const DecoratorMap* decorators = nullptr);

 private:
  struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  std::unique_ptr<TSParser, ParserDeleter> parser_;
  const TSLanguage* language_ = nullptr;
  TSSymbol function_definition_ = 0;
  TSSymbol call_ = 0;
  TSFieldId name_field_ = 0;
  TSFieldId function_field_ = 0;
};

}  // namespace zorbel

// Block analysis: a text parsed block by block (text_blocks.h), each block on its own and from
// scratch, and the file's record, binding summary and imports merged from the blocks'.
//
// For a text without syntax errors the merged record and summary equal those of a parse of the
// whole text. A syntax error costs its own block, and a broken statement that a block leaves out
// costs only itself. An edited text keeps the analysis of every block whose bytes it still holds
// and parses only the others, so no analysis depends on the edits that led to its text.
//
// Thread-safety: a BlockedText is a value, immutable once made; its block analyses are shared
// between the texts that hold the same block, and any thread may read them. analyze_blocks runs
// its jobs on whatever threads the runner gives them; each job parses with a parser of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/decorator_scan.h"
#include "app/parser/python_parser.h"
#include "app/parser/record.h"
#include "app/parser/record_builder.h"
#include "app/parser/text_blocks.h"

namespace zorbel {

// One block's analysis. Lines count from the block's first row (line 1); columns are the text's,
// since a block starts at a line's start.
struct BlockAnalysis {
  RecordRows rows;
  BindingSummary summary;  // scope 0 stands for the module
  std::vector<ImportRecord> imports;
  bool has_error = false;  // its tree holds a syntax error, or a statement was left out
  // A piece of a class after its first, parsed behind the class's header: scope 1 of its summary
  // is the class, whose own calls and names are left to the first piece.
  bool continues_class = false;
  bool parsed = true;          // false when every statement of the block was left out
  std::size_t heap_bytes = 0;  // what it holds, near enough to budget by
};
using BlockAnalysisPtr = std::shared_ptr<const BlockAnalysis>;

// A text's blocks, each with its analysis.
struct BlockedText {
  std::vector<TextBlock> blocks;
  std::vector<BlockAnalysisPtr> analyses;  // by block, never null
  SourcePoint end;                         // of the text: its last line and the bytes on it
  // The heap held, near enough to budget by: block analyses shared with another text count in full.
  std::size_t heap_bytes() const;
  bool has_error() const;
};

// Runs job(i) for every i < jobs, possibly side by side, and returns when all have run; job
// never throws. `threads` says how many may run at once. analyze_blocks without a runner parses
// every block on the calling thread.
struct JobRunner {
  std::size_t threads = 1;
  std::function<void(std::size_t jobs, const std::function<void(std::size_t)>& job)> run;
};

// The blocks of `code` and their analyses. A block that `previous` (the blocks of
// `previous_text`) holds with the same bytes, at the same place from the text's start or from its
// end, keeps its analysis; the others are parsed. Null for blank text, and for a text that cannot
// be parsed (not UTF-8, 4 GiB or more, no tree), with the lines get_tree writes for these
// (to `notes` when given).
std::unique_ptr<BlockedText> analyze_blocks(std::string_view code, const BlockedText* previous,
                                            std::string_view previous_text, const JobRunner* runner = nullptr,
                                            ParseNotes* notes = nullptr);

// The record of the text that `blocks` cut, as PythonParser::analyze_tree gives it for the
// tree of the whole text: its " Analyzed tree" line, or on a failure its error line and the empty
// record. `code` and `decorators` as there.
AnalysisRecord merge_record(const BlockedText& blocks, std::string_view code, ParseNotes* notes = nullptr,
                            const DecoratorMap* decorators = nullptr);

// The binding summary of the text that `blocks` cut, as summarize_bindings gives it for the tree
// of the whole text.
BindingSummary merge_summary(const BlockedText& blocks);

// The imports of the text, in file order, as extract_imports gives them for the whole text's tree.
std::vector<ImportRecord> merge_imports(const BlockedText& blocks);

}  // namespace zorbel

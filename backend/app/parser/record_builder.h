// RecordBuilder: makes an analysis record from the definitions and calls of one parse tree, as a
// walk meets them. The walk is the caller's: the parser's own walk over every node, or the binding
// summary's walk, which makes the record and the summary in one pass over the tree.
//
// Definitions and calls must be given in document order (the tree's pre-order), each call with
// the function definition that encloses it. A failure (a node outside the text, a record past
// its bounds) ends what the builder takes and is thrown by finish; the walk itself goes on.
//
// Not thread-safe: one walk feeds one builder.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/parser/decorator_scan.h"
#include "app/parser/python_parser.h"
#include "app/parser/record.h"

namespace zorbel {

// Function and call entries of one tree, without callers or counts; with the bytes of call text
// the answers will write for them (what the record's bound counts) and the failure, if any, met
// while taking them.
struct RecordRows {
  FunctionList functions;
  CallList calls;
  std::size_t call_text_bytes = 0;
  std::optional<std::string> failure;
  std::size_t heap_bytes() const { return functions.heap_bytes() + calls.heap_bytes(); }
};

// The most call text a record of a text of `source_bytes` may hold (see RecordRows).
std::size_t call_text_budget(std::size_t source_bytes);

// The record of `record`'s functions and calls (in document order, as one walk of the whole text
// meets them): steps B to F, the callers with the credits decorators pass on, and the counts.
// `code` and `decorators` as for RecordBuilder::finish. Throws std::runtime_error when the callers
// would pass their bound.
AnalysisRecord complete_record(AnalysisRecord record, std::string_view code, const DecoratorMap* decorators);

class RecordBuilder {
 public:
  // The entry of no function: a call at module level, or in a class body outside any function.
  static constexpr int32_t kNoFunction = -1;

  // `tree` must outlive the builder.
  explicit RecordBuilder(const ParseTree& tree);

  // A function definition and its name node; the index of its entry, or kNoFunction when it has
  // no name (broken code), which makes no entry.
  int32_t add_function(TSNode definition, TSNode name);
  // A call and its callee node (not null), inside the function of entry `enclosing` (or
  // kNoFunction): the innermost named function definition that holds the call.
  void add_call(TSNode call, TSNode callee, int32_t enclosing);

  // The record: the entries taken, the callers of each defined function with the credits that
  // decorators pass on (the decorator scan of `code`, or `decorators` when given), and the counts.
  // Throws std::runtime_error for a failure met while taking entries, or when the callers would
  // pass their bound.
  AnalysisRecord finish(std::string_view code, const DecoratorMap* decorators) &&;

  // The entries taken, without callers or counts: one piece of a text that is parsed piece by
  // piece, whose record is made from all pieces' rows (complete_record).
  RecordRows take_rows() &&;

 private:
  std::string_view node_text(TSNode node) const;
  void fail(std::string why);

  struct Enclosing {
    std::string_view name;
    TextRef name_in_calls = TextRef::none();  // copied into the call list at its first call
  };
  // Copies slices of the source into the call list's arena, sharing bytes between slices that
  // overlap: a slice that starts within (or right after) the last run copied extends that run.
  // Callee texts come in pre-order, so their starts never decrease and a chain such as
  // `x.f().g().h()` is copied once; a slice out of order starts a new run.
  TextRef copy_slice(std::size_t start, std::size_t end);

  const ParseTree& tree_;
  AnalysisRecord record_;
  std::vector<Enclosing> functions_;  // by entry
  std::optional<std::string> failure_;
  std::size_t call_text_budget_ = 0;
  std::size_t call_text_bytes_ = 0;
  bool run_open_ = false;
  std::size_t run_start_ = 0;  // the last run's bytes in the source...
  std::size_t run_end_ = 0;
  std::size_t run_at_ = 0;  // ...start here in the arena
};

}  // namespace zorbel

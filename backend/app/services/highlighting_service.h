// HighlightingService: the ranges an editor highlights for one chosen function: where it is
// called (callers) and, given the chosen function's line range, which of the file's own
// functions it calls there (callees).
//
// Built per request over one analysis record, which it only reads and does not own: the record
// must outlive the service and must not change while the service is in use (a record shared
// with the result cache never does). Thread-safe: the operations are const, read nothing but
// the record and write only log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/parser/record.h"
#include "app/services/results.h"

namespace zorbel {

// The lines of the chosen function, first and last (from 1), that callees are looked for in.
struct FunctionLines {
  int64_t line = 0;
  int64_t end_line = 0;
};

// A range on `line` from `column` (0 when absent or negative) to `end_column` (when present
// and not before the start; else the start plus the UTF-8 byte length of `function_name`).
HighlightRange build_highlight_range(int64_t line, const std::string& function_name,
                                     std::optional<int64_t> column = std::nullopt,
                                     std::optional<int64_t> end_column = std::nullopt);

class HighlightingService {
 public:
  // A null record reads as the empty record. With `resolved_callers`, the record's callers come
  // from resolution: they are read from `callers_by_func` alone, each with its confidence.
  explicit HighlightingService(const AnalysisRecord* analysis_result, bool resolved_callers = false);

  // The callers of `function_name` and, when its lines are given, the callees inside them.
  // The totals always equal the lengths of the two lists.
  HighlightResult get_highlights(const std::string& function_name,
                                 const std::optional<FunctionLines>& function_lines = std::nullopt) const;

  // Test seam: the two halves of get_highlights, for tests only.
  std::vector<HighlightInfo> TEST_caller_highlights(const std::string& function_name) const {
    return caller_highlights(function_name);
  }
  std::vector<HighlightInfo> TEST_callee_highlights(const std::optional<FunctionLines>& context) const {
    return callee_highlights(context);
  }

 private:
  // One highlight per call entry named exactly `function_name`, in the order of the calls; only
  // when there is none, one per position that `callers_by_func` holds under the name (this
  // covers the callers credited through decorators). A highlight carries a file path when the
  // caller stands in a named file: a cross-file call's own path, a position's own path, or else
  // the record's `file_path` when present and non-empty.
  std::vector<HighlightInfo> caller_highlights(const std::string& function_name) const;

  // The calls whose line lies within `line`..`end_line` (inclusive, both > 0) and whose name is
  // a function the record defines, in the order of the calls. Empty when no lines are given.
  // Callees never carry a file path.
  std::vector<HighlightInfo> callee_highlights(const std::optional<FunctionLines>& function_lines) const;

  const AnalysisRecord* analysis_;  // never null; not owned
  bool resolved_callers_ = false;
};

}  // namespace zorbel

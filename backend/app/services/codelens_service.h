// CodeLensService: one inline annotation per function the file defines: how many places call
// it, how many calls to the file's own functions it makes, a title and a tooltip.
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

// "↑ {caller_count} callers • ↓ {callee_count} callees", plural for every count.
std::string build_codelens_title(int64_t caller_count, int64_t callee_count);

// "Function: {name} | Called by {c} location(s) | Calls {d} function(s) | " followed by
// "Click to navigate to callers" when c > 0, else " Unused function - consider removing".
std::string build_codelens_tooltip(const std::string& function_name, int64_t caller_count,
                                   int64_t callee_count);

class CodeLensService {
 public:
  // A null record reads as a record with no keys at all.
  explicit CodeLensService(const AnalysisRecord* analysis_result);

  // One item per function entry with a non-empty name, in entry order. The callee count of an
  // item is the number of calls within its lines (inclusive) whose name the record defines; it
  // costs O(log C) per item after one O(C log C) pass over the calls.
  std::vector<CodeLensItem> get_codelens_data() const;
  // The same items, one slot per function entry in entry order: empty for an entry without a
  // name. For a front that places each item at its function.
  std::vector<std::optional<CodeLensItem>> items_by_entry() const;

  // Test seam: the callee count rule over any list of calls: the entries of `calls` whose line
  // lies in [start_line, end_line] and whose name is a function of the record's `functions`;
  // 0 when end_line < start_line.
  int64_t TEST_count_callees_in_range(const std::vector<CallEntry>& calls, int64_t start_line,
                                      int64_t end_line) const;

 private:
  const AnalysisRecord& analysis() const;

  const AnalysisRecord* analysis_;  // null for a null record; not owned
};

}  // namespace zorbel

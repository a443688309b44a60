// DeadCodeService: the functions of an analysed file that nothing calls, as candidates for
// deletion. A function is dead when `callers_by_func` holds no position under its name; "main",
// "__init__", "__main__", every name that begins and ends with "__", and entries without a
// name are never reported.
//
// Built per request over one analysis record, which it only reads and does not own: the record
// must outlive the service and must not change while the service is in use (a record shared
// with the result cache never does). Thread-safe: the operations are const, read nothing but
// the record and write only log lines.
#pragma once

#include <optional>
#include <vector>

#include "app/parser/record.h"
#include "app/services/results.h"

namespace zorbel {

class DeadCodeService {
 public:
  // A null record reads as a record with no keys at all. Logs the record's keys and, for a
  // record that is not null, its function count and the names that have callers.
  // With `resolved_callers`, the record's positions come from resolution: a function is dead
  // when none of them is resolved, and says how many possible callers it has.
  explicit DeadCodeService(const AnalysisRecord* analysis_result, bool resolved_callers = false);

  // The dead functions in entry order, their number, and the number of all function entries
  // (excluded and nameless ones included).
  DeadCodeReport get_report() const;
  // The dead functions, one slot per function entry in entry order: empty for an entry that is
  // not dead. For a front that places each report at its function.
  std::vector<std::optional<DeadFunction>> dead_by_entry() const;

  // Test seam: the dead functions alone, without the report's counts.
  std::vector<DeadFunction> TEST_find_unused_functions() const { return find_unused_functions(); }

 private:
  std::vector<DeadFunction> find_unused_functions() const;
  const AnalysisRecord& analysis() const;

  const AnalysisRecord* analysis_;  // null for a null record; not owned
  bool resolved_callers_ = false;
};

}  // namespace zorbel

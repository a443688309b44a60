#include "support/record_invariants.h"

#include <set>
#include <tuple>

namespace zorbel::test {

std::optional<std::string> find_invariant_violation(const AnalysisRecord& r) {
  if (r.metadata.function_count != static_cast<int64_t>(r.functions.size()))
    return "function_count differs from functions";
  if (r.metadata.call_count != static_cast<int64_t>(r.calls.size())) return "call_count differs from calls";
  std::set<std::string> names;
  for (const auto& f : r.functions) {
    if (f.line < 1 || f.line > f.end_line) return "function " + f.name + " has line > end_line";
    names.insert(f.name);
  }
  std::set<std::tuple<int64_t, int64_t, int64_t>> call_positions;
  for (const auto& c : r.calls) {
    if (c.line < 1 || c.column < 0) return "call " + c.name + " has a negative position";
    if (c.end_column != c.column + static_cast<int64_t>(c.name.size()))
      return "call " + c.name + " has a wrong end_column";
    if (c.full_text.size() < c.name.size() ||
        c.full_text.compare(c.full_text.size() - c.name.size(), c.name.size(), c.name) != 0) {
      return "call " + c.name + " is not the tail of its full_text";
    }
    call_positions.emplace(c.line, c.column, c.end_column);
  }
  for (const auto& [name, positions] : r.callers_by_func) {
    if (positions.empty()) return "callers_by_func[" + name + "] is empty";
    if (names.count(name) == 0) return "callers_by_func key " + name + " is not a function";
    for (const auto& p : positions) {
      if (call_positions.count({p.line, p.column, p.end_column}) == 0)
        return "a caller of " + name + " repeats no call entry";
      if (p.file_path) return "a single-file caller position carries file_path";
    }
  }
  return std::nullopt;
}

}  // namespace zorbel::test

/*
 * Makes one pass each over functions, calls and callers, and returns a description at the first
 * rule that fails. The order matters: the function names and call positions gathered by the first
 * two passes are what the callers are looked up in.
 */
#include "support/record_invariants.h"

#include <set>
#include <tuple>

namespace zorbel::test {

std::optional<std::string> find_invariant_violation(const AnalysisRecord& r) {
  if (r.metadata.function_count != static_cast<int64_t>(r.functions.size()))
    return "function_count differs from functions";
  if (r.metadata.call_count != static_cast<int64_t>(r.calls.size())) return "call_count differs from calls";
  // Functions that share a name fold into one entry, since a callers_by_func key needs only some
  // function of that name.
  std::set<std::string, std::less<>> names;
  for (const FunctionView f : r.functions) {
    const std::string name(f.name());
    if (f.line() < 1 || f.line() > f.end_line()) return "function " + name + " has line > end_line";
    names.insert(name);
  }
  std::set<std::tuple<int64_t, int64_t, int64_t>> call_positions;
  for (const CallView c : r.calls) {
    const std::string name(c.name());
    const std::string_view full_text = c.full_text();
    if (c.line() < 1 || c.column() < 0) return "call " + name + " has a negative position";
    // Columns count bytes: a call of "foo" at column 4 must end at 4 + 3 = 7.
    if (c.end_column() != c.column() + static_cast<int64_t>(name.size()))
      return "call " + name + " has a wrong end_column";
    // For "a.b.foo" the name is "foo"; a plain call, where both texts are equal, passes too.
    if (!full_text.ends_with(name)) return "call " + name + " is not the tail of its full_text";
    call_positions.emplace(c.line(), c.column(), c.end_column());
  }
  for (const auto& [key, positions] : r.callers_by_func) {
    const std::string name(key);
    if (positions.empty()) return "callers_by_func[" + name + "] is empty";
    if (names.count(name) == 0) return "callers_by_func key " + name + " is not a function";
    for (const PositionView p : positions) {
      // All three numbers must match one call entry together, not each a different one.
      if (call_positions.count({p.line(), p.column(), p.end_column()}) == 0)
        return "a caller of " + name + " repeats no call entry";
      if (p.file_path()) return "a single-file caller position carries file_path";
    }
  }
  return std::nullopt;
}

}  // namespace zorbel::test

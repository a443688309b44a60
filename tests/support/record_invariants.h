// Checks the invariants every single-file analysis record keeps; shared by tests and the fuzzer.
#pragma once

#include <optional>
#include <string>

#include "app/parser/record.h"

namespace zorbel::test {

// The first broken invariant, described; nullopt when the record keeps them all:
// counts equal list lengths; every callers_by_func list is non-empty, its key names a function
// entry, and each position repeats the line/column/end_column of a call entry; line <= end_line;
// column <= end_column == column + byte length of the name.
std::optional<std::string> find_invariant_violation(const AnalysisRecord& record);

}  // namespace zorbel::test

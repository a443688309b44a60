// The cross-file caller rule that project analysis and the workspace index share: a call in
// another file is a caller of the target file's function of the same name whenever that name
// is one the target file defines (for a project, one its symbol table places there). The
// call's receiver and its file's imports play no part: the name alone decides.
//
// Thread-safe: pure functions; the record written to is the caller's.
#pragma once

#include <string_view>

#include "app/parser/record.h"

namespace zorbel {

// What a caller found in another file adds to the target's record.
enum class CrossFileExtent {
  calls_and_callers,  // the call itself (marked cross-file) and its caller position: the project record
  callers_only,       // the caller position alone: the file's own calls stay its own
};

// Adds `call`, made in the file at `path`, to `target` as a caller of the target's function of
// the same name: under that name in callers_by_func with `path`, and with calls_and_callers
// also to `calls`, marked cross-file with `path`. Callers come in the order they are added.
void add_cross_file_caller(AnalysisRecord& target, const CallView& call, std::string_view path,
                           CrossFileExtent extent = CrossFileExtent::calls_and_callers);

}  // namespace zorbel

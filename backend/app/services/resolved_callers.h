// Records whose callers come from resolution instead of from the name rule: what both fronts
// answer when resolution is on.
//
// Thread-safe as far as the index is: reads it, which must not change meanwhile.
#pragma once

#include "app/parser/record.h"
#include "app/services/worker_team.h"
#include "app/services/workspace_index.h"

namespace zorbel {

// The record of `file` with its callers from resolution: each function's resolved sites (and,
// with `with_possible`, possible ones) under its name, marked with their confidence and with
// their path when in another file, each place once per name. Sites that hand a function on by
// its bare name count only `with_name_references`: they are uses, not calls.
// With a `team` (which no other thread runs meanwhile), the functions of a large file are
// resolved on its members side by side; the record is the same. The calling thread holds a
// WorkspaceIndex::Reading, as for any long reading.
AnalysisRecord resolved_record(const WorkspaceIndex& index, const IndexedFile& file, bool with_possible,
                               bool with_name_references, WorkerTeam* team = nullptr);

// The record of `file` as dead-code reports read it: a function with a resolved site (a name
// reference included) holds that one position; any other holds all its possible sites. Cheaper
// than resolved_record: a function in use stops at its first resolved site.
AnalysisRecord dead_code_record(const WorkspaceIndex& index, const IndexedFile& file);

}  // namespace zorbel

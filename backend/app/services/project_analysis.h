// Project analysis: the record of a project's target file (its single-file record and imports)
// extended by the callers that the project's other files hold, cached as a whole under the
// digest of everything it depends on. AnalysisService::analyze_project does the work, with the
// service's parsers, file states and stores; this header holds what is the project's own.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <vector>

#include "app/services/cross_file_resolution.h"

namespace zorbel {

// The digest of everything a project result depends on: the target path, every file path with
// the digest of its text (`text_digests`, by the files' order), and the symbol table and import
// map of the context. Each text is hashed once, by text_digest, and its digest serves the
// per-file store as well.
std::string project_digest(const CrossFileContext& context, const std::vector<std::string>& text_digests);

}  // namespace zorbel

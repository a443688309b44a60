// Strict readers of the HTTP API's response bodies, for tests and the HTTP bench: each is the
// inverse of a writer in app/wire and throws ValidationError (paths from "body") on any body
// that the writer could not have produced.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "app/json_reader.h"
#include "app/parser/record.h"
#include "app/wire/results.h"

namespace zorbel {

// Fills what the narrow AnalysisResult carries: a call's column and end_column read as 0 and
// full_text as "" when absent or null, and a caller position is an object of integers.
AnalysisRecord read_analysis_result(std::string_view body);
HighlightResult read_highlight_result(std::string_view body);
NavigationResult read_navigation_result(std::string_view body);
DeadCodeReport read_dead_code_report(std::string_view body);
CodeLensResult read_codelens_result(std::string_view body);

}  // namespace zorbel

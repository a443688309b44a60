// The answers of the analysis routes: the narrow AnalysisResult the editor receives for one
// file, and the extended record that project analysis answers with.
//
// Thread-safe: pure functions over values.
#pragma once

#include <string>

#include "app/parser/record.h"

namespace zorbel {

// The narrow AnalysisResult: of each function name/line/end_line, of each call
// name/line/column/end_column/full_text, of each caller position line/column/end_column (never
// file_path), and the two counts; nothing else of the record.
std::string write_analysis_result(const AnalysisRecord& record);
// The extended record: every key.
std::string write_project_analysis_result(const AnalysisRecord& record);

}  // namespace zorbel

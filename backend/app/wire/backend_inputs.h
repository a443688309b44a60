// The request records of the HTTP API as the backend's inputs. What is read is borrowed: each
// input points into its request record, which must outlive it.
//
// Thread-safe: pure functions over values.
#pragma once

#include "app/services/backend.h"
#include "app/wire/requests.h"

namespace zorbel {

// The project's target file when the body names files and a target file, else the text with
// its file_id as the file path.
AnalysisInput analysis_input(const AnalyzeRequest& request);
AnalysisInput analysis_input(const HighlightRequest& request);
AnalysisInput analysis_input(const MultiFileAnalysisRequest& request);
ProjectFile project_file(const MultiFileAnalysisRequest& request);
NavigationStep navigation_step(const NavigateRequest& request);

}  // namespace zorbel

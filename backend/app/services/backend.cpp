#include "app/services/backend.h"

#include <malloc.h>

#include "app/services/codelens_service.h"
#include "app/services/cross_file_resolution.h"
#include "app/services/deadcode_service.h"
#include "app/services/highlighting_service.h"
#include "app/strings.h"

namespace zorbel {

UnknownTextError::UnknownTextError()
    : std::runtime_error(
          "No text known for this file: analyze it first (POST /analyze with its file_id) or send its code") {
}

Backend::Backend(const Settings& settings, Clock clock)
    : settings_(settings),
      clock_(clock),
      last_request_(clock_()),
      analysis_(settings, clock),
      sessions_(settings.SESSION_TIMEOUT, settings.MAX_SESSIONS, clock),
      navigation_(sessions_, [this](std::string_view code) { return analysis_.peek(code); }) {}

namespace {
// An editor that went quiet for this long has finished a burst of work.
constexpr double kQuietSeconds = 5;
}  // namespace

void Backend::tidy() {
  analysis_.sweep();
  last_request_.store(clock_());
  trimmed_at_rest_.store(false);
}

void Backend::housekeep() {
  analysis_.sweep();
  sessions_.expire_sessions();
  if (clock_() - last_request_.load() > kQuietSeconds && !trimmed_at_rest_.exchange(true)) malloc_trim(0);
}

RecordPtr Backend::analyze_text(std::string_view code, const std::optional<std::string>& file_id) {
  tidy();
  return analysis_.analyze(code, file_id);
}

RecordPtr Backend::analyze_files(const TextMap& files, const ProjectContext* context,
                                 const std::string& target_file) {
  static const ProjectContext kNoContext;
  const ProjectContext& project = context ? *context : kNoContext;
  const CrossFileContext cross{&project.symbol_table, &project.import_map, &files, target_file};
  tidy();
  return analysis_.analyze_project(cross);
}

AnalysisAnswer Backend::record_for(const AnalyzeRequest& request) {
  if (request.files && request.target_file) {
    const ProjectContext* context = request.project_context ? &*request.project_context : nullptr;
    return {analyze_files(*request.files, context, *request.target_file), true};
  }
  return {analyze_text(request.code, request.file_id), false};
}

AnalysisAnswer Backend::analyze(const AnalyzeRequest& request) { return record_for(request); }

RecordPtr Backend::analyze_project(const MultiFileAnalysisRequest& request) {
  return analyze_files(request.files, &request.project_context, request.target_file);
}

HighlightResult Backend::highlight(const HighlightRequest& request) {
  const RecordPtr record = analyze_text(request.code, std::nullopt);
  return HighlightingService(record.get()).get_highlights(request.function_name, request.function_context);
}

HighlightResult Backend::highlight_project(const MultiFileAnalysisRequest& request) {
  if (!request.function_name) {
    throw ValidationError(
        {ValidationIssue{"missing", {std::string("body"), std::string("function_name")}, "Field required"}});
  }
  const RecordPtr record = analyze_project(request);
  return HighlightingService(record.get()).get_highlights(*request.function_name, request.function_context);
}

CodeLensResult Backend::codelens(const AnalyzeRequest& request) {
  const RecordPtr record = record_for(request).record;
  CodeLensResult result;
  result.items = CodeLensService(record.get()).get_codelens_data();
  result.total_items = static_cast<int64_t>(result.items.size());
  return result;
}

DeadCodeReport Backend::dead_code(const AnalyzeRequest& request) {
  const RecordPtr record = record_for(request).record;
  return DeadCodeService(record.get()).get_report();
}

NavigationResult Backend::navigate(const NavigateRequest& request) {
  tidy();
  std::string last_text;
  std::string_view code;
  if (ascii_lower(request.direction) != "exit") {
    if (request.code) {
      code = *request.code;
    } else {
      std::optional<std::string> last;
      if (request.file_id) last = analysis_.last_text(*request.file_id);
      if (!last) throw UnknownTextError();
      last_text = std::move(*last);
      code = last_text;
    }
    if (static_cast<int64_t>(code.size()) > settings_.MAX_FILE_SIZE) {
      throw FileTooLargeError(settings_.MAX_FILE_SIZE);
    }
  }
  return navigation_.navigate(request.file_id, request.function_name, request.current_index,
                              request.direction, code);
}

RecordPtr Backend::analyze_document(std::string_view code, const std::string& file_path,
                                    const TextEdits* edits) {
  tidy();
  if (edits != nullptr) return analysis_.analyze_edited(code, file_path, *edits);
  return analysis_.analyze(code, file_path);
}

std::vector<FileAnalysisPtr> Backend::analyze_stored(const std::vector<std::string_view>& texts) {
  tidy();
  return analysis_.analyze_stored(texts);
}

CloseResult Backend::close(const CloseRequest& request) {
  tidy();
  CloseResult result;
  result.file_id = request.file_id;
  result.known = analysis_.forget(request.file_id);
  if (sessions_.get_session(request.file_id)) {
    result.known = true;
    sessions_.clear_session(request.file_id);
  }
  return result;
}

}  // namespace zorbel

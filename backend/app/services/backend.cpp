#include "app/services/backend.h"

#include <malloc.h>

#include "app/services/codelens_service.h"
#include "app/services/cross_file_resolution.h"
#include "app/services/deadcode_service.h"
#include "app/services/highlighting_service.h"
#include "app/strings.h"

namespace zorbel {

UnknownTextError::UnknownTextError() : std::runtime_error("No text known for this file") {}

Backend::Backend(const Settings& settings, Clock clock)
    : settings_(settings),
      clock_(clock),
      last_request_(clock_()),
      analysis_(settings, clock),
      sessions_(settings.SESSION_TIMEOUT, settings.MAX_SESSIONS, clock),
      navigation_(sessions_, [this](std::string_view code) { return analysis_.record_of(code); }) {}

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

RecordPtr Backend::analyze_text(std::string_view code, const std::optional<std::string>& file_path) {
  tidy();
  return analysis_.analyze(code, file_path);
}

RecordPtr Backend::analyze_project(const ProjectFile& project) {
  static const SymbolTable kNoSymbols;
  static const ModuleMap kNoModules;
  const CrossFileContext cross{project.symbols ? project.symbols : &kNoSymbols,
                               project.modules ? project.modules : &kNoModules, project.files,
                               project.target_file};
  tidy();
  return analysis_.analyze_project(cross);
}

AnalyzedRecord Backend::analyze(const AnalysisInput& input) {
  if (input.project) return {analyze_project(*input.project), true};
  return {analyze_text(input.code, input.file_path), false};
}

HighlightResult Backend::highlight(const AnalysisInput& input, const std::string& function_name,
                                   const std::optional<FunctionLines>& function_lines) {
  const RecordPtr record = analyze(input).record;
  return HighlightingService(record.get()).get_highlights(function_name, function_lines);
}

CodeLensResult Backend::codelens(const AnalysisInput& input) {
  const RecordPtr record = analyze(input).record;
  CodeLensResult result;
  result.items = CodeLensService(record.get()).get_codelens_data();
  result.total_items = static_cast<int64_t>(result.items.size());
  return result;
}

DeadCodeReport Backend::dead_code(const AnalysisInput& input) {
  const RecordPtr record = analyze(input).record;
  return DeadCodeService(record.get()).get_report();
}

NavigationResult Backend::navigate(const NavigationStep& step) {
  tidy();
  std::string last_text;
  std::string_view code;
  if (ascii_lower(step.direction) != "exit") {
    if (step.code) {
      code = *step.code;
    } else {
      std::optional<std::string> last;
      if (step.file_path) last = analysis_.last_text(*step.file_path);
      if (!last) throw UnknownTextError();
      last_text = std::move(*last);
      code = last_text;
    }
    if (static_cast<int64_t>(code.size()) > settings_.MAX_FILE_SIZE) {
      throw FileTooLargeError(settings_.MAX_FILE_SIZE);
    }
  }
  return navigation_.navigate(step.file_path, step.function_name, step.current_index, step.direction, code);
}

RecordPtr Backend::analyze_document(std::string_view code, const std::string& file_path,
                                    const TextEdits* edits) {
  tidy();
  if (edits != nullptr) return analysis_.analyze_edited(code, file_path, *edits);
  return analysis_.analyze(code, file_path);
}

RecordPtr Backend::analyze_document_summarized(std::string_view code, const std::string& file_path,
                                               const TextEdits* edits, SummaryPtr& summary) {
  tidy();
  return analysis_.analyze_summarized(code, file_path, edits, summary);
}

std::vector<FileAnalysisPtr> Backend::analyze_stored(const std::vector<std::string_view>& texts) {
  tidy();
  return analysis_.analyze_stored(texts);
}

CloseResult Backend::close(const std::string& file_path) {
  tidy();
  CloseResult result;
  result.file_id = file_path;
  result.known = analysis_.forget(file_path);
  if (sessions_.get_session(file_path)) {
    result.known = true;
    sessions_.clear_session(file_path);
  }
  return result;
}

}  // namespace zorbel

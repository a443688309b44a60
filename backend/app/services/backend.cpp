/*
 * Puts analysis, editing sessions and navigation behind the calls that requests make. Where an
 * input asks for resolved callers, the plain record is copied and its callers are replaced from an
 * index built for that one call; highlighting, code lenses and dead code read the record that
 * results. Requests pass through tidy, which stamps the time that housekeep later measures quiet
 * against.
 */
#include "app/services/backend.h"

#include <malloc.h>

#include <set>
#include <tuple>

#include "app/services/codelens_service.h"
#include "app/services/cross_file_resolution.h"
#include "app/services/deadcode_service.h"
#include "app/services/highlighting_service.h"
#include "app/services/resolved_callers.h"
#include "app/strings.h"

namespace zorbel {

UnknownTextError::UnknownTextError() : std::runtime_error("No text known for this file") {}

// The navigation callback holds `this`, so the object must stay at its address. It calls
// record_of, so navigating neither fills the cache nor changes a file state.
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
  // Stamped before the flag is cleared: the other way round, a housekeep in between could still
  // see the old time and trim during a request.
  last_request_.store(clock_());
  trimmed_at_rest_.store(false);
}

void Backend::housekeep() {
  analysis_.sweep();
  sessions_.expire_sessions();
  // The exchange runs only once the quiet time has passed, so the heap is trimmed once per quiet
  // spell until tidy rearms it. With the last request at 100, a clock of 105 does not trim yet,
  // 105.1 does.
  if (clock_() - last_request_.load() > kQuietSeconds && !trimmed_at_rest_.exchange(true)) malloc_trim(0);
}

RecordPtr Backend::analyze_text(std::string_view code, const std::optional<std::string>& file_path) {
  tidy();
  return analysis_.analyze(code, file_path);
}

RecordPtr Backend::analyze_project(const ProjectFile& project) {
  static const SymbolTable kNoSymbols;
  static const ModuleMap kNoModules;
  // A missing table or map is replaced by a static empty one, so the context's pointers are not
  // null and outlive the call.
  const CrossFileContext cross{project.symbols ? project.symbols : &kNoSymbols,
                               project.modules ? project.modules : &kNoModules, project.files,
                               project.target_file};
  tidy();
  return analysis_.analyze_project(cross);
}

AnalyzedRecord Backend::analyze_by_name(const AnalysisInput& input) {
  if (input.project) return {analyze_project(*input.project), true};
  return {analyze_text(input.code, input.file_path), false};
}

AnalyzedRecord Backend::analyze(const AnalysisInput& input) {
  AnalyzedRecord answer = analyze_by_name(input);
  if (resolves(input)) {
    const bool with_possible = *input.callers == CallerMode::possible;
    answer.record = with_resolved_callers(input, *answer.record,
                                          [&](const WorkspaceIndex& index, const IndexedFile& file) {
                                            return resolved_record(index, file, with_possible, false);
                                          });
  }
  return answer;
}

// Requires `base` to be the record of the same input. `paths` and `texts` grow in step, since
// analyses come back by position and are matched to their path by index.
RecordPtr Backend::with_resolved_callers(const AnalysisInput& input, const AnalysisRecord& base,
                                         const CallerResolution& resolve) {
  std::vector<std::string> paths;
  std::vector<std::string_view> texts;
  std::string target;
  if (input.project) {
    for (const auto& [path, text] : *input.project->files) {
      if (static_cast<int64_t>(text.size()) > settings_.MAX_FILE_SIZE) continue;
      paths.emplace_back(path);
      texts.push_back(text);
    }
    target = input.project->target_file;
  } else {
    target = input.file_path.value_or("");
    paths.push_back(target);
    texts.push_back(input.code);
  }
  // The files' records and summaries, through the per-file store: a project's unchanged files
  // are not parsed again. Resolution reads no text, so the index keeps none.
  const std::vector<FileAnalysisPtr> analyses = analysis_.analyze_stored(texts);
  static const auto kNoText = std::make_shared<const std::string>();
  WorkspaceIndex index;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A file that could not be analysed has a null entry and stays out of the index; resolution
    // goes on without it.
    if (analyses[i] && analyses[i]->record) {
      index.put(paths[i], kNoText, analyses[i]->record, analyses[i]->summary);
    }
  }
  // A copy, since `base` may be the very object the cache shares with other requests. It is
  // returned unchanged when the target is not indexed or has no content.
  auto out = std::make_shared<AnalysisRecord>(base);
  const IndexedFile* file = index.find(target);
  if (file == nullptr || !has_content(base)) return out;
  out->callers_by_func = resolve(index, *file).callers_by_func;
  if (input.project) {
    // The other files' calls are those resolution lists as callers, in the order it lists them.
    CallList calls;
    for (const CallView call : base.calls) {
      if (!call.is_cross_file()) calls.push_back(call);
    }
    std::set<std::tuple<std::string_view, int64_t, int64_t>> added;
    for (const auto& [name, positions] : out->callers_by_func) {
      for (const PositionView p : positions) {
        const std::optional<std::string_view> path = p.file_path();
        if (!path || !added.emplace(*path, p.line(), p.column()).second) continue;
        const IndexedFile* other = index.find(std::string(*path));
        if (other == nullptr) continue;
        for (const CallView call : other->record().calls) {
          // A position carries no call, so the call is looked up in the other file's record by
          // line and column; the first match is taken and marked with its path.
          if (call.line() != p.line() || call.column() != p.column()) continue;
          calls.push_back(call);
          calls.mark_cross_file(calls.size() - 1, *path);
          break;
        }
      }
    }
    out->calls = std::move(calls);
    normalize(*out);
  }
  return out;
}

HighlightResult Backend::highlight(const AnalysisInput& input, const std::string& function_name,
                                   const std::optional<FunctionLines>& function_lines) {
  const RecordPtr record = analyze(input).record;
  return HighlightingService(record.get(), resolves(input)).get_highlights(function_name, function_lines);
}

CodeLensResult Backend::codelens(const AnalysisInput& input) {
  const RecordPtr record = analyze(input).record;
  CodeLensResult result;
  result.items = CodeLensService(record.get()).get_codelens_data();
  result.total_items = static_cast<int64_t>(result.items.size());
  return result;
}

DeadCodeReport Backend::dead_code(const AnalysisInput& input) {
  // The record's owner is a temporary that lives to the end of this full expression, so the raw
  // pointer holds until get_report returns.
  if (!resolves(input)) return DeadCodeService(analyze(input).record.get()).get_report();
  // A function with possible callers is reported with their count, and one handed on by name
  // is used: every site that is not excluded counts.
  const AnalyzedRecord base = analyze_by_name(input);
  // Starts from the unresolved record, because analyze would already have resolved callers by the
  // input's own mode.
  const RecordPtr record = with_resolved_callers(input, *base.record, dead_code_record);
  return DeadCodeService(record.get(), true).get_report();
}

NavigationResult Backend::navigate(const NavigationStep& step) {
  tidy();
  // Declared out here because `code` may view it until navigate returns. Text sent with the step
  // wins over the kept one; an exit step needs neither and passes an empty view.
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

RecordPtr Backend::analyze_document(std::string_view code, const std::string& file_path) {
  tidy();
  return analysis_.analyze(code, file_path);
}

RecordPtr Backend::analyze_document_summarized(std::string_view code, const std::string& file_path,
                                               SummaryPtr& summary) {
  tidy();
  return analysis_.analyze_summarized(code, file_path, summary);
}

std::vector<FileAnalysisPtr> Backend::analyze_stored(const std::vector<std::string_view>& texts) {
  tidy();
  return analysis_.analyze_stored(texts);
}

CloseResult Backend::close(const std::string& file_path) {
  tidy();
  CloseResult result;
  result.file_id = file_path;
  // Forgetting comes first and unconditionally, so both the file state and the session go; either
  // one makes the file known.
  result.known = analysis_.forget(file_path);
  if (sessions_.get_session(file_path)) {
    result.known = true;
    sessions_.clear_session(file_path);
  }
  return result;
}

}  // namespace zorbel

// Backend: the one engine behind both fronts (HTTP, language server). It owns the settings, the
// analysis service, the navigation service and the session store, and answers in the program's
// own terms: paths, texts, line and byte positions, function names, and the result structs of
// the views. The fronts convert their wire records to and from these.
//
// Thread-safe: any method may be called from any thread at any time, and no request waits for
// another's analysis: the analysis service, the navigation service and the session store keep
// locks of their own; the views (highlights, CodeLens, dead code) read a shared immutable record
// and take no lock.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/clock.h"
#include "app/config.h"
#include "app/services/analysis_service.h"
#include "app/services/highlighting_service.h"
#include "app/services/navigation_service.h"
#include "app/services/project.h"
#include "app/services/results.h"
#include "app/services/session_manager.h"
#include "app/services/workspace.h"

namespace zorbel {

// Navigation without a text, for a file under which no text was analysed.
class UnknownTextError : public std::runtime_error {
 public:
  UnknownTextError();
};

// What a view reads: one text (its file state kept under `file_path` when one is given), or,
// when `project` is set, the record of a project's target file extended by the other files.
// With `callers` resolved or possible, the record's callers come from resolution over the text
// (or the project's files): each position marked with its confidence, excluded sites left out.
struct AnalysisInput {
  std::string_view code;
  std::optional<std::string> file_path;
  std::optional<ProjectFile> project;
  std::optional<CallerMode> callers;
};

// A record and which kind it is: a project's extended record, or one file's own record.
struct AnalyzedRecord {
  RecordPtr record;
  bool is_project = false;
};

// One step of caller navigation in the file `file_path`.
struct NavigationStep {
  std::string function_name;
  std::optional<std::string> file_path;
  int64_t current_index = 0;
  std::string direction = "next";        // "first", "next", "prev" or "exit", any letter case
  std::optional<std::string_view> code;  // the text to navigate in; else the file's last text
};

class Backend {
 public:
  // Throws when a parser cannot be set up.
  explicit Backend(const Settings& settings, Clock clock = wall_clock_seconds);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const Settings& settings() const { return settings_; }

  // Each throws FileTooLargeError for a text over MAX_FILE_SIZE; nothing else but what fails
  // (std::bad_alloc).
  AnalyzedRecord analyze(const AnalysisInput& input);
  // The target file's record extended by the project's other files.
  RecordPtr analyze_project(const ProjectFile& project);
  HighlightResult highlight(const AnalysisInput& input, const std::string& function_name,
                            const std::optional<FunctionLines>& function_lines);
  CodeLensResult codelens(const AnalysisInput& input);
  DeadCodeReport dead_code(const AnalysisInput& input);
  // Navigates in the step's `code`, else in the last text analysed under its file path; "exit"
  // needs neither. Also throws UnknownTextError when there is no text to navigate in.
  NavigationResult navigate(const NavigationStep& step);
  // Forgets the file: its state, its last text and its navigation session.
  CloseResult close(const std::string& file_path);

  // The record of an open document's text under `file_path`, parsing only the blocks that
  // changed since its last text. Throws FileTooLargeError.
  RecordPtr analyze_document(std::string_view code, const std::string& file_path);
  // As analyze_document, also giving the binding summary of the same text.
  RecordPtr analyze_document_summarized(std::string_view code, const std::string& file_path,
                                        SummaryPtr& summary);
  // The analyses of workspace files through the per-file store; see AnalysisService.
  std::vector<FileAnalysisPtr> analyze_stored(const std::vector<std::string_view>& texts);
  // One workspace file's analysis on the calling thread, kept nowhere: for an index that keeps
  // what it needs itself.
  FileAnalysis analyze_unstored(std::string_view text) { return analysis_.analyze_unstored(text); }

  // The workspace of the language-server front: the index of its files and the questions its
  // features ask. Not thread-safe, unlike the rest of the backend: its one user (the language
  // server's message thread) serialises its calls.
  Workspace& workspace() { return workspace_; }

  // Periodic housekeeping, for a front's timer: drops expired cached records and navigation
  // sessions, and once the fronts have been quiet for a few seconds hands the memory freed since
  // back to the system (once per quiet spell). Cheap when there is nothing to do.
  void housekeep();

  // Test seam: what the stores hold, expired entries included.
  std::size_t TEST_cache_size() const { return analysis_.TEST_cache_size(); }
  std::size_t TEST_session_count() { return sessions_.TEST_size(); }

 private:
  RecordPtr analyze_text(std::string_view code, const std::optional<std::string>& file_path);
  // The record of `input` by the name rule.
  AnalyzedRecord analyze_by_name(const AnalysisInput& input);
  // `base`, the record of `input` by the name rule, with the callers of `resolve` (given the
  // index of the input's files and the target's entry in it) instead; cross-file calls stay only
  // where those callers list them.
  using CallerResolution = std::function<AnalysisRecord(const WorkspaceIndex&, const IndexedFile&)>;
  RecordPtr with_resolved_callers(const AnalysisInput& input, const AnalysisRecord& base,
                                  const CallerResolution& resolve);
  static bool resolves(const AnalysisInput& input) {
    return input.callers && *input.callers != CallerMode::name;
  }

  // At the start of each request: expired cached records go, and the request ends the quiet
  // spell that housekeep() waits for before it trims.
  void tidy();

  const Settings settings_;
  const Clock clock_;
  std::atomic<double> last_request_;
  std::atomic<bool> trimmed_at_rest_{false};  // the current quiet spell has been trimmed
  AnalysisService analysis_;
  NavigationSessionManager sessions_;
  NavigationService navigation_;
  Workspace workspace_;
};

}  // namespace zorbel

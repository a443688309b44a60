// Backend: the one layer between the fronts (HTTP, language server) and the feature files. It
// owns the settings, the analysis service, the navigation service and the session store, and
// answers request records with result records.
//
// Thread-safe: any method may be called from any thread at any time, and no request waits for
// another's analysis: the analysis service, the navigation service and the session store keep
// locks of their own; the views (highlights, CodeLens, dead code) read a shared immutable record
// and take no lock.
#pragma once

#include <atomic>
#include <stdexcept>

#include "app/clock.h"
#include "app/config.h"
#include "app/services/analysis_service.h"
#include "app/services/navigation_service.h"
#include "app/services/session_store.h"
#include "app/wire/requests.h"
#include "app/wire/results.h"

namespace zorbel {

// Navigation without `code` for a file under which no text was analysed.
class UnknownTextError : public std::runtime_error {
 public:
  UnknownTextError();
};

// The record an /analyze-shaped request is answered with, and which form it takes on the wire:
// the project record (every key) when the body names files and a target file.
struct AnalysisAnswer {
  RecordPtr record;
  bool is_project = false;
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
  AnalysisAnswer analyze(const AnalyzeRequest& request);
  RecordPtr analyze_project(const MultiFileAnalysisRequest& request);
  HighlightResult highlight(const HighlightRequest& request);
  // Also throws ValidationError when the request names no function.
  HighlightResult highlight_project(const MultiFileAnalysisRequest& request);
  CodeLensResult codelens(const AnalyzeRequest& request);
  DeadCodeReport dead_code(const AnalyzeRequest& request);
  // Navigates in `code`, else in the last text analysed under `file_id`; "exit" needs neither.
  // Also throws UnknownTextError when there is no text to navigate in.
  NavigationResult navigate(const NavigateRequest& request);
  // Forgets the file: its state, its last text and its navigation session.
  CloseResult close(const CloseRequest& request);

  // For the language server. The record of an open document's text under `file_path`, its tree
  // reparsed incrementally: with `edits`, edited exactly as the client reported. Throws
  // FileTooLargeError.
  RecordPtr analyze_document(std::string_view code, const std::string& file_path,
                             const TextEdits* edits = nullptr);
  // The analyses of workspace files through the per-file store; see AnalysisService.
  std::vector<FileAnalysisPtr> analyze_stored(const std::vector<std::string_view>& texts);

  // Periodic housekeeping, for a front's timer: drops expired cached records and navigation
  // sessions, and once the fronts have been quiet for a few seconds hands the memory freed since
  // back to the system (once per quiet spell). Cheap when there is nothing to do.
  void housekeep();

  // Waits until the work left behind by answered requests (large trees being deleted) is done:
  // what a benchmark calls between timed runs, so that no run pays for the one before.
  void settle() { analysis_.settle(); }

  // Test seam: what the stores hold, expired entries included.
  std::size_t TEST_cache_size() const { return analysis_.TEST_cache_size(); }
  std::size_t TEST_session_count() { return sessions_.TEST_size(); }

 private:
  RecordPtr analyze_text(std::string_view code, const std::optional<std::string>& file_id);
  // `context` may be null (no project context: empty tables); it is read, never copied.
  RecordPtr analyze_files(const TextMap& files, const ProjectContext* context,
                          const std::string& target_file);
  // The project record when the request names files and a target file, else the file's record.
  AnalysisAnswer record_for(const AnalyzeRequest& request);

  // At the start of each request: expired cached records go, and the request ends the quiet
  // spell that housekeep() waits for before it trims.
  void tidy();

  const Settings settings_;
  const Clock clock_;
  std::atomic<double> last_request_;
  std::atomic<bool> trimmed_at_rest_{false};  // the current quiet spell has been trimmed
  AnalysisService analysis_;
  SessionStore sessions_;
  NavigationService navigation_;
};

}  // namespace zorbel

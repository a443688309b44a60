// AnalysisService: the long-lived entry of analysis. Adds to the parser a size limit, a result
// cache keyed by the SHA-256 of the text, one file state (last text and its blocks' analyses) per
// file path, so that a changed text parses only the blocks that changed, and project analysis
// with its own cached result.
//
// Thread-safe: every method may run on any thread at once. Each call parses with a parser of its
// own from a pool; the cache and the map of file states keep private locks; requests on one file
// path take that file's lock in turn, so a file's state follows the order in which they take it.
// Records handed out are shared and immutable: a cache hit returns the stored object itself.
#pragma once

#include <tree_sitter/api.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/clock.h"
#include "app/config.h"
#include "app/ordered_map.h"
#include "app/parser/python_parser.h"
#include "app/parser/record.h"
#include "app/services/analysis_errors.h"
#include "app/services/cross_file_resolution.h"
#include "app/services/file_states.h"
#include "app/services/parse_thread_pool.h"
#include "app/services/parser_pool.h"
#include "app/services/project_file_store.h"
#include "app/services/result_cache.h"
#include "app/services/text_digest.h"

namespace zorbel {

class AnalysisService {
 public:
  // Throws when the parser cannot be set up.
  explicit AnalysisService(const Settings& settings, Clock clock = wall_clock_seconds);

  // The record of `code`. An empty or absent `file_path` means no file state is used.
  // `force` skips the cache lookup. Throws FileTooLargeError; nothing else.
  RecordPtr analyze(std::string_view code, const std::optional<std::string>& file_path = std::nullopt,
                    bool force = false);

  // As analyze with a file path, also giving the binding summary of the same text. The cache is
  // not consulted, the file state's blocks are.
  RecordPtr analyze_summarized(std::string_view code, const std::string& file_path, SummaryPtr& summary);

  // The single-file analyses of `texts` (in their order) through the per-file store of project
  // analysis: a text analysed before is found by its digest, the others are analysed side by
  // side on the parse thread pool and kept. A null entry for a text that could not be analysed.
  std::vector<FileAnalysisPtr> analyze_stored(const std::vector<std::string_view>& texts);
  // The single-file analysis of `text` on the calling thread, with a pooled parser; nothing is
  // kept or logged.
  FileAnalysis analyze_unstored(std::string_view text);

  // The extended record of `target_file` in the light of the other `files`; the empty record
  // (without imports or file_path) when the target text is missing or empty.
  // Throws FileTooLargeError for an oversized target text.
  RecordPtr analyze_project(const CrossFileContext& context);

  // The fresh cached record of `code` when there is one with content; no parse, no log line,
  // no file state change. Lets callers reuse an analysis without repeating it.
  RecordPtr peek(std::string_view code);

  // The record of `code` for a reader that keeps nothing: the fresh cached record when there is
  // one, else a parse of its own on a pooled parser, neither cached nor logged as an analysis
  // and leaving every file state as it was. Throws what fails (std::bad_alloc).
  RecordPtr record_of(std::string_view code);

  // Drops expired cached records; cheap when there are none. Call it on every request so that
  // memory falls when the editor goes idle, without a timer.
  void sweep() { cache_.sweep(); }

  // Forgets `file_path`: its file state and last text. True when there was one.
  bool forget(const std::string& file_path) { return file_states_.drop(file_path); }

  // The text last sent under `file_path` (a cache hit included), if it is still kept.
  std::optional<std::string> last_text(const std::string& file_path) const;

  // Test seam: the file state of `file_path`, and the number of cached records.
  std::optional<FileStateView> TEST_file_state(const std::string& file_path) const;
  std::size_t TEST_cache_size() const { return cache_.size(); }
  std::size_t TEST_cache_bytes() const { return cache_.total_bytes(); }
  std::size_t TEST_state_bytes() const { return file_states_.total_bytes(); }
  std::size_t TEST_project_files() const { return project_files_.size(); }

 private:
  // The blocks of `code` with their analyses: the state's own when its text is the same, else
  // those of the state's blocks that `code` still holds and a parse of the others, side by side
  // on the parse thread pool. Null when `code` cannot be parsed. REQUIRES: the state's slot is
  // locked.
  SharedBlocks blocks_for(PythonParser& parser, std::string_view code, const FileState* state);
  // `summary`, when given, receives the binding summary of the record's text; the cache is then
  // passed by, as a cached record has no summary at hand.
  RecordPtr analyze_with(std::string_view code, const std::optional<std::string>& file_path, bool force,
                         SummaryPtr* summary = nullptr);

  // The SHA-256 digest of each text, hashed side by side on the parse thread pool (each megabyte costs
  // most of a millisecond); `own` is the calling thread's parser.
  std::vector<std::string> digests_of(const std::vector<std::string_view>& texts, PythonParser& own);

  // The imports of `code`, read from the blocks in the file state of `file_path` when they are
  // of this text (no parse), else from a parse of their own; nullopt when `code` cannot be
  // parsed.
  std::optional<std::vector<ImportRecord>> imports_of(PythonParser& parser, std::string_view code,
                                                      const std::string& file_path);

  const Settings settings_;
  const Clock clock_;
  ParserPool parsers_;
  ResultCache cache_;
  FileStates file_states_;
  ProjectFileStore project_files_;
  ParseThreadPool parse_threads_;
};

}  // namespace zorbel

// AnalysisService: the long-lived entry of analysis. Adds to the parser a size limit, a result
// cache keyed by the SHA-256 of the text, one file state (last text and tree) per file path for
// incremental reparsing, and project analysis with its own cached result.
//
// Not thread-safe: callers serialise every call (analyze_project calls analyze from within and
// takes no lock of its own).
// Records handed out are shared and immutable: a cache hit returns the stored object itself.
#pragma once

#include <tree_sitter/api.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/clock.h"
#include "app/config.h"
#include "app/ordered_map.h"
#include "app/parser/python_parser.h"
#include "app/parser/record.h"
#include "app/services/cross_file_resolution.h"

namespace zorbel {

// The one error analysis reports to its caller: "File too large (max N bytes)".
class FileTooLargeError : public std::runtime_error {
 public:
  explicit FileTooLargeError(int64_t max_bytes);
  int64_t max_bytes() const { return max_bytes_; }

 private:
  int64_t max_bytes_;
};

using RecordPtr = std::shared_ptr<const AnalysisRecord>;

// The result cache's key of a text: its SHA-256 as 64 lower-case hex digits.
std::string text_digest(std::string_view code);

// The edit that turns all of `old_code` into `new_code`: from the start to both ends.
TSInputEdit whole_text_edit(std::string_view old_code, std::string_view new_code);

struct FileState {
  std::string content;
  std::unique_ptr<ParseTree> tree;  // null when no tree could be produced
  double last_modified = 0;
};

class AnalysisService {
 public:
  // Throws when the parser cannot be set up.
  explicit AnalysisService(const Settings& settings, Clock clock = wall_clock_seconds);

  // The record of `code`. An empty or absent `file_path` means no file state is used.
  // `force` skips the cache lookup. Throws FileTooLargeError; nothing else.
  RecordPtr analyze(std::string_view code, const std::optional<std::string>& file_path = std::nullopt,
                    bool force = false);

  // The extended record of `target_file` in the light of the other `files`; the empty record
  // (without imports or file_path) when the target text is missing or empty.
  // Throws FileTooLargeError for an oversized target text.
  RecordPtr analyze_project(const CrossFileContext& context);

  // The fresh cached record of `code` when there is one with content; no parse, no log line,
  // no file state change. Lets callers reuse an analysis without repeating it.
  RecordPtr peek(std::string_view code);

  // The text last analysed under `file_path`, if any.
  std::optional<std::string> last_text(const std::string& file_path) const;
  const FileState* file_state(const std::string& file_path) const;

  std::size_t cache_size() const { return cache_.size(); }

  PythonParser& parser() { return parser_; }
  const Settings& settings() const { return settings_; }

 private:
  RecordPtr get_cache(const std::string& key);
  void put_cache(const std::string& key, RecordPtr value);
  std::unique_ptr<ParseTree> tree_for(std::string_view code, const std::optional<std::string>& file_path);

  Settings settings_;
  Clock clock_;
  PythonParser parser_;
  struct CacheEntry {
    RecordPtr record;
    double stored_at;
  };
  std::unordered_map<std::string, CacheEntry> cache_;
  double last_sweep_ = 0;  // when expired entries were last dropped
  std::unordered_map<std::string, FileState> file_states_;
};

}  // namespace zorbel

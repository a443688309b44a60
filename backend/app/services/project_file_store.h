// What project analysis reads of each other file of a project (its calls, and what its log
// lines need), kept under the digest of the file's text so that a project request analyses only
// the files whose text is new. All within a byte budget, least recently used out first.
//
// Thread-safe: the store has a private mutex; what it hands out is shared and immutable, and
// analyses that leave the store are freed after the mutex is released.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/python_parser.h"
#include "app/parser/record.h"
#include "app/services/lru_cache.h"

namespace zorbel {

// One other file as cross-file resolution reads it when it collects callers, with the log
// lines its analysis wrote kept apart so that they can be written in the files' order (also
// when the analysis is reused).
struct FileAnalysis {
  ParseNotes tree_notes;                             // what parsing logged
  bool has_tree = false;                             // false: blank or unparsable text, nothing more to read
  ParseNotes record_notes;                           // what analysing the tree logged
  std::shared_ptr<const AnalysisRecord> record;      // when has_tree
  SummaryPtr summary;                                // when has_tree: of the same tree as `record`
  std::optional<std::vector<ImportRecord>> imports;  // when has_tree and asked for
  std::optional<std::string> failure;                // what ended the analysis early, if anything
};
using FileAnalysisPtr = std::shared_ptr<const FileAnalysis>;

// Parses and analyses `text` block by block on the calling thread, without writing a log line;
// imports too when `with_imports`.
FileAnalysis analyze_file(std::string_view text, bool with_imports);

// The heap a file analysis takes, near enough to budget by.
std::size_t approximate_bytes(const FileAnalysis& analysis);

class ProjectFileStore {
 public:
  explicit ProjectFileStore(std::size_t budget_bytes);

  // The analysis kept under `digest`, now the most recently used; null when there is none.
  FileAnalysisPtr find(const std::string& digest);

  // Keeps `analysis` under `digest`, dropping the least recently used past the budget. An
  // analysis larger than the whole budget is not kept; one already kept under `digest` stays
  // (the same text gives the same analysis) and its place in the order too.
  void put(const std::string& digest, FileAnalysisPtr analysis);

  std::size_t size() const;
  std::size_t total_bytes() const;

 private:
  mutable std::mutex mutex_;
  LruCache<std::string, FileAnalysisPtr> entries_;  // GUARDED_BY(mutex_); least recently used first
};

}  // namespace zorbel

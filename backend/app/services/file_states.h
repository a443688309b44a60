// FileStates: for each file path, the last text analysed under it with that text's blocks and
// their analyses (what the next text of the file keeps of them, parsing only the blocks that
// changed), and the last text sent under it (which a cache hit updates too, and navigation
// reads). All of it under one byte budget: when the texts and the block analyses exceed it, the
// least recently used files are forgotten first; a forgotten file's next text is parsed fresh.
//
// Thread-safe: the map has a private mutex, held only to find, add, account or drop a slot; each
// slot has a mutex of its own, which a caller holds for as long as it reads or replaces the
// slot's contents, so that requests on one file follow each other while other files go on.
// Lock order: a slot's mutex before the map's. Slots that leave the map are freed after the
// map's mutex is released: a large file's analyses take a while to free.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/parser/block_analysis.h"
#include "app/services/lru_cache.h"

namespace zorbel {

using SharedText = std::shared_ptr<const std::string>;

using SharedBlocks = std::shared_ptr<const BlockedText>;

struct FileState {
  SharedText content;   // never null
  SharedBlocks blocks;  // of `content`; null when it could not be parsed
  double last_modified = 0;
};

// A copy of what a file state holds, for tests: its text and its blocks.
struct FileStateView {
  std::string content;
  SharedBlocks blocks;
};

class FileStates {
 public:
  struct Slot {
    std::mutex mutex;
    std::optional<FileState> state;  // GUARDED_BY(mutex); absent until a first analysis
    SharedText last_text;            // GUARDED_BY(mutex); null until a first text
  };

  explicit FileStates(std::size_t budget_bytes);

  // The slot of `file_path`, added empty when there is none, and now the most recently used.
  // The slot stays valid while held, also after it has been dropped from the map.
  std::shared_ptr<Slot> slot(const std::string& file_path);

  // The slot of `file_path`, or null when there is none.
  std::shared_ptr<Slot> find(const std::string& file_path) const;

  // Records what `slot` now holds and drops the least recently used slots while the total is
  // over the budget (this one last). REQUIRES: the caller holds slot->mutex.
  void account(const std::string& file_path, const Slot& slot);

  // Forgets `file_path`; true when there was a slot.
  bool drop(const std::string& file_path);

  std::size_t total_bytes() const;

  // What a slot's contents cost: each distinct text, plus the analyses of its blocks.
  // REQUIRES: the caller holds slot.mutex.
  static std::size_t bytes_of(const Slot& slot);

 private:
  mutable std::mutex mutex_;
  // Each slot charged what bytes_of() said at its last account(); least recently used first.
  LruCache<std::string, std::shared_ptr<Slot>> slots_;  // GUARDED_BY(mutex_)
};

}  // namespace zorbel

// FileStates: for each file path, the last text analysed under it and that text's parse tree,
// the base of the next incremental reparse.
//
// Thread-safe: the map has a private mutex, held only to find or add a slot; each slot has a
// mutex of its own, which a caller holds for as long as it reads or replaces the state, so that
// requests on one file follow each other while requests on other files go on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/parser/python_parser.h"

namespace zorbel {

struct FileState {
  std::string content;
  std::unique_ptr<ParseTree> tree;  // null when no tree could be produced
  double last_modified = 0;
};

class FileStates {
 public:
  struct Slot {
    std::mutex mutex;
    std::optional<FileState> state;  // GUARDED_BY(mutex); absent until a first text is stored
  };

  // The slot of `file_path`, added empty when there is none. The slot stays valid while held.
  std::shared_ptr<Slot> slot(const std::string& file_path);

  // The slot of `file_path`, or null when there is none.
  std::shared_ptr<Slot> find(const std::string& file_path) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // GUARDED_BY(mutex_)
};

}  // namespace zorbel

// BackgroundIndex: reads and analyses the workspace's files on worker threads, one per core, so
// that the message thread never parses a workspace file. It lists the workspace folders once
// (start) and reads single files again on request (refresh); each file's analysis waits in a
// queue of results until the message thread takes it and puts it in the workspace.
//
// With a disk cache, a file whose text has an entry is not parsed, and every analysis made is
// written to the cache at once (so that an index cut short by an exit still leaves its work);
// once the first listing's files are all analysed the cache is trimmed to its bound.
//
// A result is of the newest request for its path: when a file is asked for again before its
// earlier result was taken, the earlier one is dropped. Refreshes go before the backlog of the
// first listing, so that a saved file is seen soon in a large workspace.
//
// Thread-safe: every method may be called from any thread; `analyze` and `wake` are called on
// the worker threads (wake without any lock held). The destructor stops the workers after the
// file each is on and waits for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/lsp/workspace_scan.h"
#include "app/services/index_cache.h"
#include "app/services/project_file_store.h"
#include "app/services/workspace_index.h"

namespace zorbel::lsp {

// One file read and analysed, ready for the workspace.
struct IndexedText {
  std::string path;
  bool readable = false;      // false: the file is gone or cannot be read; the index forgets it
  bool from_listing = false;  // found by the listing (counts towards its progress)
  // Without a cache key: the layout, record and summary. With one, the content stays in the
  // cache: `names` holds what the index's tables need, the record and summary are null and
  // the layout holds only the text's size and whether it is ASCII.
  TextLayout layout;
  RecordPtr record;  // never null when readable without a cache key
  SummaryPtr summary;
  // The disk cache's key of the analysis when the cache holds it; empty otherwise.
  std::string cache_key;
  IndexNames names;
  // The LSP line starts when the text has a lone carriage return (see FeatureContext).
  std::optional<std::vector<uint32_t>> lsp_lines;
};

// How far the work has come.
struct IndexProgress {
  bool listing = false;          // the folders are being listed
  std::size_t listed = 0;        // files the listing found so far
  std::size_t listed_bytes = 0;  // their sizes as listed
  std::size_t analysed = 0;      // of those, read and analysed (or found unreadable)
  std::size_t read_bytes = 0;    // the bytes of the texts read for them
  std::size_t waiting = 0;       // results not taken yet
  std::size_t from_cache = 0;    // analyses read from the disk cache
};

class BackgroundIndex {
 public:
  // The analysis of one text; a null record when the text could not be analysed.
  using Analyze = std::function<FileAnalysis(std::string_view text)>;

  // `threads` workers (at least one) run `analyze` on the texts; `wake` is called when results
  // wait and no job is left, when every 16th result waits, and when the listing ends. `cache`
  // may be null (no cache).
  BackgroundIndex(Analyze analyze, ScanLimits limits, std::size_t threads, std::function<void()> wake,
                  std::unique_ptr<const IndexCache> cache = nullptr);
  ~BackgroundIndex();
  BackgroundIndex(const BackgroundIndex&) = delete;
  BackgroundIndex& operator=(const BackgroundIndex&) = delete;

  // Lists `roots` on a worker and indexes every file found. At most once.
  void start(std::vector<std::string> roots);
  // Reads and analyses `path` again.
  void refresh(const std::string& path);
  // Up to `max` results, oldest first.
  std::vector<IndexedText> take(std::size_t max);
  // The content of `path` as analysed under cache key `key`, read back from the cache, else
  // from the file when its text still has that key (the entry is written again); null when
  // neither can be. Runs on the calling thread.
  ContentPtr reload(const std::string& path, const std::string& key) const;
  IndexProgress progress() const;
  // Whether analyses go to a disk cache (and results then bring names, not contents).
  bool caches() const { return cache_ != nullptr; }

 private:
  struct Job {
    std::string path;
    uint64_t generation = 0;
    bool from_listing = false;
  };
  struct Done {
    IndexedText text;
    uint64_t generation = 0;
  };

  void work();
  void list(const std::vector<std::string>& roots);
  // `from_cache` is set when the analysis was read from the cache.
  IndexedText index_file(const Job& job, bool& from_cache);
  // The analysis of `text` (an empty record when it fails, and no summary) with its layout,
  // written to the cache under `key` when there is a cache and a summary; `stored` says whether
  // it was written, and then `names` (when not null) gets the names the entry holds.
  FileContent analyse(const std::string& path, std::string_view text, const std::string& key, bool& stored,
                      IndexNames* names) const;
  // Trims the cache to its bound. On a worker, once.
  void trim_cache();

  const Analyze analyze_;
  const ScanLimits limits_;
  const std::function<void()> wake_;
  const std::unique_ptr<const IndexCache> cache_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  bool stopping_ = false;                                  // GUARDED_BY(mutex_)
  std::optional<std::vector<std::string>> roots_to_list_;  // GUARDED_BY(mutex_)
  std::deque<Job> jobs_;                                   // GUARDED_BY(mutex_)
  std::deque<Done> done_;                                  // GUARDED_BY(mutex_)
  std::unordered_map<std::string, uint64_t> generations_;  // GUARDED_BY(mutex_): refreshed paths
  IndexProgress progress_;                                 // GUARDED_BY(mutex_)
  std::size_t unsaved_ = 0;  // GUARDED_BY(mutex_): entries that could not be written
  bool trim_due_ = false;    // GUARDED_BY(mutex_)
  std::vector<std::thread> workers_;
};

}  // namespace zorbel::lsp

// ContentPager: holds the contents (record, binding summary, layout) of the indexed files that the
// disk cache also holds only while they are in use, so that a workspace of many files keeps in
// memory little more than its name tables. A content let go is read back, on its next use, from
// the cache (or, when the entry is gone, by analysing the file on disk again).
//
// Thread-safe: page_in runs on any reader thread at once. release and forget REQUIRE that no
// other thread reads the index meanwhile and that no reference from page_in is held past them:
// the index's writer calls them while it holds the index alone. A reader that reads much may
// also let go between steps (safe_point) when it is the only reader: readers say when they
// start and end (enter, leave).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/record.h"
#include "app/services/text_layout.h"

namespace zorbel {

struct IndexedFile;

// What the index keeps of a file's text: its record, binding summary and layout.
struct FileContent {
  RecordPtr record;    // never null
  SummaryPtr summary;  // null when none was made
  TextLayout layout;   // of the same text; name_starts has an entry per function of record
  // The content could not be read back: the entry is gone and the file changed. It reads as an
  // empty file until the file is indexed again.
  bool lost = false;
  // An estimate of the heap bytes it holds.
  std::size_t bytes() const;
};
using ContentPtr = std::shared_ptr<const FileContent>;

// The content of `path` under cache key `key`, read back; null when it cannot be (the entry is
// gone and the file's text has another key now, or is gone). Called on reader threads.
using ContentReload = std::function<ContentPtr(const std::string& path, const std::string& key)>;

// Thrown at a safe point of a long reading that was asked to give way (see GiveWay).
struct ReadingInterrupted : std::exception {
  const char* what() const noexcept override { return "the reading gave way"; }
};

// While one lives, the long readings of its thread end at their next safe point (by throwing
// ReadingInterrupted) once `should_stop` says so: a reader whose work may wait lets a writer, or
// a shutdown, have the index without waiting for the whole reading.
//
// Not thread-safe: made and destroyed on the reading thread; `should_stop` is called there.
class GiveWay {
 public:
  explicit GiveWay(std::function<bool()> should_stop);
  ~GiveWay();
  GiveWay(const GiveWay&) = delete;
  GiveWay& operator=(const GiveWay&) = delete;
  // Throws ReadingInterrupted when the calling thread's innermost GiveWay says stop.
  static void check();

 private:
  std::function<bool()> should_stop_;
  GiveWay* outer_;
};

class ContentPager {
 public:
  // `budget`: the bytes of contents read back that release keeps.
  explicit ContentPager(std::size_t budget = kDefaultBudget) : budget_(budget) {}
  static constexpr std::size_t kDefaultBudget = std::size_t{16} << 20;

  void set_reload(ContentReload reload);
  bool can_reload() const { return static_cast<bool>(reload_); }

  // The content of `file`, reading it back when it was let go. The reference stays valid until
  // the next release or forget. Never fails: a content that cannot be read back is an empty
  // one marked lost.
  const FileContent& page_in(const IndexedFile& file);

  // Lets go of contents read back, the earliest first, until at most the budget is held.
  void release();
  bool over_budget() const { return held_bytes() > budget_; }
  // A reader starts or ends reading (readers that never call safe_point may skip these).
  void enter();
  void leave();
  // Called by a reader between steps, holding no reference into a content but `keep`'s: ends
  // the reading when its thread's GiveWay says so; when no other reader has entered, lets go of
  // contents as release does, `keep`'s aside.
  void safe_point(const IndexedFile* keep);

  // `file` is about to be destroyed: forgets that it holds a content read back.
  void forget(const IndexedFile& file);

  // The bytes of contents read back and held now.
  std::size_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }

 private:
  struct Held {
    const IndexedFile* file;
    std::size_t bytes;
  };
  std::mutex mutex_;
  ContentReload reload_;
  // Lets go as release does, down to `bytes`, but of `keep`; returns the bytes let go.
  // REQUIRES: mutex_ is held.
  std::size_t release_locked(std::size_t bytes, const IndexedFile* keep);
  // Memory goes back to the system after this much is let go in long readings: at 64 MiB, the
  // first hints after a 10,000-file index left the server at 1.3x to 1.8x the source's size.
  static constexpr std::size_t kTrimAfter = std::size_t{16} << 20;

  std::deque<Held> held_;
  int readers_ = 0;  // readers that entered and have not left
  std::size_t released_since_trim_ = 0;
  std::atomic<std::size_t> held_bytes_{0};
  std::size_t budget_;
};

}  // namespace zorbel

#include "app/lsp/background_index.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/logging.h"
#include "app/lsp/position_encoding.h"
#include "app/lsp/uri.h"
#include "app/parser/scratch_arena.h"

namespace zorbel::lsp {
namespace {

// Results that wait before a worker wakes the message thread while jobs remain.
constexpr std::size_t kWakeBatch = 16;
// Files the listing finds before it hands them to the workers.
constexpr std::size_t kHandOverBatch = 16;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.lsp.background_index");
  return log;
}

}  // namespace

BackgroundIndex::BackgroundIndex(Analyze analyze, ScanLimits limits, std::size_t threads,
                                 std::function<void()> wake, std::unique_ptr<const IndexCache> cache)
    : analyze_(std::move(analyze)), limits_(limits), wake_(std::move(wake)), cache_(std::move(cache)) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

BackgroundIndex::~BackgroundIndex() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void BackgroundIndex::start(std::vector<std::string> roots) {
  {
    std::lock_guard lock(mutex_);
    if (roots_to_list_ || progress_.listing) return;
    roots_to_list_ = std::move(roots);
    progress_.listing = true;
  }
  work_ready_.notify_one();
}

void BackgroundIndex::refresh(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    const uint64_t generation = ++generations_[path];
    jobs_.push_front(Job{path, generation, false});
  }
  work_ready_.notify_one();
}

std::vector<IndexedText> BackgroundIndex::take(std::size_t max) {
  std::vector<IndexedText> out;
  std::lock_guard lock(mutex_);
  while (!done_.empty() && out.size() < max) {
    Done d = std::move(done_.front());
    done_.pop_front();
    const auto it = generations_.find(d.text.path);
    const uint64_t newest = it == generations_.end() ? 0 : it->second;
    if (d.generation != newest) continue;  // asked for again since
    out.push_back(std::move(d.text));
  }
  return out;
}

IndexProgress BackgroundIndex::progress() const {
  std::lock_guard lock(mutex_);
  IndexProgress out = progress_;
  out.waiting = done_.size();
  return out;
}

void BackgroundIndex::work() {
  for (;;) {
    std::optional<std::vector<std::string>> roots;
    Job job;
    {
      std::unique_lock lock(mutex_);
      // The cache is trimmed once the first listing's files are all analysed.
      const auto trim_due = [&] {
        return trim_due_ && jobs_.empty() && !progress_.listing && progress_.analysed == progress_.listed;
      };
      const auto ready = [&] { return stopping_ || roots_to_list_ || !jobs_.empty() || trim_due(); };
      if (!ready()) {
        // Idle: the parse arena's pages go back to the system until the next file.
        lock.unlock();
        release_scratch_memory();
        lock.lock();
      }
      work_ready_.wait(lock, ready);
      if (stopping_) return;
      if (trim_due() && !roots_to_list_) {
        trim_due_ = false;
        lock.unlock();
        // The trim parses nothing: the parse arena's pages go back first, as when idle.
        release_scratch_memory();
        trim_cache();
        continue;
      }
      if (roots_to_list_) {
        roots = std::move(roots_to_list_);
        roots_to_list_.reset();
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (roots) {
      list(*roots);
      continue;
    }
    bool from_cache = false;
    IndexedText text = index_file(job, from_cache);
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (from_cache) ++progress_.from_cache;
      if (job.from_listing) {
        ++progress_.analysed;
        progress_.read_bytes += text.layout.text_size;
      }
      done_.push_back(Done{std::move(text), job.generation});
      // While jobs remain, more results follow: the message thread is woken for a batch of
      // them, not for each file, so that it does not take a core from the workers a thousand
      // times a second. The last results of a run wake it at once.
      wake = jobs_.empty() || done_.size() % kWakeBatch == 0;
    }
    // No other worker is told: the trim that this file may make due is this worker's own next
    // step. Waking every idle worker after each file made them take turns at this lock.
    if (wake && wake_) wake_();
  }
}

void BackgroundIndex::list(const std::vector<std::string>& roots) {
  const auto stop = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // Files are handed to the workers a few at a time: a wake for every file cost the listing a
  // system call, and a sleeping worker a switch, each time.
  std::vector<ListedFile> found;
  const auto hand_over = [&](bool last) {
    {
      std::lock_guard lock(mutex_);
      for (ListedFile& f : found) {
        const auto it = generations_.find(f.path);
        jobs_.push_back(Job{std::move(f.path), it == generations_.end() ? 0 : it->second, true});
        ++progress_.listed;
        progress_.listed_bytes += f.size;
      }
      if (last) {
        progress_.listing = false;
        trim_due_ = cache_ != nullptr;
      }
    }
    found.clear();
    work_ready_.notify_all();
  };
  bool first = true;  // handed over at once, so that the work starts
  list_workspace(
      roots, limits_,
      [&](ListedFile f) {
        found.push_back(std::move(f));
        if (first || found.size() == kHandOverBatch) hand_over(false);
        first = false;
      },
      stop);
  hand_over(true);
  // The message thread learns that the listing ended (an empty workspace is done at once).
  if (wake_) wake_();
}

void BackgroundIndex::trim_cache() {
  std::size_t unsaved = 0;
  {
    std::lock_guard lock(mutex_);
    unsaved = std::exchange(unsaved_, 0);
  }
  if (unsaved > 0)
    logger()->warn("Could not write {} index cache entries under {}", unsaved, log_text(cache_->directory()));
  const std::size_t removed = cache_->trim();
  if (removed > 0)
    logger()->info("Index cache: {} bytes removed to stay within {} bytes", removed, cache_->max_bytes());
}

IndexedText BackgroundIndex::index_file(const Job& job, bool& from_cache) {
  IndexedText out;
  out.path = job.path;
  out.from_listing = job.from_listing;
  std::string why;
  std::optional<std::string> text = read_python_file(job.path, limits_.max_file_bytes, &why);
  if (!text) {
    logger()->info("Skipping {}: {}", log_text(job.path), why);
    return out;
  }
  std::string key;
  if (cache_) {
    key = IndexCache::key_of(*text);
    // A restart reads only what the index's tables need; the content stays in the cache.
    if (std::optional<CachedNames> hit = cache_->load_names(key)) {
      out.layout.text_size = hit->text_size;
      out.layout.ascii = hit->ascii;
      out.names = std::move(hit->names);
      out.cache_key = key;
      from_cache = true;
    }
  }
  if (out.cache_key.empty()) {
    bool stored = false;
    IndexNames names;
    FileContent made = analyse(job.path, *text, key, stored, &names);
    out.layout = std::move(made.layout);
    if (stored) {
      // What the index needs of a content the cache holds; the rest is freed here, off the
      // message thread.
      out.cache_key = key;
      out.names = std::move(names);
      out.layout.line_starts = {};
      out.layout.name_starts = {};
    } else {
      out.record = std::move(made.record);
      out.summary = std::move(made.summary);
      if (cache_ && out.summary) {
        std::lock_guard lock(mutex_);
        ++unsaved_;
      }
    }
  }
  out.readable = true;
  if (has_lone_carriage_return(*text)) out.lsp_lines = lsp_line_starts(*text);
  return out;
}

FileContent BackgroundIndex::analyse(const std::string& path, std::string_view text, const std::string& key,
                                     bool& stored, IndexNames* names) const {
  FileContent out;
  try {
    // The tree is made, read and dropped here, on this thread: in the thread's arena.
    const ScratchScope scratch;
    FileAnalysis analysis = analyze_(text);
    out.record = std::move(analysis.record);
    out.summary = std::move(analysis.summary);
  } catch (const std::exception& e) {
    logger()->warn("Could not analyse {}: {}", log_text(path), e.what());
  }
  if (!out.record) out.record = std::make_shared<const AnalysisRecord>(empty_record());
  out.layout = layout_of(text, *out.record);
  stored = false;
  if (cache_ && out.summary) {
    IndexNames made = index_names_of(*out.record, out.summary.get());
    stored = cache_->store(key, *out.record, *out.summary, out.layout, made);
    if (stored && names != nullptr) *names = std::move(made);
  }
  return out;
}

ContentPtr BackgroundIndex::reload(const std::string& path, const std::string& key) const {
  if (!cache_) return nullptr;
  if (std::optional<CachedAnalysis> hit = cache_->load(key)) {
    return std::make_shared<const FileContent>(
        FileContent{std::move(hit->record), std::move(hit->summary), std::move(hit->layout)});
  }
  // The entry is gone (trimmed, or removed by hand): the file again, if it is unchanged.
  std::string why;
  const std::optional<std::string> text = read_python_file(path, limits_.max_file_bytes, &why);
  if (!text || IndexCache::key_of(*text) != key) return nullptr;
  bool stored = false;
  FileContent made = analyse(path, *text, key, stored, nullptr);
  release_scratch_memory();           // a rare reparse on a reader's thread keeps no arena pages
  if (!made.summary) return nullptr;  // the analysis failed
  return std::make_shared<const FileContent>(std::move(made));
}

}  // namespace zorbel::lsp

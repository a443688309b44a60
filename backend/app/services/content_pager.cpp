#include "app/services/content_pager.h"

#include <malloc.h>

#include <algorithm>

#include "app/services/result_cache.h"
#include "app/services/workspace_index.h"

namespace zorbel {

namespace {

// What a content that cannot be read back reads as: no calls, functions or names.
ContentPtr lost_content() {
  auto content = std::make_shared<FileContent>();
  content->record = std::make_shared<const AnalysisRecord>(empty_record());
  content->summary = std::make_shared<const BindingSummary>(summarize_bindings(nullptr));
  content->layout.line_starts = {0};
  content->lost = true;
  return content;
}

// The innermost GiveWay of this thread: readings are asked to give way thread by thread.
thread_local GiveWay* innermost_give_way = nullptr;

}  // namespace

GiveWay::GiveWay(std::function<bool()> should_stop)
    : should_stop_(std::move(should_stop)), outer_(innermost_give_way) {
  innermost_give_way = this;
}

GiveWay::~GiveWay() { innermost_give_way = outer_; }

void GiveWay::check() {
  const GiveWay* g = innermost_give_way;
  if (g != nullptr && g->should_stop_ && g->should_stop_()) throw ReadingInterrupted();
}

std::size_t FileContent::bytes() const {
  std::size_t out = sizeof(FileContent) + (layout.line_starts.capacity() + layout.name_starts.capacity()) * 4;
  if (record) out += approximate_bytes(*record);
  if (summary) out += sizeof(BindingSummary) + summary->heap_bytes();
  return out;
}

void ContentPager::set_reload(ContentReload reload) {
  std::lock_guard lock(mutex_);
  reload_ = std::move(reload);
}

const FileContent& ContentPager::page_in(const IndexedFile& file) {
  std::lock_guard lock(mutex_);
  // Another reader may have read it back while this one waited.
  if (const FileContent* c = file.resident.load(std::memory_order_acquire)) return *c;
  ContentPtr content;
  if (reload_) content = reload_(file.path, file.cache_key);
  if (!content) content = lost_content();
  const std::size_t bytes = content->bytes();
  file.held = std::move(content);
  file.resident.store(file.held.get(), std::memory_order_release);
  held_.push_back(Held{&file, bytes});
  held_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return *file.held;
}

void ContentPager::release() {
  std::lock_guard lock(mutex_);
  release_locked(budget_, nullptr);
}

std::size_t ContentPager::release_locked(std::size_t bytes, const IndexedFile* keep) {
  std::size_t released = 0;
  std::deque<Held> kept;
  while (!held_.empty() && held_bytes_.load(std::memory_order_relaxed) > bytes) {
    const Held h = held_.front();
    held_.pop_front();
    if (h.file == keep) {
      kept.push_back(h);
      continue;
    }
    h.file->resident.store(nullptr, std::memory_order_release);
    h.file->held.reset();
    held_bytes_.fetch_sub(h.bytes, std::memory_order_relaxed);
    released += h.bytes;
  }
  held_.insert(held_.begin(), kept.begin(), kept.end());
  return released;
}

void ContentPager::enter() {
  std::lock_guard lock(mutex_);
  ++readers_;
}

void ContentPager::leave() {
  std::lock_guard lock(mutex_);
  --readers_;
}

void ContentPager::safe_point(const IndexedFile* keep) {
  GiveWay::check();
  if (!over_budget()) return;
  std::lock_guard lock(mutex_);
  // Another reader may hold references into any content: only a lone reader lets go.
  if (readers_ > 1) return;
  released_since_trim_ += release_locked(budget_, keep);
  // Contents come and go by the thousand in a long reading, and the allocator keeps the memory
  // they leave scattered: it goes back to the system every so often, or RSS climbs to the size
  // of every content read.
  if (released_since_trim_ > kTrimAfter) {
    released_since_trim_ = 0;
    malloc_trim(0);
  }
}

void ContentPager::forget(const IndexedFile& file) {
  if (file.cache_key.empty() || !file.held) return;  // held for good, or not read back
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.file == &file; });
  if (it == held_.end()) return;
  held_bytes_.fetch_sub(it->bytes, std::memory_order_relaxed);
  held_.erase(it);
}

}  // namespace zorbel

#include "app/services/result_cache.h"

#include <vector>

namespace zorbel {
namespace {

std::size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
std::size_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }

}  // namespace

std::size_t approximate_bytes(const AnalysisRecord& record) {
  std::size_t bytes = sizeof(AnalysisRecord);
  bytes += record.functions.heap_bytes() + record.calls.heap_bytes() + record.callers_by_func.heap_bytes();
  if (record.imports) {
    bytes += record.imports->capacity() * sizeof(ImportRecord);
    for (const auto& i : *record.imports) {
      bytes += heap_bytes(i.module) + heap_bytes(i.import_name) + heap_bytes(i.alias);
    }
  }
  return bytes + heap_bytes(record.file_path);
}

ResultCache::ResultCache(int64_t timeout_ms, std::size_t budget_bytes, Clock clock)
    : timeout_ms_(timeout_ms), budget_bytes_(budget_bytes), clock_(std::move(clock)) {}

bool ResultCache::expired(const Entry& entry, double now) const {
  return (now - entry.stored_at) * 1000.0 > static_cast<double>(timeout_ms_);
}

void ResultCache::drop(Map::iterator it, std::vector<RecordPtr>& dropped) {
  dropped.push_back(std::move(it->second.record));
  total_bytes_ -= it->second.bytes;
  order_.erase(it->second.order);
  entries_.erase(it);
}

void ResultCache::drop_expired(double now, std::vector<RecordPtr>& dropped) {
  // Entries are ordered by the time they were stored: the expired ones lead.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (!expired(it->second, now)) break;
    drop(it, dropped);
  }
}

RecordPtr ResultCache::get(const std::string& key) {
  const double now = clock_();
  std::vector<RecordPtr> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  RecordPtr found;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (expired(it->second, now)) {
      drop(it, dropped);
    } else {
      found = it->second.record;
    }
  }
  drop_expired(now, dropped);
  return found;
}

void ResultCache::put(const std::string& key, RecordPtr record) {
  const double now = clock_();
  const std::size_t bytes = approximate_bytes(*record) + key.size();
  std::vector<RecordPtr> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) drop(it, dropped);
  drop_expired(now, dropped);
  if (bytes <= budget_bytes_) {
    while (total_bytes_ + bytes > budget_bytes_ && !order_.empty())
      drop(entries_.find(order_.front()), dropped);
    order_.push_back(key);
    try {
      entries_.emplace(key, Entry{std::move(record), now, bytes, std::prev(order_.end())});
      total_bytes_ += bytes;
    } catch (...) {
      order_.pop_back();
      throw;
    }
  }
}

void ResultCache::sweep() {
  std::vector<RecordPtr> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  drop_expired(clock_(), dropped);
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ResultCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace zorbel

/*
 * Keeps finished records for a limited time and within a byte budget. Entries stay in the order
 * they were stored, which lets expiry work from the oldest end and stop at the first live one.
 * Lookups therefore peek without reordering, and both lookups and stores clear out expired entries
 * on the way.
 */
#include "app/services/result_cache.h"

namespace zorbel {
namespace {

// A capacity up to 15 is taken to fit inside the string object and costs nothing extra; a capacity
// of 30 counts as 31, with the terminator.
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
    : timeout_ms_(timeout_ms), clock_(std::move(clock)), entries_(budget_bytes) {}

bool ResultCache::expired(const Entry& entry, double now) const {
  // The clock counts seconds and the timeout milliseconds. With a timeout of 5000, a record stored
  // at 10.0 is still served at 15.0 but has expired at 15.1.
  return (now - entry.stored_at) * 1000.0 > static_cast<double>(timeout_ms_);
}

void ResultCache::drop_expired(double now, std::vector<Entry>& dropped) {
  entries_.erase_oldest_while([&](const Entry& entry) { return expired(entry, now); }, dropped);
}

RecordPtr ResultCache::get(const std::string& key) {
  const double now = clock_();
  std::vector<Entry> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  RecordPtr found;
  if (const Entry* entry = entries_.peek(key)) {
    if (expired(*entry, now)) {
      // Erasing invalidates the peeked entry, so it must not be read after this; found stays null
      // and the caller sees a miss.
      entries_.erase(key, dropped);
    } else {
      found = entry->record;
    }
  }
  drop_expired(now, dropped);
  return found;
}

void ResultCache::put(const std::string& key, RecordPtr record) {
  const double now = clock_();
  const std::size_t bytes = approximate_bytes(*record) + key.size();
  std::vector<Entry> dropped;  // freed after the lock is released, `record` too when not stored
  std::lock_guard lock(mutex_);
  // The old record goes first, even when the new one proves too large to store, so a later get
  // misses instead of returning the replaced result.
  entries_.erase(key, dropped);
  drop_expired(now, dropped);
  if (bytes <= entries_.capacity()) entries_.insert(key, Entry{std::move(record), now}, bytes, dropped);
}

void ResultCache::sweep() {
  std::vector<Entry> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  drop_expired(clock_(), dropped);
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ResultCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return entries_.total_charge();
}

}  // namespace zorbel

#include "app/services/result_cache.h"

namespace zorbel {

ResultCache::ResultCache(int64_t timeout_ms, Clock clock)
    : timeout_ms_(timeout_ms), clock_(std::move(clock)), last_sweep_(clock_()) {}

bool ResultCache::expired(const Entry& entry, double now) const {
  return (now - entry.stored_at) * 1000.0 > static_cast<double>(timeout_ms_);
}

RecordPtr ResultCache::get(const std::string& key) {
  const double now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (expired(it->second, now)) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.record;
}

void ResultCache::put(const std::string& key, RecordPtr record) {
  const double now = clock_();
  std::lock_guard lock(mutex_);
  // Entries of texts that are never sent again would otherwise stay for the life of the
  // process (every edit of a file leaves one). At most once per cache age, drop the entries a
  // lookup would already treat as expired; answers do not change, memory stays bounded.
  if ((now - last_sweep_) * 1000.0 > static_cast<double>(timeout_ms_)) {
    std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
    last_sweep_ = now;
  }
  entries_[key] = Entry{std::move(record), now};
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zorbel

// ResultCache: analysis records by key (the digest of a text, or of a whole project request),
// each answered for CACHE_TIMEOUT milliseconds after it was stored, all of them within a byte
// budget: past it, the least recently stored records leave first. A lookup does not count as
// a use: records are ordered by the time they were stored, so the expired ones are always the
// oldest and leave from that end without the live ones being looked at.
//
// Thread-safe: one private mutex around the map. Records are shared and immutable: a hit hands
// out the stored object itself; a record dropped here lives on while someone holds it, and one
// whose last holder this store was is freed after the mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/parser/record.h"
#include "app/services/lru_cache.h"

namespace zorbel {

// The heap a record takes, near enough to budget by: its entries and their strings.
std::size_t approximate_bytes(const AnalysisRecord& record);

class ResultCache {
 public:
  ResultCache(int64_t timeout_ms, std::size_t budget_bytes, Clock clock);

  // The record stored under `key` when it is at most the timeout old; an older one is dropped.
  RecordPtr get(const std::string& key);

  // Stores `record` under `key`, replacing what is there, aged from now. A record larger than
  // the whole budget is not stored.
  void put(const std::string& key, RecordPtr record);

  // Drops every record older than the timeout. Cheap when none is: call it on every request.
  void sweep();

  std::size_t size() const;
  std::size_t total_bytes() const;

 private:
  struct Entry {
    RecordPtr record;
    double stored_at;
  };

  bool expired(const Entry& entry, double now) const;
  // Moves the expired records into `dropped`. REQUIRES: mutex_ held.
  void drop_expired(double now, std::vector<Entry>& dropped);

  const int64_t timeout_ms_;
  const Clock clock_;
  mutable std::mutex mutex_;
  LruCache<std::string, Entry> entries_;  // GUARDED_BY(mutex_); least recently stored first
};

}  // namespace zorbel

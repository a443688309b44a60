// ResultCache: analysis records by key (the digest of a text, or of a whole project request),
// each answered for CACHE_TIMEOUT milliseconds after it was stored.
//
// Thread-safe: one private mutex around the map. Records are shared and immutable: a hit hands
// out the stored object itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/clock.h"
#include "app/parser/record.h"

namespace zorbel {

using RecordPtr = std::shared_ptr<const AnalysisRecord>;

class ResultCache {
 public:
  ResultCache(int64_t timeout_ms, Clock clock);

  // The record stored under `key` when it is at most the timeout old; an older one is dropped.
  RecordPtr get(const std::string& key);

  // Stores `record` under `key`, replacing what is there, aged from now.
  void put(const std::string& key, RecordPtr record);

  std::size_t size() const;

 private:
  struct Entry {
    RecordPtr record;
    double stored_at;
  };
  bool expired(const Entry& entry, double now) const;

  const int64_t timeout_ms_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // GUARDED_BY(mutex_)
  double last_sweep_;                               // GUARDED_BY(mutex_)
};

}  // namespace zorbel

// ResultCache: analysis records by key (the digest of a text, or of a whole project request),
// each answered for CACHE_TIMEOUT milliseconds after it was stored, all of them within a byte
// budget: past it, the least recently stored records leave first.
//
// Thread-safe: one private mutex around the map. Records are shared and immutable: a hit hands
// out the stored object itself; a record dropped here lives on while someone holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/clock.h"
#include "app/parser/record.h"

namespace zorbel {

using RecordPtr = std::shared_ptr<const AnalysisRecord>;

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
    std::size_t bytes;
    std::list<std::string>::iterator order;  // position in order_
  };
  using Map = std::unordered_map<std::string, Entry>;

  bool expired(const Entry& entry, double now) const;
  // Moves the records to drop into `dropped`. REQUIRES: mutex_ held.
  void drop(Map::iterator it, std::vector<RecordPtr>& dropped);
  void drop_expired(double now, std::vector<RecordPtr>& dropped);

  const int64_t timeout_ms_;
  const std::size_t budget_bytes_;
  const Clock clock_;
  mutable std::mutex mutex_;
  Map entries_;                   // GUARDED_BY(mutex_)
  std::list<std::string> order_;  // GUARDED_BY(mutex_); least recently stored first
  std::size_t total_bytes_ = 0;   // GUARDED_BY(mutex_)
};

}  // namespace zorbel

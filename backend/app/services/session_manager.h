// NavigationSessionManager: the store of caller-navigation sessions, one per file identifier,
// each remembering the function being navigated and the caller index reached.
//
// Thread-safe: every operation holds the store's own mutex, log line included. Sessions expire: a
// session last stored more than `timeout_seconds` ago is removed by the next get_session,
// set_session or get_all_sessions, so a store that is only ever written stays bounded too; and
// at most `max_sessions` live at once, the least recently stored leaving first. Sessions are
// kept in the order they were last stored, so expiry removes them from the old end and stops at
// the first live one: the cost of a pass is what it removes. Everything handed out is a copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/services/lru_cache.h"

namespace zorbel {

struct NavigationSession {
  std::string function_name;
  int64_t current_index = 0;
  friend bool operator==(const NavigationSession&, const NavigationSession&) = default;
};

// The editor's document URI. Absent is a key of its own, distinct from every string,
// the empty string included.
using FileId = std::optional<std::string>;

class NavigationSessionManager {
 public:
  // Sessions live `timeout_seconds` after they were last stored, as told by `clock`; at most
  // `max_sessions` (at least one) are kept.
  NavigationSessionManager(int64_t timeout_seconds, int64_t max_sessions, Clock clock = wall_clock_seconds);
  NavigationSessionManager(const NavigationSessionManager&) = delete;
  NavigationSessionManager& operator=(const NavigationSessionManager&) = delete;

  // The session stored under `file_id`, after removing every expired session.
  std::optional<NavigationSession> get_session(const FileId& file_id);

  // Stores `data` under `file_id`, replacing any session there and restarting its age, after
  // removing every expired session; a new identifier beyond the cap removes the session stored
  // least recently.
  void set_session(const FileId& file_id, const NavigationSession& data);

  // Removes the session under `file_id`; an absent or empty identifier removes every session.
  void clear_session(const FileId& file_id = std::nullopt);

  // Every live session, in the order in which its identifier was first stored.
  std::vector<std::pair<FileId, NavigationSession>> get_all_sessions();

  // Removes every expired session; what a timer calls so that sessions end while no request comes.
  void expire_sessions();

  // Test seam: the number of sessions held, expired ones included.
  std::size_t TEST_size();

 private:
  // One entry per identifier holds both the session and the time it was stored, so the two
  // cannot drift apart.
  struct Entry {
    NavigationSession session;
    double stored_at = 0;
    uint64_t first_stored = 0;  // when the identifier was first stored, as a count of insertions
  };

  // Removes every session older than the timeout. REQUIRES: mutex_ held.
  void cleanup_expired_sessions();

  const int64_t timeout_seconds_;
  const Clock clock_;
  std::mutex mutex_;
  LruCache<FileId, Entry> sessions_;  // GUARDED_BY(mutex_); each charged 1, least recently stored first
  uint64_t insertions_ = 0;           // GUARDED_BY(mutex_)
};

}  // namespace zorbel

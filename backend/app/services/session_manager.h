// NavigationSessionManager: the process-wide store of caller-navigation sessions, one per file
// identifier, each remembering the function being navigated and the caller index reached.
//
// Thread-safe: every operation holds one std::recursive_mutex over the whole store, log line
// included; the store is the only global state of the process. Sessions expire lazily: a
// session last stored more than SESSION_TIMEOUT seconds ago is removed by the next
// get_session or get_all_sessions. Everything handed out is a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  NavigationSessionManager() = delete;

  // The session stored under `file_id`, after removing every expired session.
  static std::optional<NavigationSession> get_session(const FileId& file_id);

  // Stores `data` under `file_id`, replacing any session there and restarting its age.
  // Runs no expiry pass.
  static void set_session(const FileId& file_id, const NavigationSession& data);

  // Removes the session under `file_id`; an absent or empty identifier removes every session.
  static void clear_session(const FileId& file_id = std::nullopt);

  // Every live session, in the order in which its identifier was first stored.
  static std::vector<std::pair<FileId, NavigationSession>> get_all_sessions();

  // Test hooks. `clock` gives wall-clock seconds with a fraction; an empty function restores
  // the system clock. `seconds` overrides SESSION_TIMEOUT; nullopt restores the settings value.
  // reset() empties the store without a log line.
  static void set_clock_for_testing(std::function<double()> clock);
  static void set_timeout_for_testing(std::optional<int64_t> seconds);
  static void reset();

 private:
  // Removes every session older than the timeout. REQUIRES: the caller holds the store's lock.
  static void _cleanup_expired_sessions();
};

}  // namespace zorbel

/*
 * Holds one navigation session per file identifier, limited both by age and by number. Public
 * calls take the mutex, and reading, storing and listing first remove expired sessions. The map is
 * ordered by latest storing, which expiry needs, while a separate running number remembers when
 * each identifier first came in, which listing needs. Sessions are handed out as copies, so a
 * change counts only once it is stored again.
 */
#include "app/services/session_manager.h"

#include <algorithm>
#include <string_view>

#include "app/logging.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.session_manager");
  return log;
}

// How an identifier appears in log lines: the string itself, or null when absent.
LogText for_log(const FileId& file_id) { return log_text(file_id); }

}  // namespace

// A limit of 0 or -5 becomes 1, which also keeps a negative value from turning into a huge
// unsigned capacity.
NavigationSessionManager::NavigationSessionManager(int64_t timeout_seconds, int64_t max_sessions, Clock clock)
    : timeout_seconds_(timeout_seconds),
      clock_(std::move(clock)),
      sessions_(static_cast<std::size_t>(std::max<int64_t>(max_sessions, 1))) {}

std::optional<NavigationSession> NavigationSessionManager::get_session(const FileId& file_id) {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
  const Entry* entry = sessions_.peek(file_id);  // reading does not restart the age
  if (!entry) return std::nullopt;
  logger()->debug("Retrieved session for {}", for_log(file_id));
  return entry->session;
}

void NavigationSessionManager::set_session(const FileId& file_id, const NavigationSession& data) {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
  // Peeked after the expiry pass, so an identifier whose session has just expired counts as new
  // and gets a new number. The pointer is read before the insert below, which may invalidate it.
  const Entry* stored = sessions_.peek(file_id);
  const bool replacing = stored != nullptr;
  // Replacing keeps the identifier's place in the order of first storing.
  const uint64_t first_stored = replacing ? stored->first_stored : insertions_++;
  std::vector<Entry> removed;  // a replaced session, or the one a new identifier pushed out
  // Each session is charged 1, so the map's capacity is a number of sessions, not bytes.
  sessions_.insert(file_id, Entry{data, clock_(), first_stored}, 1, removed);
  if (!replacing && !removed.empty()) {
    logger()->info("Dropped the least recently stored session ({} sessions at most)", sessions_.capacity());
  }
  logger()->debug("Updated session for {}: {}", for_log(file_id), log_text(data.function_name));
}

// Lets old sessions go even when nobody reads or stores one.
void NavigationSessionManager::expire_sessions() {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
}

std::size_t NavigationSessionManager::TEST_size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// With an identifier, drops that session only; an absent or empty one clears them all.
void NavigationSessionManager::clear_session(const FileId& file_id) {
  std::lock_guard lock(mutex_);
  std::vector<Entry> removed;
  if (file_id && !file_id->empty()) {
    sessions_.erase(file_id, removed);
    // Logged whether or not a session was there.
    logger()->info("Cleared session for {}", log_text(*file_id));
    return;
  }
  // Counted without an expiry pass: expired sessions not yet removed count.
  sessions_.clear(removed);
  logger()->info("Cleared all sessions ({} total)", removed.size());
}

// Lists live sessions by when their identifiers were first stored. If A, B and then A again are
// stored, the map holds B before A, but A keeps its lower number and is listed first.
std::vector<std::pair<FileId, NavigationSession>> NavigationSessionManager::get_all_sessions() {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
  std::vector<std::pair<uint64_t, std::pair<FileId, NavigationSession>>> by_first_stored;
  by_first_stored.reserve(sessions_.size());
  sessions_.for_each([&](const FileId& file_id, const Entry& entry) {
    by_first_stored.emplace_back(entry.first_stored, std::pair(file_id, entry.session));
  });
  // Compares the numbers alone; they are unique, so an unstable sort still gives one fixed order.
  std::sort(by_first_stored.begin(), by_first_stored.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<FileId, NavigationSession>> copy;
  copy.reserve(by_first_stored.size());
  for (auto& [first_stored, session] : by_first_stored) copy.push_back(std::move(session));
  return copy;
}

// Requires mutex_ to be held by the caller; locking it again here would be undefined behaviour, as
// it is not recursive.
void NavigationSessionManager::cleanup_expired_sessions() {
  const double now = clock_();
  const auto timeout = static_cast<double>(timeout_seconds_);
  // Strictly older than the timeout: a session exactly that many seconds old survives.
  std::vector<Entry> removed;
  // Stops at the first session still young enough, which is right only while the map stays ordered
  // by stored_at.
  const std::size_t count =
      sessions_.erase_oldest_while([&](const Entry& e) { return now - e.stored_at > timeout; }, removed);
  if (count != 0) logger()->info("Cleaned up {} expired sessions", count);
}

}  // namespace zorbel

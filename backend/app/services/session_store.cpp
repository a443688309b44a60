/*
 * Keeps navigation sessions in entries_, in the order their identifiers were first stored, with
 * index_ mapping each identifier to its entry. Both hold the same identifiers, so every insertion
 * and removal has to change the two together. The public operations take mutex_ and then call the
 * private helpers, which rely on it being held and must not lock it again. Lookups and stores drop
 * expired sessions first, so a lookup does not return one that has already outlived the timeout.
 */
#include "app/services/session_store.h"

#include <algorithm>
#include <string_view>

#include "app/logging.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.session_store");
  return log;
}

// How an identifier appears in log lines: the string itself, or null when absent.
LogText for_log(const FileId& file_id) { return log_text(file_id); }

}  // namespace

// A cap below one is raised to one before the conversion to an unsigned size, so 0 or -5 leaves
// room for a single session.
SessionStore::SessionStore(int64_t timeout_seconds, int64_t max_sessions, Clock clock)
    : timeout_seconds_(timeout_seconds),
      max_sessions_(static_cast<std::size_t>(std::max<int64_t>(max_sessions, 1))),
      clock_(std::move(clock)) {}

std::optional<NavigationSession> SessionStore::get_session(const FileId& file_id) {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
  auto it = index_.find(file_id);
  if (it == index_.end()) return std::nullopt;
  logger()->debug("Retrieved session for {}", for_log(file_id));
  return it->second->session;
}

void SessionStore::set_session(const FileId& file_id, const NavigationSession& data) {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
  const double now = clock_();
  if (auto it = index_.find(file_id); it != index_.end()) {
    // Replacing keeps the identifier's place in the order.
    it->second->session = data;
    it->second->stored_at = now;
  } else {
    if (entries_.size() >= max_sessions_) evict_least_recently_stored();
    entries_.push_back(Entry{file_id, data, now});
    // If the index insertion throws, the entry just pushed is taken back; otherwise it would stay
    // in entries_ where no lookup could find it.
    try {
      index_.emplace(file_id, std::prev(entries_.end()));
    } catch (...) {
      entries_.pop_back();
      throw;
    }
  }
  logger()->debug("Updated session for {}: {}", for_log(file_id), log_text(data.function_name));
}

void SessionStore::expire_sessions() {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
}

std::size_t SessionStore::TEST_size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void SessionStore::clear_session(const FileId& file_id) {
  std::lock_guard lock(mutex_);
  if (file_id && !file_id->empty()) {
    erase(file_id);
    logger()->info("Cleared session for {}", log_text(*file_id));
    return;
  }
  // Counted before emptying and without an expiry pass: expired sessions not yet removed count.
  const std::size_t count = entries_.size();
  entries_.clear();
  index_.clear();
  logger()->info("Cleared all sessions ({} total)", count);
}

std::vector<std::pair<FileId, NavigationSession>> SessionStore::get_all_sessions() {
  std::lock_guard lock(mutex_);
  cleanup_expired_sessions();
  std::vector<std::pair<FileId, NavigationSession>> copy;
  copy.reserve(entries_.size());
  for (const Entry& e : entries_) copy.emplace_back(e.file_id, e.session);
  return copy;
}

void SessionStore::erase(const FileId& file_id) {
  auto it = index_.find(file_id);
  if (it == index_.end()) return;
  entries_.erase(it->second);
  index_.erase(it);
}

// Replacing a session renews stored_at without moving the entry, so the oldest has to be searched
// for: with times 30, 10, 20 the second entry goes. On a tie the one nearer the front goes.
void SessionStore::evict_least_recently_stored() {
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->stored_at < oldest->stored_at) oldest = it;
  }
  if (oldest == entries_.end()) return;
  logger()->info("Dropped the least recently stored session ({} sessions at most)", max_sessions_);
  // The index entry goes first, because its key is read from the entry that the next line
  // destroys.
  index_.erase(oldest->file_id);
  entries_.erase(oldest);
}

void SessionStore::cleanup_expired_sessions() {
  const double now = clock_();
  const auto timeout = static_cast<double>(timeout_seconds_);
  // Strictly older than the timeout: a session exactly that many seconds old survives.
  std::size_t removed = 0;
  // The walk covers all entries because they are not ordered by age. With a timeout of 60, one
  // stored at 100 survives at 160 and goes at 160.5.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->stored_at > timeout) {
      index_.erase(it->file_id);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed != 0) logger()->info("Cleaned up {} expired sessions", removed);
}

}  // namespace zorbel

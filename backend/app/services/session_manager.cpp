#include "app/services/session_manager.h"

#include <chrono>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "app/clock.h"
#include "app/config.h"
#include "app/logging.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.session_manager");
  return log;
}

// How an identifier appears in log lines: the string itself, or null when absent.
std::string_view for_log(const FileId& file_id) { return file_id ? std::string_view(*file_id) : "null"; }

// One entry per identifier holds both the session and the time it was stored, so the session
// and its timestamp cannot drift apart. A list keeps first-insertion order and stable
// iterators; the index finds an identifier's entry.
struct Entry {
  FileId file_id;
  NavigationSession session;
  double stored_at = 0;
};

struct Store {
  explicit Store(int64_t timeout) : settings_timeout(timeout) {}

  std::recursive_mutex mutex;
  std::list<Entry> entries;
  std::unordered_map<FileId, std::list<Entry>::iterator> index;
  const int64_t settings_timeout;
  std::optional<int64_t> timeout_override;
  std::function<double()> clock = wall_clock_seconds;

  int64_t timeout() const { return timeout_override.value_or(settings_timeout); }

  void erase(const FileId& file_id) {
    auto it = index.find(file_id);
    if (it == index.end()) return;
    entries.erase(it->second);
    index.erase(it);
  }

  void clear() {
    entries.clear();
    index.clear();
  }
};

// Built on first use, with SESSION_TIMEOUT from the process settings. A settings failure
// propagates and leaves the store unbuilt, so the next call tries again.
Store& store() {
  static Store instance(get_settings().SESSION_TIMEOUT);
  return instance;
}

}  // namespace

std::optional<NavigationSession> NavigationSessionManager::get_session(const FileId& file_id) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  _cleanup_expired_sessions();
  auto it = s.index.find(file_id);
  if (it == s.index.end()) return std::nullopt;
  logger()->debug("Retrieved session for {}", for_log(file_id));
  return it->second->session;
}

void NavigationSessionManager::set_session(const FileId& file_id, const NavigationSession& data) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const double now = s.clock();
  if (auto it = s.index.find(file_id); it != s.index.end()) {
    // Replacing keeps the identifier's place in the order.
    it->second->session = data;
    it->second->stored_at = now;
  } else {
    s.entries.push_back(Entry{file_id, data, now});
    try {
      s.index.emplace(file_id, std::prev(s.entries.end()));
    } catch (...) {
      s.entries.pop_back();
      throw;
    }
  }
  logger()->debug("Updated session for {}: {}", for_log(file_id), data.function_name);
}

void NavigationSessionManager::clear_session(const FileId& file_id) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (file_id && !file_id->empty()) {
    s.erase(file_id);
    logger()->info("Cleared session for {}", *file_id);
    return;
  }
  // Counted before emptying and without an expiry pass: expired sessions not yet removed count.
  const std::size_t count = s.entries.size();
  s.clear();
  logger()->info("Cleared all sessions ({} total)", count);
}

std::vector<std::pair<FileId, NavigationSession>> NavigationSessionManager::get_all_sessions() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  _cleanup_expired_sessions();
  std::vector<std::pair<FileId, NavigationSession>> copy;
  copy.reserve(s.entries.size());
  for (const Entry& e : s.entries) copy.emplace_back(e.file_id, e.session);
  return copy;
}

void NavigationSessionManager::_cleanup_expired_sessions() {
  Store& s = store();
  const double now = s.clock();
  const auto timeout = static_cast<double>(s.timeout());
  // Strictly older than the timeout: a session exactly SESSION_TIMEOUT seconds old survives.
  std::vector<std::list<Entry>::iterator> expired;
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (now - it->stored_at > timeout) expired.push_back(it);
  }
  for (auto it : expired) {
    s.index.erase(it->file_id);
    s.entries.erase(it);
  }
  if (!expired.empty()) logger()->info("Cleaned up {} expired sessions", expired.size());
}

void NavigationSessionManager::set_clock_for_testing(std::function<double()> clock) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (clock) {
    s.clock = std::move(clock);
  } else {
    s.clock = wall_clock_seconds;
  }
}

void NavigationSessionManager::set_timeout_for_testing(std::optional<int64_t> seconds) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.timeout_override = seconds;
}

void NavigationSessionManager::reset() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.clear();
}

}  // namespace zorbel

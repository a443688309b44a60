#include "app/lsp/hint_publisher.h"

#include <exception>
#include <utility>
#include <vector>

#include "app/logging.h"
#include "app/lsp/json_rpc.h"
#include "app/services/content_pager.h"

namespace zorbel::lsp {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.lsp.hint_publisher");
  return log;
}

// How long the work waits for a writer that stopped it.
constexpr auto kWriterPause = std::chrono::milliseconds(1);
// However long the keystrokes go on, hints come this long after the first of them.
constexpr auto kLongestWait = std::chrono::seconds(1);

std::string diagnostics_message(const std::string& uri, std::optional<int64_t> version,
                                const std::string& json) {
  return notification_message("textDocument/publishDiagnostics", [&](JsonWriter& w) {
    w.StartObject();
    write_key(w, "uri");
    write_string(w, uri);
    if (version) {
      write_key(w, "version");
      w.Int64(*version);
    }
    write_key(w, "diagnostics");
    w.RawValue(json.data(), json.size(), rapidjson::kArrayType);
    w.EndObject();
  });
}

}  // namespace

HintPublisher::HintPublisher(std::shared_mutex& workspace, const std::atomic<int>& writers, Hints hints,
                             Send send, std::chrono::milliseconds quiet)
    : workspace_(workspace),
      writers_(writers),
      hints_(std::move(hints)),
      send_(std::move(send)),
      quiet_(quiet),
      thread_([this] { run(); }) {}

HintPublisher::~HintPublisher() {
  stop_requested_.store(true, std::memory_order_release);  // a computation under way ends at its next step
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HintPublisher::set_document(const std::string& key, std::string uri, int64_t version) {
  std::lock_guard lock(mutex_);
  documents_[key] = Document{std::move(uri), version};
}

void HintPublisher::close_document(const std::string& key, const std::string& uri) {
  std::lock_guard lock(mutex_);
  if (documents_.erase(key) == 0) return;
  published_.erase(key);
  due_.erase(key);
  forced_.erase(key);
  send_(diagnostics_message(uri, std::nullopt, "[]"));
}

void HintPublisher::post(const std::set<std::string>& stale, const std::set<std::string>& forced) {
  if (stale.empty()) return;
  {
    std::lock_guard lock(mutex_);
    due_.insert(stale.begin(), stale.end());
    forced_.insert(forced.begin(), forced.end());
    last_post_ = Clock::now();
    if (!first_post_) first_post_ = last_post_;
  }
  changed_.notify_all();
}

void HintPublisher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !due_.empty(); });
    if (stopping_) return;
    // A quiet spell after the last post, but no longer than kLongestWait after the first.
    const Clock::time_point start = std::min(last_post_ + quiet_, *first_post_ + kLongestWait);
    if (Clock::now() < start) {
      changed_.wait_until(lock, start, [&] { return stopping_; });
      continue;  // posts may have come meanwhile: work the times out again
    }
    const std::set<std::string> keys = std::move(due_);
    const std::set<std::string> forced = std::move(forced_);
    due_.clear();
    forced_.clear();
    first_post_.reset();
    lock.unlock();
    std::set<std::string> left;
    try {
      left = publish(keys, forced);
    } catch (const std::exception& e) {
      logger()->error("Publishing hints failed: {}", e.what());
    }
    lock.lock();
    if (!left.empty()) {
      // A writer came: the rest after it, with no further wait.
      for (const std::string& key : left) {
        due_.insert(key);
        if (forced.contains(key)) forced_.insert(key);
      }
      // A millisecond's pause first, so that the writer gets the workspace rather than waiting
      // behind the next try.
      last_post_ = Clock::now() - quiet_ + kWriterPause;
      if (!first_post_) first_post_ = last_post_;
    }
    changed_.notify_all();
  }
}

std::set<std::string> HintPublisher::publish(const std::set<std::string>& keys,
                                             const std::set<std::string>& forced) {
  if (writers_.load(std::memory_order_acquire) > 0) return keys;  // a writer first
  std::set<std::string> left;
  std::shared_lock workspace(workspace_);
  for (const std::string& key : keys) {
    if (!left.empty() || writers_.load(std::memory_order_acquire) > 0) {
      left.insert(key);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (!documents_.contains(key)) continue;
    }
    std::string json;
    try {
      // A writer or a shutdown stops the computation at its next step: on a large workspace it
      // can take seconds, and a keystroke must not wait for it.
      const GiveWay give_way([this] {
        return writers_.load(std::memory_order_acquire) > 0 ||
               stop_requested_.load(std::memory_order_acquire);
      });
      json = hints_(key);
    } catch (const ReadingInterrupted&) {
      left.insert(key);
      continue;
    }
    std::lock_guard lock(mutex_);
    // The document cannot change while the workspace is held, but it can be closed.
    const auto document = documents_.find(key);
    if (document == documents_.end()) continue;
    auto previous = published_.find(key);
    if (!forced.contains(key) && previous != published_.end() && previous->second == json) continue;
    send_(diagnostics_message(document->second.uri, document->second.version, json));
    published_[key] = std::move(json);
  }
  return left;
}

}  // namespace zorbel::lsp

// HintPublisher: works out and publishes the unused-function hints of the open documents on a
// thread of its own, so that the message thread never computes them. Documents whose hints are
// due are posted; the work starts once no post has come for a short quiet spell (at most a
// second after the first), so that a burst of keystrokes gives one computation, not one per
// keystroke. A document's hints are published when they differ from those last published, or
// when it was just opened.
//
// The hints are computed while the workspace is held shared; the message thread holds it
// exclusively while it changes the workspace, and first counts itself in `writers`, which the
// publisher checks between documents and at every step of a document's computation (see
// GiveWay): a writer waits for one step at most, and the documents left, the one it stopped
// among them, are done after it. The destructor stops a computation the same way.
//
// Thread-safe: every method may be called from any thread; `hints` and `send` are called on the
// publisher's thread, `send` also on the callers' threads (close_document), never at once (a
// private mutex). The destructor stops the thread and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

namespace zorbel::lsp {

class HintPublisher {
 public:
  // The JSON array of the hints of the open document `key`.
  using Hints = std::function<std::string(const std::string& key)>;
  // Sends one message body.
  using Send = std::function<void(std::string body)>;

  HintPublisher(std::shared_mutex& workspace, const std::atomic<int>& writers, Hints hints, Send send,
                std::chrono::milliseconds quiet);
  ~HintPublisher();
  HintPublisher(const HintPublisher&) = delete;
  HintPublisher& operator=(const HintPublisher&) = delete;

  // The document `key` is open under `uri` at `version`. Call it as the workspace takes the
  // text of that version, while holding the workspace exclusively.
  void set_document(const std::string& key, std::string uri, int64_t version);
  // The document was closed: its hints are withdrawn at once (an empty list is published under
  // `uri`).
  void close_document(const std::string& key, const std::string& uri);
  // The hints of `stale` are due; those of `forced` are published even when unchanged.
  void post(const std::set<std::string>& stale, const std::set<std::string>& forced);

 private:
  struct Document {
    std::string uri;
    int64_t version = 0;
  };
  using Clock = std::chrono::steady_clock;

  void run();
  // Works out the hints of `keys` while holding the workspace shared; returns the keys it left
  // for a writer.
  std::set<std::string> publish(const std::set<std::string>& keys, const std::set<std::string>& forced);

  std::shared_mutex& workspace_;
  const std::atomic<int>& writers_;
  const Hints hints_;
  const Send send_;
  const std::chrono::milliseconds quiet_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                         // GUARDED_BY(mutex_)
  std::set<std::string> due_;                     // GUARDED_BY(mutex_)
  std::set<std::string> forced_;                  // GUARDED_BY(mutex_)
  std::optional<Clock::time_point> first_post_;   // GUARDED_BY(mutex_): of the due documents
  Clock::time_point last_post_;                   // GUARDED_BY(mutex_)
  std::map<std::string, Document> documents_;     // GUARDED_BY(mutex_)
  std::map<std::string, std::string> published_;  // GUARDED_BY(mutex_): key -> hints JSON
  std::atomic<bool> stop_requested_{false};       // read by the computation under way
  std::thread thread_;
};

}  // namespace zorbel::lsp

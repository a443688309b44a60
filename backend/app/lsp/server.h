// LanguageServer: the language-server front over the backend. It takes one JSON-RPC message at
// a time, keeps the lifecycle and the open documents, fills the backend's workspace, and
// answers through a sink of message bodies (unframed).
//
// Not thread-safe: one thread hands it messages, in the order they arrived, so that requests on
// a document are answered in order with its changes. The backend must outlive it. The sink is
// also called from the threads that index the workspace and publish hints, so it must be
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/cores.h"
#include "app/lsp/background_index.h"
#include "app/lsp/hint_publisher.h"
#include "app/lsp/json_rpc.h"
#include "app/lsp/position_encoding.h"
#include "app/lsp/workspace_scan.h"
#include "app/services/backend.h"
#include "app/services/workspace.h"

namespace zorbel::lsp {

class LanguageServer {
 public:
  using Sink = std::function<void(std::string body)>;

  LanguageServer(Backend& backend, Sink sink, ScanLimits limits = {});
  ~LanguageServer();

  // Handles one message body; never throws for what a client sends.
  void handle(std::string_view body);
  // Handles one parsed message; never throws for what a client sends.
  void handle(const Message& m);
  // Answers a message that parse_message refused (`id` as it left it).
  void refuse(std::string_view id, const RpcError& e);
  // Publishes the unused-function hints of the open documents that changes since the last call
  // may have touched: a changed document, and those defining a name that another file began or
  // ceased to call. Called when no message waits, so that a burst of edits is published once.
  void flush_diagnostics();
  // Called from the indexing threads when indexed files wait to be put in the workspace; the
  // caller then calls merge_indexed() on the message thread when no message waits. Set before
  // the first message.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Puts a batch of indexed files in the workspace and reports progress; true when more wait.
  bool merge_indexed();
  // Lets go of the workspace contents read back beyond their budget, between messages.
  void release_contents();
  // Asked, before a request is handled, whether the client cancelled it (by its id as JSON
  // text); a cancelled request is answered with RequestCancelled (-32800).
  void set_cancel_check(std::function<bool(const std::string& id)> check) { cancelled_ = std::move(check); }
  // Asked after a change to a document whether the very next message waiting is another change
  // of the same document (by its URI): the document is then analysed once, after the last.
  void set_change_follows(std::function<bool(const std::string& uri)> check) {
    change_follows_ = std::move(check);
  }
  // Answers a message that could not be framed.
  void answer_bad_frame(std::string_view fault);

  bool exited() const { return exit_status_.has_value(); }
  // 0 when `exit` came after `shutdown`, 1 otherwise (also for an input that ended).
  int exit_status() const { return exit_status_.value_or(shutdown_ ? 0 : 1); }

 private:
  // Handles a message, answering a request that fails with its error.
  void dispatch(const Message& m);
  struct OpenDocument {
    std::string uri;
    int64_t version = 0;
    // The document's text when changes came faster than they were analysed: the next change
    // applies to it. Null when the index holds the document's last text.
    std::shared_ptr<const std::string> unindexed;
  };

  void dispatch_request(const Message& m);
  void dispatch_notification(const Message& m);

  void initialize(const Message& m);
  void initialized();
  // Applies the settings object (`callers`); true when a setting changed, and then the open
  // documents' hints are due again.
  bool read_settings(const JsonValue* settings);
  bool pull_settings_ = false;       // the client answers workspace/configuration
  std::string settings_request_id_;  // the id of that request, as JSON text
  void did_open(const Message& m);
  void did_change(const Message& m);
  void did_close(const Message& m);
  void did_save(const Message& m);
  void did_change_watched_files(const Message& m);

  // Indexes `text` as the open `document` `key`, parsing only the blocks that changed since its
  // last text.
  void index_document(const std::string& key, const std::string& text, const OpenDocument& document);
  // Has what the disk holds for `key` (a path) indexed in the background, or forgets it when
  // it lies outside the workspace.
  void index_from_disk(const std::string& key);
  BackgroundIndex& indexer();
  // Sends the progress notification of `kind` ("begin", "report" or "end").
  void send_progress(const char* kind, const IndexProgress& p);
  // The note that cross-file answers carry while the index is incomplete; empty once complete.
  std::string indexing_note() const;
  // The index's writers: they note which open documents' hints the change may touch.
  // REQUIRES: a WriteAccess is held.
  void put(const std::string& key, std::shared_ptr<const std::string> text, RecordPtr record,
           SummaryPtr summary);
  void remove(const std::string& key);
  // Marks stale the open documents among `key` and the files its change `affected`.
  void touched(const std::string& key, const std::vector<std::string>& affected);
  Workspace& workspace() { return backend_.workspace(); }
  // Keeps the LSP line starts of `key` when its text has a lone carriage return.
  void note_lines(const std::string& key, std::string_view text);

  void send(std::string body) { sink_(std::move(body)); }

  // The workspace held exclusively: every change of the workspace (and of lsp_lines_) is made
  // under one, on the message thread, which alone writes and so reads without one.
  class WriteAccess {
   public:
    explicit WriteAccess(LanguageServer& server);
    ~WriteAccess();
    WriteAccess(const WriteAccess&) = delete;
    WriteAccess& operator=(const WriteAccess&) = delete;

   private:
    std::atomic<int>& writers_;
    std::unique_lock<std::shared_mutex> lock_;
  };
  // The JSON array of the unused-function hints of `key`. REQUIRES: the workspace held shared.
  std::string hints_json(const std::string& key) const;

  Backend& backend_;
  Sink sink_;
  std::function<bool(const std::string&)> cancelled_;
  std::function<bool(const std::string&)> change_follows_;
  ScanLimits limits_;
  // The cores the process may use: the index's workers, and the threads that put a batch of
  // indexed names in the workspace.
  const std::size_t cores_ = usable_cores();
  // The on-disk index cache: on unless the settings turn it off.
  bool cache_enabled_ = true;
  std::size_t cache_max_bytes_ = std::size_t{2} << 30;
  std::function<void()> wake_;
  std::unique_ptr<BackgroundIndex> indexer_;
  // The first listing of the workspace folders: started at `initialized`, complete once every
  // file it found is in the workspace.
  enum class Indexing { idle, running, complete };
  Indexing indexing_ = Indexing::idle;
  std::chrono::steady_clock::time_point indexing_started_;
  bool progress_supported_ = false;  // the client takes window/workDoneProgress/create
  std::string progress_request_id_;  // that request's id, as JSON text
  enum class Progress { none, creating, shown, ended };
  Progress progress_ = Progress::none;
  int last_percentage_ = -1;
  std::chrono::steady_clock::time_point last_report_;
  bool initialize_seen_ = false;
  bool shutdown_ = false;
  std::optional<int> exit_status_;
  PositionEncoding encoding_ = PositionEncoding::utf16;
  bool watch_registration_ = false;
  std::vector<std::string> roots_;
  std::map<std::string, OpenDocument> open_;  // by document key
  std::set<std::string> stale_;               // open documents whose hints may have changed
  std::set<std::string> forced_;              // ... to be published even when unchanged
  std::set<std::string> linked_;              // files the scan reached through links out of the folders
  std::unordered_map<std::string, std::vector<uint32_t>> lsp_lines_;  // see FeatureContext
  int next_request_id_ = 1;
  std::shared_mutex workspace_mutex_;
  std::atomic<int> writers_{0};  // writers waiting for or holding workspace_mutex_
  std::unique_ptr<HintPublisher> hints_;
};

}  // namespace zorbel::lsp

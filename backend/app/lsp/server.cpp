/*
 * Serves a language client over JSON-RPC from an index of the workspace's Python files. A message
 * body is parsed by handle and routed by dispatch: requests read the workspace and answer through
 * send, notifications update open documents and the index. Files analysed in the background enter
 * through merge_indexed, and flush_diagnostics passes documents with outdated hints to the
 * publisher, whose thread calls hints_json. The workspace is changed under WriteAccess, which put,
 * remove and index_from_disk expect their caller to hold. Documents are handled after initialize,
 * and indexing starts with initialized.
 */
#include "app/lsp/server.h"

#include <malloc.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <exception>

#include "app/logging.h"
#include "app/lsp/features.h"
#include "app/lsp/protocol.h"
#include "app/lsp/text_changes.h"
#include "app/lsp/uri.h"
#include "app/version.h"

namespace zorbel::lsp {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.lsp.server");
  return log;
}

std::string text_document_uri(const Message& m) {
  return require_string(&require_object(m.params, "textDocument"), "uri");
}

// The writer keeps a reference to the vector, so it must run before the vector goes. A temporary
// passed inside a reply(...) call lives until that whole expression ends, which is long enough.
template <typename T, typename Write>
WriteJson array_of(const std::vector<T>& items, Write write) {
  return [&items, write](JsonWriter& w) {
    w.StartArray();
    for (const T& item : items) write(w, item);
    w.EndArray();
  };
}

void write_null(JsonWriter& w) { w.Null(); }

// The folders a client names (workspaceFolders, else rootUri, else rootPath), canonical so that
// membership is decided on the file a path names.
std::vector<std::string> workspace_roots(const JsonValue* params) {
  std::vector<std::string> roots;
  // An array settles the matter even when it is empty: workspaceFolders [] with a rootUri gives no
  // roots. A null or missing value goes on to rootUri.
  const JsonValue* folders = member(params, "workspaceFolders");
  if (folders != nullptr && folders->IsArray()) {
    for (const JsonValue& folder : folders->GetArray()) {
      if (const std::optional<std::string> uri = optional_string(&folder, "uri")) {
        if (std::optional<std::string> path = path_of_uri(*uri)) roots.push_back(canonical_path(*path));
      }
    }
    return roots;
  }
  // A rootUri string that names no path gives no roots; rootPath is read only when there is no
  // rootUri string.
  if (const std::optional<std::string> uri = optional_string(params, "rootUri")) {
    if (std::optional<std::string> path = path_of_uri(*uri)) roots.push_back(canonical_path(*path));
  } else if (std::optional<std::string> path = optional_string(params, "rootPath")) {
    roots.push_back(canonical_path(*path));
  }
  return roots;
}

// The token of the indexing's progress.
constexpr const char* kProgressToken = "zorbel-indexing";
// Indexed files put in the workspace per merge: a few milliseconds, so that no message waits
// long behind indexing. Files whose content the disk cache holds bring only their names, which
// go in side by side (about 18 us a file on 15 cores); others bring a content whose names are
// worked out here.
constexpr std::size_t kMergeBatch = 64;
constexpr std::size_t kNamesMergeBatch = 256;
// Hints are worked out once keystrokes have paused this long.
constexpr auto kHintQuiet = std::chrono::milliseconds(100);
// Progress reports come at most this often.
constexpr auto kReportPeriod = std::chrono::milliseconds(200);

// A size read from the settings: a positive integer.
std::optional<std::size_t> size_setting(const JsonValue* settings, const char* name) {
  const JsonValue* v = member(settings, name);
  if (v == nullptr) return std::nullopt;
  // Zero, negative numbers, fractions and strings fail this test, and the caller then keeps its
  // default. An absent setting returned above without a warning.
  if (v->IsUint64() && v->GetUint64() > 0) return static_cast<std::size_t>(v->GetUint64());
  logger()->warn("Ignoring the setting {}: it must be a positive integer", name);
  return std::nullopt;
}

}  // namespace

// The publisher shares the workspace mutex and the writer count, and both of its callbacks capture
// this. It must therefore stop before the members it reaches are destroyed.
LanguageServer::LanguageServer(Backend& backend, Sink sink, ScanLimits limits)
    : backend_(backend),
      sink_(std::move(sink)),
      limits_(limits),
      hints_(std::make_unique<HintPublisher>(
          workspace_mutex_, writers_, [this](const std::string& key) { return hints_json(key); },
          [this](std::string body) { send(std::move(body)); }, kHintQuiet)) {}

// The threads stop before the workspace they read and fill goes.
LanguageServer::~LanguageServer() {
  // The hint thread goes first, because its reads may still reload contents through the indexer.
  // The reload hook holds a bare pointer to the indexer, so it is cleared before the indexer is
  // destroyed; the workspace belongs to the backend and would otherwise keep that pointer.
  hints_.reset();
  workspace().set_reload(nullptr);
  indexer_.reset();
}

LanguageServer::WriteAccess::WriteAccess(LanguageServer& server) : writers_(server.writers_) {
  // The count goes up before the wait for the lock, so the publisher, which shares the counter,
  // can see a writer that is still waiting and not just one that holds the lock.
  writers_.fetch_add(1, std::memory_order_acq_rel);
  lock_ = std::unique_lock(server.workspace_mutex_);
}

LanguageServer::WriteAccess::~WriteAccess() {
  // Unlocking first means the count drops only when the lock is already free: while a writer holds
  // the lock, the count is above zero.
  lock_.unlock();
  writers_.fetch_sub(1, std::memory_order_acq_rel);
}

// Built at first use, not in the constructor, because initialize may still change the bounds, the
// cache size and whether there is a cache. Changing those members after this call does not rebuild
// the indexer.
BackgroundIndex& LanguageServer::indexer() {
  if (!indexer_) {
    std::unique_ptr<const IndexCache> cache;
    if (cache_enabled_) {
      if (const std::optional<std::string> dir = IndexCache::default_directory()) {
        cache = std::make_unique<const IndexCache>(*dir, cache_max_bytes_);
      }
    }
    Backend& backend = backend_;
    // Noted now because the cache pointer is moved into the indexer below and would then test as
    // null.
    const bool pages = cache != nullptr;
    indexer_ = std::make_unique<BackgroundIndex>(
        [&backend](std::string_view text) { return backend.analyze_unstored(text); }, limits_, cores_, wake_,
        std::move(cache));
    // The contents the cache holds are let go and read back through it.
    if (pages) {
      // The hook captures the bare indexer pointer; the destructor takes the hook back before the
      // indexer goes.
      workspace().set_reload([indexer = indexer_.get()](const std::string& path, const std::string& key) {
        return indexer->reload(path, key);
      });
    }
  }
  return *indexer_;
}

void LanguageServer::answer_bad_frame(std::string_view fault) {
  // Ids are passed about as JSON text, so this is the literal null, which JSON-RPC uses when the
  // id of a message cannot be known.
  send(error_message("null", error_code::kParseError, fault));
}

void LanguageServer::refuse(std::string_view id, const RpcError& e) {
  logger()->warn("Refused a message: {}", e.what());
  send(error_message(id, e.code(), e.what()));
}

void LanguageServer::handle(std::string_view body) {
  std::string id;
  Message m;
  try {
    // The id comes out through its own argument because m is not assigned when parsing throws, and
    // the refusal needs whatever id was read by then.
    m = parse_message(body, id);
  } catch (const RpcError& e) {
    return refuse(id, e);
  }
  handle(m);
}

void LanguageServer::handle(const Message& m) {
  // A request reads the workspace beside the hint thread. Notifications change it, waiting for
  // the hint thread to finish: they are not readers, so that the hint thread may let go of what
  // it reads back meanwhile.
  if (m.kind == Message::Kind::request) {
    // The reading ends with this block, before release_contents below lets go of contents that the
    // request may have been using.
    const WorkspaceIndex::Reading reading(workspace().index());
    dispatch(m);
  } else {
    dispatch(m);
  }
  release_contents();
}

void LanguageServer::dispatch(const Message& m) {
  try {
    switch (m.kind) {
      case Message::Kind::response:
        // The answer to a registration needs nothing; the answer to the settings request is the
        // section "zorbel", which may change what the answers list.
        if (m.id == progress_request_id_ && m.body) {
          // The client made the token: show the indexing from where it stands.
          if (member(&m.body->root(), "error") == nullptr && progress_ == Progress::creating) {
            progress_ = Progress::shown;
            const IndexProgress p = indexer().progress();
            send_progress("begin", p);
            // Indexing may have finished before the client answered. merge_indexed ends the
            // progress only when it is already shown, so without this line the client would show
            // it forever.
            if (indexing_ == Indexing::complete) send_progress("end", p);
          }
          return;
        }
        if (m.id == settings_request_id_ && m.body) {
          const JsonValue* result = member(&m.body->root(), "result");
          // The settings request asked for one section, so its answer is the first element of the
          // array; an error or an empty array changes nothing.
          if (result != nullptr && result->IsArray() && !result->GetArray().Empty()) {
            read_settings(&result->GetArray()[0]);
          }
        }
        return;
      case Message::Kind::notification:
        dispatch_notification(m);
        return;
      case Message::Kind::request:
        dispatch_request(m);
        return;
    }
  } catch (const RpcError& e) {
    // JSON-RPC has no reply to a notification, so its failure goes to the log alone.
    if (m.kind == Message::Kind::request) {
      send(error_message(m.id, e.code(), e.what()));
    } else {
      logger()->warn("Refused {}: {}", log_text(m.method), e.what());
    }
  } catch (const std::exception& e) {
    // The cause of an unexpected failure is logged, while the client gets a fixed text.
    logger()->error("{} failed: {}", log_text(m.method), e.what());
    if (m.kind == Message::Kind::request)
      send(error_message(m.id, error_code::kInternalError, "Internal error"));
  }
}

void LanguageServer::release_contents() {
  // This runs after each handled message, so the usual case must stay cheap: write access, which
  // waits for the hint thread, is taken only when there is something to release. Callers must not
  // hold write access already.
  if (!workspace().contents_over_budget()) return;
  const WriteAccess writing(*this);
  workspace().release_contents();
  // A question over the whole workspace reads back many contents at once: the memory they held
  // goes back to the system, not only to the allocator.
  malloc_trim(0);
}

void LanguageServer::dispatch_request(const Message& m) {
  // Cancellation is looked up once, before the work starts; a request that has passed this point
  // runs to its end. The order of the next checks matters too: initialize must come before the
  // test that demands it, and after shutdown the remaining requests are refused.
  if (cancelled_ && cancelled_(m.id)) throw RpcError(error_code::kRequestCancelled, "Request cancelled");
  if (m.method == "initialize") return initialize(m);
  if (!initialize_seen_) throw RpcError(error_code::kServerNotInitialized, "initialize first");
  if (shutdown_) throw RpcError(error_code::kInvalidRequest, "the server is shutting down");
  // The context is built anew for each request, so the indexing note tells how far the index is
  // now. The lookup yields the URI under which the client opened a document, or null if it is not
  // open; the pointer reaches into open_ and holds while that entry stays.
  const FeatureContext c{workspace(), encoding_, lsp_lines_, indexing_note(),
                         [this](const std::string& key) -> const std::string* {
                           const auto it = open_.find(key);
                           return it == open_.end() ? nullptr : &it->second.uri;
                         }};
  const auto reply = [&](const WriteJson& write) { send(result_message(m.id, write)); };

  if (m.method == "shutdown") {
    shutdown_ = true;
    return reply(write_null);
  }
  if (m.method == "textDocument/prepareCallHierarchy") {
    const TextDocumentPosition at = read_text_document_position(m, m.params);
    const std::vector<CallHierarchyItem> items = prepare_call_hierarchy(c, document_key(at.uri), at.position);
    // No item at the position is answered with null, where the other list requests send an empty
    // array.
    if (items.empty()) return reply(write_null);
    return reply(array_of(items, write_call_hierarchy_item));
  }
  if (m.method == "callHierarchy/incomingCalls" || m.method == "callHierarchy/outgoingCalls") {
    const CallHierarchyItem item = read_call_hierarchy_item(m, require_object(m.params, "item"));
    // Both directions take the same item and share one record; they differ in the query and in the
    // key, "from" or "to", under which the other function is written.
    const bool incoming = m.method == "callHierarchy/incomingCalls";
    const std::vector<CallHierarchyCall> calls = incoming ? incoming_calls(c, item) : outgoing_calls(c, item);
    const std::string_view direction = incoming ? "from" : "to";
    return reply(array_of(calls, [direction](JsonWriter& w, const CallHierarchyCall& call) {
      write_call_hierarchy_call(w, call, direction);
    }));
  }
  if (m.method == "textDocument/codeLens") {
    return reply(array_of(code_lenses(c, document_key(text_document_uri(m))), write_code_lens));
  }
  if (m.method == "textDocument/documentHighlight") {
    const TextDocumentPosition at = read_text_document_position(m, m.params);
    return reply(
        array_of(document_highlights(c, document_key(at.uri), at.position), write_document_highlight));
  }
  if (m.method == "textDocument/definition") {
    const TextDocumentPosition at = read_text_document_position(m, m.params);
    return reply(array_of(definitions(c, document_key(at.uri), at.position), write_location));
  }
  if (m.method == "textDocument/references") {
    const TextDocumentPosition at = read_text_document_position(m, m.params);
    // A request without a context, or without this flag in it, leaves the declaration out.
    const bool declaration = optional_bool(member(m.params, "context"), "includeDeclaration", false);
    return reply(array_of(references(c, document_key(at.uri), at.position, declaration), write_location));
  }
  if (m.method == "textDocument/documentSymbol") {
    // The outline is a temporary that lives until write_document_symbols returns, so the pointers
    // which that function keeps into it stay valid.
    return reply([&](JsonWriter& w) {
      write_document_symbols(w, document_symbols(c, document_key(text_document_uri(m))));
    });
  }
  if (m.method == "workspace/symbol") {
    return reply(array_of(workspace_symbols(c, require_string(m.params, "query")), write_symbol_information));
  }
  throw RpcError(error_code::kMethodNotFound, "Unknown method: " + m.method);
}

void LanguageServer::dispatch_notification(const Message& m) {
  if (m.method == "exit") {
    // Exit is taken before the state checks, so it works even without initialize. The status is 0
    // only if shutdown came first, as LSP asks.
    exit_status_ = shutdown_ ? 0 : 1;
    return;
  }
  // Notifications outside the session are dropped silently, since there is no reply to carry an
  // error.
  if (!initialize_seen_ || shutdown_) return;
  if (m.method == "initialized") return initialized();
  if (m.method == "textDocument/didOpen") return did_open(m);
  if (m.method == "textDocument/didChange") return did_change(m);
  if (m.method == "textDocument/didClose") return did_close(m);
  if (m.method == "textDocument/didSave") return did_save(m);
  if (m.method == "workspace/didChangeWatchedFiles") return did_change_watched_files(m);
  if (m.method == "workspace/didChangeConfiguration") {
    // Settings come under the section "zorbel", or as the section itself.
    const JsonValue* settings = member(m.params, "settings");
    const JsonValue* section = member(settings, "zorbel");
    // Both {"zorbel": {"callers": "name"}} and {"callers": "name"} as settings reach the same
    // value.
    read_settings(section != nullptr ? section : settings);
    return;
  }
  // Other notifications ($/setTrace, ...) need nothing.
}

void LanguageServer::initialize(const Message& m) {
  if (initialize_seen_) throw RpcError(error_code::kInvalidRequest, "initialize was already received");
  const JsonValue* capabilities = member(m.params, "capabilities");
  const JsonValue* encodings = member(member(capabilities, "general"), "positionEncodings");
  if (encodings != nullptr && encodings->IsArray()) {
    for (const JsonValue& e : encodings->GetArray()) {
      // The place in the client's list does not matter: "utf-8" is taken wherever it stands.
      // Without it the encoding keeps its initial value. Later positions are read and written in
      // the encoding fixed here.
      if (e.IsString() && json_reader::text_of(e) == "utf-8") encoding_ = PositionEncoding::utf8;
    }
  }
  watch_registration_ = optional_bool(member(member(capabilities, "workspace"), "didChangeWatchedFiles"),
                                      "dynamicRegistration", false);
  pull_settings_ = optional_bool(member(capabilities, "workspace"), "configuration", false);
  progress_supported_ = optional_bool(member(capabilities, "window"), "workDoneProgress", false);
  roots_ = workspace_roots(m.params);
  {
    // The braces end this write access before read_settings below, which takes its own when the
    // mode changes.
    const WriteAccess writing(*this);
    workspace().set_roots(roots_);
  }
  const JsonValue* options = member(m.params, "initializationOptions");
  read_settings(options);
  // The index's bounds are set once, before it starts.
  if (const std::optional<std::size_t> n = size_setting(options, "indexMaxFiles")) limits_.max_files = *n;
  if (const std::optional<std::size_t> n = size_setting(options, "indexMaxBytes"))
    limits_.max_total_bytes = *n;
  if (const std::optional<std::size_t> n = size_setting(options, "indexCacheMaxBytes")) cache_max_bytes_ = *n;
  if (const JsonValue* cache = member(options, "indexCache"); cache != nullptr) {
    if (cache->IsBool()) {
      cache_enabled_ = cache->GetBool();
    } else {
      logger()->warn("Ignoring the setting indexCache: it must be true or false");
    }
  }
  // Set after the parameters are read, so an exception thrown above leaves initialize open to
  // another try.
  initialize_seen_ = true;

  send(result_message(m.id, [this](JsonWriter& w) {
    w.StartObject();
    write_key(w, "capabilities");
    w.StartObject();
    write_key(w, "positionEncoding");
    write_string(w, encoding_ == PositionEncoding::utf8 ? "utf-8" : "utf-16");
    write_key(w, "textDocumentSync");
    w.StartObject();
    write_key(w, "openClose");
    w.Bool(true);
    write_key(w, "change");
    w.Int(2);  // incremental
    write_key(w, "save");
    w.StartObject();
    write_key(w, "includeText");
    // The saved text is not asked for: did_save has an unopened file read from disk, and an open
    // one is already indexed from its edits.
    w.Bool(false);
    w.EndObject();
    w.EndObject();
    // Each provider named here needs its branch in dispatch_request, where callHierarchyProvider
    // stands for three methods. A method announced without a branch would be answered with
    // "Unknown method".
    for (const char* provider : {"callHierarchyProvider", "definitionProvider", "documentHighlightProvider",
                                 "referencesProvider", "documentSymbolProvider", "workspaceSymbolProvider"}) {
      write_key(w, provider);
      w.Bool(true);
    }
    write_key(w, "codeLensProvider");
    w.StartObject();
    write_key(w, "resolveProvider");
    // Lenses go out with their titles filled in, so there is no codeLens/resolve to handle.
    w.Bool(false);
    w.EndObject();
    w.EndObject();
    write_key(w, "serverInfo");
    w.StartObject();
    write_key(w, "name");
    write_string(w, "zorbel");
    write_key(w, "version");
    write_string(w, kVersion);
    w.EndObject();
    w.EndObject();
  }));
}

// Returns true only when the caller mode really changed. A missing setting is passed over in
// silence, an unknown one is logged, and in both cases the current mode stays.
bool LanguageServer::read_settings(const JsonValue* settings) {
  const JsonValue* callers = member(settings, "callers");
  if (callers == nullptr) return false;
  const std::optional<CallerMode> mode =
      callers->IsString() ? caller_mode_named(json_reader::text_of(*callers)) : std::nullopt;
  if (!mode) {
    logger()->warn("Ignoring the setting callers: it must be \"resolved\", \"possible\" or \"name\"");
    return false;
  }
  // The same mode again would change no hint, so neither write access nor new hints are spent on
  // it.
  if (*mode == workspace().caller_mode()) return false;
  const WriteAccess writing(*this);
  workspace().set_caller_mode(*mode);
  // Every open document's hints follow the new mode.
  for (const auto& [key, document] : open_) stale_.insert(key);
  return true;
}

void LanguageServer::initialized() {
  // Without roots the state stays idle, which does not hold hints back as running does. The idle
  // test also keeps a repeated notification from starting a second index.
  if (!roots_.empty() && indexing_ == Indexing::idle) {
    indexing_ = Indexing::running;
    indexing_started_ = std::chrono::steady_clock::now();
    indexer().start(roots_);
    if (progress_supported_) {
      // The token may be used only once the client has accepted it, so the progress waits in this
      // state until dispatch sees the answer.
      progress_ = Progress::creating;
      // The id carries its JSON quotes because dispatch compares it with the id text of the
      // response. One counter serves the three kinds of request: if progress takes 1, settings
      // take 2.
      progress_request_id_ = "\"zorbel-progress-" + std::to_string(next_request_id_++) + "\"";
      send(request_message(progress_request_id_, "window/workDoneProgress/create", [](JsonWriter& w) {
        w.StartObject();
        write_key(w, "token");
        write_string(w, kProgressToken);
        w.EndObject();
      }));
    }
  }

  if (pull_settings_) {
    settings_request_id_ = "\"zorbel-settings-" + std::to_string(next_request_id_++) + "\"";
    send(request_message(settings_request_id_, "workspace/configuration", [](JsonWriter& w) {
      w.StartObject();
      write_key(w, "items");
      w.StartArray();
      w.StartObject();
      write_key(w, "section");
      write_string(w, "zorbel");
      w.EndObject();
      w.EndArray();
      w.EndObject();
    }));
  }
  if (watch_registration_) {
    // This id is not kept, as nothing depends on the answer.
    send(request_message("\"zorbel-watch-" + std::to_string(next_request_id_++) + "\"",
                         "client/registerCapability", [](JsonWriter& w) {
                           w.StartObject();
                           write_key(w, "registrations");
                           w.StartArray();
                           w.StartObject();
                           write_key(w, "id");
                           write_string(w, "zorbel-python-files");
                           write_key(w, "method");
                           write_string(w, "workspace/didChangeWatchedFiles");
                           write_key(w, "registerOptions");
                           w.StartObject();
                           write_key(w, "watchers");
                           w.StartArray();
                           w.StartObject();
                           write_key(w, "globPattern");
                           write_string(w, "**/*.py");
                           w.EndObject();
                           w.EndArray();
                           w.EndObject();
                           w.EndObject();
                           w.EndArray();
                           w.EndObject();
                         }));
  }
}

// The analysis runs before write access is taken, so the hint thread can go on reading during the
// slow part. The document's entry in open_ must exist by now, or touched would not mark it.
void LanguageServer::index_document(const std::string& key, const std::string& text,
                                    const OpenDocument& document) {
  RecordPtr record;
  SummaryPtr summary;
  try {
    record = backend_.analyze_document_summarized(text, key, summary);
  } catch (const FileTooLargeError& e) {
    logger()->warn("{}: {}", log_text(key), e.what());
    // A text over the size limit is still stored, with an empty record: did_change needs the
    // stored text to apply later edits, and a smaller text gets a full analysis again.
    record = std::make_shared<const AnalysisRecord>(empty_record());
  }
  const WriteAccess writing(*this);
  put(key, std::make_shared<const std::string>(text), std::move(record), std::move(summary));
  // The version is passed on under the same write access as the text it belongs to.
  hints_->set_document(key, document.uri, document.version);
}

void LanguageServer::put(const std::string& key, std::shared_ptr<const std::string> text, RecordPtr record,
                         SummaryPtr summary) {
  // This must come first, because the next line moves the text away.
  note_lines(key, *text);
  touched(key, workspace().put(key, std::move(text), std::move(record), std::move(summary)));
}

void LanguageServer::note_lines(const std::string& key, std::string_view text) {
  // Only files with a lone carriage return have an entry. For "a\rb" the line-feed starts are 0,
  // while LSP counts lines at 0 and 2. Erasing matters as much as storing: after an edit removes
  // the last such return, the old table would give wrong positions.
  if (has_lone_carriage_return(text)) {
    lsp_lines_[key] = lsp_line_starts(text);
  } else {
    lsp_lines_.erase(key);
  }
}

void LanguageServer::remove(const std::string& key) {
  // An unknown file affects no other, so nothing is marked.
  if (workspace().find(key) == nullptr) return;
  lsp_lines_.erase(key);
  touched(key, workspace().remove(key));
}

// Marks the changed file and those whose hints the change may alter. Closed files are skipped,
// since hints are published for open documents.
void LanguageServer::touched(const std::string& key, const std::vector<std::string>& affected) {
  if (open_.contains(key)) stale_.insert(key);
  for (const std::string& path : affected) {
    if (open_.contains(path)) stale_.insert(path);
  }
}

void LanguageServer::index_from_disk(const std::string& key) {
  // Files under the roots, or reached from them through a link, are read again, and the result
  // arrives later through merge_indexed. Others were indexed just because they were open, so they
  // leave the index at once.
  if (in_workspace(key, roots_) || linked_.contains(key)) {
    indexer().refresh(key);
  } else {
    remove(key);
  }
}

// Moves one batch of analysed files into the workspace and returns true while more are waiting, so
// that the caller can handle messages between batches and call again.
bool LanguageServer::merge_indexed() {
  // Woken also to let go of what the hints read back.
  release_contents();
  if (!indexer_) return false;
  std::vector<IndexedText> batch = indexer_->take(indexer_->caches() ? kNamesMergeBatch : kMergeBatch);
  const WriteAccess writing(*this);
  // During the first index every hint waits for its end: no need to work out which changed.
  const bool report_affected = indexing_ != Indexing::running;
  // The listed files that the cache holds go in side by side, once the files before them are in.
  std::vector<WorkspaceIndex::NamesToPut> names_only;
  // Puts the gathered files in together and empties the list, so that the next run of cached files
  // starts afresh.
  const auto put_names_only = [&] {
    workspace().put_all(names_only, cores_);
    names_only.clear();
  };
  for (IndexedText& f : batch) {
    if (open_.contains(f.path)) continue;  // an open document wins over the disk
    // Files may go in side by side only if nobody needs the list of affected files and no bounds
    // check depends on the totals so far. That leaves cached, readable files from the listing
    // during the first index.
    const bool batched = f.readable && f.from_listing && !f.cache_key.empty() && !report_affected;
    // Order is kept: with A and B batched and C not, A and B go in before C, so a later result for
    // the same path still replaces an earlier one.
    if (!batched && !names_only.empty()) put_names_only();
    // A file that can no longer be read, such as a deleted one, drops out of the index.
    if (!f.readable) {
      remove(f.path);
      continue;
    }
    // A link may lead out of the folders: what it reaches stays the workspace's.
    if (f.from_listing && !in_workspace(f.path, roots_)) linked_.insert(f.path);
    // A file new to the index after the listing stays within the workspace's bounds.
    if (!f.from_listing) {
      // A known file's old size is taken off first: with 1000 bytes held, a file growing from 100
      // to 150 gives 1050, not 1150.
      const IndexedFile* known = workspace().find(f.path);
      const std::size_t bytes_after =
          workspace().text_bytes() - (known ? known->text_size : 0) + f.layout.text_size;
      // The file count limits new files only, whereas the byte limit holds for known ones too. A
      // known file that grows past it is removed, because its indexed content is out of date.
      if ((!known && workspace().size() >= limits_.max_files) || bytes_after > limits_.max_total_bytes) {
        logger()->warn("Not indexing {}: the workspace bounds ({} files, {} bytes) are reached",
                       log_text(f.path), limits_.max_files, limits_.max_total_bytes);
        remove(f.path);
        continue;
      }
    }
    if (f.lsp_lines) {
      lsp_lines_[f.path] = std::move(*f.lsp_lines);
    } else {
      lsp_lines_.erase(f.path);
    }
    if (batched) {
      // The entry points at the names inside the batch, so the batch must stay alive and unmoved
      // until put_names_only has run.
      names_only.push_back(WorkspaceIndex::NamesToPut{f.path, f.layout.text_size, f.layout.ascii, &f.names,
                                                      std::move(f.cache_key)});
    } else if (f.cache_key.empty()) {
      // Without a cache key the file brings its full record and summary, and these go into the
      // workspace with it.
      touched(f.path, workspace().put(f.path, std::move(f.layout), nullptr, std::move(f.record),
                                      std::move(f.summary), report_affected));
    } else {
      touched(f.path, workspace().put_names(f.path, f.layout.text_size, f.layout.ascii, f.names,
                                            report_affected, std::move(f.cache_key)));
    }
  }
  // The last run must be in before the progress is read, as the index may be declared complete
  // just below.
  if (!names_only.empty()) put_names_only();
  const IndexProgress p = indexer_->progress();
  if (indexing_ == Indexing::running) {
    // All three must hold: the listing has ended, what it found is analysed, and nothing waits to
    // be merged. With 300 files analysed and 256 of them taken in this batch, 44 still wait and
    // the state stays running.
    if (!p.listing && p.analysed == p.listed && p.waiting == 0) {
      indexing_ = Indexing::complete;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - indexing_started_).count();
      logger()->info(
          "Indexed {} Python files ({} bytes, {} from the disk cache) of {} workspace folders in {:.2f} s",
          p.analysed, p.read_bytes, p.from_cache, roots_.size(), seconds);
      // Every open document's hints now see the whole workspace.
      for (const auto& [key, document] : open_) stale_.insert(key);
      if (progress_ == Progress::shown) send_progress("end", p);
      // Then the tables' spare room, and what the index's threads let go of while they worked,
      // go back to the system, not only to the allocator: the workspace is at rest until an
      // edit. The editor hears of the complete index first; this is housekeeping.
      workspace().shrink_to_fit();
      malloc_trim(0);
    } else if (progress_ == Progress::shown) {
      send_progress("report", p);
    }
  }
  return p.waiting > 0;
}

std::string LanguageServer::indexing_note() const {
  // The note is empty unless the first index is under way. Otherwise it reads, for example,
  // "indexing: 120 of 300 files".
  if (indexing_ != Indexing::running || !indexer_) return {};
  const IndexProgress p = indexer_->progress();
  return "indexing: " + std::to_string(p.analysed) + " of " + std::to_string(p.listed) + " files";
}

void LanguageServer::send_progress(const char* kind, const IndexProgress& p) {
  const std::string_view k = kind;
  // The division truncates, so 2 of 3 files give 66, and an empty listing gives 0 instead of
  // dividing by zero.
  const int percentage = p.listed == 0 ? 0 : static_cast<int>(p.analysed * 100 / p.listed);
  const auto now = std::chrono::steady_clock::now();
  if (k == "report") {
    // Only a change worth showing, and not more often than the period.
    if (percentage == last_percentage_ || now - last_report_ < kReportPeriod) return;
  }
  // Leaving the shown state stops merge_indexed from sending anything more for this token.
  if (k == "end") progress_ = Progress::ended;
  last_percentage_ = percentage;
  last_report_ = now;
  // The plus sign tells that the listing is still finding files: "120 of 300+ files" becomes "300
  // of 300 files" once the total is fixed.
  const std::string message = k == "end" ? std::to_string(p.analysed) + " files indexed"
                              : p.listing
                                  ? std::to_string(p.analysed) + " of " + std::to_string(p.listed) + "+ files"
                                  : std::to_string(p.analysed) + " of " + std::to_string(p.listed) + " files";
  send(notification_message("$/progress", [&](JsonWriter& w) {
    w.StartObject();
    write_key(w, "token");
    write_string(w, kProgressToken);
    write_key(w, "value");
    w.StartObject();
    write_key(w, "kind");
    write_string(w, kind);
    if (k == "begin") {
      write_key(w, "title");
      write_string(w, "Indexing");
      write_key(w, "cancellable");
      w.Bool(false);
    }
    write_key(w, "message");
    write_string(w, message);
    // LSP's end value has a message but no percentage.
    if (k != "end") {
      write_key(w, "percentage");
      w.Int(percentage);
    }
    w.EndObject();
    w.EndObject();
  }));
}

void LanguageServer::did_open(const Message& m) {
  const JsonValue& document = require_object(m.params, "textDocument");
  const std::string uri = require_string(&document, "uri");
  const std::string key = document_key(uri);
  const std::string text = require_string(&document, "text");
  // The entry goes in before the text is indexed, so that touched sees the document as open and
  // merge_indexed keeps a disk version from replacing it. A missing version counts as 0.
  open_[key] = OpenDocument{uri, optional_integer(m, &document, "version").value_or(0), nullptr};
  index_document(key, text, open_[key]);
  stale_.insert(key);
  // Opening is the one event that marks a document here; the mark goes to the publisher beside the
  // stale ones.
  forced_.insert(key);
}

void LanguageServer::did_change(const Message& m) {
  const JsonValue& document = require_object(m.params, "textDocument");
  const std::string key = document_key(require_string(&document, "uri"));
  auto open = open_.find(key);
  const IndexedFile* file = workspace().find(key);
  if (open == open_.end() || file == nullptr)
    throw RpcError(error_code::kInvalidParams, "document is not open");
  const JsonValue* changes = member(m.params, "contentChanges");
  if (changes == nullptr || !changes->IsArray())
    throw RpcError(error_code::kInvalidParams, "'contentChanges' must be an array");
  // The whole list is read before anything is applied, so a malformed change throws and leaves the
  // document as it was.
  std::vector<ContentChange> list;
  for (const JsonValue& change : changes->GetArray()) {
    ContentChange c;
    c.text = require_string(&change, "text");
    // A change without a range leaves c.range unset, the LSP form for replacing the whole text.
    if (const JsonValue* range = member(&change, "range"); range != nullptr && !range->IsNull()) {
      c.range = read_range(m, *range);
    }
    list.push_back(std::move(c));
  }
  // Kept alive past the re-index.
  const std::shared_ptr<const std::string> before =
      open->second.unindexed ? open->second.unindexed : file->text;
  // Edits build on the newest text. In a burst from version 1 to 3 the index still holds 1, but
  // the ranges of the last change count in 2, which is kept in unindexed.
  ChangedText changed = apply_changes(*before, list, encoding_);
  // A client that sends no version still gets a rising one.
  open->second.version = optional_integer(m, &document, "version").value_or(open->second.version + 1);
  if (change_follows_ && change_follows_(open->second.uri)) {
    // A burst of keystrokes: only the text after the last of them is analysed. No message can
    // come between, so nothing reads the index in the meantime.
    open->second.unindexed = std::make_shared<const std::string>(std::move(changed.text));
    return;
  }
  // The index is about to hold the newest text itself, so the next change must start from there
  // and not from the text set aside.
  open->second.unindexed.reset();
  index_document(key, changed.text, open->second);
}

void LanguageServer::did_close(const Message& m) {
  const std::string key = document_key(text_document_uri(m));
  const auto open = open_.find(key);
  if (open == open_.end()) return;
  // Its hints were published under the URI it was opened with.
  const std::string uri = std::move(open->second.uri);
  // The entry goes before index_from_disk, so that touched cannot mark the closed document again
  // and merge_indexed accepts its disk version.
  open_.erase(open);
  backend_.close(key);
  const WriteAccess writing(*this);
  // A closed document's hints are withdrawn at once; other documents may have lost callers.
  hints_->close_document(key, uri);
  // Marks left behind would have flush_diagnostics post a document that is no longer open.
  stale_.erase(key);
  forced_.erase(key);
  index_from_disk(key);
}

void LanguageServer::did_save(const Message& m) {
  const std::string key = document_key(text_document_uri(m));
  if (open_.contains(key)) return;  // its open text is what the index holds
  const WriteAccess writing(*this);
  index_from_disk(key);
}

void LanguageServer::did_change_watched_files(const Message& m) {
  const JsonValue* changes = member(m.params, "changes");
  if (changes == nullptr || !changes->IsArray())
    throw RpcError(error_code::kInvalidParams, "'changes' must be an array");
  constexpr int64_t kDeleted = 3;
  // One write access covers the whole list, so the hint thread does not read the workspace between
  // two of its changes.
  const WriteAccess writing(*this);
  for (const JsonValue& change : changes->GetArray()) {
    std::optional<std::string> path = path_of_uri(require_string(&change, "uri"));
    // A URI that names no file path is skipped, and the rest of the list still counts.
    if (!path) continue;
    // The index and open_ are keyed by canonical paths, so a link must be resolved before the
    // lookups.
    path = canonical_path(*path);
    if (open_.contains(*path)) continue;
    // A missing type gives 0 and is handled like a creation or change: the file is looked at again
    // on disk.
    if (optional_integer(m, &change, "type").value_or(0) == kDeleted) {
      remove(*path);
    } else {
      index_from_disk(*path);
    }
  }
}

void LanguageServer::flush_diagnostics() {
  // A function is unused only when no file of the whole workspace calls it: hints wait for the
  // index to be complete.
  if (indexing_ == Indexing::running) return;
  if (shutdown_ || exited()) return;
  // Marks made during the first index stay in the sets until it completes, and many edits to one
  // document leave a single mark. They are cleared after the handover so that the next flush posts
  // new ones only.
  hints_->post(stale_, forced_);
  stale_.clear();
  forced_.clear();
}

std::string LanguageServer::hints_json(const std::string& key) const {
  // Runs as the publisher's callback on the hint thread. The reading covers the whole computation,
  // so contents in use are not released under it. This function cannot release them itself, since
  // that takes write access, which waits for the readers.
  const WorkspaceIndex::Reading reading(backend_.workspace().index());
  const FeatureContext c{backend_.workspace(), encoding_, lsp_lines_};
  rapidjson::StringBuffer buffer;
  JsonWriter list(buffer);
  list.StartArray();
  // A document without unused functions yields an empty array, which in LSP clears the hints shown
  // before.
  for (const UnusedHint& h : unused_hints(c, key)) write_unused_hint(list, h);
  list.EndArray();
  // The contents read back for them are let go on the message thread, which it wakes for that.
  if (backend_.workspace().contents_over_budget() && wake_) wake_();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace zorbel::lsp

#include "app/lsp/session.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/logging.h"
#include "app/lsp/json_rpc.h"
#include "app/lsp/server.h"

namespace zorbel::lsp {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.lsp.session");
  return log;
}

// Bodies over this size are refused without being kept.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// Cancelled ids remembered at most; the oldest go first.
constexpr std::size_t kMaxCancelled = 4096;
// How often the backend's housekeeping runs, busy or idle.
constexpr auto kHousekeepingPeriod = std::chrono::seconds(1);

// One item of the inbox, parsed by the reader thread.
struct Inbound {
  enum class Kind { message, refused, bad_frame, end };
  Kind kind = Kind::end;
  Message message;        // kind == message
  std::string id;         // kind == refused: the id when it could be read, else "null"
  int code = 0;           // kind == refused
  std::string fault;      // kind == refused or bad_frame: what was wrong
  std::size_t bytes = 0;  // the body's size, as the inbox counts it
  // A didChange notification: its document, and whether it holds a whole-text change (which
  // makes every change of the document before it unnecessary).
  std::optional<std::string> changed_uri;
  bool whole_text = false;
};

struct Shared {
  explicit Shared(std::size_t max_bytes) : max_inbox_bytes(max_bytes) {}

  const std::size_t max_inbox_bytes;
  std::mutex mutex;
  std::condition_variable ready;         // the inbox has an item
  std::condition_variable room;          // the inbox has room, or the session stopped
  std::deque<Inbound> inbox;             // GUARDED_BY(mutex)
  std::size_t inbox_bytes = 0;           // GUARDED_BY(mutex)
  std::set<std::string> cancelled;       // GUARDED_BY(mutex)
  std::deque<std::string> cancel_order;  // GUARDED_BY(mutex)
  bool reader_done = false;              // GUARDED_BY(mutex)
  bool stopped = false;                  // GUARDED_BY(mutex): the session takes nothing more
  bool indexed_waiting = false;          // GUARDED_BY(mutex): indexed files wait to be merged

  void wake() {
    {
      std::lock_guard lock(mutex);
      indexed_waiting = true;
    }
    ready.notify_one();
  }

  // Queues `in`, first dropping the queued changes of its document that a whole-text change
  // makes unnecessary, then waiting while the inbox holds too many bytes (one item always fits).
  // False once the session stopped.
  bool push(Inbound in) {
    std::unique_lock lock(mutex);
    if (in.whole_text) {
      // Only back to the nearest item that is not a change: what comes before it is seen by it.
      for (auto it = inbox.end(); it != inbox.begin();) {
        --it;
        if (!it->changed_uri) break;
        if (*it->changed_uri == *in.changed_uri) {
          inbox_bytes -= it->bytes;
          it = inbox.erase(it);
        }
      }
    }
    room.wait(lock, [&] { return stopped || inbox.empty() || inbox_bytes + in.bytes <= max_inbox_bytes; });
    if (stopped) return false;
    inbox_bytes += in.bytes;
    inbox.push_back(std::move(in));
    ready.notify_one();
    return true;
  }
  // REQUIRES: mutex held, inbox not empty.
  Inbound pop_locked() {
    Inbound out = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= out.bytes;
    room.notify_one();
    return out;
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    room.notify_all();
  }
  void cancel(std::string id) {
    std::lock_guard lock(mutex);
    if (!cancelled.insert(id).second) return;
    cancel_order.push_back(std::move(id));
    if (cancel_order.size() > kMaxCancelled) {
      cancelled.erase(cancel_order.front());
      cancel_order.pop_front();
    }
  }
  bool change_follows(const std::string& uri) {
    std::lock_guard lock(mutex);
    return !inbox.empty() && inbox.front().changed_uri && *inbox.front().changed_uri == uri;
  }
  bool take_cancelled(const std::string& id) {
    std::lock_guard lock(mutex);
    return cancelled.erase(id) > 0;  // its place in cancel_order goes with the oldest
  }
};

// The id a $/cancelRequest names, when `m` is one.
std::optional<std::string> cancelled_id(const Message& m) {
  if (m.kind != Message::Kind::notification || m.method != "$/cancelRequest") return std::nullopt;
  const JsonValue* id = member(m.params, "id");
  if (id == nullptr) return std::nullopt;
  return request_id_text(*m.body, *id);
}

// Notes the document of a didChange and whether it replaces the whole text; a change that
// cannot be read is left for the server to refuse, and never coalesced.
void describe_change(Inbound& in) {
  const Message& m = in.message;
  if (m.kind != Message::Kind::notification || m.method != "textDocument/didChange") return;
  const JsonValue* document = member(m.params, "textDocument");
  const JsonValue* uri = member(document, "uri");
  const JsonValue* changes = member(m.params, "contentChanges");
  if (uri == nullptr || !uri->IsString() || changes == nullptr || !changes->IsArray()) return;
  in.changed_uri = std::string(json_reader::text_of(*uri));
  for (const JsonValue& change : changes->GetArray()) {
    const JsonValue* range = member(&change, "range");
    if (change.IsObject() && (range == nullptr || range->IsNull())) in.whole_text = true;
  }
}

Inbound read_inbound(ReadResult r) {
  Inbound in;
  in.bytes = r.body.size();
  switch (r.kind) {
    case ReadResult::Kind::end:
      return in;
    case ReadResult::Kind::bad_frame:
      in.kind = Inbound::Kind::bad_frame;
      in.fault = std::move(r.fault);
      return in;
    case ReadResult::Kind::message:
      break;
  }
  try {
    in.message = parse_message(r.body, in.id);
    in.kind = Inbound::Kind::message;
    describe_change(in);
  } catch (const RpcError& e) {
    in.kind = Inbound::Kind::refused;
    in.code = e.code();
    in.fault = e.what();
  }
  return in;
}

}  // namespace

int run_session(Backend& backend, MessageReader::Source source, const FrameWriter& write,
                const ScanLimits& limits, std::size_t max_inbox_bytes) {
  auto shared = std::make_shared<Shared>(max_inbox_bytes);
  std::thread reader([shared, source = std::move(source)]() mutable {
    MessageReader messages(std::move(source), kMaxMessageBytes);
    for (;;) {
      Inbound in = read_inbound(messages.next());
      if (in.kind == Inbound::Kind::message) {
        if (std::optional<std::string> id = cancelled_id(in.message)) {
          shared->cancel(std::move(*id));
          continue;
        }
      }
      const bool end = in.kind == Inbound::Kind::end;
      if (!shared->push(std::move(in)) || end) break;
    }
    std::lock_guard lock(shared->mutex);
    shared->reader_done = true;
  });

  // Answers come from the message thread, hints from the publisher's: one frame at a time.
  std::mutex write_mutex;
  LanguageServer server(
      backend,
      [&write, &write_mutex](std::string body) {
        const std::string framed = frame_message(body);
        std::lock_guard lock(write_mutex);
        write(framed);
      },
      limits);
  server.set_cancel_check([shared](const std::string& id) { return shared->take_cancelled(id); });
  server.set_change_follows([shared](const std::string& uri) { return shared->change_follows(uri); });
  server.set_wake([shared] { shared->wake(); });
  auto housekept = std::chrono::steady_clock::now();
  const auto housekeep = [&] {
    backend.housekeep();
    housekept = std::chrono::steady_clock::now();
  };
  while (!server.exited()) {
    Inbound next;
    bool merge = false;
    {
      std::unique_lock lock(shared->mutex);
      if (shared->inbox.empty() && !shared->indexed_waiting) {
        // Nothing waits: bring the hints up to date once for the changes handled so far.
        lock.unlock();
        server.flush_diagnostics();
        lock.lock();
      }
      // While idle, the backend's housekeeping still runs, so that memory falls at rest.
      while (!shared->ready.wait_until(lock, housekept + kHousekeepingPeriod,
                                       [&] { return !shared->inbox.empty() || shared->indexed_waiting; })) {
        lock.unlock();
        housekeep();
        lock.lock();
      }
      // Messages first: indexed files are merged only when none waits.
      if (!shared->inbox.empty()) {
        next = shared->pop_locked();
      } else {
        shared->indexed_waiting = false;
        merge = true;
      }
    }
    if (std::chrono::steady_clock::now() - housekept >= kHousekeepingPeriod) housekeep();
    if (merge) {
      if (server.merge_indexed()) {
        std::lock_guard lock(shared->mutex);
        shared->indexed_waiting = true;
      }
      continue;
    }
    if (next.kind == Inbound::Kind::end) {
      logger()->info("Input ended");
      break;
    }
    if (next.kind == Inbound::Kind::bad_frame) {
      logger()->warn("Bad frame: {}", next.fault);
      server.answer_bad_frame(next.fault);
      continue;
    }
    if (next.kind == Inbound::Kind::refused) {
      server.refuse(next.id, RpcError(next.code, next.fault));
      continue;
    }
    server.handle(next.message);
  }
  shared->stop();

  bool done = false;
  {
    std::lock_guard lock(shared->mutex);
    done = shared->reader_done;
  }
  if (done) {
    reader.join();
  } else {
    reader.detach();  // blocked on input the client never closed; it owns all it touches
  }
  return server.exit_status();
}

MessageReader::Source fd_source(int fd) {
  return [fd](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  };
}

FrameWriter fd_writer(int fd) {
  return [fd](std::string_view framed) {
    while (!framed.empty()) {
      const ssize_t n = ::write(fd, framed.data(), framed.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the client is gone; the session ends when its input does
      }
      framed.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

}  // namespace zorbel::lsp

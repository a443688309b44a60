#include "app/lsp/session.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ReadResult> inbox;          // GUARDED_BY(mutex)
  std::set<std::string> cancelled;       // GUARDED_BY(mutex)
  std::deque<std::string> cancel_order;  // GUARDED_BY(mutex)
  bool reader_done = false;              // GUARDED_BY(mutex)

  void push(ReadResult r) {
    std::lock_guard lock(mutex);
    inbox.push_back(std::move(r));
    ready.notify_one();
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
  bool take_cancelled(const std::string& id) {
    std::lock_guard lock(mutex);
    return cancelled.erase(id) > 0;  // its place in cancel_order goes with the oldest
  }
};

// The id a $/cancelRequest names, when `body` is one.
std::optional<std::string> cancelled_id(const std::string& body) {
  if (body.find("$/cancelRequest") == std::string::npos) return std::nullopt;
  try {
    std::string ignored;
    const Message m = parse_message(body, ignored);
    if (m.kind != Message::Kind::notification || m.method != "$/cancelRequest") return std::nullopt;
    const JsonValue* id = member(m.params, "id");
    if (id == nullptr) return std::nullopt;
    return request_id_text(*m.body, *id);
  } catch (const std::exception&) {
    // Not a usable cancellation: the worker answers it as the bad message it is.
  }
  return std::nullopt;
}

}  // namespace

int run_session(Backend& backend, MessageReader::Source source, const FrameWriter& write,
                const ScanLimits& limits) {
  auto shared = std::make_shared<Shared>();
  std::thread reader([shared, source = std::move(source)]() mutable {
    MessageReader messages(std::move(source), kMaxMessageBytes);
    for (;;) {
      ReadResult r = messages.next();
      if (r.kind == ReadResult::Kind::message) {
        if (std::optional<std::string> id = cancelled_id(r.body)) {
          shared->cancel(std::move(*id));
          continue;
        }
      }
      const bool end = r.kind == ReadResult::Kind::end;
      shared->push(std::move(r));
      if (end) break;
    }
    std::lock_guard lock(shared->mutex);
    shared->reader_done = true;
  });

  LanguageServer server(
      backend, [&write](std::string body) { write(frame_message(body)); }, limits);
  server.set_cancel_check([shared](const std::string& id) { return shared->take_cancelled(id); });
  while (!server.exited()) {
    ReadResult next;
    {
      std::unique_lock lock(shared->mutex);
      shared->ready.wait(lock, [&] { return !shared->inbox.empty(); });
      next = std::move(shared->inbox.front());
      shared->inbox.pop_front();
    }
    if (next.kind == ReadResult::Kind::end) {
      logger()->info("Input ended");
      break;
    }
    if (next.kind == ReadResult::Kind::bad_frame) {
      logger()->warn("Bad frame: {}", next.fault);
      server.answer_bad_frame(next.fault);
      continue;
    }
    server.handle(next.body);
  }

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

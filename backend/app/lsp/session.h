// A language-server session over a byte stream (stdio in the program, pipes in tests): a
// reader thread frames and parses incoming messages and takes note of cancellations as soon as
// they arrive; the calling thread handles the messages in order and writes every answer.
//
// The inbox between them is bounded in bytes: the reader waits while it is full. Queued changes
// of a document that a later whole-text change of it replaces are dropped unread, unless a
// message other than a change stands between them (it must see the earlier text). Hints are
// published when the inbox runs empty, and the backend's housekeeping runs about every second,
// idle or not.
//
// Thread-safe: the two threads share only the inbox and the set of cancelled ids, behind one
// private mutex. The reader thread owns the source; when the session ends before the input
// does, the thread is left to finish on its own (it touches nothing but what it owns).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "app/lsp/framing.h"
#include "app/lsp/workspace_scan.h"
#include "app/services/backend.h"

namespace zorbel::lsp {

// Writes one framed message in full.
using FrameWriter = std::function<void(std::string_view framed)>;

// The inbox's bound unless told otherwise.
inline constexpr std::size_t kDefaultInboxBytes = std::size_t{32} << 20;

// Serves until `exit` or the end of the input; returns the exit status (0 after shutdown and
// exit, 1 otherwise).
int run_session(Backend& backend, MessageReader::Source source, const FrameWriter& write,
                const ScanLimits& limits = {}, std::size_t max_inbox_bytes = kDefaultInboxBytes);

// A Source reading the file descriptor `fd`, and a FrameWriter writing to `fd`.
MessageReader::Source fd_source(int fd);
FrameWriter fd_writer(int fd);

}  // namespace zorbel::lsp

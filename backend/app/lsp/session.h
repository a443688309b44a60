// A language-server session over a byte stream (stdio in the program, pipes in tests): a
// reader thread frames incoming messages and takes note of cancellations as soon as they
// arrive; the calling thread handles the messages in order and writes every answer.
//
// Thread-safe: the two threads share only a queue and the set of cancelled ids, each behind a
// private mutex. The reader thread owns the source; when the session ends before the input
// does, the thread is left to finish on its own (it touches nothing but what it owns).
#pragma once

#include <functional>
#include <string_view>

#include "app/lsp/framing.h"
#include "app/lsp/workspace_scan.h"
#include "app/services/backend.h"

namespace zorbel::lsp {

// Writes one framed message in full.
using FrameWriter = std::function<void(std::string_view framed)>;

// Serves until `exit` or the end of the input; returns the exit status (0 after shutdown and
// exit, 1 otherwise).
int run_session(Backend& backend, MessageReader::Source source, const FrameWriter& write,
                const ScanLimits& limits = {});

// A Source reading the file descriptor `fd`, and a FrameWriter writing to `fd`.
MessageReader::Source fd_source(int fd);
FrameWriter fd_writer(int fd);

}  // namespace zorbel::lsp

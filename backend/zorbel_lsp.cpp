// The language-server program: speaks LSP over stdin and stdout, logs to stderr, opens no
// port. Exit status 0 after `shutdown` then `exit`, 1 otherwise or after a failure to start.

#include <csignal>
#include <exception>
#include <iostream>

#include "app/allocator.h"
#include "app/config.h"
#include "app/logging.h"
#include "app/lsp/session.h"
#include "app/parser/scratch_arena.h"
#include "app/services/backend.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  zorbel::configure_allocator();
  zorbel::install_scratch_arena();  // the index's parses take their trees from per-thread arenas
  try {
    zorbel::init_logging();
    zorbel::Backend backend(zorbel::get_settings());
    zorbel::lsp::ScanLimits limits;
    limits.max_file_bytes = static_cast<std::size_t>(backend.settings().MAX_FILE_SIZE);
    const int status =
        zorbel::lsp::run_session(backend, zorbel::lsp::fd_source(0), zorbel::lsp::fd_writer(1), limits);
    std::cerr.flush();
    // A reader thread still blocked on an input the client never closed must not hold the
    // process: leave without waiting for it.
    std::_Exit(status);
  } catch (const std::exception& e) {
    std::cerr << "Failed to start language server: " << e.what() << std::endl;
    return 1;
  }
}

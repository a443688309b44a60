// Finding and reading the Python files of the client's workspace folders, within bounds.
//
// Thread-safe: functions of their arguments and the file system; they read and never write,
// and never run anything. Symbolic links are followed, but each directory and each file is
// visited once (by device and inode), so link loops end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel::lsp {

struct ScanLimits {
  std::size_t max_files = 200000;
  std::size_t max_total_bytes = std::size_t{4} << 30;
  std::size_t max_file_bytes = 1000000;
  std::size_t max_depth = 64;
};

// Directories never entered: version control, virtual environments, installed packages and
// caches (".git", ".hg", ".svn", "node_modules", "__pycache__", "site-packages", ".venv",
// "venv", ".tox", ".mypy_cache"); any directory holding a "pyvenv.cfg" is skipped too.
bool is_skipped_directory_name(std::string_view name);

// One file the listing found: its canonical path and its size when listed.
struct ListedFile {
  std::string path;
  std::size_t size = 0;
};

// What a listing found besides its files.
struct ListingTotals {
  std::size_t files = 0;
  std::size_t bytes = 0;  // by the sizes listed
  bool file_limit_hit = false;
  bool byte_limit_hit = false;
  std::size_t too_large = 0;
};

// Hands each ".py" file under `roots` to `found` as the walk meets it (by name within each
// directory, roots in order), without reading it, within
// the bounds (sizes as listed); ends early once `stop` returns true. Logs a line for each file
// skipped (over max_file_bytes; a FIFO, socket or device named "*.py"; one that vanished while
// listed) and when a bound is hit.
ListingTotals list_workspace(const std::vector<std::string>& roots, const ScanLimits& limits,
                             const std::function<void(ListedFile)>& found,
                             const std::function<bool()>& stop = nullptr);

// The text of one file when it is a regular ".py" file of at most `max_bytes`; nullopt
// otherwise, and then `why` (when given) says why: "not a Python file", "gone", "not a regular
// file", "larger than N bytes" or the system's error text. The text is read as the scan reads
// it, and never blocks on a FIFO or a device.
std::optional<std::string> read_python_file(const std::string& path, std::size_t max_bytes,
                                            std::string* why = nullptr);

// True when `path` lies under one of `roots` and no directory between them is skipped.
bool in_workspace(std::string_view path, const std::vector<std::string>& roots);

}  // namespace zorbel::lsp

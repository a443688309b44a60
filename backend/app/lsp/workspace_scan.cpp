#include "app/lsp/workspace_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "app/logging.h"
#include "app/lsp/uri.h"
#include "app/utf8.h"

namespace zorbel::lsp {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.lsp.workspace_scan");
  return log;
}

using FileKey = std::pair<dev_t, ino_t>;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Reads a regular file of at most max_bytes; never blocks on a FIFO or a device. On failure
// `why` says what went wrong.
std::optional<std::string> read_regular(const std::string& path, std::size_t max_bytes, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "gone" : std::strerror(errno);
    return std::nullopt;
  }
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    why = "larger than " + std::to_string(max_bytes) + " bytes";
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Editors drop a byte order mark from the text they show and send; so does the index, so
  // that the first line's columns agree with theirs.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!is_valid_utf8(text)) text = sanitize_utf8(text);
  return text;
}

// `dir_fd`: an open directory.
bool holds_virtual_environment(int dir_fd) {
  struct stat st {};
  return ::fstatat(dir_fd, "pyvenv.cfg", &st, 0) == 0;
}

struct Walk {
  const ScanLimits& limits;
  const std::function<void(ListedFile)>& found;
  const std::function<bool()>& stop;
  ListingTotals totals;
  std::set<FileKey> seen;
  bool stopped = false;

  // `real_dir` is `dir` resolved (canonical_path): a listed file's path is the real path of its
  // directory and its name unless the file itself is a link, so that a file costs one stat
  // rather than a resolution of every component of its path.
  void directory(const std::string& dir, const std::string& real_dir, std::size_t depth) {
    if (stopped || depth > limits.max_depth) return;
    if (stop && stop()) {
      stopped = true;
      return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return;
    struct stat st {};
    if (::fstat(::dirfd(d.get()), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;  // a link loop or a second path
    if (holds_virtual_environment(::dirfd(d.get()))) return;

    struct Entry {
      std::string name;
      unsigned char type;  // as readdir tells it; DT_UNKNOWN where the file system does not
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(d.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(Entry{std::string(name), entry->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
      if (stopped) return;
      const bool python = ends_with(e.name, ".py");
      // A plain file that is not Python is not looked at.
      if (e.type == DT_REG && !python) continue;
      const std::string path = join(dir, e.name);
      struct stat entry {};
      if (::fstatat(::dirfd(d.get()), e.name.c_str(), &entry, 0) != 0) {
        if (python) logger()->info("Skipping {}: {}", log_text(path), std::strerror(errno));
        continue;
      }
      // Only a link, or an entry of unknown type, needs its path resolved.
      const bool plain = e.type == DT_REG || e.type == DT_DIR;
      if (S_ISDIR(entry.st_mode)) {
        if (!is_skipped_directory_name(e.name))
          directory(path, plain ? join(real_dir, e.name) : canonical_path(path), depth + 1);
      } else if (python) {
        if (S_ISREG(entry.st_mode)) {
          file(plain ? join(real_dir, e.name) : canonical_path(path), entry);
        } else {
          logger()->info("Skipping {}: not a regular file", log_text(path));
        }
      }
    }
  }

  // `path` is resolved.
  void file(std::string path, const struct stat& st) {
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > limits.max_file_bytes) {
      ++totals.too_large;
      logger()->info("Skipping {} ({} bytes, more than {})", log_text(path), size, limits.max_file_bytes);
      return;
    }
    if (totals.files >= limits.max_files) {
      totals.file_limit_hit = true;
      stopped = true;
      logger()->warn("Workspace holds more than {} Python files; the rest are not indexed", limits.max_files);
      return;
    }
    if (totals.bytes + size > limits.max_total_bytes) {
      totals.byte_limit_hit = true;
      stopped = true;
      logger()->warn("Workspace Python files exceed {} bytes; the rest are not indexed",
                     limits.max_total_bytes);
      return;
    }
    ++totals.files;
    totals.bytes += size;
    found(ListedFile{std::move(path), size});
  }
};

}  // namespace

bool is_skipped_directory_name(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".git",        ".hg",           ".svn",  "node_modules",
                                                  "__pycache__", "site-packages", ".venv", "venv",
                                                  ".tox",        ".mypy_cache"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

ListingTotals list_workspace(const std::vector<std::string>& roots, const ScanLimits& limits,
                             const std::function<void(ListedFile)>& found,
                             const std::function<bool()>& stop) {
  Walk walk{limits, found, stop, {}, {}, false};
  for (const std::string& root : roots) walk.directory(root, canonical_path(root), 0);
  return walk.totals;
}

std::optional<std::string> read_python_file(const std::string& path, std::size_t max_bytes,
                                            std::string* why) {
  std::string reason;
  std::optional<std::string> text;
  if (!ends_with(path, ".py")) {
    reason = "not a Python file";
  } else {
    text = read_regular(path, max_bytes, reason);
  }
  if (!text && why != nullptr) *why = std::move(reason);
  return text;
}

bool in_workspace(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    std::string_view base = root;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (path.size() <= base.size() || path.substr(0, base.size()) != base || path[base.size()] != '/')
      continue;
    std::string_view rest = path.substr(base.size() + 1);
    bool skipped = false;
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      if (is_skipped_directory_name(rest.substr(0, slash))) skipped = true;
      rest = rest.substr(slash + 1);
    }
    if (!skipped) return true;
  }
  return false;
}

}  // namespace zorbel::lsp

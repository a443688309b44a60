// ModuleTable: the module names of a workspace's Python files. A file is known by its path
// relative to a workspace root (and, below a root's `src/` folder, relative to that folder),
// and by its chain of packages: the folders above it that hold an `__init__.py` of the
// workspace. Folders without `__init__.py` below a root are namespace packages. A module that no
// workspace file stands for (the standard library, installed packages, stubs) is outside.
//
// Thread-safe for readers: several threads may ask at once; the names are worked out again,
// under a private mutex, on the first question after a file is added or removed (not on each
// change of a file's text). Writers (set_roots, add, remove) must be serialised by the caller
// with every other call.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorbel {

class ModuleTable {
 public:
  // Folders whose files are named from them, as absolute paths.
  void set_roots(std::vector<std::string> roots);
  void add(const std::string& path);
  void remove(const std::string& path);

  // The file that module `name` stands for (`a/b.py` or `a/b/__init__.py`); null for none.
  const std::string* file_of(std::string_view name) const;
  // True when `name` is a package of the workspace: a folder that holds modules.
  bool is_package(std::string_view name) const;
  // The name `path` is first known by; empty when it is no Python file name.
  std::string module_of(const std::string& path) const;
  // The package that a relative import with `level` leading dots in `path` starts from;
  // nothing when the dots climb above the top.
  std::optional<std::string> relative_base(const std::string& path, int level) const;

 private:
  void refresh() const;

  std::vector<std::string> roots_;
  std::unordered_set<std::string> files_;
  mutable std::mutex refresh_mutex_;
  mutable std::atomic<bool> stale_{true};
  mutable std::unordered_map<std::string, std::string> file_of_;    // module -> path
  mutable std::unordered_map<std::string, std::string> module_of_;  // path -> module
  mutable std::unordered_set<std::string> packages_;
};

}  // namespace zorbel

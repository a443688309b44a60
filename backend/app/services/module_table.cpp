#include "app/services/module_table.h"

#include <algorithm>

namespace zorbel {
namespace {

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// "a/b/c.py" -> "a.b.c", "a/b/__init__.py" -> "a.b"; empty for a name that is no module's.
std::string dotted(std::string_view relative) {
  if (relative.ends_with(".pyi")) {
    relative.remove_suffix(4);
  } else if (relative.ends_with(".py")) {
    relative.remove_suffix(3);
  } else {
    return {};
  }
  if (relative == "__init__") return {};
  if (relative.ends_with("/__init__")) relative.remove_suffix(9);
  std::string out(relative);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

std::string_view base_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

bool is_init(std::string_view path) {
  return path.ends_with("/__init__.py") || path.ends_with("/__init__.pyi");
}

}  // namespace

void ModuleTable::set_roots(std::vector<std::string> roots) {
  for (std::string& r : roots) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
  }
  roots_ = std::move(roots);
  stale_ = true;
}

void ModuleTable::add(const std::string& path) {
  if (files_.insert(path).second) stale_ = true;
}

void ModuleTable::remove(const std::string& path) {
  if (files_.erase(path) > 0) stale_ = true;
}

void ModuleTable::refresh() const {
  if (!stale_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(refresh_mutex_);
  if (!stale_.load(std::memory_order_relaxed)) return;
  file_of_.clear();
  module_of_.clear();
  packages_.clear();
  // Sorted, so that the first file to claim a name is the same whatever the order of arrival.
  const std::set<std::string_view> paths(files_.begin(), files_.end());
  const auto claim = [&](const std::string& name, std::string_view path) {
    if (name.empty()) return;
    file_of_.try_emplace(name, path);
    module_of_.try_emplace(std::string(path), name);
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      packages_.insert(name.substr(0, dot));
    }
    if (is_init(path)) packages_.insert(name);
  };
  for (const std::string_view path : paths) {
    for (const std::string& root : roots_) {
      if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') continue;
      const std::string_view relative = path.substr(root.size() + 1);
      claim(dotted(relative), path);
      if (relative.starts_with("src/")) claim(dotted(relative.substr(4)), path);
    }
    // By the chain of packages above the file.
    std::string_view folder = parent_of(path);
    std::string name;
    if (is_init(path)) {
      name = std::string(base_name(folder));
      folder = parent_of(folder);
    } else {
      name = dotted(base_name(path));
    }
    while (!folder.empty() && (paths.contains(std::string(folder) + "/__init__.py") ||
                               paths.contains(std::string(folder) + "/__init__.pyi"))) {
      name = std::string(base_name(folder)) + "." + name;
      folder = parent_of(folder);
    }
    claim(name, path);
  }
  // Last, so that a reader who sees the flag clear sees the names.
  stale_.store(false, std::memory_order_release);
}

const std::string* ModuleTable::file_of(std::string_view name) const {
  refresh();
  auto it = file_of_.find(std::string(name));
  return it == file_of_.end() ? nullptr : &it->second;
}

bool ModuleTable::is_package(std::string_view name) const {
  refresh();
  return packages_.contains(std::string(name));
}

std::string ModuleTable::module_of(const std::string& path) const {
  refresh();
  auto it = module_of_.find(path);
  return it == module_of_.end() ? std::string() : it->second;
}

std::optional<std::string> ModuleTable::relative_base(const std::string& path, int level) const {
  std::string name = module_of(path);
  if (name.empty()) return std::nullopt;
  // A package's own __init__ imports relative to itself; a module relative to its package.
  // The top of the tree is the empty name, where `from . import m` finds the module m.
  for (int climb = is_init(path) ? level - 1 : level; climb > 0; --climb) {
    if (name.empty()) return std::nullopt;
    const std::size_t dot = name.rfind('.');
    name = dot == std::string::npos ? std::string() : name.substr(0, dot);
  }
  return name;
}

}  // namespace zorbel

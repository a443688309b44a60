/*
 * Reads Python files from the installed standard library and makes three inputs of them: one
 * joined text of about a wanted size, a list of separate modules, and a fixed workspace that can
 * also be written to disk. Paths are sorted before any file is read, because directory iteration
 * has no set order. Each input is built on first request and kept in a function-local static, so
 * later requests return the same object without reading the library again.
 */
#include "python_corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zorbel::bench {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> sorted_modules(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> modules;
  // Opening and stepping report failure through ec, which ends the loop; the check below then
  // turns it, like an empty result, into one exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".py" && it->is_regular_file()) modules.push_back(it->path());
  }
  if (ec || modules.empty()) {
    throw std::runtime_error("no Python modules in " + dir +
                             " (install libpython3.11-stdlib: ZORBEL_WITH_BENCH=1 scripts/install-deps,"
                             " or point ZORBEL_PYTHON_STDLIB at a directory of *.py files)");
  }
  std::sort(modules.begin(), modules.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return modules;
}

PythonCorpus build(std::size_t target_bytes) {
  const std::string dir = python_stdlib_dir();
  PythonCorpus corpus;
  for (const fs::path& path : sorted_modules(dir)) {
    std::string module = read_file(path);
    // Without this line feed the last line of one module would run into the first line of the
    // next.
    if (!module.empty() && module.back() != '\n') module.push_back('\n');
    // With a target of 1000 and 900 bytes so far, a module ending at 1200 is left out (100 <=
    // 200), while one ending at 1050 is taken (100 > 50). The loop returns once the target is
    // reached, so target_bytes - before cannot wrap.
    const std::size_t before = corpus.text.size();
    const std::size_t after = before + module.size();
    // Stop at whichever boundary, before or after this module, lies closer to the target.
    if (corpus.modules > 0 && after >= target_bytes && target_bytes - before <= after - target_bytes) {
      return corpus;
    }
    corpus.text += module;
    ++corpus.modules;
    corpus.last_module = path.filename().string();
    if (corpus.text.size() >= target_bytes) return corpus;
  }
  throw std::runtime_error(dir + " holds only " + std::to_string(corpus.text.size()) +
                           " bytes of Python, less than " + std::to_string(target_bytes));
}

}  // namespace

std::string python_stdlib_dir() {
  const char* dir = std::getenv("ZORBEL_PYTHON_STDLIB");
  // A variable that is set but empty counts as unset.
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/usr/lib/python3.11");
}

const PythonCorpus& python_corpus(std::size_t target_bytes) {
  // Map nodes do not move, so references handed out stay valid as other sizes are added. When
  // build throws, nothing is stored and the next call tries again.
  static std::map<std::size_t, PythonCorpus> cache;
  auto it = cache.find(target_bytes);
  if (it == cache.end()) it = cache.emplace(target_bytes, build(target_bytes)).first;
  return it->second;
}

}  // namespace zorbel::bench

namespace zorbel::bench {
namespace {

bool skipped_package_dir(const std::string& name) {
  return name == "test" || name == "tests" || name == "idle_test" || name == "__pycache__" ||
         name == "site-packages" || name == "dist-packages";
}

// The *.py files of the package `dir` and of its subpackages, at any depth, unsorted.
void package_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  // Checked at each level of the descent, so a skipped directory, or one without __init__.py,
  // takes its whole subtree with it.
  if (skipped_package_dir(dir.filename().string()) || !fs::is_regular_file(dir / "__init__.py", ec)) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      package_files(it->path(), out);
    } else if (it->path().extension() == ".py" && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
}

PythonProject build_project(std::size_t target_bytes, std::size_t max_modules) {
  const std::string dir = python_stdlib_dir();
  std::vector<fs::path> paths = sorted_modules(dir);
  std::vector<fs::path> in_packages;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) package_files(it->path(), in_packages);
  }
  const fs::path root(dir);
  // Whole strings are compared, not path components: "x/a.py" comes before "x/a/b.py" because '.'
  // sorts below '/'.
  std::sort(in_packages.begin(), in_packages.end(), [&](const fs::path& a, const fs::path& b) {
    return a.lexically_relative(root).generic_string() < b.lexically_relative(root).generic_string();
  });
  paths.insert(paths.end(), in_packages.begin(), in_packages.end());

  PythonProject project;
  for (const fs::path& path : paths) {
    // Tested before the file is read, so a max_modules of 0 gives an empty project.
    if (project.modules.size() >= max_modules) return project;
    std::string text = read_file(path);
    const std::size_t before = project.bytes;
    const std::size_t after = before + text.size();
    // Stop at whichever boundary, before or after this module, lies closer to the target.
    if (!project.modules.empty() && after >= target_bytes && target_bytes - before <= after - target_bytes) {
      return project;
    }
    project.modules.push_back(PythonModule{path.lexically_relative(root).generic_string(), std::move(text)});
    // The size went into after before the text was moved away.
    project.bytes = after;
    if (project.bytes >= target_bytes) return project;
  }
  // The last path may fill the limit with no further pass to notice it; that is a complete
  // project, not a shortage of text.
  if (project.modules.size() >= max_modules) return project;
  throw std::runtime_error(dir + " holds only " + std::to_string(project.bytes) +
                           " bytes of Python, less than " + std::to_string(target_bytes));
}

}  // namespace

const PythonProject& python_project(std::size_t target_bytes, std::size_t max_modules) {
  // Both limits form the key, since either one can decide where the project ends.
  static std::map<std::pair<std::size_t, std::size_t>, PythonProject> cache;
  const std::pair<std::size_t, std::size_t> key{target_bytes, max_modules};
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, build_project(target_bytes, max_modules)).first;
  return it->second;
}

}  // namespace zorbel::bench

namespace zorbel::bench {

const PythonProject& python_workspace() {
  static const PythonProject workspace = [] {
    const fs::path root(python_stdlib_dir());
    std::vector<fs::path> paths{root / "ftplib.py"};
    for (const char* package : {"json", "email", "http", "urllib", "logging", "xml"}) {
      // package_files returns quietly when the package is absent, so an unchanged count is the
      // sign of it. A missing ftplib.py shows up later, when read_file throws.
      const std::size_t before = paths.size();
      package_files(root / package, paths);
      if (paths.size() == before) {
        throw std::runtime_error("no package " + (root / package).string() +
                                 " (install libpython3.11-stdlib: ZORBEL_WITH_BENCH=1 scripts/install-deps)");
      }
    }
    std::sort(paths.begin(), paths.end(), [&](const fs::path& a, const fs::path& b) {
      return a.lexically_relative(root).generic_string() < b.lexically_relative(root).generic_string();
    });
    PythonProject project;
    for (const fs::path& path : paths) {
      std::string text = read_file(path);
      project.bytes += text.size();
      project.modules.push_back(
          PythonModule{path.lexically_relative(root).generic_string(), std::move(text)});
    }
    return project;
  }();
  return workspace;
}

std::string write_python_workspace(const std::string& root) {
  // Everything under root is deleted, so files left from an earlier run cannot mix with the
  // workspace; pass only a directory whose contents may be lost.
  fs::remove_all(root);
  for (const PythonModule& module : python_workspace().modules) {
    const fs::path path = fs::path(root) / module.path;
    // Creates root itself for "ftplib.py" and the package directories for paths such as
    // "json/decoder.py"; directories that already exist are accepted.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << module.text;
  }
  return root;
}

}  // namespace zorbel::bench

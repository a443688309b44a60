// Benchmark inputs of real Python, read at run time from the standard library installed on
// the machine (Debian's libpython3.11-stdlib); nothing of it is copied into the repository.
//
// Not thread-safe: the cache behind python_corpus is filled on first use; call it from the
// benchmark's setup thread. Returned references stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zorbel::bench {

// The directory read: $ZORBEL_PYTHON_STDLIB when set, else /usr/lib/python3.11.
std::string python_stdlib_dir();

struct PythonCorpus {
  std::string text;
  std::size_t modules = 0;  // how many modules the text holds
  std::string last_module;  // file name of the last one
};

// The top-level *.py modules of python_stdlib_dir(), sorted by file name (byte order), joined
// in that order, cut at the module boundary closest to `target_bytes` (never before the first
// module). A line feed follows every module that does not end with one. Deterministic for a
// given installation. Throws std::runtime_error, naming the package to install, when the
// directory is missing or holds less text than `target_bytes`.
const PythonCorpus& python_corpus(std::size_t target_bytes);

// One module of a project: its path relative to python_stdlib_dir() with "/" separators (for
// example "json/decoder.py") and its text as read.
struct PythonModule {
  std::string path;
  std::string text;
};

struct PythonProject {
  std::vector<PythonModule> modules;
  std::size_t bytes = 0;  // the texts' total length
};

// A project of real modules: first the top-level *.py modules of python_stdlib_dir() sorted by
// file name, then the *.py files of its packages (directories holding __init__.py, at any depth,
// leaving out test suites, site-packages and __pycache__) sorted by path (byte order). Modules
// are taken in that order until `max_modules` are taken or the total text reaches the boundary
// closest to `target_bytes` (never before the first module). Texts are kept as they are.
// Deterministic for a given installation. Throws std::runtime_error, naming the package to
// install, when the directory is missing or holds less text than `target_bytes`.
const PythonProject& python_project(std::size_t target_bytes, std::size_t max_modules);

// The editor workspace the edit-path and language-server benchmarks share: the packages json,
// email, http, urllib, logging and xml (every *.py file at any depth, __pycache__ left out) and
// the module ftplib.py, 71 files and about 1.3 MB on Python 3.11, sorted by path (byte order).
// Throws std::runtime_error, naming the package to install, when a part is missing.
const PythonProject& python_workspace();

// Writes python_workspace() under `root` (emptied first), as an editor's workspace on disk, and
// returns `root` as a string. Throws std::filesystem::filesystem_error when it cannot.
std::string write_python_workspace(const std::string& root);

}  // namespace zorbel::bench

// Every module of the standard library on the machine, analysed block by block, gives the record,
// binding summary and imports that a parse of the whole text gives: for clean text, cutting a
// file into blocks changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/block_analysis.h"
#include "app/parser/imports.h"
#include "app/parser/python_parser.h"
#include "app/utf8.h"

namespace zorbel {
namespace {

// Takes each .py file under the library directory through two routes, one parse of the whole text
// and one analyze_blocks followed by the merge functions, and reports the first stage at which the
// results differ. Worker threads draw files from a shared counter and add to shared tallies and a
// locked list of failure lines, which the test judges once the workers have joined. Text that is
// not valid UTF-8, or whose whole parse holds an error, is passed over, so floors on the tallies
// keep the test from passing on too little work.
std::string stdlib_dir() {
  const char* dir = std::getenv("ZORBEL_PYTHON_STDLIB");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/lib/python3.11";
}

std::vector<std::filesystem::path> python_files(const std::string& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code passed in, a failure to open or advance ends the walk instead of throwing;
  // a missing directory gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".py") out.push_back(it->path());
  }
  // Directory order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What differs between the two summaries, first thing first; empty when nothing does.
std::string summary_difference(const BindingSummary& whole, const BindingSummary& blocks) {
  if (whole.scopes.size() != blocks.scopes.size()) return "scope count";
  for (std::size_t i = 0; i < whole.scopes.size(); ++i) {
    // When both halves of the message read alike, the scopes differ in something it does not
    // print.
    if (!(whole.scopes[i] == blocks.scopes[i])) {
      const SummaryScope& a = whole.scopes[i];
      const SummaryScope& b = blocks.scopes[i];
      return "scope " + std::to_string(i) + " (" + a.name + " " + std::to_string(a.start.line) + ":" +
             std::to_string(a.start.column) + "-" + std::to_string(a.end.line) + ":" +
             std::to_string(a.end.column) + " vs " + b.name + " " + std::to_string(b.start.line) + ":" +
             std::to_string(b.start.column) + "-" + std::to_string(b.end.line) + ":" +
             std::to_string(b.end.column) + ")";
    }
  }
  if (!(whole.bindings == blocks.bindings)) return "bindings";
  if (!(whole.call_scopes == blocks.call_scopes)) return "call scopes";
  if (!(whole.callees == blocks.callees)) return "callees";
  if (!(whole.name_sites == blocks.name_sites)) return "name sites";
  return {};
}

TEST(BlockDifferential, EveryStandardLibraryModuleGivesTheWholeTextsRecordSummaryAndImports) {
  const std::vector<std::filesystem::path> files = python_files(stdlib_dir());
  ASSERT_GT(files.size(), 100u) << "the standard library is missing from " << stdlib_dir();

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> compared{0};
  std::atomic<std::size_t> class_pieces{0};  // pieces of large classes parsed behind their header
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Each worker has its own parser; the rest is captured by reference and outlives the threads,
  // which are joined below.
  const auto work = [&] {
    PythonParser parser;
    // The post-increment hands each index to one worker. The counter overshoots by one per worker:
    // 200 files and 8 workers leave it at 208.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      const std::string text = read_file(files[i]);
      if (!is_valid_utf8(text)) continue;
      const std::unique_ptr<ParseTree> tree = parser.get_tree(text);
      if (!tree || ts_node_has_error(tree->root())) continue;  // not clean text
      const SummarizedRecord whole = analyze_and_summarize(tree.get(), text);
      const std::vector<ImportRecord> whole_imports = extract_imports(tree.get());

      const std::unique_ptr<BlockedText> blocks = analyze_blocks(text, nullptr, {});
      std::string why;
      if (blocks) {
        for (const BlockAnalysisPtr& a : blocks->analyses) class_pieces += a->continues_class ? 1 : 0;
      }
      // The order matters: a null result must be caught before it is used, and a block error is
      // named as such before it can show up as a differing record.
      if (!blocks) {
        why = "no blocks";
      } else if (blocks->has_error()) {
        why = "a block holds an error";
      } else if (!(merge_record(*blocks, text) == whole.record)) {
        why = "record";
      } else if (const std::string d = summary_difference(whole.summary, merge_summary(*blocks));
                 !d.empty()) {
        why = "summary: " + d;
      } else if (!(merge_imports(*blocks) == whole_imports)) {
        why = "imports";
      }
      if (!why.empty()) {
        const std::lock_guard lock(failures_mutex);
        failures.push_back(files[i].string() + ": " + why);
      }
      // Files that differ count too; skipped ones do not.
      ++compared;
    }
  };
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0, which gives one thread; 16 gives eight.
  const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();

  EXPECT_GT(compared.load(), 100u);
  EXPECT_GT(class_pieces.load(), 500u) << "too few large classes were cut into pieces";
  // Workers finish in varying order, so sorting keeps the report stable.
  std::sort(failures.begin(), failures.end());
  for (std::size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " modules differ";
}

}  // namespace
}  // namespace zorbel

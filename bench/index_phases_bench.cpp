// Where the language server's index spends its time on one file, phase by phase, against the bare
// tree-sitter parse of the same texts in the same run: the parse as the server makes it, the
// record and the binding summary (apart, and in the one walk the index makes), the layout, the
// cache key, the names the index's tables take, and the cache entry written with those names (as
// the index writes it, the names not worked out again). One thread, every *.py module of the
// standard library (as the index driver's workspaces copy it), best of three rounds per phase.
//
//   build-bench/bench/index_phases_bench [--rounds=N] [--server-malloc]
//
// With --server-malloc, malloc is set up as in the servers and each file is parsed and read in
// a scratch arena, as the language server's index does.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/allocator.h"
#include "app/parser/binding_summary.h"
#include "app/parser/python_parser.h"
#include "app/parser/scratch_arena.h"
#include "app/services/index_cache.h"
#include "app/services/text_layout.h"
#include "app/services/workspace_index.h"
#include "bare_parse.h"
#include "driver_flags.h"
#include "python_corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every *.py file under the standard library's directory, as the index driver copies it: the
// installed packages left out, files over 4 MB too.
std::vector<std::string> stdlib_texts() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (fs::recursive_directory_iterator it(zorbel::bench::python_stdlib_dir()), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name == "site-packages" || name == "dist-packages" || name == "__pycache__")
        it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() != ".py" || !it->is_regular_file() || it->file_size() > (4u << 20)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The servers set malloc up their own way, and the language server's index parses in scratch
  // arenas; --server-malloc does both here too.
  const bool server_malloc = zorbel::bench::has_switch(argc, argv, "server-malloc");
  if (server_malloc) {
    zorbel::configure_allocator();
    zorbel::install_scratch_arena();
  }
  const std::optional<std::string> rounds_flag = zorbel::bench::flag(argc, argv, "rounds");
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 3;
  const std::vector<std::string> texts = stdlib_texts();
  const std::size_t files = texts.size();
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  std::printf("%zu modules, %.1f MB, one thread, best of %d rounds\n", files,
              static_cast<double>(bytes) / 1e6, rounds);

  std::string cache_dir = std::filesystem::temp_directory_path() / "zorbel-index-phases-XXXXXX";
  if (::mkdtemp(cache_dir.data()) == nullptr) {
    std::perror("index_phases_bench: mkdtemp");
    return 2;
  }
  const zorbel::IndexCache cache(cache_dir, std::size_t{1} << 40);
  zorbel::bench::BareParser bare = zorbel::bench::make_bare_parser();
  zorbel::PythonParser parser;

  // Each round runs the bare parse over every text, then the server's phases file by file, as a
  // worker does (each file's tree is freed before the next is parsed), timing every phase.
  // The record and the summary are timed apart and as the index makes them, in one walk; the
  // two ways must give the same.
  enum Phase {
    kBare,
    kParse,
    kRecord,
    kSummary,
    kBoth,
    kLayout,
    kKey,
    kNames,
    kWrite,
    kFree,
    kRead,
    kPhases
  };
  const char* const names[kPhases] = {"bare parse (and free)",
                                      "server's parse",
                                      "record alone",
                                      "summary alone",
                                      "record and summary, one walk",
                                      "layout",
                                      "cache key",
                                      "index names",
                                      "cache entry written",
                                      "tree freed",
                                      "cache entry read (warm)"};
  std::size_t differing = 0;
  std::vector<double> best(kPhases, 1e300);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> took(kPhases, 0);
    Clock::time_point t0 = Clock::now();
    for (const std::string& t : texts) zorbel::bench::parse_and_delete(bare.get(), t);
    took[kBare] = std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove_all(cache_dir);
    for (const std::string& t : texts) {
      t0 = Clock::now();
      const auto lap = [&](Phase p) {
        const Clock::time_point now = Clock::now();
        took[p] += std::chrono::duration<double>(now - t0).count();
        t0 = now;
      };
      std::optional<zorbel::ScratchScope> scratch;
      if (server_malloc) scratch.emplace();
      std::unique_ptr<zorbel::ParseTree> tree = parser.get_tree(t);
      lap(kParse);
      const zorbel::AnalysisRecord record = parser.analyze_tree(tree.get(), t);
      lap(kRecord);
      const zorbel::BindingSummary alone = zorbel::summarize_bindings(tree.get());
      lap(kSummary);
      zorbel::SummarizedRecord both = zorbel::analyze_and_summarize(tree.get(), t);
      lap(kBoth);
      if (r == 0 && (!(both.record == record) || !(both.summary == alone))) ++differing;
      const zorbel::BindingSummary& summary = both.summary;
      const zorbel::TextLayout layout = zorbel::layout_of(t, record);
      lap(kLayout);
      const std::string key = zorbel::IndexCache::key_of(t);
      lap(kKey);
      // The index works out the names once and writes them with the entry.
      const zorbel::IndexNames index_names = zorbel::index_names_of(record, &summary);
      lap(kNames);
      cache.store(key, record, summary, layout, index_names);
      lap(kWrite);
      tree.reset();
      scratch.reset();
      lap(kFree);
      (void)cache.load(key);
      lap(kRead);
    }
    for (int p = 0; p < kPhases; ++p) best[p] = std::min(best[p], took[p]);
  }

  double cold_s = 0;  // what a cold index does per file beyond reading it
  std::printf("%-32s %10s %10s\n", "phase", "seconds", "x bare");
  for (int p = 0; p < kPhases; ++p) {
    if (p != kBare && p != kRead && p != kRecord && p != kSummary) cold_s += best[p];
    std::printf("%-32s %10.3f %10.3f\n", names[p], best[p], best[p] / best[kBare]);
  }
  std::printf("%-32s %10.3f %10.3f\n", "cold index work per file", cold_s, cold_s / best[kBare]);
  std::filesystem::remove_all(cache_dir);
  if (differing > 0) {
    std::printf("FAILED: the one walk gave another record or summary than the two for %zu files\n",
                differing);
    return 1;
  }
  return 0;
}

// Feeds arbitrary UTF-8 text through the single-file analysis, the whole text's tree and the
// blocks the service parses, and aborts when a record breaks an invariant, when the parser
// reports a failure it should never meet on valid text (a null tree for text that is not blank,
// or an error line such as "Failed to analyze tree: ...", which would silently hand out the empty
// record), when the blocks of a text without syntax errors, whose statements are the blocks'
// statements, give another record or summary than its whole tree, or when the cut of the text edited in its
// middle, read around the edit, differs from its cut read whole.
//
// Not thread-safe: libFuzzer calls the entry point from one thread.
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "app/logging.h"
#include "app/parser/binding_summary.h"
#include "app/parser/block_analysis.h"
#include "app/parser/python_parser.h"
#include "app/parser/text.h"
#include "app/utf8.h"
#include "support/record_invariants.h"

namespace {

// Turns any error line from the parser into a crash that libFuzzer records with its input.
class AbortOnErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::err) return;
    std::fprintf(stderr, "analyze_fuzz: parser logged an error: %.*s\n", static_cast<int>(msg.payload.size()),
                 msg.payload.data());
    std::abort();
  }
  void flush_() override {}
};

zorbel::PythonParser& parser() {
  static zorbel::PythonParser* instance = [] {
    zorbel::get_logger("app.parser")->sinks().push_back(std::make_shared<AbortOnErrorSink>());
    return new zorbel::PythonParser();  // process lifetime
  }();
  return *instance;
}

// True when every block begins where the whole tree has a top-level statement begin. Not so for
// some text that is no Python although tree-sitter finds no error in it: the grammar reads a line
// feed it has no use for as blank, so `x =` and `~c` on two lines make one statement for it, and
// two for the blocks, which end a statement at a line's end as Python does.
bool blocks_are_statements(const zorbel::BlockedText& blocks, TSNode root) {
  std::size_t child = 0;
  const uint32_t children = ts_node_child_count(root);
  for (const zorbel::TextBlock& b : blocks.blocks) {
    if (b.begin == 0 || b.header.end > b.header.begin) continue;
    while (child < children &&
           ts_node_start_byte(ts_node_child(root, static_cast<uint32_t>(child))) < b.begin)
      ++child;
    if (child >= children || ts_node_start_byte(ts_node_child(root, static_cast<uint32_t>(child))) != b.begin)
      return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "analyze_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  // Text reaches the analysis only as valid UTF-8; -1 keeps other inputs out of the corpus.
  if (!zorbel::is_valid_utf8(code)) return -1;

  zorbel::PythonParser& p = parser();
  const std::unique_ptr<zorbel::ParseTree> tree = p.get_tree(code);
  if (tree == nullptr) {
    if (!zorbel::is_blank(code)) fail("get_tree gave no tree for text that is not blank");
  } else if (tree->source != code) {
    fail("the tree's source differs from the text parsed");
  }
  const zorbel::AnalysisRecord record = p.analyze_tree(tree.get(), code);
  if (auto violation = zorbel::test::find_invariant_violation(record))
    fail("invariant broken: " + *violation);

  const std::unique_ptr<zorbel::BlockedText> blocks = zorbel::analyze_blocks(code, nullptr, {});
  if ((blocks == nullptr) != (tree == nullptr))
    fail("the blocks and the whole tree disagree on a text's tree");
  if (blocks == nullptr) return 0;
  const zorbel::AnalysisRecord merged = zorbel::merge_record(*blocks, code);
  if (auto violation = zorbel::test::find_invariant_violation(merged))
    fail("invariant of the blocks' record broken: " + *violation);
  if (!ts_node_has_error(tree->root()) && blocks_are_statements(*blocks, tree->root())) {
    if (!(merged == record)) fail("the blocks of a clean text give another record than its tree");
    if (!(zorbel::merge_summary(*blocks) == zorbel::analyze_and_summarize(tree.get(), code).summary))
      fail("the blocks of a clean text give another summary than its tree");
  }

  // The text with its middle byte's character taken out, cut around that edit and whole.
  std::size_t at = code.size() / 2;
  while (at > 0 && (static_cast<unsigned char>(code[at]) & 0xC0) == 0x80) --at;
  std::size_t next = at + 1;
  while (next < code.size() && (static_cast<unsigned char>(code[next]) & 0xC0) == 0x80) ++next;
  if (at >= code.size()) return 0;
  const std::string edited = std::string(code.substr(0, at)) + std::string(code.substr(next));
  const zorbel::PreviousCut previous{blocks->blocks, code.size(), at, code.size() - next};
  if (!(zorbel::cut_blocks(edited, previous) == zorbel::cut_blocks(edited)))
    fail("the cut of an edited text read around the edit differs from its cut read whole");
  return 0;
}

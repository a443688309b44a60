// Feeds arbitrary UTF-8 text through the single-file analysis (get_tree + analyze_tree) and
// aborts when the result breaks a record invariant or when the parser reports a failure it
// should never meet on valid text: a null tree for text that is not blank, or an error line
// (for example "Failed to analyze tree: ...", which would silently hand out the empty record).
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
  return 0;
}

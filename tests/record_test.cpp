// The record's storage: strings shared within a list, equality by contents, copies that stand
// alone, and the bytes a call-dense text costs.
#include "app/parser/record.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/parser/python_parser.h"
#include "app/parser/record_json.h"
#include "app/services/result_cache.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

using test::analyze_source;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

CallEntry sample_call() { return CallEntry{"g", 2, 4, 5, "self.g", "self", "outer", true, "m.py"}; }

// ---- equality ----------------------------------------------------------------------------

TEST(RecordEquality, EachFieldOfACallCounts) {
  const std::vector<std::pair<const char*, std::function<void(CallEntry&)>>> changes = {
      {"name", [](CallEntry& c) { c.name = "h"; }},
      {"line", [](CallEntry& c) { c.line = 3; }},
      {"column", [](CallEntry& c) { c.column = 0; }},
      {"end_column", [](CallEntry& c) { c.end_column = 6; }},
      {"full_text", [](CallEntry& c) { c.full_text = "this.g"; }},
      {"receiver absent", [](CallEntry& c) { c.receiver.reset(); }},
      {"receiver empty", [](CallEntry& c) { c.receiver = ""; }},
      {"caller_function", [](CallEntry& c) { c.caller_function = "other"; }},
      {"caller_function absent", [](CallEntry& c) { c.caller_function.reset(); }},
      {"is_cross_file", [](CallEntry& c) { c.is_cross_file = false; }},
      {"file_path", [](CallEntry& c) { c.file_path = "n.py"; }},
      {"file_path absent", [](CallEntry& c) { c.file_path.reset(); }},
  };
  const CallList original{sample_call()};
  EXPECT_EQ(original, CallList{sample_call()});
  EXPECT_EQ(original[0], sample_call());
  EXPECT_EQ(original[0].entry(), sample_call());
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    CallEntry changed = sample_call();
    change(changed);
    EXPECT_NE(original, CallList{changed});
    EXPECT_NE(original[0], changed);
    EXPECT_EQ(CallList{changed}[0], changed);  // the changed value itself is kept exactly
  }
}

TEST(RecordEquality, PositionsAndFunctionsCompareByContent) {
  CallersByFunc a;
  a.add("f", CallerPosition{1, 0, 1, std::nullopt});
  a.add("f", CallerPosition{2, 0, 1, "o.py"});
  CallersByFunc b;
  b.set("f", {CallerPosition{1, 0, 1, std::nullopt}, CallerPosition{2, 0, 1, "o.py"}});
  EXPECT_EQ(a, b);
  CallersByFunc other_path;
  other_path.set("f", {CallerPosition{1, 0, 1, std::nullopt}, CallerPosition{2, 0, 1, "p.py"}});
  EXPECT_NE(a, other_path);
  CallersByFunc empty_path;
  empty_path.set("f", {CallerPosition{1, 0, 1, ""}, CallerPosition{2, 0, 1, "o.py"}});
  EXPECT_NE(a, empty_path);
  CallersByFunc other_key;
  other_key.set("g", {CallerPosition{1, 0, 1, std::nullopt}, CallerPosition{2, 0, 1, "o.py"}});
  EXPECT_NE(a, other_key);

  EXPECT_EQ((FunctionList{test::function_at("f", 1, 2)}), (FunctionList{test::function_at("f", 1, 2)}));
  EXPECT_NE((FunctionList{test::function_at("f", 1, 2)}), (FunctionList{test::function_at("f", 1, 3)}));
  EXPECT_NE((FunctionList{test::function_at("f", 1, 2)}), (FunctionList{test::function_at("g", 1, 2)}));
}

TEST(RecordEquality, TheParsersRecordEqualsOneBuiltByHand) {
  // The parser shares bytes between the callee texts of a chain; a record built entry by entry
  // lays them out otherwise. Equality sees the same contents.
  const AnalysisRecord parsed = analyze_source("def f():\n    x.f().g()\n");
  AnalysisRecord built;
  built.functions = {FunctionEntry{"f", 1, 2, 0, 13}};
  built.calls = {CallEntry{"g", 2, 10, 11, "x.f().g", "x", "f", false, std::nullopt},
                 CallEntry{"f", 2, 6, 7, "x.f", "x", "f", false, std::nullopt}};
  built.callers_by_func.add("f", CallerPosition{2, 6, 7, std::nullopt});
  normalize(built);
  EXPECT_EQ(parsed, built);
  EXPECT_EQ(to_json(parsed), to_json(built));
}

// ---- storage -----------------------------------------------------------------------------

TEST(RecordStorage, ACallChainKeepsOneCopyOfItsText) {
  // Each callee text repeats the chain before it: 2000 calls hold about 8 MB of full_text.
  const std::string code = "x" + repeat(".f()", 2000) + "\n";
  const AnalysisRecord r = analyze_source(code);
  ASSERT_EQ(r.calls.size(), 2000u);
  std::size_t full_text_bytes = 0;
  for (const CallView call : r.calls) full_text_bytes += call.full_text().size();
  EXPECT_GT(full_text_bytes, 500 * code.size());
  EXPECT_LE(r.calls.text().size(), code.size());
}

TEST(RecordStorage, AnEnclosingNameIsKeptOnceForAllItsCalls) {
  const std::string name(1000, 'n');
  const std::string code = "def " + name + "():\n" + repeat("    g()\n", 1000);
  const AnalysisRecord r = analyze_source(code);
  ASSERT_EQ(r.calls.size(), 1000u);
  EXPECT_EQ(r.calls.back().caller_function(), name);
  // One copy of the name and one byte per callee text.
  EXPECT_EQ(r.calls.text().size(), name.size() + 1000);
}

TEST(RecordStorage, RepeatedPathsAreKeptOnce) {
  CallList calls;
  for (int i = 0; i < 100; ++i) calls.push_back(CallEntry{"f", 1, 0, 1, "f", {}, {}, true, "pkg/module.py"});
  EXPECT_EQ(calls.text().size(), 100 + std::string("pkg/module.py").size());
  for (std::size_t i = 0; i < calls.size(); ++i) calls.mark_cross_file(i, "pkg/module.py");
  EXPECT_EQ(calls.text().size(), 100 + std::string("pkg/module.py").size());
  EXPECT_EQ(calls[99].file_path(), "pkg/module.py");
}

TEST(RecordStorage, ACallOfTheSameListCanBeAppended) {
  // Each append grows the arena the appended call reads from.
  CallList calls{sample_call()};
  for (int i = 0; i < 200; ++i) calls.push_back(calls[static_cast<std::size_t>(i)]);
  ASSERT_EQ(calls.size(), 201u);
  for (const CallView call : calls) EXPECT_EQ(call, sample_call());
}

TEST(RecordStorage, MarkingKeepsEverythingElse) {
  CallEntry plain = sample_call();
  plain.is_cross_file = false;
  plain.file_path.reset();
  CallList calls{plain};
  calls.mark_cross_file(0, "m.py");
  EXPECT_EQ(calls[0], sample_call());
}

TEST(RecordStorage, CopiesStandAlone) {
  AnalysisRecord original = analyze_source("def f():\n    f()\n");
  const AnalysisRecord before = original;
  AnalysisRecord copy = original;
  copy.calls.mark_cross_file(0, "elsewhere.py");
  copy.calls.push_back(sample_call());
  copy.callers_by_func.add("f", CallerPosition{9, 0, 1, "o.py"});
  EXPECT_EQ(original, before);
  original = AnalysisRecord{};
  EXPECT_EQ(copy.calls[0].name(), "f");
  EXPECT_EQ(copy.calls[0].file_path(), "elsewhere.py");
  EXPECT_EQ(copy.callers_by_func.find("f")->size(), 2u);
}

TEST(RecordStorage, PositionsOutside32BitsAreRefused) {
  constexpr int64_t kBig = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  EXPECT_THROW(CallList({CallEntry{"f", kBig, 0, 1, "f", {}, {}, false, {}}}), std::out_of_range);
  EXPECT_THROW(FunctionList({FunctionEntry{"f", 1, 2, -kBig - 1, 0}}), std::out_of_range);
  CallersByFunc callers;
  EXPECT_THROW(callers.add("f", 1, kBig, 0), std::out_of_range);
  // Negative values within range are kept as they are.
  EXPECT_EQ((CallList{CallEntry{"f", 1, -2, -1, "f", {}, {}, false, {}}}[0].column()), -2);
}

// ---- size --------------------------------------------------------------------------------

// 1 MB of `a();`: one call per four bytes, the densest ordinary text. A record of it must stay
// under 120 bytes per call (30 MB), vector growth included; the former layout took about 230.
constexpr std::size_t kDenseCalls = 250000;
constexpr std::size_t kBytesPerCall = 120;

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(RecordSize, CallDenseTextStaysUnderItsBound) {
  static PythonParser parser;
  for (const std::string prefix : {"", "def a(): pass\n"}) {
    SCOPED_TRACE(prefix.empty() ? "no definition" : "every call is a caller position");
    const std::string code = prefix + repeat("a();", static_cast<int>(kDenseCalls));
    const auto tree = parser.get_tree(code);
    ASSERT_TRUE(tree);
    parser.analyze_tree(tree.get(), code);  // first-use state (loggers, the scan's caches) settles

    const std::size_t before = heap_in_use();
    const AnalysisRecord record = parser.analyze_tree(tree.get(), code);
    const std::size_t measured = heap_in_use() - before;
    ASSERT_EQ(record.calls.size(), kDenseCalls);
    EXPECT_EQ(record.callers_by_func.size(), prefix.empty() ? 0u : 1u);

    const std::size_t approximate = approximate_bytes(record);
    EXPECT_LE(approximate, kBytesPerCall * kDenseCalls);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep glibc's figures at zero: only the record's own count serves.
    (void)measured;
#else
    EXPECT_LE(measured, kBytesPerCall * kDenseCalls);
    // The cache budgets by approximate_bytes: it must tell the heap's truth within a tenth.
    EXPECT_NEAR(static_cast<double>(approximate), static_cast<double>(measured),
                0.1 * static_cast<double>(measured));
#endif
  }
}

}  // namespace
}  // namespace zorbel

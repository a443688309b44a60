#include "app/parser/scratch_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/python_parser.h"
#include "support/python_fixture.h"

namespace zorbel {
namespace {

// Runs `body` on a thread of its own: its arena is reserved anew, with the size installed last.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

SummarizedRecord analyse(PythonParser& parser, const std::string& text) {
  const std::unique_ptr<ParseTree> tree = parser.get_tree(text);
  EXPECT_NE(tree, nullptr);
  return tree ? analyze_and_summarize(tree.get(), text) : SummarizedRecord{};
}

void expect_same(const SummarizedRecord& got, const SummarizedRecord& expected) {
  EXPECT_TRUE(got.record == expected.record);
  EXPECT_TRUE(got.summary == expected.summary);
}

// Fixtures, broken code, and a text whose tree takes tens of MB (its arrays grow many times).
std::vector<std::string> texts() {
  std::vector<std::string> out = {test::read_python_fixture("shlex.py"),
                                  test::read_python_fixture("colorsys.py"),
                                  "def f(:\n  return g(1,\nclass C(\n  def m(self): self.x(\n", "x = ("};
  std::string large;
  for (int i = 0; i < 40; ++i) large += out[0];
  out.push_back(std::move(large));
  return out;
}

class ScratchArena : public ::testing::Test {
 protected:
  void TearDown() override { install_scratch_arena(); }
};

TEST_F(ScratchArena, TreesMadeInAScopeReadAsTheUsualOnesAndGoWithIt) {
  install_scratch_arena();
  on_fresh_thread([] {
    PythonParser parser;
    for (const std::string& text : texts()) {
      SCOPED_TRACE(text.substr(0, 40));
      const SummarizedRecord expected = analyse(parser, text);
      for (int round = 0; round < 2; ++round) {  // the second round reuses the arena's pages
        const ScratchScope scope;
        ASSERT_TRUE(scope.active());
        EXPECT_TRUE(in_scratch_scope());
        const std::unique_ptr<ParseTree> tree = parser.get_tree(text);
        ASSERT_NE(tree, nullptr);
        EXPECT_TRUE(in_scratch_arena(tree->tree.get()));
        expect_same(analyze_and_summarize(tree.get(), text), expected);
      }
      EXPECT_FALSE(in_scratch_scope());
      // After the scopes the long-lived parser parses as before: its own memory stayed out of them.
      expect_same(analyse(parser, text), expected);
    }
  });
}

// A reparse in a scope is given an old tree from outside it: the result is the text's tree, and
// the old tree's nodes are all freed with it (LeakSanitizer, in the sanitizer build, reports any
// the arena's tree kept a reference to).
TEST_F(ScratchArena, AnOldTreeGivenInAScopeIsNotBorrowedFrom) {
  const std::string before = test::read_python_fixture("shlex.py");
  const std::string after = before + "\ndef added():\n    return split('a b')\n";
  install_scratch_arena();
  on_fresh_thread([&] {
    PythonParser parser;
    const std::unique_ptr<ParseTree> expected = parser.get_tree(after);
    ASSERT_NE(expected, nullptr);
    TreePtr old = parser.parse(before, nullptr);
    ASSERT_NE(old, nullptr);
    const auto end = static_cast<uint32_t>(before.size());
    const TSPoint end_point = ts_node_end_point(ts_tree_root_node(old.get()));
    const TSInputEdit edit{end,       end,       static_cast<uint32_t>(after.size()),
                           end_point, end_point, {end_point.row + 3, 0}};
    ts_tree_edit(old.get(), &edit);
    char* expected_text = ts_node_string(ts_tree_root_node(expected->tree.get()));
    const std::string want = expected_text;
    std::free(expected_text);
    {
      const ScratchScope scope;
      ASSERT_TRUE(scope.active());
      const TreePtr tree = parser.parse(after, old.get());
      ASSERT_NE(tree, nullptr);
      EXPECT_TRUE(in_scratch_arena(tree.get()));
      // Made in the arena, it goes with the scope.
      EXPECT_EQ(std::string(ts_node_string(ts_tree_root_node(tree.get()))), want);
    }
  });
}

TEST_F(ScratchArena, AFullArenaTakesFromMallocAndFreesItAtTheScopesEnd) {
  const std::string large = texts().back();
  SummarizedRecord expected;
  on_fresh_thread([&] {
    PythonParser parser;
    expected = analyse(parser, large);
  });
  install_scratch_arena(std::size_t{256} << 10);  // far less than the large text's tree
  on_fresh_thread([&] {
    PythonParser parser;
    {
      const ScratchScope scope;
      ASSERT_TRUE(scope.active());
      const std::unique_ptr<ParseTree> tree = parser.get_tree(large);
      ASSERT_NE(tree, nullptr);
      EXPECT_GT(scratch_spilled_blocks(), 0u);
      expect_same(analyze_and_summarize(tree.get(), large), expected);
    }
    EXPECT_EQ(scratch_spilled_blocks(), 0u);
  });
}

TEST_F(ScratchArena, InactiveNestedAndPausedScopesKeepTheirMemory) {
  const std::string text = test::read_python_fixture("shlex.py");
  install_scratch_arena(0);  // no arenas: scopes are inactive, trees are freed as usual
  on_fresh_thread([&] {
    PythonParser parser;
    const ScratchScope scope;
    EXPECT_FALSE(scope.active());
    const std::unique_ptr<ParseTree> tree = parser.get_tree(text);
    ASSERT_NE(tree, nullptr);
    EXPECT_FALSE(in_scratch_arena(tree->tree.get()));
  });

  install_scratch_arena();
  on_fresh_thread([&] {
    std::unique_ptr<PythonParser> made_in_scope;
    SummarizedRecord expected;
    {
      const ScratchScope outer;
      ASSERT_TRUE(outer.active());
      made_in_scope = std::make_unique<PythonParser>();  // a parser for later, as a pool makes one
      const std::unique_ptr<ParseTree> tree = made_in_scope->get_tree(text);
      ASSERT_NE(tree, nullptr);
      expected = analyze_and_summarize(tree.get(), text);
      {
        const ScratchScope inner;
        EXPECT_FALSE(inner.active());
        const ScratchPause pause;
        EXPECT_FALSE(in_scratch_scope());
        const std::unique_ptr<ParseTree> kept = made_in_scope->get_tree(text);
        ASSERT_NE(kept, nullptr);
        EXPECT_FALSE(in_scratch_arena(kept->tree.get()));
      }
      EXPECT_TRUE(in_scratch_scope());
      // The inner scope's end dropped nothing of the outer one's.
      expect_same(analyze_and_summarize(tree.get(), text), expected);
    }
    {
      const ScratchScope reused;  // the arena's pages are written over
      expect_same(analyse(*made_in_scope, text), expected);
    }
    // The parser made inside the scope outlives it.
    expect_same(analyse(*made_in_scope, text), expected);
  });
}

bool resident(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  unsigned char state = 0;
  EXPECT_EQ(::mincore(start, page, &state), 0);
  return (state & 1) != 0;
}

TEST_F(ScratchArena, AnIdleThreadGivesItsPagesBack) {
  install_scratch_arena();
  on_fresh_thread([] {
    PythonParser parser;
    const void* tree_at = nullptr;
    {
      const ScratchScope scope;
      const std::unique_ptr<ParseTree> tree = parser.get_tree(test::read_python_fixture("shlex.py"));
      ASSERT_NE(tree, nullptr);
      tree_at = tree->tree.get();
    }
    EXPECT_TRUE(resident(tree_at));  // kept for the next parse
    release_scratch_memory();
    EXPECT_FALSE(resident(tree_at));
  });
}

}  // namespace
}  // namespace zorbel

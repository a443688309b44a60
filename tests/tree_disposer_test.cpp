// The tree disposer: trees handed over from any thread are deleted by the time it drains, and a
// disposer that goes away deletes what it still holds.
#include "app/services/tree_disposer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/parser/python_parser.h"

namespace zorbel {
namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::vector<std::unique_ptr<ParseTree>> parse_trees(PythonParser& parser, std::size_t count) {
  std::string code;
  for (int i = 0; i < 3000; ++i) code += "f(a.b, [c]);\n";
  std::vector<std::unique_ptr<ParseTree>> trees;
  for (std::size_t i = 0; i < count; ++i) {
    trees.push_back(parser.get_tree(code + "# " + std::to_string(i) + "\n"));
    EXPECT_TRUE(trees.back());
  }
  return trees;
}

// Held to what glibc reports; the sanitizers' allocators keep its figures at zero, so there the
// test only runs the hand-overs (for their races and leaks).
void expect_heap_back(std::size_t before, std::size_t with_trees) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)before;
  (void)with_trees;
#else
  ASSERT_GT(with_trees, before + (std::size_t{4} << 20)) << "the trees should take megabytes";
  EXPECT_LT(heap_in_use(), before + (with_trees - before) / 10);
#endif
}

TEST(TreeDisposer, TreesHandedOverFromAnyThreadAreGoneWhenItDrains) {
  PythonParser parser;
  TreeDisposer disposer;
  parse_trees(parser, 1);  // first-use state settles
  const std::size_t before = heap_in_use();
  std::vector<std::unique_ptr<ParseTree>> trees = parse_trees(parser, 4);
  const std::size_t with_trees = heap_in_use();

  std::vector<std::thread> threads;
  for (auto& tree : trees) {
    threads.emplace_back([&disposer, &tree] { disposer.dispose(std::move(tree)); });
  }
  for (auto& t : threads) t.join();
  disposer.dispose(nullptr);  // ignored
  disposer.drain();
  expect_heap_back(before, with_trees);
}

TEST(TreeDisposer, ADisposerThatGoesAwayDeletesWhatItHolds) {
  PythonParser parser;
  parse_trees(parser, 1);
  const std::size_t before = heap_in_use();
  std::vector<std::unique_ptr<ParseTree>> trees = parse_trees(parser, 3);
  const std::size_t with_trees = heap_in_use();
  {
    TreeDisposer disposer;
    for (auto& tree : trees) disposer.dispose(std::move(tree));
  }
  expect_heap_back(before, with_trees);
}

}  // namespace
}  // namespace zorbel

#include "app/parser/named_children.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/parser/python_parser.h"
#include "app/parser/tree_walk.h"
#include "support/python_fixture.h"

namespace zorbel {
namespace {

PythonParser& parser() {
  static PythonParser instance;
  return instance;
}

// What a tree cursor meets below `node`: its named children, each with its field and whether
// it has no children of its own.
std::vector<ZorbelNamedChild> cursor_children(TSNode node) {
  std::vector<ZorbelNamedChild> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(child))
        out.push_back({child, ts_tree_cursor_current_field_id(&cursor), ts_node_child_count(child) == 0});
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::vector<ZorbelNamedChild> read_children(TSNode node) {
  std::vector<ZorbelNamedChild> out(zorbel_named_children(node, nullptr, 0));
  EXPECT_EQ(zorbel_named_children(node, out.data(), static_cast<uint32_t>(out.size())), out.size());
  return out;
}

// Compares the children of `node` read both ways: the same nodes (same subtree, position and
// alias), in the same order, with the same fields, kinds and leaves.
void expect_same_children(TSNode node, std::string_view code) {
  const std::vector<ZorbelNamedChild> expected = cursor_children(node);
  const std::vector<ZorbelNamedChild> got = read_children(node);
  ASSERT_EQ(got.size(), expected.size()) << ts_node_type(node) << " at byte " << ts_node_start_byte(node);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(
        std::string(ts_node_type(node)) + " child " + std::to_string(i) + ": " +
        std::string(code.substr(ts_node_start_byte(expected[i].node),
                                ts_node_end_byte(expected[i].node) - ts_node_start_byte(expected[i].node))));
    EXPECT_TRUE(ts_node_eq(got[i].node, expected[i].node));
    EXPECT_EQ(got[i].field, expected[i].field);
    EXPECT_EQ(got[i].leaf, expected[i].leaf);
    EXPECT_STREQ(ts_node_type(got[i].node), ts_node_type(expected[i].node));
    EXPECT_EQ(ts_node_start_byte(got[i].node), ts_node_start_byte(expected[i].node));
    EXPECT_EQ(ts_node_end_byte(got[i].node), ts_node_end_byte(expected[i].node));
    EXPECT_EQ(ts_node_start_point(got[i].node).row, ts_node_start_point(expected[i].node).row);
    EXPECT_EQ(ts_node_start_point(got[i].node).column, ts_node_start_point(expected[i].node).column);
  }
}

TEST(NamedChildren, EveryNodeMatchesWhatACursorMeets) {
  // Aliased nodes, comments between children (extras, in no field), fields reached through
  // hidden nodes, errors and missing tokens, and real modules.
  const std::vector<std::string> texts = {
      test::read_python_fixture("shlex.py"),
      test::read_python_fixture("colorsys.py"),
      "@decorator(arg)  # c\n@other\nclass A(B, metaclass=M):\n    def f(self, x: int = 1, *a, **k) -> "
      "None:\n"
      "        return [y for y in x if y] or (lambda q=2: q)(x)\n",
      "print >> sys.stderr, 'x'\nexec 'code' in env\nmatch p:\n    case [1, *rest] if rest:\n        pass\n"
      "    case {'k': v, **kw}:\n        pass\n    case Point(x=0) | None as q:\n        pass\n",
      "x = f'{a!r:>{width}} and {b=}' + rb'raw' 'more'\nif (n := len(x)) > 1: del x[0], y.z\n"
      "async def g():\n    async with a as (b, c), d:\n        await h(*args, key=value)\n",
      "type Alias[T: int, *Ts, **P] = list[T]\ndef k[T](x: T) -> T: ...\nglobal q\nwith (open(a) as b,):\n  "
      "pass\n",
      "def broken(:\n    x = (1,\n    call(a b)\nclass\n  @\nfor in :\n  f(",
      "try:\n    pass\nexcept* (A, B) as e:\n    raise X from e\nfinally:\n    yield from z\n",
      "a = 1 if b else c  # trailing\n# between\nassert x, (\n    # inside\n    y)\n",
  };
  for (const std::string& code : texts) {
    SCOPED_TRACE(code.substr(0, 60));
    const auto tree = parser().get_tree(code);
    ASSERT_NE(tree, nullptr);
    walk_preorder(tree->root(), [&](const TSNode node, uint32_t) { expect_same_children(node, code); });
  }
}

TEST(NamedChildren, HiddenNodesNestedDeeplyAndShortBuffers) {
  // A long run of statements sits in hidden repetition nodes nested many levels deep.
  std::string code;
  for (int i = 0; i < 100000; ++i) code += "x" + std::to_string(i) + " = f()\n";
  const auto tree = parser().get_tree(code);
  ASSERT_NE(tree, nullptr);
  expect_same_children(tree->root(), code);

  // A short buffer gets the first children and the whole count.
  const std::vector<ZorbelNamedChild> all = cursor_children(tree->root());
  std::vector<ZorbelNamedChild> first(3);
  EXPECT_EQ(zorbel_named_children(tree->root(), first.data(), 3), all.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(ts_node_eq(first[i].node, all[i].node));

  // Leaves and the null node have none.
  const TSNode x0 = ts_node_named_child(ts_node_named_child(all[0].node, 0), 0);
  ASSERT_STREQ(ts_node_type(x0), "identifier");
  EXPECT_EQ(zorbel_named_children(x0, first.data(), 3), 0u);
  EXPECT_EQ(zorbel_named_children(TSNode{}, first.data(), 3), 0u);
}

}  // namespace
}  // namespace zorbel

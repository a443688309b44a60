#include <gtest/gtest.h>

#include "app/parser/python_parser.h"
#include "support/annotations.h"
#include "support/record_invariants.h"

namespace zorbel {
namespace {

TEST(Smoke, Parses) {
  PythonParser parser;
  auto tree = parser.get_tree("def f():\n    g()\n");
  ASSERT_TRUE(tree);
  auto r = parser.analyze_tree(tree.get(), tree->source);
  EXPECT_EQ(r.functions.size(), 1u);
  EXPECT_EQ(r.calls.size(), 1u);
}

}  // namespace
}  // namespace zorbel

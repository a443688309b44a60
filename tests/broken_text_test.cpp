// A syntax error costs its own statement: each fixture marks the lines of its broken statement
// with a leading "!", and its record and binding summary must be those of the same text with
// those lines left empty, as if the statement had never been typed (positions stay where they
// are). A row that keeps everything after the error also shows that a parse of the whole text
// loses some of it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/block_analysis.h"
#include "app/parser/python_parser.h"

namespace zorbel {
namespace {

struct BrokenCase {
  const char* name;
  std::string fixture;  // "!" starts each line of the broken statement
};

// The broken text (markers taken out) and the text without the broken statement.
std::pair<std::string, std::string> texts_of(const std::string& fixture) {
  std::string broken;
  std::string without;
  std::istringstream in(fixture);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '!') {
      broken += line.substr(1) + "\n";
      without += "\n";
    } else {
      broken += line + "\n";
      without += line + "\n";
    }
  }
  return {broken, without};
}

struct Analysed {
  AnalysisRecord record;
  BindingSummary summary;
  bool has_error = false;
};

Analysed analyse(const std::string& text) {
  const std::unique_ptr<BlockedText> blocks = analyze_blocks(text, nullptr, {});
  if (!blocks) return {};
  return {merge_record(*blocks, text), merge_summary(*blocks), blocks->has_error()};
}

// A class of many small methods, large enough to be cut into pieces, with `middle` put between
// two of its methods.
std::string large_class(const std::string& middle) {
  std::string text = "class Big:\n";
  for (int i = 0; i < 600; ++i) {
    text += "    def m" + std::to_string(i) + "(self):\n        return helper(self, " + std::to_string(i) +
            ")\n\n";
    if (i == 300) text += middle;
  }
  return text + "def helper(obj, n):\n    return Big().m1()\n";
}

TEST(BrokenText, AStatementInErrorCostsItselfAlone) {
  const std::vector<BrokenCase> cases = {
      {"unclosed call and list at module level",
       "def a():\n    b()\n\n!x = foo(1, [2,\n!y = x\n\ndef b():\n    a()\n\nclass C:\n    def m(self):\n"
       "        b()\n"},
      {"unclosed parenthesis at module level", "import os\n!y = (a +\ndef b():\n    os.path.join(b())\n"},
      {"unclosed dict at module level",
       "!z = {'k': 1,\n!   'j': f(2),\n@decorate\ndef b():\n    return g()\n\ndef g():\n    b()\n"},
      {"half-typed def at module level",
       "def a():\n    pass\n!def broken(a, b\n!value = a()\nasync def c():\n    await a()\n"},
      {"missing colon at module level", "!if a == b\ndef f():\n    return f()\n"},
      {"unclosed bracket in a class body",
       "class C:\n    def m(self):\n        self.n()\n!    items = [self.m(),\n    def n(self):\n"
       "        return self.m()\n\n    @property\n    def p(self):\n        return 1\n"},
      {"missing colon in a class body",
       "class C:\n    x = 1\n!    if a == b\n    def f(self):\n        return g()\n\n    def g(self):\n      "
       "  pass\n"},
      {"unclosed call in a function body",
       "def outer():\n    start()\n!    x = foo(1,\n    def inner():\n        return outer()\n    return "
       "inner\n"},
      {"half-typed nested def in a function body",
       "def outer():\n!    def half(a, b\n    def whole():\n        outer()\n    return whole()\n"},
      {"a bracket whose string holds a def line",
       "!x = call('''\n!def not_a_function():\n!''',\ndef f():\n    return x\n"},
      {"two errors in one file",
       "def a():\n!    v = [1,\n    def b():\n        a()\n\n!w = {1:\ndef c():\n    b()\n"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [broken_text, without_text] = texts_of(c.fixture);
    const Analysed broken = analyse(broken_text);
    const Analysed without = analyse(without_text);
    EXPECT_TRUE(broken.has_error) << broken_text;
    EXPECT_FALSE(without.has_error) << without_text;
    EXPECT_GT(without.record.functions.size(), 0u);
    EXPECT_EQ(broken.record, without.record) << broken_text;
    EXPECT_EQ(broken.summary, without.summary) << broken_text;
  }
}

TEST(BrokenText, ABrokenStatementInALargeClassCostsItselfAlone) {
  const std::string broken_text = large_class("    values = compute(1, [2,\n");
  const std::string without_text = large_class("\n");
  const Analysed broken = analyse(broken_text);
  const Analysed without = analyse(without_text);
  const std::unique_ptr<BlockedText> blocks = analyze_blocks(broken_text, nullptr, {});
  ASSERT_TRUE(blocks);
  EXPECT_GT(blocks->blocks.size(), 10u) << "the class was not cut into pieces";
  EXPECT_TRUE(broken.has_error);
  EXPECT_EQ(broken.record.functions.size(), 601u);
  EXPECT_EQ(broken.record, without.record);
  EXPECT_EQ(broken.summary, without.summary);
}

// Today's rule for a parse of the whole text: an unclosed bracket swallows what follows. The
// blocks keep it, as the rows above show.
TEST(BrokenText, AWholeTextParseLosesWhatBlocksKeep) {
  const auto [broken_text, without_text] =
      texts_of("!x = foo(1, [2,\ndef a():\n    b()\n\ndef b():\n    a()\n\ndef c():\n    pass\n");
  PythonParser parser;
  const std::unique_ptr<ParseTree> tree = parser.get_tree(broken_text);
  const AnalysisRecord whole = parser.analyze_tree(tree.get(), broken_text);
  EXPECT_LT(whole.functions.size(), 3u);
  EXPECT_EQ(analyse(broken_text).record.functions.size(), 3u);
}

}  // namespace
}  // namespace zorbel

/*
 * Parses short Python sources and compares the import records taken from each tree with
 * hand-written lists. Two builders make the expected records and one helper does the parse and the
 * extraction, so a typical test is just a source and its list. The lists are compared as whole
 * vectors, so order, duplicates and absent fields all count. The last tests cover input without a
 * tree and very deep nesting.
 */
#include "app/parser/imports.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/parser/python_parser.h"

namespace zorbel {
namespace {

using Opt = std::optional<std::string>;

// The name field stays absent for a plain import: `import sys as s` is module "sys", no name,
// alias "s".
ImportRecord imp(std::string module, Opt alias = std::nullopt) {
  return {ImportKind::import_module, std::move(module), std::nullopt, std::move(alias)};
}
// Leading dots belong to the module: `from ..util import y as z` is module "..util", name "y",
// alias "z".
ImportRecord from(std::string module, Opt name, Opt alias = std::nullopt) {
  return {ImportKind::from_import, std::move(module), std::move(name), std::move(alias)};
}

// A missing tree marks the test failed but does not end it; extract_imports then gets null and
// returns an empty list.
std::vector<ImportRecord> imports_of(PythonParser& parser, const std::string& code) {
  auto tree = parser.get_tree(code);
  EXPECT_TRUE(tree) << code;
  return extract_imports(tree.get());
}

struct ImportCase {
  std::string source;
  std::vector<ImportRecord> expected;
};

TEST(ImportExtraction, StatementForms) {
  // Each imported name has its own record, so `from pkg.mod import a, b as c` gives two. Star and
  // __future__ imports give none, and a repeated import is kept twice.
  const std::vector<ImportCase> cases = {
      {"import os.path\n", {imp("os.path")}},
      {"import os, sys as s\n", {imp("os"), imp("sys", "s")}},
      {"import a.b as c\n", {imp("a.b", "c")}},
      {"from pkg.mod import a, b as c\n", {from("pkg.mod", "a"), from("pkg.mod", "b", "c")}},
      {"from pkg.mod import (a, b)\n", {from("pkg.mod", "a"), from("pkg.mod", "b")}},
      {"from pkg.mod import (\n    a,\n    b as c,\n)\n", {from("pkg.mod", "a"), from("pkg.mod", "b", "c")}},
      {"from . import x\n", {from(".", "x")}},
      {"from ..util import y as z\n", {from("..util", "y", "z")}},
      {"from .a.b import c\n", {from(".a.b", "c")}},
      {"from pkg import *\n", {}},
      {"from __future__ import annotations\n", {}},
      {"import os\nimport os\n", {imp("os"), imp("os")}},
      {"import caf\xC3\xA9 as \xC3\xBC\n", {imp("caf\xC3\xA9", "\xC3\xBC")}},
      {"x = 1\nprint(x)\n", {}},
  };
  PythonParser parser;
  for (const auto& c : cases) {
    EXPECT_EQ(imports_of(parser, c.source), c.expected) << c.source;
  }
}

TEST(ImportExtraction, FindsImportsAnywhereInFileOrder) {
  const std::string source =
      "import top\n"
      "def f():\n"
      "    import in_function\n"
      "    def g():\n"
      "        from nested import deep\n"
      "class C:\n"
      "    from in_class import member as m\n"
      "    def method(self):\n"
      "        import in_method\n"
      "if cond:\n"
      "    import in_if\n"
      "elif other:\n"
      "    import in_elif\n"
      "else:\n"
      "    import in_else\n"
      "try:\n"
      "    import in_try\n"
      "except ImportError:\n"
      "    import in_except\n"
      "finally:\n"
      "    import in_finally\n"
      "with ctx():\n"
      "    import in_with\n"
      "while True:\n"
      "    import in_while\n"
      "import last\n";
  // Source order, whatever the depth: "deep", two functions down, comes before the import in class
  // C.
  const std::vector<ImportRecord> expected = {
      imp("top"),       imp("in_function"), from("nested", "deep"), from("in_class", "member", "m"),
      imp("in_method"), imp("in_if"),       imp("in_elif"),         imp("in_else"),
      imp("in_try"),    imp("in_except"),   imp("in_finally"),      imp("in_with"),
      imp("in_while"),  imp("last"),
  };
  PythonParser parser;
  EXPECT_EQ(imports_of(parser, source), expected);
}

TEST(ImportExtraction, NoTreeGivesNoRecords) {
  PythonParser parser;
  EXPECT_TRUE(extract_imports(nullptr).empty());
  ParseTree without_tree;
  // Source text alone is not enough: it holds an import, yet no record comes back without a parsed
  // tree.
  without_tree.source = "import os\n";
  EXPECT_TRUE(extract_imports(&without_tree).empty());
  EXPECT_FALSE(parser.get_tree("  \n\t"));
}

// A recursive walk would exhaust the stack on this nesting; the imports around it are found.
TEST(ImportExtraction, DeeplyNestedFile) {
  constexpr int kDepth = 100000;
  std::string source = "import before\nx = ";
  // The brackets balance, so the import after them still stands as its own statement.
  source += std::string(kDepth, '[');
  source += std::string(kDepth, ']');
  source += "\nfrom after import name\n";
  PythonParser parser;
  EXPECT_EQ(imports_of(parser, source), (std::vector<ImportRecord>{imp("before"), from("after", "name")}));
}

}  // namespace
}  // namespace zorbel

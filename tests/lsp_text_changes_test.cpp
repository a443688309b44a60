/*
 * Applies LSP content changes to texts and checks the outcome at two levels. The first test
 * compares the edited text itself, in both position encodings. The second feeds each edited text
 * to a backend that keeps the document under one path, and compares its record with that of a
 * second backend analysing the same text without a path. In both, a change's positions refer to
 * the text left by the change before it, so the order of the edits matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lsp/text_changes.h"
#include "app/services/backend.h"

namespace zorbel::lsp {
namespace {

// Lines and characters count from 0 and the end is exclusive, so equal ends insert and an empty
// text deletes. Characters are in the units of the encoding later passed to apply_changes.
ContentChange replace(uint32_t l0, uint32_t c0, uint32_t l1, uint32_t c1, std::string text) {
  return ContentChange{Range{{l0, c0}, {l1, c1}}, std::move(text)};
}

TEST(LspTextChanges, RangesApplyInOrderInTheNegotiatedEncoding) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<ContentChange> changes;
    PositionEncoding encoding;
    std::string after;
  };
  // The f after the emoji is at 10 in UTF-16 and at 12 in UTF-8. In the case with two changes
  // "abc" first becomes "xybc", so the second range, 2 to 3, removes the b.
  const std::vector<Case> cases = {
      {"insert",
       "def f():\n    pass\n",
       {replace(1, 4, 1, 4, "g()\n    ")},
       PositionEncoding::utf16,
       "def f():\n    g()\n    pass\n"},
      {"delete across lines", "a\nb\nc\n", {replace(0, 1, 2, 0, "")}, PositionEncoding::utf16, "ac\n"},
      {"after an astral character, UTF-16",
       "s = '😀'; f()\n",
       {replace(0, 10, 0, 11, "g")},
       PositionEncoding::utf16,
       "s = '😀'; g()\n"},
      {"after an astral character, UTF-8",
       "s = '😀'; f()\n",
       {replace(0, 12, 0, 13, "g")},
       PositionEncoding::utf8,
       "s = '😀'; g()\n"},
      {"each change sees the text left by the one before",
       "abc\n",
       {replace(0, 0, 0, 1, "xy"), replace(0, 2, 0, 3, "")},
       PositionEncoding::utf16,
       "xyc\n"},
      {"whole text", "old\n", {ContentChange{std::nullopt, "new\n"}}, PositionEncoding::utf16, "new\n"},
  };
  for (const Case& c : cases) {
    const ChangedText changed = apply_changes(c.before, c.changes, c.encoding);
    EXPECT_EQ(changed.text, c.after) << c.name;
  }
}

// A document edited step by step gives the same record as a fresh parse of each text, also
// through syntax errors along the way.
TEST(LspTextChanges, EditedDocumentEqualsAFreshParseOfItsText) {
  Backend edited(Settings{});
  Backend fresh(Settings{});
  std::string text = "def a():\n    b()\n\ndef b():\n    pass\n";
  edited.analyze_document(text, "/w/doc.py");
  // The first step turns "pass" into "c(", which does not parse, and the second closes it at
  // character 6.
  const std::vector<std::vector<ContentChange>> steps = {
      {replace(4, 4, 4, 8, "c(")},        // unbalanced for a moment
      {replace(4, 6, 4, 6, ")")},         // balanced again
      {replace(1, 4, 1, 5, "😀 = 1; b")},  // an astral character before the call
      {replace(5, 0, 5, 0, "\ndef c():\n    a()\n"), replace(0, 4, 0, 5, "aa")},  // two at once
      {replace(2, 0, 2, 0, "@b\n")},                                              // a decorator
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ChangedText changed = apply_changes(text, steps[i], PositionEncoding::utf16);
    const RecordPtr got = edited.analyze_document(changed.text, "/w/doc.py");
    text = changed.text;
    const RecordPtr want =
        fresh.analyze(AnalysisInput{text, std::nullopt, std::nullopt, std::nullopt}).record;
    // Compares the records' contents, not the pointers. The text in the message makes a failing
    // step easy to reproduce.
    EXPECT_EQ(*got, *want) << "after step " << i << ":\n" << text;
  }
  EXPECT_NE(text.find("def aa():\n    😀 = 1; b()"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorbel::lsp

// The cut of an edited text, read from the previous cut around the edit, is the cut of the text
// read whole, through long runs of random edits that break and mend the syntax.
#include "app/parser/text_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/python_fixture.h"

namespace zorbel {
namespace {

// A class large enough to be cut into pieces, between two top-level functions.
std::string with_large_class(const std::string& text) {
  // The decorator and the docstring put lines before and after the class header that belong to the
  // class but are not methods.
  std::string out = "def first():\n    return 1\n\n@decorated\nclass Large(Base):\n    '''doc'''\n";
  for (int i = 0; i < 400; ++i) {
    // Each method takes 57 bytes plus the digits of its number, so the class body comes to nearly
    // 24,000 bytes.
    out += "    @property\n    def m" + std::to_string(i) + "(self):\n        return self.m0()\n\n";
  }
  return out + "value = Large()\n" + text;
}

// Makes one edit at a random byte: about one time in three it deletes a run, otherwise it inserts
// a piece. Many pieces are half of a pair, such as a lone bracket or quote, so that one edit can
// change how everything after it reads. Offsets are bytes, so a cut may also fall inside a
// multi-byte character.
std::string random_edit(const std::string& text, std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"(",
                                                  ")",
                                                  "[",
                                                  "]",
                                                  "{",
                                                  "}",
                                                  "'",
                                                  "\"\"\"",
                                                  "#",
                                                  "\\",
                                                  ":",
                                                  "\n",
                                                  "\ndef g():\n",
                                                  "\nclass K:\n",
                                                  "\n    def m(self):\n",
                                                  "@d\n",
                                                  "x = 1\n",
                                                  "if a\n",
                                                  "    ",
                                                  "\t",
                                                  "\r\n",
                                                  "é"};
  std::string out = text;
  // An empty text needs its own case, since size() - 1 would wrap around to the largest value.
  const std::size_t at = out.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, out.size() - 1)(rng);
  if (rng() % 3 == 0 && !out.empty()) {
    // Mostly a few characters; now and then a run of lines, up to the text's end.
    const std::size_t most = rng() % 8 == 0 ? 4000 : 40;
    // Clipped to the bytes that are left: in a text of 100 bytes, a run of 20 from offset 95
    // deletes 5.
    const std::size_t n = std::min<std::size_t>(out.size() - at, 1 + rng() % most);
    out.erase(at, n);
  } else {
    out.insert(at, pieces[rng() % pieces.size()]);
  }
  return out;
}

// Returns the lengths of the shared start and the shared end, which together bound the edit.
std::pair<std::size_t, std::size_t> common_ends(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < n && a[prefix] == b[prefix]) ++prefix;
  // The suffix may use only what the prefix left of the shorter text. For "aaa" and "aa" the
  // prefix is 2 and the suffix 0; without the limit the suffix would be 2 as well, and the two
  // would overlap.
  std::size_t suffix = 0;
  while (suffix < n - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  return {prefix, suffix};
}

TEST(TextBlocks, AnEditedTextIsCutAsTheWholeTextIs) {
  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 rng(20261218);
  for (const std::string& original :
       {test::read_python_fixture("shlex.py"), with_large_class(test::read_python_fixture("bisect.py"))}) {
    std::string text = original;
    std::vector<TextBlock> cut = cut_blocks(text);
    for (int i = 0; i < 1500; ++i) {
      // Every fiftieth step, at i = 49, 99 and so on, goes back to the original. That undoes the
      // piled-up damage and is itself a large edit, with changes in many places at once.
      const std::string edited = i % 50 == 49 ? original : random_edit(text, rng);
      const auto [prefix, suffix] = common_ends(edited, text);
      // The previous cut and the size must both describe the text before the edit, so text and cut
      // are replaced only after this call.
      const std::vector<TextBlock> incremental =
          cut_blocks(edited, PreviousCut{cut, text.size(), prefix, suffix});
      const std::vector<TextBlock> whole = cut_blocks(edited);
      // Stops at the first difference, because later steps would start from a wrong cut.
      ASSERT_EQ(incremental, whole) << "edit " << i << " of:\n" << edited;
      text = edited;
      // Carrying the incremental cut forward makes each step build on the one before, so the run
      // tests a long chain and not single edits.
      cut = incremental;
    }
  }
}

}  // namespace
}  // namespace zorbel

/*
 * Tests scan_decorators, which finds, in plain text and without parsing Python, each decorator
 * name that stands directly above a def, and maps the function name to its decorators. Tables of
 * texts go through check, which flattens the returned map with entries and compares it with the
 * expected pairs, order included. They cover the basic pattern, overlapping candidates, Unicode
 * character classes and very long inputs. The last test builds random texts from a fixed alphabet
 * and compares the scanner with ReferenceScanner, a simple second implementation that works on
 * decoded code points. That reference knows just the characters of this alphabet, so the token
 * list and its two character tests have to change together.
 */
#include "app/parser/decorator_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zorbel {
namespace {

using Found = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Copies the map in its iteration order, so that a comparison of two Found values checks the order
// of the keys as well as their decorators.
Found entries(const DecoratorMap& map) {
  Found out;
  for (const auto& [fname, decorators] : map) out.emplace_back(fname, decorators);
  return out;
}

std::string show(const Found& found) {
  std::string out = "{";
  for (const auto& [fname, decorators] : found) {
    out += " " + fname + ": [";
    for (const auto& d : decorators) out += d + " ";
    out += "]";
  }
  return out + " }";
}

struct Case {
  std::string label;
  std::string text;
  Found expected;
};

// Uses EXPECT, so one failing text does not hide the others. The input is printed through
// PrintToString because most texts hold line feeds and other control characters that would be
// unreadable as they are.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Found got = entries(scan_decorators(c.text));
    EXPECT_EQ(got, c.expected) << c.label << "\ntext: " << testing::PrintToString(c.text)
                               << "\ngot: " << show(got) << "\nexpected: " << show(c.expected);
  }
}

// The scanner looks at characters, not at Python syntax, so an at sign in a comment or a string
// starts a match like any other. Between the decorator name and def there may be white space and
// nothing else, with a line feed somewhere in it. That is why arguments, a comment or async in
// between give no match. With "@first\n@second\ndef work", the first candidate meets an at sign
// where def should stand and fails, and the second matches.
TEST(DecoratorScan, WhatIsRecordedAboveADefinition) {
  check({
      {"decorator on its own line", "@log\ndef work():\n    pass\n", {{"work", {"log"}}}},
      {"dotted decorator gives its last name", "@tools.log\ndef work(): pass\n", {{"work", {"log"}}}},
      {"long dotted prefix", "@a.b.c\ndef f(): pass\n", {{"f", {"c"}}}},
      {"blank lines and indentation between",
       "@log   \n\n\t\n        def work(): pass\n",
       {{"work", {"log"}}}},
      {"indented method", "class A:\n    @log\n    def run(self): pass\n", {{"run", {"log"}}}},
      {"decorator with arguments", "@log(level)\ndef work(): pass\n", {}},
      {"decorator with empty arguments", "@log()\ndef work(): pass\n", {}},
      {"stacked: only the one directly above def",
       "@first\n@second\ndef work(): pass\n",
       {{"work", {"second"}}}},
      {"stacked: nothing when the last has arguments", "@first\n@second(1)\ndef work(): pass\n", {}},
      {"async def", "@log\nasync def work(): pass\n", {}},
      {"comment after the decorator", "@log  # note\ndef work(): pass\n", {}},
      {"comment line between", "@log\n# note\ndef work(): pass\n", {}},
      {"at sign in a comment", "# see @log\ndef work(): pass\n", {{"work", {"log"}}}},
      {"at sign in a string", "s = \"\"\"mail me@host\ndef helper\"\"\"\n", {{"helper", {"host"}}}},
      {"at sign in mid-line", "x = 1 @log\ndef work(): pass\n", {{"work", {"log"}}}},
      {"decorator on the def line", "@log def work(): pass\n", {}},
      {"def must follow the white space directly", "@log\ndefine = 1\n", {}},
      {"def without white space after it", "@log\ndef(work)\n", {}},
      {"line break after def is white space", "@log\ndef \n work\n", {{"work", {"log"}}}},
      {"trailing dot", "@a.\ndef f(): pass\n", {}},
      {"double dot", "@a..b\ndef f(): pass\n", {}},
      {"leading dot", "@.a\ndef f(): pass\n", {}},
      {"bare at sign", "@\ndef f(): pass\n", {}},
      {"underscores and digits are word characters", "@_log_2\ndef _9(): pass\n", {{"_9", {"_log_2"}}}},
      {"empty text", "", {}},
  });
}

// After a match the scan goes on behind the function name; after a failure it goes on one
// character later. In "@a\ndef b@c\ndef d" the first match ends after b, so @c is still free to
// match d. In "@log\ndef\ndef f()" the line feed is the white space after the first def, which
// makes the second def the function's name.
TEST(DecoratorScan, OrderDuplicatesAndOverlap) {
  check({
      {"keys in first-found order, duplicates kept",
       "@a\ndef f(): pass\n@b\ndef g(): pass\n@c\ndef f(): pass\n@a\ndef f(): pass\n",
       {{"f", {"a", "c", "a"}}, {"g", {"b"}}}},
      {"a failed candidate is skipped, the next at sign matches", "@@log\ndef f(): pass\n", {{"f", {"log"}}}},
      {"candidate inside a failed candidate's line", "@a @b\ndef f(): pass\n", {{"f", {"b"}}}},
      {"matches do not overlap: the name stops at the next at sign",
       "@a\ndef b@c\ndef d\n",
       {{"b", {"a"}}, {"d", {"c"}}}},
      {"a def named def", "@log\ndef\ndef f(): pass\n", {{"def", {"log"}}}},
      {"the name is the whole word", "@log\ndef work2_x(): pass\n", {{"work2_x", {"log"}}}},
  });
}

TEST(DecoratorScan, UnicodeWordAndWhiteSpaceClasses) {
  check({
      {"letters", "@caf\u00e9\ndef na\u00efve(): pass\n", {{"na\u00efve", {"caf\u00e9"}}}},
      {"CJK letters", "@\u65e5\u5fd7\ndef \u5de5\u4f5c(): pass\n", {{"\u5de5\u4f5c", {"\u65e5\u5fd7"}}}},
      {"Arabic-Indic digit", "@d\u0663\ndef f\u0663(): pass\n", {{"f\u0663", {"d\u0663"}}}},
      {"letter number and other number", "@\u216b\ndef \u00bd(): pass\n", {{"\u00bd", {"\u216b"}}}},
      {"titlecase and modifier letters", "@\u01c5\ndef \u02b0(): pass\n", {{"\u02b0", {"\u01c5"}}}},
      {"combining mark ends the decorator name", "@cafe\u0301\ndef f(): pass\n", {}},
      {"combining mark ends the function name", "@log\ndef e\u0301x(): pass\n", {{"e", {"log"}}}},
      {"middle dot is no word character", "@a\u00b7b\ndef f(): pass\n", {}},
      {"no-break space between def and the name", "@log\ndef\u00a0work(): pass\n", {{"work", {"log"}}}},
      {"ideographic space between def and the name", "@log\ndef\u3000work(): pass\n", {{"work", {"log"}}}},
      {"NEL and file separator", "@log\x1c\ndef\u0085work(): pass\n", {{"work", {"log"}}}},
      {"no-break spaces around the line feed",
       "@log\u00a0\n\u3000\u2003def work(): pass\n",
       {{"work", {"log"}}}},
      {"carriage return before the line feed", "@log\r\ndef work():\r\n    pass\r\n", {{"work", {"log"}}}},
      {"carriage return alone is no line feed", "@log\rdef work(): pass\n", {}},
      {"line separator is no line feed", "@log\u2028def work(): pass\n", {}},
      {"zero width space is no white space", "@log\ndef\u200bwork(): pass\n", {}},
      {"byte order mark is no white space", "@log\n\ufeffdef work(): pass\n", {}},
      {"invalid byte ends the function name", "@log\ndef work\xff(): pass\n", {{"work", {"log"}}}},
      {"invalid byte inside the decorator name", "@lo\xffg\ndef f(): pass\n", {}},
  });
}

// Texts on which a backtracking engine takes time quadratic in their length; each must
// finish and give exactly the expected matches.
TEST(DecoratorScan, LongRunsScanCompletely) {
  // About a million bytes per text. The loops divide by the length of the piece they repeat:
  // 349,525 times three bytes, or 524,288 times two, so each text stays close to n bytes.
  const std::size_t n = 1 << 20;
  std::string repeated_candidates;
  for (std::size_t i = 0; i < n / 3; ++i) repeated_candidates += "@x\n";
  // The name ends in a dot, so that the match can fail only at the very end of the run, after all
  // of it has been read.
  std::string long_dotted = "@";
  for (std::size_t i = 0; i < n / 2; ++i) long_dotted += "a.";
  std::string long_blank_run;
  for (std::size_t i = 0; i < n / 3; ++i) long_blank_run += "\n \t";
  check({
      {"decorator then a megabyte of line feeds and no def", "@x" + std::string(n, '\n') + "y", {}},
      {"a megabyte of candidates without def", repeated_candidates, {}},
      {"a megabyte of blanks then almost def", "@x\n" + std::string(n, ' ') + "de", {}},
      {"a megabyte long dotted name without end", long_dotted + "\ndef f", {}},
      {"a megabyte of white space then def", "@x" + long_blank_run + "def f", {{"f", {"x"}}}},
      {"a megabyte long decorator name",
       "@" + std::string(n, 'a') + "\ndef f",
       {{"f", {std::string(n, 'a')}}}},
  });
}

// A scanner written straight from the pattern's meaning, for code points of a known
// alphabet: from an at sign, a dotted name whose last word is followed by a run of white
// space that holds a line feed, then "def", white space, and the function name.
class ReferenceScanner {
 public:
  // Returns the matches in the shape that entries gives: keys in the order they were first found,
  // each with its decorators in text order, duplicates included.
  static Found scan(const std::string& text) {
    const std::vector<Cp> cps = decode(text);
    Found out;
    std::size_t i = 0;
    while (i < cps.size()) {
      if (cps[i].cp != U'@') {
        ++i;
        continue;
      }
      std::size_t end = 0;
      std::string decorator;
      std::string fname;
      if (match_at(text, cps, i, end, decorator, fname)) {
        // A linear search instead of a map keeps the keys in first-found order. The texts are
        // short, so its cost does not matter.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == fname; });
        if (it == out.end()) {
          out.emplace_back(fname, std::vector<std::string>{decorator});
        } else {
          it->second.push_back(decorator);
        }
        // Goes on after the whole match, so matches cannot overlap. A failed candidate moves the
        // scan by a single code point instead, which lets the second at sign of "@@log" start its
        // own match.
        i = end;
      } else {
        ++i;
      }
    }
    return out;
  }

 private:
  // Keeps the byte offsets next to the code point, so that names are cut out of the original text
  // rather than encoded again.
  struct Cp {
    char32_t cp;
    std::size_t begin;
    std::size_t end;
  };
  // Lies above the largest Unicode code point, 0x10FFFF, so no comparison in space, word or
  // match_at can take it for a character.
  static constexpr char32_t kInvalid = 0xFFFFFFFF;

  // Reads the length of a sequence from its first byte and trusts that the remaining bytes follow,
  // so the text must consist of whole characters and bytes that can start none. The tokens keep to
  // this: their one stray byte, 0xFF, gets length 0 and becomes a single invalid entry. For é,
  // bytes C3 A9, the result is (3 << 6) | 0x29 = 0xE9.
  static std::vector<Cp> decode(const std::string& s) {
    std::vector<Cp> out;
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const std::size_t len = b < 0x80             ? 1
                              : (b & 0xE0) == 0xC0 ? 2
                              : (b & 0xF0) == 0xE0 ? 3
                              : (b & 0xF8) == 0xF0 ? 4
                                                   : 0;
      if (len == 0) {
        out.push_back({kInvalid, i, i + 1});
        ++i;
        continue;
      }
      char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back({cp, i, i + len});
      i += len;
    }
    return out;
  }

  // Covers the white space among the test's tokens, not all of Unicode. The zero width space and
  // the byte order mark are tokens too, and are left out here because they must not count as white
  // space.
  static bool space(char32_t c) {
    for (char32_t s : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\x1c', U'\x85', U'\xa0', U'\u1680',
                       U'\u2028', U'\u3000', U'\u205f'}) {
      if (c == s) return true;
    }
    return false;
  }

  // Beyond ASCII it knows one sample character for each letter or number category. A new word
  // character among the tokens has to be added here too, or the reference will disagree with the
  // scanner.
  static bool word(char32_t c) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_')
      return true;
    // é (Ll), ٣ (Nd), Ⅻ (Nl), ½ (No), ǅ (Lt), ʰ (Lm), 中 (Lo)
    for (char32_t w : {U'\u00e9', U'\u0663', U'\u216b', U'\u00bd', U'\u01c5', U'\u02b0', U'\u4e2d'}) {
      if (c == w) return true;
    }
    return false;
  }

  // Tries one match from the at sign at index at, reading forward with no backtracking. On success
  // end is the code point index just after the function name, not a byte offset. On failure
  // decorator may already have been written, so the outputs count only when the result is true.
  static bool match_at(const std::string& text, const std::vector<Cp>& cps, std::size_t at, std::size_t& end,
                       std::string& decorator, std::string& fname) {
    const std::size_t n = cps.size();
    // Takes a half-open range of code points that must not be empty, since it reads the entry
    // before to. Both calls come after a check that the word has at least one character.
    const auto bytes = [&](std::size_t from, std::size_t to) {
      return text.substr(cps[from].begin, cps[to - 1].end - cps[from].begin);
    };
    std::size_t j = at + 1;
    std::size_t word_start = j;
    while (j < n && word(cps[j].cp)) ++j;
    // Turns away a bare at sign and a leading dot.
    if (j == word_start) return false;
    // Every dot needs a word character behind it, so "@a." and "@a..b" fail. Falling back to the
    // shorter name a would not help, since a dot and not white space follows it.
    while (j < n && cps[j].cp == U'.') {
      if (j + 1 >= n || !word(cps[j + 1].cp)) return false;
      // Moving the start forward at each dot leaves just the last part: "@a.b" gives b.
      word_start = ++j;
      while (j < n && word(cps[j].cp)) ++j;
    }
    decorator = bytes(word_start, j);
    // The line feed may stand anywhere in the white space run, so it is noted while the run is
    // read and tested afterwards.
    bool line_feed = false;
    while (j < n && space(cps[j].cp)) line_feed |= cps[j++].cp == U'\n';
    if (!line_feed) return false;
    // The length test comes first because it guards the three reads after it.
    if (j + 3 > n || cps[j].cp != U'd' || cps[j + 1].cp != U'e' || cps[j + 2].cp != U'f') return false;
    j += 3;
    const std::size_t space_start = j;
    while (j < n && space(cps[j].cp)) ++j;
    // Without white space here, "define" or "def(" would pass as a definition.
    if (j == space_start) return false;
    const std::size_t name_start = j;
    while (j < n && word(cps[j].cp)) ++j;
    if (j == name_start) return false;
    fname = bytes(name_start, j);
    end = j;
    return true;
  }
};

TEST(DecoratorScan, AgreesWithReferenceOnRandomTexts) {
  // Tokens are picked with equal chance, so listing one several times makes it more frequent: the
  // at sign and the line feed stand here three times, because every match needs both.
  const std::vector<std::string> tokens = {
      "@",
      "@",
      "@",
      "a",
      "b",
      "log",
      "\u00e9",
      "\u0663",
      "\u216b",
      "\u00bd",
      "\u01c5",
      "\u02b0",
      "\u4e2d",
      "_",
      "1",
      "\u0301",
      "\u200b",
      "\ufeff",
      "\u00b7",
      ".",
      ".",
      " ",
      "\t",
      "\n",
      "\n",
      "\n",
      "\r",
      "\v",
      "\f",
      "\x1c",
      "\u0085",
      "\u00a0",
      "\u1680",
      "\u2028",
      "\u3000",
      "\u205f",
      "def",
      "def",
      "def ",
      "d",
      "e",
      "f",
      "(",
      ")",
      "#",
      "'",
      "\xff",
      // Larger pieces, so that whole matches and near misses come often.
      "@log",
      "@a.b",
      "@\u00e9.",
      "\ndef ",
      "\n  def\t",
      "def\u3000",
      "\r\ndef\u00a0",
  };
  // The fixed seed gives the same texts on each run with the same standard library, so a
  // disagreement can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  int with_matches = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = length(random); k > 0; --k) text += tokens[pick(random)];
    const Found expected = ReferenceScanner::scan(text);
    const Found got = entries(scan_decorators(text));
    // Stops at the first disagreement and prints that text, instead of going on through the
    // remaining rounds.
    ASSERT_EQ(got, expected) << "text: " << testing::PrintToString(text) << "\ngot: " << show(got)
                             << "\nexpected: " << show(expected);
    with_matches += expected.empty() ? 0 : 1;
  }
  // The generator must exercise matches, not only misses.
  EXPECT_GT(with_matches, 100);
}

}  // namespace
}  // namespace zorbel

#include "app/parser/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zorbel {
namespace {

// UTF-8 form of one code point; surrogates are encoded as their (ill-formed) three bytes.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The white-space code points, written out one by one.
const std::set<char32_t>& white_space() {
  static const std::set<char32_t> set = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  return set;
}

TEST(WhiteSpace, ExactlyTheTwentyNineCodePoints) {
  ASSERT_EQ(white_space().size(), 29u);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool expected = white_space().count(cp) > 0;
    ASSERT_EQ(is_white_space(cp), expected) << "U+" << std::hex << static_cast<uint32_t>(cp);
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // no UTF-8 form
    ASSERT_EQ(is_blank(utf8(cp)), expected) << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(IsBlank, Texts) {
  struct Case {
    std::string text;
    bool blank;
  };
  std::string all;
  for (char32_t cp : white_space()) all += utf8(cp);
  const std::vector<Case> cases = {
      {"", true},
      {all, true},
      {" \t\r\n\n  \xC2\xA0", true},
      {"\r\n", true},
      {all + "x", false},
      {"x" + all, false},
      {all + utf8(0x200B) + all, false},  // ZERO WIDTH SPACE is not white space
      {utf8(0xFEFF), false},              // BYTE ORDER MARK
      {utf8(0x180E), false},              // MONGOLIAN VOWEL SEPARATOR, white space no longer
      {utf8(0x2060), false},              // WORD JOINER
      {std::string(1, '\0'), false},
      {"\xA0", false},           // a continuation byte alone, not U+00A0
      {"\xC2", false},           // truncated U+00A0
      {" \xE3\x80", false},      // truncated U+3000
      {"\xC1\xA0", false},       // overlong form
      {"\xED\xA0\x80 ", false},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(c.text), c.blank) << "text bytes: " << testing::PrintToString(c.text);
  }
  EXPECT_TRUE(is_blank(std::string_view()));
}

TEST(EndPoint, RowsByLineFeedColumnsInBytes) {
  struct Case {
    std::string text;
    TextPoint end;
  };
  const std::vector<Case> cases = {
      {"", {0, 0}},         {"ab", {0, 2}},
      {"a\n", {1, 0}},      {"a\r\nb", {1, 1}},
      {"\xC3\xA9", {0, 2}},  // é: two bytes
      {"a\rb", {0, 3}},      // a carriage return is an ordinary byte
      {"\n\n\n", {3, 0}},   {"x = caf\xC3\xA9\n  \xE2\x82\xAC", {1, 5}},
  };
  for (const auto& c : cases) {
    const TextPoint got = end_point(c.text);
    EXPECT_EQ(got, c.end) << testing::PrintToString(c.text) << " gave (" << got.row << ", " << got.column
                          << ")";
  }
  EXPECT_EQ(end_point(std::string_view()), (TextPoint{0, 0}));
}

}  // namespace
}  // namespace zorbel

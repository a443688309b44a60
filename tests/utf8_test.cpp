// UTF-8 checks: which byte sequences are well-formed, and how ill-formed text is repaired.
#include "app/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorbel {
namespace {

TEST(IsValidUtf8, WellAndIllFormed) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii\n", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},           // U+20AC
      {"\xED\x9F\xBF", true},           // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},           // U+E000, just above them
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {std::string(1, '\0'), true},     // NUL is a character
      {"\xC0\x80", false},              // overlong NUL
      {"\xC1\xBF", false},              // overlong U+007F
      {"\xE0\x80\xAF", false},          // overlong "/"
      {"\xE0\x9F\xBF", false},          // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},      // overlong U+FFFF
      {"\xED\xA0\x80", false},          // U+D800
      {"\xED\xBF\xBF", false},          // U+DFFF
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF5\x80\x80\x80", false},      // lead byte beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},
      {"\x80", false},   // lone continuation byte
      {"a\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x82x", false},  // continuation replaced by ASCII
      {"\xC3\xA9\xC3", false},
      // Long ASCII runs are checked eight bytes at a time: bad bytes just after, just inside and
      // across a block's end are still found, and a sequence may straddle two blocks.
      {"abcdefgh\xFF", false},
      {"abcdefg\xFFhijklmnop", false},
      {"abcdefghijklmno\x80", false},
      {"abcdefg\xE2\x82\xAC"
       "defghijklmnop",
       true},
      {"abcdefg\xE2\x82" + std::string(9, 'x'), false},
      {std::string(1000, 'a') + "\xC3\xA9" + std::string(7, 'b'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(SanitizeUtf8, ReplacesEachByteThatStartsNoSequence) {
  struct Case {
    std::string bytes;
    std::string sanitized;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bytes, two marks
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "x"},                                                     // cut short, then ASCII
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},  // a stray continuation after a valid one
      {std::string("a\0\xFE", 3), std::string("a\0\xEF\xBF\xBD", 5)},
  };
  for (const auto& c : cases) {
    const std::string out = sanitize_utf8(c.bytes);
    EXPECT_EQ(out, c.sanitized) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(out)) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace zorbel

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lsp/position_encoding.h"
#include "app/services/workspace_index.h"

namespace zorbel::lsp {
namespace {

// "é" takes 2 bytes and 1 UTF-16 unit, "€" 3 bytes and 1 unit, "😀" 4 bytes and 2 units.
const std::string kText = "aé€😀b\nx😀\n";

struct Case {
  uint32_t line;
  uint32_t byte_column;  // within the line
  uint32_t utf16;
};

TEST(LspPositionEncoding, ByteColumnsAndUtf16CharactersConvertBothWays) {
  const std::vector<uint32_t> starts = line_starts_of(kText);
  const std::vector<Case> cases = {
      {0, 0, 0},  {0, 1, 1},  // before and after "a"
      {0, 3, 2},              // after "é"
      {0, 6, 3},              // after "€"
      {0, 10, 5},             // after "😀": two units
      {0, 11, 6},             // end of line 0
      {1, 0, 0},  {1, 1, 1}, {1, 5, 3}, {2, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(position_of(kText, starts, c.line, c.byte_column, PositionEncoding::utf16),
              (Position{c.line, c.utf16}))
        << c.line << ":" << c.byte_column;
    EXPECT_EQ(offset_of(kText, starts, Position{c.line, c.utf16}, PositionEncoding::utf16),
              starts[c.line] + c.byte_column)
        << c.line << ":" << c.utf16;
    // In UTF-8 a character is a byte.
    EXPECT_EQ(position_of(kText, starts, c.line, c.byte_column, PositionEncoding::utf8),
              (Position{c.line, c.byte_column}));
    EXPECT_EQ(offset_of(kText, starts, Position{c.line, c.byte_column}, PositionEncoding::utf8),
              starts[c.line] + c.byte_column);
  }
}

TEST(LspPositionEncoding, PositionsInsideACharacterOrPastTheEndAreClamped) {
  const std::vector<uint32_t> starts = line_starts_of(kText);
  struct Clamp {
    Position position;
    PositionEncoding encoding;
    std::size_t offset;
  };
  const std::vector<Clamp> cases = {
      {{0, 4}, PositionEncoding::utf16, 6},    // between the two halves of "😀": its start
      {{0, 7}, PositionEncoding::utf8, 6},     // inside the bytes of "😀": its start
      {{0, 99}, PositionEncoding::utf16, 11},  // past the line: before its line feed
      {{1, 99}, PositionEncoding::utf8, 17},
      {{9, 0}, PositionEncoding::utf16, kText.size()},  // past the text
  };
  for (const Clamp& c : cases) {
    EXPECT_EQ(offset_of(kText, starts, c.position, c.encoding), c.offset)
        << c.position.line << ":" << c.position.character;
  }
  EXPECT_EQ(end_position(kText, starts, PositionEncoding::utf16), (Position{2, 0}));
  EXPECT_EQ(position_at(kText, starts, 17, PositionEncoding::utf16), (Position{1, 3}));
}

TEST(LspPositionEncoding, LinesEndAtLfCrlfAndALoneCr) {
  const std::string text = "ab\rcd\r\ne\nf\r\rg";
  const std::vector<uint32_t> starts = lsp_line_starts(text);
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 3, 7, 9, 11, 12}));
  EXPECT_TRUE(has_lone_carriage_return(text));
  EXPECT_FALSE(has_lone_carriage_return("a\r\nb\n"));
  EXPECT_TRUE(has_lone_carriage_return("a\r"));
  struct Clamp {
    Position position;
    std::size_t offset;
  };
  const std::vector<Clamp> cases = {
      {{1, 1}, 4},   // "d"
      {{1, 99}, 5},  // past the line: before its "\r\n"
      {{0, 99}, 2},  // before its "\r"
      {{4, 0}, 11},  // the empty line between two "\r"
      {{5, 1}, 13},  // the end of the text
  };
  for (const Clamp& c : cases) {
    EXPECT_EQ(offset_of(text, starts, c.position, PositionEncoding::utf16), c.offset)
        << c.position.line << ":" << c.position.character;
    EXPECT_EQ(position_at(text, starts, c.offset, PositionEncoding::utf16).line, c.position.line);
  }
}

}  // namespace
}  // namespace zorbel::lsp

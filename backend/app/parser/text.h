// Small text helpers of the parser, also used by the analysis service. UTF-8 checks live in
// app/utf8.h.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorbel {

// True when `text` is empty or holds only the 29 white-space code points (U+0009..U+000D,
// U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 make the text non-blank.
bool is_blank(std::string_view text);

// True when `code_point` is one of those 29 white-space code points.
bool is_white_space(char32_t code_point);

// (row, column) of the position just past the last byte: rows count line feeds (0x0A) only,
// the column counts bytes after the last line feed.
struct TextPoint {
  uint32_t row = 0;
  uint32_t column = 0;
  friend bool operator==(const TextPoint&, const TextPoint&) = default;
};
TextPoint end_point(std::string_view text);

}  // namespace zorbel

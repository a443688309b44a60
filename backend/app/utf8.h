// UTF-8 checks shared by the JSON reader and the parser.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorbel {

// Length of the well-formed UTF-8 sequence that starts at `text[i]` (1 to 4), or 0 when none
// starts there: a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short. On success `code_point` holds the decoded value.
// REQUIRES: i < text.size().
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point);

// decode_utf8 without the decoded value.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not begin a well-formed sequence replaced by U+FFFD; valid
// text comes back unchanged.
std::string sanitize_utf8(std::string_view text);

}  // namespace zorbel

// Conversions between LSP positions (line, character) and byte offsets of UTF-8 text. A
// character counts UTF-16 code units (astral characters count two) or, when client and server
// agreed on "utf-8", bytes. Lines end at "\n", "\r\n" and a lone "\r", as LSP (and Python)
// count them; the parser's rows and the records' lines count line feeds only, so a text with a
// lone carriage return has two tables of line starts, and positions use lsp_line_starts.
//
// Thread-safe: pure functions over the text and line starts they are given.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorbel::lsp {

enum class PositionEncoding { utf16, utf8 };

struct Position {
  uint32_t line = 0;
  uint32_t character = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The byte offsets of the starts of the lines of `text` as LSP counts them.
std::vector<uint32_t> lsp_line_starts(std::string_view text);
// True when `text` holds a carriage return not followed by a line feed: only then do its LSP
// lines differ from its line-feed lines.
bool has_lone_carriage_return(std::string_view text);

// The byte offset of `position`. A line past the end gives the end of the text; a character
// past the end of its line gives the end of the line (before its line break); a character
// inside a UTF-16 surrogate pair or inside a UTF-8 sequence gives the start of that character.
// REQUIRES: line_starts are the line starts of text (lsp_line_starts, or line_starts_of when
// the text has no lone carriage return); so for the functions below.
std::size_t offset_of(std::string_view text, std::span<const uint32_t> line_starts, Position position,
                      PositionEncoding encoding);

// The position of the byte `column` of line `line` (both from 0).
Position position_of(std::string_view text, std::span<const uint32_t> line_starts, uint32_t line,
                     uint32_t column, PositionEncoding encoding);

// The position of byte `offset` of text.
Position position_at(std::string_view text, std::span<const uint32_t> line_starts, std::size_t offset,
                     PositionEncoding encoding);

// The position just past the end of `text` (for a whole-file range).
Position end_position(std::string_view text, std::span<const uint32_t> line_starts,
                      PositionEncoding encoding);

}  // namespace zorbel::lsp

/*
 * Converts between byte offsets in UTF-8 text and line and character positions counted in bytes or
 * UTF-16 units. Callers first build the table of line starts, then pass it with the same text to
 * each conversion. offset_of goes from position to offset; position_at finds the line of an offset
 * and leaves the column to position_of.
 */
#include "app/lsp/position_encoding.h"

#include <algorithm>

namespace zorbel::lsp {
namespace {

// The text of line `line` without its line break; empty past the end.
std::string_view line_text(std::string_view text, std::span<const uint32_t> line_starts, uint32_t line) {
  if (line >= line_starts.size()) return {};
  const std::size_t start = std::min<std::size_t>(line_starts[line], text.size());
  // The byte before the next start is the last of this line's break. In "ab\r\ncd" with starts 0
  // and 4, end is 3, and the check below moves it to 2 to drop the '\r' too.
  std::size_t end = line + 1 < line_starts.size() ? line_starts[line + 1] - 1 : text.size();
  end = std::max(start, std::min(end, text.size()));
  if (end > start && end < text.size() && text[end] == '\n' && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

// Bytes of the UTF-8 sequence led by `lead` (1 for a stray byte), and UTF-16 units it takes.
std::size_t sequence_bytes(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// A "\r\n" counts once, at its '\n': "a\r\nb\rc" gives 0, 3, 5. Text ending in a break gets a
// last, empty line.
std::vector<uint32_t> lsp_line_starts(std::string_view text) {
  std::vector<uint32_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts.push_back(static_cast<uint32_t>(i + 1));
    }
  }
  return starts;
}

// When this is false, splitting after '\n' alone gives the same starts as lsp_line_starts.
bool has_lone_carriage_return(std::string_view text) {
  for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1)) {
    if (i + 1 == text.size() || text[i + 1] != '\n') return true;
  }
  return false;
}

std::size_t offset_of(std::string_view text, std::span<const uint32_t> line_starts, Position position,
                      PositionEncoding encoding) {
  if (position.line >= line_starts.size()) return text.size();
  const std::string_view line = line_text(text, line_starts, position.line);
  const std::size_t base = line_starts[position.line];
  std::size_t i = 0;
  uint32_t units = 0;
  while (i < line.size()) {
    const std::size_t bytes = std::min(sequence_bytes(static_cast<unsigned char>(line[i])), line.size() - i);
    const uint32_t width =
        encoding == PositionEncoding::utf8 ? static_cast<uint32_t>(bytes) : (bytes == 4 ? 2 : 1);
    // A position inside a character falls back to its start: after "a", a four-byte character
    // takes UTF-16 units 1 and 2, so character 2 gives offset 1. A character past the line stops
    // before its break.
    if (units + width > position.character) break;
    units += width;
    i += bytes;
  }
  return base + i;
}

Position position_of(std::string_view text, std::span<const uint32_t> line_starts, uint32_t line,
                     uint32_t column, PositionEncoding encoding) {
  if (encoding == PositionEncoding::utf8) return Position{line, column};
  const std::string_view content = line_text(text, line_starts, line);
  const std::size_t end = std::min<std::size_t>(column, content.size());
  uint32_t units = 0;
  std::size_t i = 0;
  // A column inside a character counts the whole of it, so this rounds up where offset_of rounds
  // down.
  while (i < end) {
    const std::size_t bytes = sequence_bytes(static_cast<unsigned char>(content[i]));
    units += bytes == 4 ? 2 : 1;
    i += bytes;
  }
  // A column beyond the line (which the records never hold) keeps its excess as is.
  return Position{line,
                  units + static_cast<uint32_t>(column - std::min<std::size_t>(column, content.size()))};
}

Position position_at(std::string_view text, std::span<const uint32_t> line_starts, std::size_t offset,
                     PositionEncoding encoding) {
  const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const auto line = static_cast<uint32_t>(std::max<std::ptrdiff_t>(0, (after - line_starts.begin()) - 1));
  return position_of(text, line_starts, line, static_cast<uint32_t>(offset - line_starts[line]), encoding);
}

Position end_position(std::string_view text, std::span<const uint32_t> line_starts,
                      PositionEncoding encoding) {
  return position_at(text, line_starts, text.size(), encoding);
}

}  // namespace zorbel::lsp

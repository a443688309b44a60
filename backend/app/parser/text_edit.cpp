#include "app/parser/text_edit.h"

#include <algorithm>
#include <cstddef>

#include "app/parser/text.h"

namespace zorbel {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

TSPoint point(TextPoint p) { return TSPoint{p.row, p.column}; }

// The point of `offset` in `text`, given the point of `from` (<= offset).
TextPoint advance(TextPoint at, std::string_view text, std::size_t from, std::size_t offset) {
  const TextPoint more = end_point(text.substr(from, offset - from));
  if (more.row == 0) return TextPoint{at.row, at.column + more.column};
  return TextPoint{at.row + more.row, more.column};
}

}  // namespace

TSInputEdit minimal_edit(std::string_view old_text, std::string_view new_text) {
  const std::size_t shorter = std::min(old_text.size(), new_text.size());
  std::size_t prefix = static_cast<std::size_t>(
      std::mismatch(old_text.begin(), old_text.begin() + static_cast<std::ptrdiff_t>(shorter),
                    new_text.begin())
          .first -
      old_text.begin());
  // A character split by the edit belongs to the edit: back up to its first byte.
  while (prefix > 0 && prefix < old_text.size() && is_continuation(old_text[prefix])) --prefix;
  while (prefix > 0 && prefix < new_text.size() && is_continuation(new_text[prefix])) --prefix;

  std::size_t suffix = 0;
  const std::size_t max_suffix = shorter - prefix;
  while (suffix < max_suffix &&
         old_text[old_text.size() - 1 - suffix] == new_text[new_text.size() - 1 - suffix]) {
    ++suffix;
  }
  // Likewise the suffix starts on a character's first byte in both texts.
  while (suffix > 0 && (is_continuation(old_text[old_text.size() - suffix]) ||
                        is_continuation(new_text[new_text.size() - suffix]))) {
    --suffix;
  }

  const std::size_t old_end = old_text.size() - suffix;
  const std::size_t new_end = new_text.size() - suffix;
  const TextPoint start = end_point(old_text.substr(0, prefix));
  TSInputEdit edit{};
  edit.start_byte = static_cast<uint32_t>(prefix);
  edit.old_end_byte = static_cast<uint32_t>(old_end);
  edit.new_end_byte = static_cast<uint32_t>(new_end);
  edit.start_point = point(start);
  edit.old_end_point = point(advance(start, old_text, prefix, old_end));
  edit.new_end_point = point(advance(start, new_text, prefix, new_end));
  return edit;
}

}  // namespace zorbel

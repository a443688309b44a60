#include "app/parser/text.h"

#include "app/utf8.h"

namespace zorbel {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0 || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

TextPoint end_point(std::string_view text) {
  // string_view::find, not memchr: an empty view may carry a null pointer, which memchr
  // must never be given.
  TextPoint p;
  std::size_t line_start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    ++p.row;
    line_start = nl + 1;
  }
  p.column = static_cast<uint32_t>(text.size() - line_start);
  return p;
}

}  // namespace zorbel

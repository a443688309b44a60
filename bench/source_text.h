// Lines and columns of Python source as the language-server comparisons read them: lines are
// 0-based and split at line feeds, LSP characters count UTF-16 units.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel::bench::lsp_compare {

// The parts of `text` between the separators (one part when there is none).
inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// Line `line` (0-based) of `text`, without its line break; empty past the end.
inline std::string_view line_of(std::string_view text, int line) {
  std::size_t at = 0;
  for (int i = 0; i < line; ++i) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  const std::size_t end = text.find('\n', at);
  std::string_view out = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

// The byte offset in `line` of UTF-16 unit `character`.
inline std::size_t byte_column(std::string_view line, int character) {
  std::size_t i = 0;
  for (int units = 0; i < line.size() && units < character; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// The UTF-16 units of the first `bytes` bytes of `line` (all of it when it is shorter).
inline int utf16_column(std::string_view line, std::size_t bytes) {
  int units = 0;
  for (std::size_t i = 0; i < line.size() && i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// `s` without the blanks around it, cut to `at_most` bytes (then "..." follows).
inline std::string trimmed(std::string_view s, std::size_t at_most = 100) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
  return s.size() <= at_most ? std::string(s) : std::string(s.substr(0, at_most)) + "...";
}

}  // namespace zorbel::bench::lsp_compare

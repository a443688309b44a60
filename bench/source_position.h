// Where a name stands in a source text, as an LSP client asks for it: the drivers' one way to
// aim a request at a definition.
//
// Thread-safe: a pure function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorbel::bench {

// The (line, UTF-16 character) of `name` in the first line of `text` that starts with `prefix`.
// Throws std::runtime_error when no line does.
inline std::pair<int, int> position_of(const std::string& text, const std::string& prefix,
                                       const std::string& name) {
  std::size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) throw std::runtime_error("not found: " + prefix);
  ++at;
  const int line =
      static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  const std::size_t column = text.find(name, at) - at;
  int character = 0;
  for (std::size_t i = at; i < at + column; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    character += c >= 0xF0 ? 2 : 1;
  }
  return {line, character};
}

}  // namespace zorbel::bench

// Small string helpers shared across the layers.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorbel {

// `text` with the ASCII letters A-Z lowered; every other byte, UTF-8 included, kept as it is.
std::string ascii_lower(std::string_view text);

// Two lower-case hex digits per byte of `bytes`.
std::string hex_encode(const unsigned char* bytes, std::size_t size);

}  // namespace zorbel

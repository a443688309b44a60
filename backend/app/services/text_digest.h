// The key a text is cached and stored under.
//
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace zorbel {

// The result cache's key of a text: its SHA-256 as 64 lower-case hex digits.
std::string text_digest(std::string_view code);

}  // namespace zorbel

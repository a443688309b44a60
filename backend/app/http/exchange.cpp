/*
 * Finds a request header by a linear scan in arrival order.
 */
#include "app/http/exchange.h"

#include <algorithm>
#include <cctype>

namespace zorbel::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Without the cast, bytes above 127 could reach tolower as negative values, which is
    // undefined.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The returned view points into headers and is valid only while they are unchanged.
std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

}  // namespace zorbel::http

/*
 * Translates between file URIs, file-system paths and the keys documents are indexed by.
 * document_key decodes a URI with path_of_uri and sends the path through canonical_path; a URI
 * that path_of_uri refuses becomes a key as it is spelled. uri_of_key goes the other way and tells
 * the two kinds apart by a leading slash. canonical_path asks the file system, so its answer can
 * change when files or links do.
 */
#include "app/lsp/uri.h"

#include <stdlib.h>

#include <memory>

#include "app/utf8.h"

namespace zorbel::lsp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::optional<std::string> path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = uri[i] >= 'A' && uri[i] <= 'Z' ? static_cast<char>(uri[i] - 'A' + 'a') : uri[i];
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  if (!authority.empty() && authority != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  // The cut comes before decoding, so an escaped %23 survives as '#' in the path while a bare '#'
  // ends it.
  if (const std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos)
    rest = rest.substr(0, cut);
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\0') return std::nullopt;
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must lie inside rest: for "/%4", i + 2 is 3, the size, and the URI is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]);
    const int lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return path;
}

std::string uri_of_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path) {
    // Without the unsigned cast a byte from 0x80 up could be negative, and c >> 4 would index
    // before kHex. Byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// `base` (an absolute path) followed by the segments of `rest`, "." and ".." taken lexically.
std::string append_lexically(std::string base, std::string_view rest) {
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const std::size_t last = base.rfind('/');
      // "/a/b" becomes "/a", and both "/a" and "/" become "/": the root slash is kept, so base
      // does not run empty and back() stays valid.
      base.resize(last == 0 || last == std::string::npos ? 1 : last);
      continue;
    }
    if (base.back() != '/') base.push_back('/');
    base.append(segment);
  }
  return base;
}

}  // namespace

std::string canonical_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::string(path);
  // The longest prefix that the file system resolves, then the rest lexically.
  std::string head(path);
  std::size_t cut = head.size();
  for (;;) {
    // Tries the whole path, then one component less per turn: for "/a/b/c" where just "/a" exists,
    // realpath succeeds at cut 2 and "/b/c" is appended lexically. Given a null buffer, realpath
    // allocates the result, hence free.
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(head.substr(0, cut).c_str(), nullptr),
                                                        &::free);
    if (real) return append_lexically(real.get(), std::string_view(head).substr(cut));
    const std::size_t slash = head.rfind('/', cut - 1);
    if (slash == 0 || slash == std::string::npos) return append_lexically("/", head);
    cut = slash;
  }
}

std::string document_key(std::string_view uri) {
  if (std::optional<std::string> path = path_of_uri(uri)) return canonical_path(*path);
  return std::string(uri);
}

std::string display_name(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return sanitize_utf8(name);
}

std::string uri_of_key(std::string_view key) {
  if (!key.empty() && key.front() == '/') return uri_of_path(key);
  return std::string(key);
}

}  // namespace zorbel::lsp

/*
 * Collects decorator names per function in one left-to-right pass of an RE2 pattern, compiled on
 * first use, over the raw text. A pattern that does not compile or an exception midway gives an
 * empty map, not a partial one.
 */
#include "app/parser/decorator_scan.h"

#include <re2/re2.h>

namespace zorbel {
namespace {

const RE2& decorator_pattern() {
  static const RE2* pattern = [] {
    const std::string w = R"([\p{L}\p{N}_])";
    const std::string s =
        R"([\x{9}-\x{D}\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
    // With `@a.b` above `def f` the groups are `b` and `f`; `@b(1)` does not match, since only
    // white space may stand between name and line break.
    const std::string regex =
        "@(?:" + w + "+\\.)*(" + w + "+)" + s + "*\\n" + s + "*def" + s + "+(" + w + "+)";
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_max_mem(int64_t{64} << 20);  // room for the DFA of the Unicode classes
    return new RE2(regex, options);          // intentionally never freed: process lifetime
  }();
  return *pattern;
}

}  // namespace

DecoratorMap scan_decorators(std::string_view code) {
  DecoratorMap found;
  const RE2& pattern = decorator_pattern();
  if (!pattern.ok()) return found;
  re2::StringPiece input(code.data(), code.size());
  re2::StringPiece decorator;
  re2::StringPiece fname;
  try {
    while (RE2::FindAndConsume(&input, pattern, &decorator, &fname)) {
      found[std::string_view(fname.data(), fname.size())].emplace_back(decorator.data(), decorator.size());
    }
  } catch (...) {
    found.clear();
  }
  return found;
}

}  // namespace zorbel

/*
 * Builds a Settings through an injected lookup, leaving the struct's default wherever the lookup
 * finds nothing. HOST is taken as it stands, while integers and booleans are parsed strictly, and
 * the first bad value throws, so a partly read Settings is never returned. get_settings does this
 * over the real environment and then hands out the same object, so later changes to the
 * environment go unseen.
 */
#include "app/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "app/strings.h"

namespace zorbel {
namespace {

[[noreturn]] void fail(const std::string& var, const std::string& value, const char* expected) {
  throw std::runtime_error("invalid value for " + var + ": '" + value + "' (expected " + expected + ")");
}

int64_t parse_integer(const std::string& var, const std::string& value) {
  std::string_view text = value;
  // One optional sign: from_chars reads a "-" itself, a "+" is taken off here (and must not
  // leave a second sign behind, as in "+-5").
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') fail(var, value, "a decimal integer within 64 bits");
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use: "80x" yields 80 with no error, and only
  // the end check refuses it.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    fail(var, value, "a decimal integer within 64 bits");
  }
  return out;
}

// An empty value matches neither list, so it throws instead of counting as false.
bool parse_bool(const std::string& var, const std::string& value) {
  const std::string lower = ascii_lower(value);
  for (const char* yes : {"true", "1", "yes", "on", "t", "y"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"false", "0", "no", "off", "f", "n"}) {
    if (lower == no) return false;
  }
  fail(var, value, "true/false, 1/0, yes/no or on/off");
}

}  // namespace

Settings read_settings(const EnvLookup& lookup) {
  Settings s;
  auto integer = [&](const char* field, int64_t& target) {
    std::string var = std::string("ZORBEL_") + field;
    if (auto v = lookup(var)) target = parse_integer(var, *v);
  };
  if (auto v = lookup("ZORBEL_HOST")) s.HOST = *v;
  integer("PORT", s.PORT);
  if (auto v = lookup("ZORBEL_DEBUG")) s.DEBUG = parse_bool("ZORBEL_DEBUG", *v);
  integer("CACHE_TIMEOUT", s.CACHE_TIMEOUT);
  integer("MAX_FILE_SIZE", s.MAX_FILE_SIZE);
  integer("SESSION_TIMEOUT", s.SESSION_TIMEOUT);
  // Like integer, but refuses negatives; 0 passes. The target is written before the check, yet
  // fail throws and s is discarded.
  auto bound = [&](const char* field, int64_t& target) {
    std::string var = std::string("ZORBEL_") + field;
    if (auto v = lookup(var)) {
      target = parse_integer(var, *v);
      if (target < 0) fail(var, *v, "an integer of at least 0");
    }
  };
  bound("STATE_MB", s.STATE_MB);
  bound("CACHE_MB", s.CACHE_MB);
  bound("MAX_SESSIONS", s.MAX_SESSIONS);
  bound("PROJECT_CACHE_MB", s.PROJECT_CACHE_MB);
  bound("PARSE_THREADS", s.PARSE_THREADS);
  return s;
}

const Settings& get_settings() {
  // A function-local static: built once, thread-safe, and a throwing first call leaves it
  // unbuilt so the failure is reported again rather than hidden.
  static const Settings settings = read_settings([](const std::string& name) {
    // A variable set to nothing is still found, so an empty ZORBEL_PORT throws and does not keep
    // the default.
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  return settings;
}

}  // namespace zorbel

/*
 * Checks how read_settings turns named variables into a Settings value, with a map in place of the
 * process environment so that the real one is neither read nor changed. The read helper wraps the
 * map in a lookup function and can log the names asked for. The tests cover the defaults, single
 * variables compared over all fields, the spelling of names, the boolean words, and refusals,
 * which must quote the variable and its value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "app/config.h"

namespace zorbel {
namespace {

using Env = std::map<std::string, std::string>;

// An absent name gives nullopt, a present one gives its text even when empty. The tests rely on
// the difference: an empty ZORBEL_HOST is taken as the host, an empty ZORBEL_PORT is refused.
// Names are logged before the lookup, so missing ones are recorded too.
Settings read(const Env& env, std::vector<std::string>* asked = nullptr) {
  return read_settings([&](const std::string& name) -> std::optional<std::string> {
    if (asked) asked->push_back(name);
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  std::vector<std::string> asked;
  const Settings s = read({}, &asked);
  EXPECT_EQ(s.HOST, "0.0.0.0");
  EXPECT_EQ(s.PORT, 8000);
  EXPECT_TRUE(s.DEBUG);
  EXPECT_EQ(s.CACHE_TIMEOUT, 5000);
  EXPECT_EQ(s.MAX_FILE_SIZE, 1000000);
  EXPECT_EQ(s.SESSION_TIMEOUT, 3600);
  EXPECT_EQ(s.STATE_MB, 512);
  EXPECT_EQ(s.CACHE_MB, 256);
  EXPECT_EQ(s.MAX_SESSIONS, 10000);
  EXPECT_EQ(s.PROJECT_CACHE_MB, 256);
  EXPECT_EQ(s.PARSE_THREADS, 0);
  // Order and repeats count: a variable that is added, dropped, moved or looked up twice fails
  // here until the list matches.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "ZORBEL_HOST", "ZORBEL_PORT", "ZORBEL_DEBUG", "ZORBEL_CACHE_TIMEOUT",
                       "ZORBEL_MAX_FILE_SIZE", "ZORBEL_SESSION_TIMEOUT", "ZORBEL_STATE_MB", "ZORBEL_CACHE_MB",
                       "ZORBEL_MAX_SESSIONS", "ZORBEL_PROJECT_CACHE_MB", "ZORBEL_PARSE_THREADS"}));
}

// A field left out of this tuple goes unchecked in the test below, so a new setting belongs here
// as well.
auto fields(const Settings& s) {
  return std::tuple(s.HOST, s.PORT, s.DEBUG, s.CACHE_TIMEOUT, s.MAX_FILE_SIZE, s.SESSION_TIMEOUT, s.STATE_MB,
                    s.CACHE_MB, s.MAX_SESSIONS, s.PROJECT_CACHE_MB, s.PARSE_THREADS);
}

TEST(Settings, EachVariableIsReadAndOnlyIntoItsField) {
  struct Case {
    std::string var;
    std::string value;
    std::function<void(Settings&)> apply;
  };
  // Accepted edges sit among the plain values: a leading plus is allowed (+42 gives 42),
  // MAX_FILE_SIZE takes -1, and both ends of the signed 64-bit range fit SESSION_TIMEOUT.
  const std::vector<Case> cases = {
      {"ZORBEL_HOST", "127.0.0.2", [](Settings& s) { s.HOST = "127.0.0.2"; }},
      {"ZORBEL_HOST", "", [](Settings& s) { s.HOST = ""; }},
      {"ZORBEL_PORT", "9000", [](Settings& s) { s.PORT = 9000; }},
      {"ZORBEL_DEBUG", "false", [](Settings& s) { s.DEBUG = false; }},
      {"ZORBEL_CACHE_TIMEOUT", "2000", [](Settings& s) { s.CACHE_TIMEOUT = 2000; }},
      {"ZORBEL_CACHE_TIMEOUT", "0", [](Settings& s) { s.CACHE_TIMEOUT = 0; }},
      {"ZORBEL_MAX_FILE_SIZE", "-1", [](Settings& s) { s.MAX_FILE_SIZE = -1; }},
      {"ZORBEL_MAX_FILE_SIZE", "+42", [](Settings& s) { s.MAX_FILE_SIZE = 42; }},
      {"ZORBEL_SESSION_TIMEOUT", "9223372036854775807", [](Settings& s) { s.SESSION_TIMEOUT = INT64_MAX; }},
      {"ZORBEL_STATE_MB", "64", [](Settings& s) { s.STATE_MB = 64; }},
      {"ZORBEL_CACHE_MB", "0", [](Settings& s) { s.CACHE_MB = 0; }},
      {"ZORBEL_MAX_SESSIONS", "+3", [](Settings& s) { s.MAX_SESSIONS = 3; }},
      {"ZORBEL_PROJECT_CACHE_MB", "1", [](Settings& s) { s.PROJECT_CACHE_MB = 1; }},
      {"ZORBEL_PARSE_THREADS", "1", [](Settings& s) { s.PARSE_THREADS = 1; }},
      {"ZORBEL_SESSION_TIMEOUT", "-9223372036854775808", [](Settings& s) { s.SESSION_TIMEOUT = INT64_MIN; }},
  };
  for (const auto& c : cases) {
    // Starts from the type's own defaults, so a value that leaks into a second field breaks the
    // comparison.
    Settings expected;
    c.apply(expected);
    EXPECT_EQ(fields(read({{c.var, c.value}})), fields(expected)) << c.var << "=" << c.value;
  }
}

TEST(Settings, NamesAreCaseSensitive) {
  // The map matches names exactly, so a wrong result means the reader asked for another spelling.
  const Settings s = read({{"zorbel_cache_timeout", "1"},
                           {"Zorbel_CACHE_TIMEOUT", "2"},
                           {"ZORBEL_cache_timeout", "3"},
                           {"zorbel_session_timeout", "4"},
                           {"ZORBEL_Port", "5"},
                           {"zorbel_debug", "garbage"},
                           {"CACHE_TIMEOUT", "6"}});
  EXPECT_EQ(s.CACHE_TIMEOUT, 5000);
  EXPECT_EQ(s.SESSION_TIMEOUT, 3600);
  EXPECT_EQ(s.PORT, 8000);
  EXPECT_TRUE(s.DEBUG);
}

TEST(Settings, BooleanSpellingsInAnyCase) {
  struct Case {
    std::string value;
    bool expected;
  };
  // DEBUG is true by default, so only the false rows prove that the value was used; the true rows
  // prove that the word is not refused.
  const std::vector<Case> cases = {
      {"true", true},   {"TRUE", true},   {"True", true},   {"1", true},  {"yes", true}, {"YeS", true},
      {"on", true},     {"ON", true},     {"t", true},      {"T", true},  {"y", true},   {"Y", true},
      {"false", false}, {"FALSE", false}, {"False", false}, {"0", false}, {"no", false}, {"nO", false},
      {"off", false},   {"OfF", false},   {"f", false},     {"F", false}, {"n", false},  {"N", false},
  };
  for (const auto& c : cases) {
    const Settings s = read({{"ZORBEL_DEBUG", c.value}});
    EXPECT_EQ(s.DEBUG, c.expected) << "ZORBEL_DEBUG=" << c.value;
  }
}

TEST(Settings, MalformedValuesFailNamingVariableAndValue) {
  struct Case {
    std::string var;
    std::string value;
  };
  // Rows such as 80a0, 1e3 and yess begin with something valid and catch a parser that stops at
  // the first bad character. STATE_MB refuses the -1 that MAX_FILE_SIZE accepts.
  const std::vector<Case> cases = {
      {"ZORBEL_PORT", "80a0"},
      {"ZORBEL_PORT", "abc"},
      {"ZORBEL_PORT", ""},
      {"ZORBEL_PORT", "80.5"},
      {"ZORBEL_PORT", "0x50"},
      {"ZORBEL_PORT", "+-80"},
      {"ZORBEL_PORT", "--80"},
      {"ZORBEL_PORT", "+"},
      {"ZORBEL_PORT", "-"},
      {"ZORBEL_CACHE_TIMEOUT", "9223372036854775808"},   // one past the largest 64-bit value
      {"ZORBEL_CACHE_TIMEOUT", "-9223372036854775809"},  // one below the smallest
      {"ZORBEL_MAX_FILE_SIZE", "99999999999999999999999"},
      {"ZORBEL_SESSION_TIMEOUT", "1e3"},
      {"ZORBEL_STATE_MB", "-1"},
      {"ZORBEL_CACHE_MB", "many"},
      {"ZORBEL_MAX_SESSIONS", "-5"},
      {"ZORBEL_PARSE_THREADS", "-1"},
      {"ZORBEL_DEBUG", "maybe"},
      {"ZORBEL_DEBUG", ""},
      {"ZORBEL_DEBUG", "2"},
      {"ZORBEL_DEBUG", "yess"},
      {"ZORBEL_DEBUG", "tru"},
  };
  for (const auto& c : cases) {
    try {
      read({{c.var, c.value}});
      ADD_FAILURE() << c.var << "=" << c.value << " was accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.var), std::string::npos) << message;
      // The quotes matter for the empty value: a search for an empty string succeeds in any
      // message, a search for '' does not.
      EXPECT_NE(message.find("'" + c.value + "'"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace zorbel

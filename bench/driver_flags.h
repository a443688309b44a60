// The drivers' command-line flags: `--name=value` and bare `--name` switches.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <optional>
#include <string>

namespace zorbel::bench {

// The value of the first `--name=value` argument; nullopt when none is given.
inline std::optional<std::string> flag(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return std::nullopt;
}

// True when the argument `--name` is given.
inline bool has_switch(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == "--" + name) return true;
  }
  return false;
}

}  // namespace zorbel::bench

// Settings: values read once per process from ZORBEL_-prefixed environment variables.
//
// Thread-safe: get_settings() builds the one instance on its first call and never changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorbel {

struct Settings {
  std::string HOST = "0.0.0.0";
  int64_t PORT = 8000;
  bool DEBUG = true;
  int64_t CACHE_TIMEOUT = 5000;     // milliseconds
  int64_t MAX_FILE_SIZE = 1000000;  // bytes of UTF-8 text
  int64_t SESSION_TIMEOUT = 3600;   // seconds
  // Bounds on what the server keeps between requests.
  int64_t STATE_MB = 512;          // file states (texts and parse trees), least recently used out first
  int64_t CACHE_MB = 256;          // cached analysis records, least recently stored out first
  int64_t MAX_SESSIONS = 10000;    // navigation sessions, least recently stored out first
  int64_t PROJECT_CACHE_MB = 256;  // other files' analyses kept for project requests, by text digest
  // Threads that parse one request's files side by side, the request's own included; 0: one per
  // hardware thread.
  int64_t PARSE_THREADS = 0;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the settings through `lookup`, names matched case-sensitively ("ZORBEL_" + field).
// Integers are decimal with an optional sign and must fit in 64 bits; DEBUG accepts
// true/false, 1/0, yes/no, on/off, t/f, y/n in any letter case; STATE_MB, CACHE_MB,
// MAX_SESSIONS, PROJECT_CACHE_MB and PARSE_THREADS must not be negative (the others may be).
// Throws std::runtime_error naming the variable and its value when one cannot be read as its
// type or is a negative value of one of those five.
Settings read_settings(const EnvLookup& lookup);

// The process's settings, read from the real environment on the first call.
// Throws what read_settings throws; a later call then tries again.
const Settings& get_settings();

}  // namespace zorbel

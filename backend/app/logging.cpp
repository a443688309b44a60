/*
 * Hands out named stderr loggers and renders values for their lines. A lookup first runs the
 * one-time level setup, then takes the logger from spdlog's registry or creates it there. The
 * rendering functions share no state; the JSON ones quote through the common escaper.
 */
#include "app/logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

#include "app/json_writer.h"

namespace zorbel {

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes before the environment is read because the later call wins; in reverse order this
    // would undo SPDLOG_LEVEL.
    spdlog::set_level(spdlog::level::warn);
    spdlog::cfg::load_env_levels();
  });
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  init_logging();
  if (auto existing = spdlog::get(name)) return existing;
  static std::mutex create_mutex;
  std::lock_guard lock(create_mutex);
  // Another thread may have registered the name since the first lookup, and spdlog throws on a
  // duplicate.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_logger_mt(name);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%n] %v");
  return logger;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned cast keeps UTF-8 bytes, negative where char is signed, out of the escapes.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High nibble first: 0x1B becomes \x1b.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string json_optional(const std::optional<std::string>& value) {
  return value ? json_quote(*value) : std::string("null");
}

std::string json_optional(const std::optional<std::string_view>& value) {
  return value ? json_quote(*value) : std::string("null");
}

std::string json_string_list(const std::vector<std::string>& items) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  for (const auto& item : items) w.String(item.data(), static_cast<rapidjson::SizeType>(item.size()));
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace zorbel

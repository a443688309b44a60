// Named loggers, one per module, writing to stderr as "time level [name] message".
//
// Thread-safe. The default level is warning so that the per-call info lines of analysis cost
// nothing on a busy editor; SPDLOG_LEVEL (for example SPDLOG_LEVEL=info, or
// SPDLOG_LEVEL=app.parser=debug) raises it per logger. Lists and maps in log lines are JSON;
// build them only behind `should_log` so that a level that is off costs nothing.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel {

// The logger of that name, created on first use with the process-wide level settings.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Reads SPDLOG_LEVEL once; later get_logger calls apply it. Idempotent.
void init_logging();

// Text from outside (ids, paths, names) as a log argument: control characters are written as
// escapes (\n, \r, \t, \xNN), so no request can start a log line of its own. Formatted only
// when the line is written.
struct LogText {
  std::string_view text;
};
inline LogText log_text(std::string_view text) { return LogText{text}; }
inline LogText log_text(const std::string& text) { return LogText{text}; }
inline LogText log_text(const char* text) { return LogText{text}; }
inline LogText log_text(const std::optional<std::string>& text) {
  return LogText{text ? std::string_view(*text) : std::string_view("null")};
}
std::string escape_controls(std::string_view text);

// JSON renderings for log lines.
std::string json_string_list(const std::vector<std::string>& items);
std::string json_optional(const std::optional<std::string>& value);  // "null" or a JSON string
std::string json_optional(const std::optional<std::string_view>& value);

}  // namespace zorbel

template <>
struct fmt::formatter<zorbel::LogText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zorbel::LogText& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zorbel::escape_controls(value.text), ctx);
  }
};

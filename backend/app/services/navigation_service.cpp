#include "app/services/navigation_service.h"

#include <exception>
#include <utility>

#include "app/logging.h"
#include "app/strings.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.navigation_service");
  return log;
}

// Directions compare after ASCII lowering. No non-ASCII character lowers to a single ASCII
// letter of "first", "next", "prev" or "exit", so a Unicode-aware lowering would compare the same.
std::string lowered(const std::string& text) { return ascii_lower(text); }

// Floor modulo: the result has the sign of `m` (or is 0). REQUIRES: m != 0.
// Never overflows: INT64_MIN % -1 is avoided, and the correction adds values of opposite sign.
int64_t floor_mod(int64_t a, int64_t m) {
  if (m == -1) return 0;
  const int64_t r = a % m;
  return (r != 0 && ((r < 0) != (m < 0))) ? r + m : r;
}

NavigationResult not_on_a_caller(std::string function_name, std::string message) {
  NavigationResult result;
  result.line = std::nullopt;
  result.column = std::nullopt;
  result.index = -1;
  result.total = 0;
  result.function_name = std::move(function_name);
  result.message = std::move(message);
  return result;
}

}  // namespace

NavigationService::NavigationService(NavigationSessionManager& sessions, RecordSource records)
    : sessions_(sessions), records_(std::move(records)) {}

NavigationResult NavigationService::navigate(const FileId& file_id, const std::string& function_name,
                                             int64_t current_index, const std::string& direction,
                                             std::string_view code) {
  // Leaving: no callers are asked for; the store logs the clearing.
  if (lowered(direction) == "exit") {
    sessions_.clear_session(file_id);
    return not_on_a_caller("", "Exited navigation mode");
  }

  // Only the caller look-up is guarded; its failure leaves the store as it was.
  std::vector<CallerPosition> callers;
  try {
    callers = get_caller_context(code, function_name);
  } catch (const std::exception& e) {
    logger()->error("Failed to get caller context for {}: {}", log_text(function_name), e.what());
    return not_on_a_caller(function_name, "Analysis failed");
  } catch (...) {
    logger()->error("Failed to get caller context for {}: {}", log_text(function_name), "unknown error");
    return not_on_a_caller(function_name, "Analysis failed");
  }

  const auto count = static_cast<int64_t>(callers.size());
  if (count == 0) {
    sessions_.clear_session(file_id);
    std::string message = "No callers found for '" + function_name + "'";
    logger()->info("{}", log_text(message));
    return not_on_a_caller(function_name, std::move(message));
  }

  const int64_t target = calculate_target_index(direction, current_index, count);
  if (target < 0 || target >= count) {
    sessions_.clear_session(file_id);
    logger()->warn("Invalid target index {} for {} callers", target, count);
    return not_on_a_caller(function_name, "Invalid navigation state");
  }

  const CallerPosition& position = callers[static_cast<std::size_t>(target)];
  sessions_.set_session(file_id, NavigationSession{function_name, target});
  logger()->info("Navigated to caller {}/{} for '{}' at line {}, col {}", target + 1, count,
                 log_text(function_name), position.line, position.column);

  NavigationResult result;
  result.line = position.line;
  result.column = position.column;
  result.index = target;
  result.total = count;
  result.function_name = function_name;
  result.message = build_navigation_message(function_name, target, count);
  return result;
}

int64_t calculate_target_index(const std::string& direction, int64_t current_index, int64_t total) {
  const std::string dir = lowered(direction);
  if (total == 0) return -1;
  // Reduce first, then step: the reduced index lies strictly between -|total| and |total|, so
  // adding or subtracting 1 cannot overflow. (i - 1 + total) mod total equals (i - 1) mod total.
  if (dir == "next") return floor_mod(floor_mod(current_index, total) + 1, total);
  if (dir == "prev") return floor_mod(floor_mod(current_index, total) - 1, total);
  return 0;  // "first" and any other direction
}

std::string build_navigation_message(const std::string& function_name, int64_t index, int64_t total) {
  // index + 1 without overflow for any int64 index.
  const std::string number =
      index < INT64_MAX ? std::to_string(index + 1) : std::to_string(static_cast<uint64_t>(index) + 1);
  return "Caller " + number + " of " + std::to_string(total) + " for '" + function_name + "'";
}

std::vector<CallerPosition> NavigationService::get_caller_context(std::string_view code,
                                                                  const std::string& function_name) {
  const RecordPtr record = records_(code);
  const auto callers = record->callers_by_func.find(function_name);
  return callers ? callers->entries() : std::vector<CallerPosition>{};
}

}  // namespace zorbel

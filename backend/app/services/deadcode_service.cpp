/*
 * Judges each function entry by the caller positions stored under its name. dead_by_entry makes
 * the decision and fills one slot per entry, find_unused_functions drops the empty slots, and
 * get_report counts what remains. No result is kept, so each request scans the record again.
 * Entries that share a name share one caller list and so get the same verdict.
 */
#include "app/services/deadcode_service.h"

#include <string>
#include <string_view>

#include "app/logging.h"
#include "app/parser/record_json.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.deadcode_service");
  return log;
}

// Names never reported: entry points, and dunder names, which Python calls implicitly. The two
// ends may share characters, so "__" and "___" count as dunder names.
bool is_excluded(std::string_view name) {
  if (name == "main" || name == "__init__" || name == "__main__") return true;
  // Both ends must match: "__call__" is excluded, while "__helper" can still be reported.
  return name.starts_with("__") && name.ends_with("__");
}

}  // namespace

DeadCodeService::DeadCodeService(const AnalysisRecord* analysis_result, bool resolved_callers)
    : analysis_(analysis_result), resolved_callers_(resolved_callers) {
  const auto& log = logger();
  // Leaves before the key lists are turned into text that no one would log.
  if (!log->should_log(spdlog::level::info)) return;
  if (analysis_ == nullptr) {
    log->info("DeadCodeService initialized with analysis: None");
    return;
  }
  log->info("DeadCodeService initialized with analysis: {}", json_string_list(record_keys(*analysis_)));
  log->info("Functions count: {}", analysis_->functions.size());
  log->info("Callers by func keys: {}", json_string_list(analysis_->callers_by_func.keys()));
}

const AnalysisRecord& DeadCodeService::analysis() const {
  // With a null record the loops see no functions and both totals come out 0.
  return analysis_ != nullptr ? *analysis_ : empty_record();
}

DeadCodeReport DeadCodeService::get_report() const {
  DeadCodeReport report;
  // Filled first, because total_unused is its size.
  report.dead_functions = find_unused_functions();
  report.total_unused = static_cast<int64_t>(report.dead_functions.size());
  report.total_functions = static_cast<int64_t>(analysis().functions.size());
  logger()->info("Dead code analysis: {} unused out of {} total functions", report.total_unused,
                 report.total_functions);
  return report;
}

std::vector<DeadFunction> DeadCodeService::find_unused_functions() const {
  std::vector<DeadFunction> dead;
  // The returned vector lives until the loop ends, so its elements can be moved out.
  for (std::optional<DeadFunction>& function : dead_by_entry()) {
    if (function) dead.push_back(std::move(*function));
  }
  return dead;
}

std::vector<std::optional<DeadFunction>> DeadCodeService::dead_by_entry() const {
  const auto& log = logger();
  const bool info = log->should_log(spdlog::level::info);
  const bool debug = log->should_log(spdlog::level::debug);
  const AnalysisRecord& record = analysis();

  if (info) {
    std::vector<std::string> names;
    names.reserve(record.functions.size());
    for (const FunctionView function : record.functions) names.emplace_back(function.name());
    log->info("DEBUG: Functions found: {}", json_string_list(names));
    log->info("DEBUG: Callers map keys: {}", json_string_list(record.callers_by_func.keys()));
  }

  // Slot i belongs to entry i; each continue before an assignment leaves it empty, meaning not
  // dead.
  std::vector<std::optional<DeadFunction>> dead(record.functions.size());
  for (std::size_t i = 0; i < record.functions.size(); ++i) {
    const FunctionView function = record.functions[i];
    const std::string_view name = function.name();
    if (name.empty() || is_excluded(name)) continue;
    const std::optional<PositionList> callers = record.callers_by_func.find(name);
    // A name without an entry and one with an empty list both count as 0.
    const std::size_t count = callers ? callers->size() : 0;
    if (info) log->info("DEBUG: Function {} has {} callers", log_text(name), count);
    // Resolved callers mark each position; a function whose callers are all only possible is
    // reported with their count.
    std::size_t resolved = 0;
    bool stated = false;
    if (callers) {
      for (const PositionView p : *callers) {
        stated = stated || p.confidence() != CallerConfidence::unstated;
        // An unstated position counts as resolved, so a record without confidence marks treats
        // every caller as real. Two possible callers give resolved 0 and a report with count 2;
        // one possible and one unstated give 1, and the function is kept.
        if (p.confidence() != CallerConfidence::possible) ++resolved;
      }
    }
    if (resolved > 0) continue;
    if ((stated || resolved_callers_) && count > 0) {
      dead[i] = DeadFunction{std::string(name), function.line(), function.end_line(),
                             "Function '" + std::string(name) + "' has only possible callers (" +
                                 std::to_string(count) + ") - their receiver types are unknown",
                             static_cast<int64_t>(count)};
      continue;
    }
    // Here count is 0, since positions that are neither resolved nor possible do not exist. The
    // explicit 0 tells a reader that resolution found no possible callers.
    if (stated || resolved_callers_) {
      dead[i] = DeadFunction{std::string(name), function.line(), function.end_line(),
                             "Unused function '" + std::string(name) + "' (0 callers) - safe to delete?", 0};
      continue;
    }
    // Without resolution the possible count stays unset rather than 0.
    dead[i] = DeadFunction{std::string(name), function.line(), function.end_line(),
                           "Unused function '" + std::string(name) + "' (0 callers) - safe to delete?",
                           std::nullopt};
    if (debug) log->debug("Found unused function: {} at line {}", log_text(name), function.line());
  }
  return dead;
}

}  // namespace zorbel

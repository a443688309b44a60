/*
 * Turns an analysis record into the ranges an editor marks for one function. Callers come from the
 * record's call entries matched by name, with stored positions as the second source; callees come
 * from the calls that fall inside the given lines. Both passes walk the record in its own order
 * and copy what they need into the result, so the highlights do not depend on the record
 * afterwards.
 */
#include "app/services/highlighting_service.h"

#include <limits>
#include <string_view>
#include <unordered_set>

#include "app/logging.h"
#include "app/parser/record_json.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  // Made on the first call and then reused; the language makes this initialisation safe when
  // several threads arrive together.
  static const auto log = get_logger("app.services.highlighting_service");
  return log;
}

// start + the byte length of `name`, held at the largest column rather than overflowing.
int64_t past_name(int64_t start, std::string_view name) {
  const auto width = static_cast<int64_t>(name.size());
  // Compares before adding, because signed overflow is undefined. A start of 10 with a 4-byte name
  // gives 14; a start 2 below the maximum with that name gives the maximum.
  if (start > std::numeric_limits<int64_t>::max() - width) return std::numeric_limits<int64_t>::max();
  return start + width;
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }
bool non_empty(const std::optional<std::string_view>& text) { return text && !text->empty(); }

}  // namespace

// A null record is replaced here, so the methods below can dereference analysis_ without a check.
HighlightingService::HighlightingService(const AnalysisRecord* analysis_result, bool resolved_callers)
    : analysis_(analysis_result != nullptr ? analysis_result : &empty_record()),
      resolved_callers_(resolved_callers) {}

HighlightResult HighlightingService::get_highlights(
    const std::string& function_name, const std::optional<FunctionLines>& function_lines) const {
  HighlightResult result;
  result.callers = caller_highlights(function_name);
  result.callees = callee_highlights(function_lines);
  result.total_callers = static_cast<int64_t>(result.callers.size());
  result.total_callees = static_cast<int64_t>(result.callees.size());
  logger()->debug("Highlights for '{}': callers={} callees={}", log_text(function_name), result.total_callers,
                  result.total_callees);
  return result;
}

std::vector<HighlightInfo> HighlightingService::caller_highlights(const std::string& function_name) const {
  const auto& log = logger();
  // The pass below writes lines per call entry; decide once whether they are wanted.
  const bool info = log->should_log(spdlog::level::info);
  const bool warn = log->should_log(spdlog::level::warn);
  const AnalysisRecord& record = *analysis_;
  const bool record_has_path = non_empty(record.file_path);

  std::vector<HighlightInfo> highlights;

  if (info) {
    log->info("Processing {} calls for function {}", record.calls.size(), log_text(function_name));
    std::vector<std::string> names;
    names.reserve(record.calls.size());
    for (const CallView call : record.calls) names.emplace_back(call.name());
    log->info("Available calls: {}", json_string_list(names));
  }

  for (const CallView call : record.calls) {
    // Leaves the list empty, which is what sends resolved callers into the callers_by_func branch
    // below.
    if (resolved_callers_) break;  // resolution's callers are positions, some not of calls
    if (info)
      log->info("Checking call: {} against target: {}", log_text(call.name()), log_text(function_name));
    if (call.name() != function_name) continue;

    HighlightInfo highlight;
    highlight.line = call.line();
    highlight.type = HighlightKind::caller;
    highlight.function_name = function_name;
    // Call-entry columns are taken as they are; only the fallback below normalises.
    highlight.range = HighlightRange{call.line(), call.column(), call.end_column()};
    // A cross-file call without a usable path is still listed, but with no file path: giving it
    // the record's own path would point the editor at the wrong file.
    if (call.is_cross_file()) {
      if (const auto path = call.file_path(); non_empty(path)) {
        highlight.file_path = std::string(*path);
        if (info) log->info("Adding cross-file caller with file path: {}", log_text(*path));
      } else if (warn) {
        log->warn("Cross-file caller missing file_path: {}", to_json(call));
      }
    } else if (record_has_path) {
      highlight.file_path = record.file_path;
      if (info) log->info("Adding regular caller with file path: {}", log_text(*record.file_path));
    } else if (info) {
      log->info("Adding regular caller without file path");
    }
    highlights.push_back(std::move(highlight));
  }
  if (info) log->info("Found {} highlights from calls array", highlights.size());

  // The two sources are never mixed: a single matching call entry is enough to keep every stored
  // position out of the result.
  if (highlights.empty()) {
    // Callers known only by position, such as the functions nested in a decorator, which are
    // credited with the calls of the functions it decorates.
    const std::optional<PositionList> positions = record.callers_by_func.find(function_name);
    const std::size_t count = positions ? positions->size() : 0;
    if (info) log->info("Falling back to callers_by_func with {} positions", count);
    if (positions) {
      highlights.reserve(positions->size());
      for (const PositionView position : *positions) {
        HighlightInfo highlight;
        highlight.line = position.line();
        highlight.type = HighlightKind::caller;
        highlight.function_name = function_name;
        // Stored positions may lack columns, so they go through the normalising helper, which can
        // fall back on the width of the name.
        highlight.range =
            build_highlight_range(position.line(), function_name, position.column(), position.end_column());
        // Set only in this branch; highlights built from call entries keep the default confidence.
        highlight.confidence = position.confidence();
        // A position that names a file stands in that file, never in the analysed one.
        if (const auto path = position.file_path()) {
          if (!path->empty()) {
            highlight.file_path = std::string(*path);
            if (info)
              log->info("Adding cross-file caller from callers_by_func with file path: {}", log_text(*path));
          } else if (warn) {
            log->warn("Cross-file caller from callers_by_func missing file_path: {}", to_json(position));
          }
        } else if (record_has_path) {
          highlight.file_path = record.file_path;
          if (info) log->info("Adding regular caller with file path: {}", log_text(*record.file_path));
        }
        highlights.push_back(std::move(highlight));
      }
    }
  }

  if (info) log->info("Returning {} total highlights", highlights.size());
  return highlights;
}

std::vector<HighlightInfo> HighlightingService::callee_highlights(
    const std::optional<FunctionLines>& function_lines) const {
  std::vector<HighlightInfo> highlights;
  if (!function_lines) return highlights;
  const int64_t start = function_lines->line;
  const int64_t end = function_lines->end_line;
  // Lines count from 1, so zero or less means no usable range. A reversed range such as 9 to 4
  // passes this check, but no call can match it, and the result is empty as well.
  if (start <= 0 || end <= 0) return highlights;

  const AnalysisRecord& record = *analysis_;
  // Holds views into the record's names rather than copies, so it relies on the record staying
  // unchanged during this call. The set spares a scan of all functions for each call.
  std::unordered_set<std::string_view> defined;
  defined.reserve(record.functions.size());
  for (const FunctionView function : record.functions) defined.insert(function.name());

  for (const CallView call : record.calls) {
    if (call.line() <= 0 || call.line() < start || call.line() > end) continue;
    // Calls to names the record does not define, such as library functions, are left out. The
    // match is by name alone, so a call whose name equals a defined function's is kept whatever it
    // really refers to.
    if (!defined.contains(call.name())) continue;
    HighlightInfo highlight;
    highlight.line = call.line();
    highlight.type = HighlightKind::callee;
    highlight.function_name = std::string(call.name());
    highlight.range = HighlightRange{call.line(), call.column(), call.end_column()};
    highlights.push_back(std::move(highlight));
  }
  return highlights;
}

HighlightRange build_highlight_range(int64_t line, const std::string& function_name,
                                     std::optional<int64_t> column, std::optional<int64_t> end_column) {
  // The start is settled first because the end is judged against it. For the name "load", column 4
  // with end 2 gives 4 to 8, since the end lies before the start; column -1 with no end gives 0 to
  // 4. An end equal to the start is accepted and yields an empty range.
  const int64_t start = column && *column >= 0 ? *column : 0;
  const int64_t end = end_column && *end_column >= start ? *end_column : past_name(start, function_name);
  return HighlightRange{line, start, end};
}

}  // namespace zorbel

/*
 * Turns one analysis record into a lens item per named function: its lines, its caller and callee
 * counts, and the title and tooltip made from them. The per-entry pass does the work, and the
 * public list is that pass with its empty slots dropped. Callers are looked up by name in the
 * record's map, while callees are counted by which call lines fall inside the function's own
 * lines. The service keeps a pointer to the record, so the record must outlive it; a null pointer
 * reads as an empty record.
 */
#include "app/services/codelens_service.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "app/logging.h"
#include "app/parser/record_json.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.codelens_service");
  return log;
}

// The lines of the calls that name a defined function, sorted, so that the calls within any
// line range are counted by two binary searches instead of a pass over every call.
class CalleeLines {
 public:
  // The set holds views of the names, not copies, and ends with the constructor; only line numbers
  // are kept.
  CalleeLines(const FunctionList& functions, const CallList& calls) {
    std::unordered_set<std::string_view> defined;
    defined.reserve(functions.size());
    for (const FunctionView function : functions) defined.insert(function.name());
    for (const CallView call : calls) {
      // Duplicates stay in, so two calls on one line count as two.
      if (defined.contains(call.name())) lines_.push_back(call.line());
    }
    // Both searches in count() rely on this order.
    std::sort(lines_.begin(), lines_.end());
  }

  // The number of those calls with start_line <= line <= end_line.
  int64_t count(int64_t start_line, int64_t end_line) const {
    if (end_line < start_line) return 0;
    const auto first = std::lower_bound(lines_.begin(), lines_.end(), start_line);
    const auto last = std::upper_bound(first, lines_.end(), end_line);
    return static_cast<int64_t>(last - first);
  }

 private:
  std::vector<int64_t> lines_;
};

}  // namespace

CodeLensService::CodeLensService(const AnalysisRecord* analysis_result) : analysis_(analysis_result) {}

const AnalysisRecord& CodeLensService::analysis() const {
  return analysis_ != nullptr ? *analysis_ : empty_record();
}

std::vector<CodeLensItem> CodeLensService::get_codelens_data() const {
  std::vector<CodeLensItem> items;
  for (std::optional<CodeLensItem>& item : items_by_entry()) {
    // Dropping empty slots means an index here no longer matches the record's function entries.
    if (item) items.push_back(std::move(*item));
  }
  // A record without functions has said so already.
  if (!analysis().functions.empty()) logger()->info("Generated {} CodeLens items", items.size());
  return items;
}

std::vector<std::optional<CodeLensItem>> CodeLensService::items_by_entry() const {
  const auto& log = logger();
  const AnalysisRecord& record = analysis();
  const auto& functions = record.functions;
  const auto& calls = record.calls;
  const auto& callers = record.callers_by_func;

  // The level is checked first so that the key list is not built when info messages are off.
  if (log->should_log(spdlog::level::info)) {
    // A null record has no keys at all.
    const auto keys = analysis_ != nullptr ? record_keys(*analysis_) : std::vector<std::string>{};
    log->info("[CodeLens] analysis keys: {}", json_string_list(keys));
    log->info("[CodeLens] functions count: {}  calls count: {}  callers_map size: {}", functions.size(),
              calls.size(), callers.size());
  }

  std::vector<std::optional<CodeLensItem>> items;
  if (functions.empty()) {
    log->warn("[CodeLens] No functions available in analysis; returning 0 items");
    return items;
  }

  const bool debug = log->should_log(spdlog::level::debug);
  // Built once before the loop, so each function costs two searches rather than a scan of the
  // calls.
  const CalleeLines callee_lines(functions, calls);
  items.reserve(functions.size());
  for (const FunctionView function : functions) {
    if (function.name().empty()) {
      if (debug) log->debug("[CodeLens] Skipping malformed function entry: {}", to_json(function));
      // An empty slot keeps index i of the result on function entry i of the record.
      items.emplace_back();
      continue;
    }
    // The lookup is by name alone, so functions that share a name get the same caller count; a
    // name without an entry gets 0.
    const std::optional<PositionList> positions = callers.find(function.name());
    CodeLensItem item;
    item.name = std::string(function.name());
    item.line = function.line();
    item.end_line = function.end_line();
    item.caller_count = positions ? static_cast<int64_t>(positions->size()) : 0;
    // Counts calls, not distinct callees: a function calling one helper three times gets 3, and
    // calls inside a nested function's lines count for the outer one too.
    item.callee_count = callee_lines.count(function.line(), function.end_line());
    item.title = build_codelens_title(item.caller_count, item.callee_count);
    item.tooltip = build_codelens_tooltip(item.name, item.caller_count, item.callee_count);
    if (debug) {
      log->debug("[CodeLens] Built item for {}: callers={}, callees={}", log_text(item.name),
                 item.caller_count, item.callee_count);
    }
    items.push_back(std::move(item));
  }
  return items;
}

int64_t CodeLensService::TEST_count_callees_in_range(const std::vector<CallEntry>& calls, int64_t start_line,
                                                     int64_t end_line) const {
  return CalleeLines(analysis().functions, CallList(calls)).count(start_line, end_line);
}

// Counts of 2 and 3 give "↑ 2 callers • ↓ 3 callees". The space after each escape also ends it,
// since a hex escape takes in every hex digit that follows.
std::string build_codelens_title(int64_t caller_count, int64_t callee_count) {
  // U+2191 UPWARDS ARROW, U+2022 BULLET, U+2193 DOWNWARDS ARROW, in UTF-8.
  return "\xE2\x86\x91 " + std::to_string(caller_count) + " callers \xE2\x80\xA2 \xE2\x86\x93 " +
         std::to_string(callee_count) + " callees";
}

std::string build_codelens_tooltip(const std::string& function_name, int64_t caller_count,
                                   int64_t callee_count) {
  std::string tooltip = "Function: " + function_name;
  tooltip += " | Called by " + std::to_string(caller_count) + " location(s)";
  tooltip += " | Calls " + std::to_string(callee_count) + " function(s)";
  // The closing hint depends on caller_count alone, whatever callee_count is.
  tooltip += caller_count > 0 ? " | Click to navigate to callers" : " |  Unused function - consider removing";
  return tooltip;
}

}  // namespace zorbel

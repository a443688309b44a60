// Response records of the view routes (highlight, navigate, dead code, CodeLens): plain structs
// with their writers, which emit compact JSON with keys in declared order.
//
// Thread-safe: pure functions over values.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zorbel {

struct HighlightRange {
  int64_t line = 0;
  int64_t start_column = 0;
  int64_t end_column = 0;
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};
void PrintTo(const HighlightRange& range, std::ostream* os);

// Where a highlight stands: a call of the chosen function, or a call it makes; written as
// "caller" / "callee".
enum class HighlightKind { caller, callee };
inline const char* highlight_kind_name(HighlightKind kind) {
  return kind == HighlightKind::caller ? "caller" : "callee";
}

struct HighlightInfo {
  int64_t line = 0;
  HighlightKind type = HighlightKind::caller;
  std::optional<std::string> function_name;
  HighlightRange range;
  std::optional<std::string> file_path;
  friend bool operator==(const HighlightInfo&, const HighlightInfo&) = default;
};
void PrintTo(const HighlightInfo& info, std::ostream* os);

struct HighlightResult {
  std::vector<HighlightInfo> callers;
  std::vector<HighlightInfo> callees;
  int64_t total_callers = 0;
  int64_t total_callees = 0;
  friend bool operator==(const HighlightResult&, const HighlightResult&) = default;
};
void PrintTo(const HighlightResult& result, std::ostream* os);

struct NavigationResult {
  std::optional<int64_t> line;    // always written; null when not on a caller
  std::optional<int64_t> column;  // null when absent
  int64_t index = -1;
  int64_t total = 0;
  std::string function_name;
  std::string message;
  friend bool operator==(const NavigationResult&, const NavigationResult&) = default;
};
void PrintTo(const NavigationResult& result, std::ostream* os);

// What closing a file forgot: `known` is true when the server held anything of it (a file
// state, a last text or a navigation session).
struct CloseResult {
  std::string file_id;
  bool known = false;
  friend bool operator==(const CloseResult&, const CloseResult&) = default;
};
void PrintTo(const CloseResult& result, std::ostream* os);

struct DeadFunction {
  std::string name;
  int64_t line = 0;
  int64_t end_line = 0;
  std::string message;
  friend bool operator==(const DeadFunction&, const DeadFunction&) = default;
};
void PrintTo(const DeadFunction& function, std::ostream* os);

struct DeadCodeReport {
  std::vector<DeadFunction> dead_functions;
  int64_t total_unused = 0;
  int64_t total_functions = 0;
  friend bool operator==(const DeadCodeReport&, const DeadCodeReport&) = default;
};
void PrintTo(const DeadCodeReport& report, std::ostream* os);

struct CodeLensItem {
  std::string name;
  int64_t line = 0;
  int64_t end_line = 0;
  int64_t caller_count = 0;
  int64_t callee_count = 0;
  std::string title;
  std::string tooltip;
  friend bool operator==(const CodeLensItem&, const CodeLensItem&) = default;
};
void PrintTo(const CodeLensItem& item, std::ostream* os);

struct CodeLensResult {
  std::vector<CodeLensItem> items;
  int64_t total_items = 0;
  friend bool operator==(const CodeLensResult&, const CodeLensResult&) = default;
};
void PrintTo(const CodeLensResult& result, std::ostream* os);

// Writers: compact JSON, keys in declared order. A HighlightInfo leaves out function_name and
// file_path when absent; a NavigationResult always writes line and column, null when absent.
std::string write_highlight_result(const HighlightResult& result);
std::string write_navigation_result(const NavigationResult& result);
std::string write_dead_code_report(const DeadCodeReport& report);
std::string write_codelens_result(const CodeLensResult& result);
std::string write_close_result(const CloseResult& result);

}  // namespace zorbel

// The results of the backend's views (highlights, navigation, dead code, CodeLens, closing a
// file): plain structs in the program's own terms. Lines count from 1, columns are byte offsets
// within their line; a file path is present only where a result stands in another file.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/parser/record.h"

namespace zorbel {

struct HighlightRange {
  int64_t line = 0;
  int64_t start_column = 0;
  int64_t end_column = 0;
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};

// Where a highlight stands: a call of the chosen function, or a call it makes.
enum class HighlightKind { caller, callee };

struct HighlightInfo {
  int64_t line = 0;
  HighlightKind type = HighlightKind::caller;
  std::optional<std::string> function_name;
  HighlightRange range;
  std::optional<std::string> file_path;
  CallerConfidence confidence = CallerConfidence::unstated;  // stated for resolved callers
  friend bool operator==(const HighlightInfo&, const HighlightInfo&) = default;
};

struct HighlightResult {
  std::vector<HighlightInfo> callers;
  std::vector<HighlightInfo> callees;
  int64_t total_callers = 0;
  int64_t total_callees = 0;
  friend bool operator==(const HighlightResult&, const HighlightResult&) = default;
};

struct NavigationResult {
  std::optional<int64_t> line;    // always written; null when not on a caller
  std::optional<int64_t> column;  // null when absent
  int64_t index = -1;
  int64_t total = 0;
  std::string function_name;
  std::string message;
  friend bool operator==(const NavigationResult&, const NavigationResult&) = default;
};

// What closing a file forgot: `known` is true when the server held anything of it (a file
// state, a last text or a navigation session).
struct CloseResult {
  std::string file_id;
  bool known = false;
  friend bool operator==(const CloseResult&, const CloseResult&) = default;
};

struct DeadFunction {
  std::string name;
  int64_t line = 0;
  int64_t end_line = 0;
  std::string message;
  // With resolved callers: how many possible callers it has (0: unused for sure). Absent when
  // callers are found by name.
  std::optional<int64_t> possible_callers;
  friend bool operator==(const DeadFunction&, const DeadFunction&) = default;
};

struct DeadCodeReport {
  std::vector<DeadFunction> dead_functions;
  int64_t total_unused = 0;
  int64_t total_functions = 0;
  friend bool operator==(const DeadCodeReport&, const DeadCodeReport&) = default;
};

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

struct CodeLensResult {
  std::vector<CodeLensItem> items;
  int64_t total_items = 0;
  friend bool operator==(const CodeLensResult&, const CodeLensResult&) = default;
};

}  // namespace zorbel

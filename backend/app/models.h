// Request and response records of the HTTP API: plain structs, strict readers that report the
// path of every bad field, writers that emit keys in their declared order, and the OpenAPI
// document that describes them.
//
// Thread-safe: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/ordered_map.h"
#include "app/parser/cross_file.h"
#include "app/parser/record.h"

namespace zorbel {

// ---- validation errors -------------------------------------------------------------------

// One refused field: `loc` is its path from the body ("body", "project_context", "files", 3...).
struct ValidationIssue {
  std::string type;  // e.g. "missing", "string_type", "int_type", "json_invalid"
  std::vector<std::variant<std::string, int64_t>> loc;
  std::string msg;
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);
  const std::vector<ValidationIssue>& issues() const { return issues_; }
  // The JSON array [{"type","loc","msg"}, ...] that becomes the 422 answer's "detail".
  std::string detail_json() const;

 private:
  std::vector<ValidationIssue> issues_;
};

// ---- request records ---------------------------------------------------------------------

struct ProjectContext {
  std::string project_root;
  std::vector<std::string> file_paths;
  OrderedMap<std::string> import_map;
  OrderedMap<std::vector<SymbolEntry>> symbol_table;  // of each entry only file_path is kept
  std::optional<OrderedMap<std::string>> files;
};

// The editor's function_context, of which only `line` and `end_line` are read. A value that is
// absent, null or not an integer reads as 0.
struct FunctionContext {
  std::size_t key_count = 0;
  int64_t line = 0;
  int64_t end_line = 0;
};

struct AnalyzeRequest {
  std::string code;
  std::optional<std::string> file_id;
  std::optional<OrderedMap<std::string>> files;
  std::optional<ProjectContext> project_context;
  std::optional<std::string> target_file;
};

struct HighlightRequest {
  std::string code;
  std::string function_name;
  std::optional<FunctionContext> function_context;
};

struct MultiFileAnalysisRequest {
  OrderedMap<std::string> files;
  ProjectContext project_context;
  std::string target_file;
  std::optional<std::string> function_name;
  std::optional<FunctionContext> function_context;
};

struct NavigateRequest {
  std::string function_name;
  std::optional<std::string> file_id;
  int64_t current_index = 0;
  std::string direction = "next";
  std::optional<std::string> code;  // our extension: the text to navigate in
};

// Each reader takes the raw body and throws ValidationError (loc starting with "body") when it
// is not a valid record: malformed JSON, not an object, a missing required field, a wrong JSON
// type, null where null is not allowed, an integer outside 64 bits, a string that is not valid
// UTF-8 (a lone surrogate escape included), or a key that appears twice in one object.
// The whole body is checked, keys a record does not declare included, at any depth: a repeated
// key is refused ("duplicate_key", loc naming the key) rather than resolved to either value.
// Otherwise keys a record does not declare are ignored. Integers are JSON integers only: no
// strings, no fractions or exponents ("int_from_float"), nothing outside int64 ("int_overflow").
// Every refused field is reported (up to 100), in body order for each record.
// Maps keep the order of their keys in the body.
AnalyzeRequest read_analyze_request(std::string_view body);
HighlightRequest read_highlight_request(std::string_view body);
MultiFileAnalysisRequest read_multi_file_request(std::string_view body);
NavigateRequest read_navigate_request(std::string_view body);

// ---- response records --------------------------------------------------------------------

struct HighlightRange {
  int64_t line = 0;
  int64_t start_column = 0;
  int64_t end_column = 0;
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};

struct HighlightInfo {
  int64_t line = 0;
  std::string type;  // "caller" or "callee"
  std::optional<std::string> function_name;
  HighlightRange range;
  std::optional<std::string> file_path;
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

struct DeadFunction {
  std::string name;
  int64_t line = 0;
  int64_t end_line = 0;
  std::string message;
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

// Writers: compact JSON, keys in declared order. A HighlightInfo leaves out function_name and
// file_path when absent; a NavigationResult always writes line and column, null when absent.
// The narrow AnalysisResult carries of each function name/line/end_line, of each call
// name/line/column/end_column/full_text, of each caller position line/column/end_column (never
// file_path), and the two counts; nothing else of the record.
std::string write_analysis_result(const AnalysisRecord& record);
std::string write_project_analysis_result(const AnalysisRecord& record);  // the extended record, every key
std::string write_highlight_result(const HighlightResult& result);
std::string write_navigation_result(const NavigationResult& result);
std::string write_dead_code_report(const DeadCodeReport& report);
std::string write_codelens_result(const CodeLensResult& result);

// Strict readers of the response bodies (for clients and tests); throw ValidationError.
// read_analysis_result fills what the narrow form carries: a call's column and end_column read as
// 0 and full_text as "" when absent or null, and a caller position is an object of integers.
AnalysisRecord read_analysis_result(std::string_view body);
HighlightResult read_highlight_result(std::string_view body);
NavigationResult read_navigation_result(std::string_view body);
DeadCodeReport read_dead_code_report(std::string_view body);
CodeLensResult read_codelens_result(std::string_view body);

// ---- OpenAPI -----------------------------------------------------------------------------

// The OpenAPI 3.1 document of every route and record, field descriptions included.
std::string openapi_document();

// Every (method, path) that the OpenAPI document describes; methods in upper case ("GET").
std::vector<std::pair<std::string, std::string>> openapi_routes();

}  // namespace zorbel

// Request records of the HTTP API: plain structs with their strict readers, which report the
// path of every bad field.
//
// The texts of a record (code, file texts) are views into the request body, which the record
// holds in `body`: a record read from a body may be copied or moved freely, and its texts stay
// valid while it lives. A record built by hand must point its views at text that outlives it.
//
// Thread-safe: pure functions over values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_reader.h"
#include "app/ordered_map.h"
#include "app/services/caller_resolver.h"
#include "app/services/highlighting_service.h"
#include "app/services/project.h"

namespace zorbel {

// The decoded request body that a record's views point into (null for a record built by hand).
using BodyText = std::shared_ptr<const std::string>;

struct ProjectContext {
  std::string project_root;
  std::vector<std::string> file_paths;
  ModuleMap import_map;
  SymbolTable symbol_table;
  std::optional<TextMap> files;
};
void PrintTo(const ProjectContext& context, std::ostream* os);

// The editor's function_context, of which only `line` and `end_line` are read. A number that
// is a whole number within int64 reads as that number, written with or without a fraction or
// exponent (3, 3.0, 3e0); any other value, absent or null, reads as 0.
struct FunctionContext {
  std::size_t key_count = 0;
  int64_t line = 0;
  int64_t end_line = 0;
};
void PrintTo(const FunctionContext& context, std::ostream* os);

// The chosen function's lines that a context gives: none for an absent or empty context.
std::optional<FunctionLines> function_lines(const std::optional<FunctionContext>& context);

struct AnalyzeRequest {
  BodyText body;
  std::string_view code;
  std::optional<std::string> file_id;
  std::optional<TextMap> files;
  std::optional<ProjectContext> project_context;
  std::optional<std::string> target_file;
  std::optional<CallerMode> callers;
};
void PrintTo(const AnalyzeRequest& request, std::ostream* os);

struct HighlightRequest {
  BodyText body;
  std::string_view code;
  std::string function_name;
  std::optional<FunctionContext> function_context;
  std::optional<CallerMode> callers;
};
void PrintTo(const HighlightRequest& request, std::ostream* os);

struct MultiFileAnalysisRequest {
  BodyText body;
  TextMap files;
  ProjectContext project_context;
  std::string target_file;
  std::optional<std::string> function_name;
  std::optional<FunctionContext> function_context;
  std::optional<CallerMode> callers;
};
void PrintTo(const MultiFileAnalysisRequest& request, std::ostream* os);

struct NavigateRequest {
  BodyText body;
  std::string function_name;
  std::optional<std::string> file_id;
  int64_t current_index = 0;
  std::string direction = "next";
  std::optional<std::string_view> code;  // our extension: the text to navigate in
};
void PrintTo(const NavigateRequest& request, std::ostream* os);

// Forget a file: what the editor sends when it closes one.
struct CloseRequest {
  std::string file_id;
};
void PrintTo(const CloseRequest& request, std::ostream* os);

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
// Each takes the body's bytes over (callers move them in): the texts are decoded in place.
AnalyzeRequest read_analyze_request(std::string body);
HighlightRequest read_highlight_request(std::string body);
MultiFileAnalysisRequest read_multi_file_request(std::string body);
NavigateRequest read_navigate_request(std::string body);
CloseRequest read_close_request(std::string body);

}  // namespace zorbel

// Helpers for tests of the wire records: building bodies, running a reader over one, and
// checking the refusals it raises.
//
// Not thread-safe: for use on a test's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/json_reader.h"
#include "app/parser/record.h"

namespace zorbel::test {

using Loc = decltype(ValidationIssue::loc);
using Part = std::variant<std::string, int64_t>;
// Reads a body and throws ValidationError when it refuses it.
using Reader = std::function<void(std::string_view)>;

inline Part part(const char* key) { return std::string(key); }
inline Part part(int index) { return int64_t{index}; }

// A path from its keys and indices: L("body", "files", 3).
template <typename... Parts>
Loc L(Parts... parts) {
  return Loc{part(parts)...};
}

// "body.files.3"
std::string loc_text(const Loc& loc);
// Every refusal on one line, for failure messages.
std::string issues_text(const std::vector<ValidationIssue>& issues);

// The refusals a reader raises for `body`; empty when it accepts the body.
std::vector<ValidationIssue> refusal(const Reader& read, std::string_view body);

// The four request readers.
extern const Reader kAnalyze;
extern const Reader kHighlight;
extern const Reader kMultiFile;
extern const Reader kNavigate;

// A single refused field: the reader raises exactly one refusal, of this type at this path.
struct InvalidCase {
  std::string what;
  std::string body;
  Loc loc;
  std::string type;
};
void expect_single_issue(const Reader& read, const InvalidCase& c);

// A JSON object from (key, raw JSON value) pairs, in order.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string object(const Fields& fields);

// A valid project_context with every field, as (key, raw JSON) pairs.
extern const Fields kContext;

// A record that uses every key of the full form: both call kinds, a cross-file caller,
// imports and file_path.
AnalysisRecord sample_record();

}  // namespace zorbel::test

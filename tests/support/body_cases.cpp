/*
 * Builds JSON bodies, runs request readers over them and turns a thrown ValidationError into a
 * list that tests can compare. expect_single_issue ties these together: it runs the reader through
 * refusal and prints what came back with issues_text and loc_text. The sample data at the end
 * gives tests valid input to start from.
 */
#include "support/body_cases.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/wire/requests.h"

namespace zorbel::test {

std::string loc_text(const Loc& loc) {
  std::string out;
  for (const auto& p : loc) {
    out += out.empty() ? "" : ".";
    out += std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                  : std::to_string(std::get<int64_t>(p));
  }
  return out;
}

std::string issues_text(const std::vector<ValidationIssue>& issues) {
  std::string out;
  for (const auto& i : issues) out += "[" + i.type + " at " + loc_text(i.loc) + ": " + i.msg + "] ";
  return out;
}

// Only ValidationError is caught; another exception passes through to the test.
std::vector<ValidationIssue> refusal(const Reader& read, std::string_view body) {
  try {
    read(body);
  } catch (const ValidationError& e) {
    return e.issues();
  }
  return {};
}

const Reader kAnalyze = [](std::string_view b) { read_analyze_request(std::string(b)); };
const Reader kHighlight = [](std::string_view b) { read_highlight_request(std::string(b)); };
const Reader kMultiFile = [](std::string_view b) { read_multi_file_request(std::string(b)); };
const Reader kNavigate = [](std::string_view b) { read_navigate_request(std::string(b)); };

void expect_single_issue(const Reader& read, const InvalidCase& c) {
  SCOPED_TRACE(c.what + ": " + c.body.substr(0, 200));
  const auto issues = refusal(read, c.body);
  // Must be the fatal form, since the checks below index the first issue.
  ASSERT_EQ(issues.size(), 1u) << issues_text(issues);
  EXPECT_EQ(issues[0].type, c.type) << issues_text(issues);
  EXPECT_EQ(loc_text(issues[0].loc), loc_text(c.loc));
  // Not covered by the text comparison: the key "3" and the index 3 both print as 3 but are
  // different path parts.
  EXPECT_EQ(issues[0].loc, c.loc);
  EXPECT_FALSE(issues[0].msg.empty());
}

std::string object(const Fields& fields) {
  std::string out = "{";
  // A length above 1 means a field already follows the brace, so a comma is due. Keys are not
  // escaped and values go in as they are: a with 1 and b with [] gives {"a":1,"b":[]}.
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}";
}

const Fields kContext = {{"project_root", R"("/p")"},
                         {"file_paths", R"(["a.py","m.py"])"},
                         {"import_map", R"({"m":"m.py"})"},
                         {"symbol_table", R"({"f":[{"file_path":"m.py","line":3}]})"},
                         {"files", R"({"m.py":"def f(): pass"})"}};

AnalysisRecord sample_record() {
  AnalysisRecord r;
  r.functions = {{"f\"q", 1, 3, 0, 12}, {"g", 5, 6, 4, 9}};
  r.calls = {{"g", 2, 4, 5, "self.g", "self", "f\"q", false, std::nullopt},
             {"h", 9, 0, 1, "m.h", "m", std::nullopt, true, "m.py"}};
  r.callers_by_func.set("g", {{2, 4, 5, std::nullopt}, {7, 1, 2, "other.py"}});
  r.metadata = {2, 1};
  r.imports = std::vector<ImportRecord>{{ImportKind::from_import, "m", "h", std::nullopt}};
  r.file_path = "t.py";
  return r;
}

}  // namespace zorbel::test

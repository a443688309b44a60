// The response records' writers: exact bytes and key order, the narrow and the extended
// analysis forms, and the test-side readers reading back what the writers write.
#include "app/wire/results.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/parser/record_json.h"
#include "app/wire/analysis_result.h"
#include "support/body_cases.h"
#include "support/response_readers.h"

namespace zorbel {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the body-building helpers

// The sample record holds more than this form shows: start_column, receiver, is_cross_file,
// file_path and imports appear in the next test's output but not here. The name f"q proves that a
// quote is escaped. call_count is 1 although two calls are listed, so the counts are taken from
// the record's metadata and not worked out from the lists.
TEST(Writers, AnalysisResultIsTheNarrowWireForm) {
  EXPECT_EQ(
      write_analysis_result(sample_record()),
      R"({"functions":[{"name":"f\"q","line":1,"end_line":3},{"name":"g","line":5,"end_line":6}],)"
      R"("calls":[{"name":"g","line":2,"column":4,"end_column":5,"full_text":"self.g"},)"
      R"({"name":"h","line":9,"column":0,"end_column":1,"full_text":"m.h"}],)"
      R"("callers_by_func":{"g":[{"line":2,"column":4,"end_column":5},{"line":7,"column":1,"end_column":2}]},)"
      R"("metadata":{"function_count":2,"call_count":1}})");
  // Empty lists and maps keep their keys and are written as [] or {}, and the zero counts stay
  // too.
  EXPECT_EQ(
      write_analysis_result(empty_record()),
      R"({"functions":[],"calls":[],"callers_by_func":{},"metadata":{"function_count":0,"call_count":0}})");
}

// Equality with to_json alone would still hold if both lost the same field, so the loop also looks
// for fields that the narrow form leaves out.
TEST(Writers, ProjectAnalysisResultWritesTheWholeRecord) {
  const AnalysisRecord r = sample_record();
  const std::string json = write_project_analysis_result(r);
  EXPECT_EQ(json, to_json(r));
  for (const char* key :
       {R"("start_column":0)", R"("receiver":"self")", R"("is_cross_file":true)", R"("file_path":"other.py")",
        R"("imports":[{"type":"from_import")", R"("file_path":"t.py"})"}) {
    // Printing the key tells which of the searched fragments was absent, since the condition reads
    // the same in each round.
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
}

// The comparisons are of whole strings, so a reordered key, an added space or an extra field fails
// just as a wrong value does.
TEST(Writers, ViewResultsInDeclaredKeyOrder) {
  HighlightResult h;
  h.callers = {{3, HighlightKind::caller, "main", {3, 4, 7}, "b.py"}};
  // Both nullopt fields, function_name and file_path, vanish from the callee's object below; the
  // caller above sets them, so its keys are written.
  h.callees = {{5, HighlightKind::callee, std::nullopt, {5, 0, 3}, std::nullopt}};
  h.total_callers = 1;
  h.total_callees = 1;
  EXPECT_EQ(write_highlight_result(h),
            R"({"callers":[{"line":3,"type":"caller","function_name":"main",)"
            R"("range":{"line":3,"start_column":4,"end_column":7},"file_path":"b.py"}],)"
            R"("callees":[{"line":5,"type":"callee","range":{"line":5,"start_column":0,"end_column":3}}],)"
            R"("total_callers":1,"total_callees":1})");

  // Unlike the optional fields of a highlight, an absent line or column here keeps its key and is
  // written as null.
  EXPECT_EQ(
      write_navigation_result({std::nullopt, std::nullopt, -1, 0, "f", "No callers found"}),
      R"({"line":null,"column":null,"index":-1,"total":0,"function_name":"f","message":"No callers found"})");
  // The index counts from 0, so 1 goes with the text "Caller 2 of 3". The writer takes the message
  // as given.
  EXPECT_EQ(write_navigation_result({12, 8, 1, 3, "f", "Caller 2 of 3"}),
            R"({"line":12,"column":8,"index":1,"total":3,"function_name":"f","message":"Caller 2 of 3"})");

  // The entry's last field is nullopt and leaves no key behind. total_functions is 3 with one
  // entry listed, so the totals come from the report itself.
  EXPECT_EQ(
      write_dead_code_report({{{"unused", 4, 6, "Function 'unused' is never called", std::nullopt}}, 1, 3}),
      R"({"dead_functions":[{"name":"unused","line":4,"end_line":6,"message":"Function 'unused' is never called"}],)"
      R"("total_unused":1,"total_functions":3})");
  EXPECT_EQ(write_dead_code_report({}), R"({"dead_functions":[],"total_unused":0,"total_functions":0})");

  // The tooltip holds a real newline, while the raw string expects a backslash followed by n: the
  // writer has to escape it.
  EXPECT_EQ(write_codelens_result({{{"f", 1, 2, 3, 0, "3 callers", "Called from:\n  line 7"}}, 1}),
            R"({"items":[{"name":"f","line":1,"end_line":2,"caller_count":3,"callee_count":0,)"
            R"("title":"3 callers","tooltip":"Called from:\n  line 7"}],"total_items":1})");
}

TEST(ResponseReaders, ReadBackWhatTheWritersWrite) {
  const AnalysisRecord record = sample_record();
  // Reading back cannot restore what was never written, so the expected record is built by hand
  // with those fields at their defaults; comparing with the full record would fail. Imports are
  // left empty for the same reason.
  AnalysisRecord narrow;  // what the wire form carries of the record
  for (const auto& f : record.functions.entries())
    narrow.functions.push_back({f.name, f.line, f.end_line, 0, 0});
  // The narrow form carries the first five values; the remaining four are what the reader leaves
  // when the text says nothing of them.
  for (const auto& c : record.calls.entries())
    narrow.calls.push_back({c.name, c.line, c.column, c.end_column, c.full_text, {}, {}, false, {}});
  for (const auto& [name, positions] : record.callers_by_func) {
    // Positions are added name by name in the record's own order, with an empty last field because
    // the narrow form has no path for a caller.
    for (const auto& p : positions.entries())
      narrow.callers_by_func.add(name, {p.line, p.column, p.end_column, {}});
  }
  narrow.metadata = record.metadata;
  EXPECT_EQ(read_analysis_result(write_analysis_result(record)), narrow);

  // One entry has both optional fields set and the other has neither, so the round trip covers a
  // written key as well as an omitted one.
  const HighlightResult h{{{3, HighlightKind::caller, "main", {3, 4, 7}, "b.py"}},
                          {{5, HighlightKind::callee, std::nullopt, {5, 0, 3}, {}}},
                          1,
                          1};
  EXPECT_EQ(read_highlight_result(write_highlight_result(h)), h);
  // The two results cover numbers and nulls for line and column, and the second also an empty
  // message.
  for (const NavigationResult& n :
       {NavigationResult{12, 8, 1, 3, "f", "m"}, NavigationResult{{}, {}, -1, 0, "f", ""}}) {
    EXPECT_EQ(read_navigation_result(write_navigation_result(n)), n);
  }
  // The last field is absent in "u" and 3 in "v". Equality for "v" requires the writer to emit it
  // and the reader to pick it up.
  const DeadCodeReport d{{{"u", 4, 6, "m", std::nullopt}, {"v", 8, 8, "n", 3}}, 2, 5};
  EXPECT_EQ(read_dead_code_report(write_dead_code_report(d)), d);
  const CodeLensResult c{{{"f", 1, 2, 3, 4, "t", "tip"}}, 1};
  EXPECT_EQ(read_codelens_result(write_codelens_result(c)), c);
}

TEST(ResponseReaders, NullableAndOptionalFields) {
  // line must be present, null or not; column may be left out and then reads as null.
  const auto n =
      read_navigation_result(R"({"line":null,"index":-1,"total":0,"function_name":"f","message":""})");
  EXPECT_EQ(n.line, std::nullopt);
  EXPECT_EQ(n.column, std::nullopt);
  // Column is given here and line is not, so the one issue expected is at body.line; a null line,
  // as above, raises none.
  expect_single_issue([](std::string_view b) { read_navigation_result(b); },
                      {"line missing", R"({"column":1,"index":0,"total":1,"function_name":"f","message":""})",
                       L("body", "line"), "missing"});
  // A HighlightInfo needs its range but not function_name or file_path.
  const auto h = read_highlight_result(
      R"({"callers":[{"line":1,"type":"caller","range":{"line":1,"start_column":0,"end_column":1}}],)"
      R"("callees":[],"total_callers":1,"total_callees":0})");
  // This must be an ASSERT, as the next lines index the first caller and would read past an empty
  // list.
  ASSERT_EQ(h.callers.size(), 1u);
  EXPECT_EQ(h.callers[0].function_name, std::nullopt);
  EXPECT_EQ(h.callers[0].file_path, std::nullopt);
  // The issue's location includes the list index: the entry at 0 in callees lacks its range. Its
  // missing file_path must not add a second issue.
  expect_single_issue([](std::string_view b) { read_highlight_result(b); },
                      {"range missing",
                       R"({"callers":[],"callees":[{"line":1,"type":"callee","function_name":"g"}],)"
                       R"("total_callers":0,"total_callees":1})",
                       L("body", "callees", 0, "range"), "missing"});
  // callers_by_func positions hold integers only: a project position with file_path is refused.
  expect_single_issue(
      [](std::string_view b) { read_analysis_result(b); },
      {"caller position with a path",
       R"({"functions":[],"calls":[],"callers_by_func":{"g":[{"line":1,"column":0,"end_column":1,)"
       R"("file_path":"b.py"}]},"metadata":{"function_count":0,"call_count":0}})",
       L("body", "callers_by_func", "g", 0, "file_path"), "int_type"});
  // A CallInfo without column, end_column and full_text reads them as 0 and "".
  const auto a = read_analysis_result(
      R"({"functions":[],"calls":[{"name":"g","line":2,"full_text":null}],"callers_by_func":{},)"
      R"("metadata":{"function_count":0,"call_count":1}})");
  ASSERT_EQ(a.calls.size(), 1u);
  // full_text is null in the input rather than left out, and still reads as "". The parentheses
  // keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(a.calls[0], (CallEntry{"g", 2, 0, 0, "", {}, {}, false, {}}));
}

}  // namespace
}  // namespace zorbel

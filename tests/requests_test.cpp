// The request records' readers: which fields each refuses and where, defaults, key order,
// the project context wherever it is nested, and the lenient function_context.
#include "app/wire/requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/body_cases.h"

namespace zorbel {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the body-building helpers

// Each body breaks one field and leaves the rest readable, so the refusal can be pinned to one
// location and one type. An absent code is "missing", while a null or wrongly typed one is
// "string_type". Inside files the location goes down to the key: with a.py valid and b.py a
// number, it ends in b.py.
TEST(RequestReaders, RefuseAnalyzeRequestFields) {
  // Each row gives a label, the raw body, the location expected in the refusal and its type.
  const std::vector<InvalidCase> cases = {
      {"code missing", R"({"file_id":"u"})", L("body", "code"), "missing"},
      {"code null", R"({"code":null})", L("body", "code"), "string_type"},
      {"code number", R"({"code":1})", L("body", "code"), "string_type"},
      {"code list", R"({"code":["x"]})", L("body", "code"), "string_type"},
      {"file_id number", R"({"code":"","file_id":5})", L("body", "file_id"), "string_type"},
      {"files list", R"({"code":"","files":[]})", L("body", "files"), "dict_type"},
      {"files value number", R"({"code":"","files":{"a.py":"","b.py":1}})", L("body", "files", "b.py"),
       "string_type"},
      {"files value null", R"({"code":"","files":{"a.py":null}})", L("body", "files", "a.py"), "string_type"},
      {"project_context string", R"({"code":"","project_context":"p"})", L("body", "project_context"),
       "model_attributes_type"},
      {"target_file object", R"({"code":"","target_file":{}})", L("body", "target_file"), "string_type"},
  };
  for (const auto& c : cases) expect_single_issue(kAnalyze, c);
}

// The same broken context is put into two request kinds and must be refused alike in both, so a
// change to how the context is read has to hold for each of them.
TEST(RequestReaders, RefuseProjectContextFieldsWhereverItIsNested) {
  struct ContextCase {
    std::string what;
    std::string field;
    std::string value;  // raw JSON; "" removes the field
    Loc loc_below;      // below "project_context"
    std::string type;
  };
  // List positions in a location count from zero: ["a.py",2] fails at 1, and [{},"m.py"] fails at
  // 1 because the empty object before it is a valid symbol entry. A required field set to null is
  // refused for its type and not as missing. There is no "files missing" row because a context may
  // leave files out.
  const std::vector<ContextCase> cases = {
      {"project_root missing", "project_root", "", L("project_root"), "missing"},
      {"file_paths missing", "file_paths", "", L("file_paths"), "missing"},
      {"import_map missing", "import_map", "", L("import_map"), "missing"},
      {"symbol_table missing", "symbol_table", "", L("symbol_table"), "missing"},
      {"project_root number", "project_root", "7", L("project_root"), "string_type"},
      {"file_paths object", "file_paths", "{}", L("file_paths"), "list_type"},
      {"file_paths element", "file_paths", R"(["a.py",2])", L("file_paths", 1), "string_type"},
      {"import_map null", "import_map", "null", L("import_map"), "dict_type"},
      {"import_map value", "import_map", R"({"m":["m.py"]})", L("import_map", "m"), "string_type"},
      {"symbol_table list", "symbol_table", "[]", L("symbol_table"), "dict_type"},
      {"symbol_table value not a list", "symbol_table", R"({"f":{"file_path":"m.py"}})",
       L("symbol_table", "f"), "list_type"},
      {"symbol entry not an object", "symbol_table", R"({"f":[{},"m.py"]})", L("symbol_table", "f", 1),
       "dict_type"},
      {"files list", "files", R"(["m.py"])", L("files"), "dict_type"},
      {"files value", "files", R"({"m.py":false})", L("files", "m.py"), "string_type"},
  };
  for (const auto& c : cases) {
    Fields context;
    // Copies the valid context field by field and swaps or drops the one under test. A field is
    // changed only if kContext lists it; for any other name the context would stay valid and the
    // expected refusal would not come.
    for (const auto& [k, v] : kContext) {
      if (k != c.field) {
        context.emplace_back(k, v);
      } else if (!c.value.empty()) {
        // With an empty value neither branch adds anything, and that is how the "missing" rows
        // lose their field.
        context.emplace_back(k, c.value);
      }
    }
    // The row's location is appended to the common start, so L("symbol_table", "f", 1) becomes
    // body, project_context, symbol_table, f, 1.
    Loc loc = L("body", "project_context");
    loc.insert(loc.end(), c.loc_below.begin(), c.loc_below.end());
    // The other fields this request requires are filled with valid values, leaving the context as
    // the only thing to refuse.
    expect_single_issue(
        kAnalyze, {c.what, object({{"code", R"("")"}, {"project_context", object(context)}}), loc, c.type});
    // This request needs files and target_file where the previous one needed code; the location
    // stays the same because the context hangs directly under the body in both.
    expect_single_issue(
        kMultiFile,
        {c.what,
         object({{"files", "{}"}, {"project_context", object(context)}, {"target_file", R"("a.py")"}}), loc,
         c.type});
  }
}

TEST(RequestReaders, RefuseHighlightAndMultiFileFields) {
  // function_context must be an object if it is given. Leniency starts only inside it, where
  // unreadable values turn into 0 instead of a refusal.
  const std::vector<InvalidCase> highlight = {
      {"function_name missing", R"({"code":""})", L("body", "function_name"), "missing"},
      {"function_name null", R"({"code":"","function_name":null})", L("body", "function_name"),
       "string_type"},
      {"function_context list", R"({"code":"","function_name":"f","function_context":[1]})",
       L("body", "function_context"), "dict_type"},
      {"function_context number", R"({"code":"","function_name":"f","function_context":3})",
       L("body", "function_context"), "dict_type"},
  };
  for (const auto& c : highlight) expect_single_issue(kHighlight, c);
  // Valid JSON text, spliced into the raw bodies below so that only the field named in each row is
  // at fault.
  const std::string context = object(kContext);
  // files, project_context and target_file are required here, so null is refused with the type
  // error of each field. An analyze request takes null for the same three names as absent.
  const std::vector<InvalidCase> multi = {
      {"files missing", R"({"project_context":)" + context + R"(,"target_file":"a"})", L("body", "files"),
       "missing"},
      {"files null", R"({"files":null,"project_context":)" + context + R"(,"target_file":"a"})",
       L("body", "files"), "dict_type"},
      {"project_context null", R"({"files":{},"project_context":null,"target_file":"a"})",
       L("body", "project_context"), "model_attributes_type"},
      {"target_file null", R"({"files":{},"project_context":)" + context + R"(,"target_file":null})",
       L("body", "target_file"), "string_type"},
      {"function_name number",
       R"({"files":{},"project_context":)" + context + R"(,"target_file":"a","function_name":1})",
       L("body", "function_name"), "string_type"},
  };
  for (const auto& c : multi) expect_single_issue(kMultiFile, c);
}

// current_index has to be written as a plain integer. 1.0 and 1e3 are whole numbers but are
// refused as "int_from_float", unlike line and end_line of a function_context, which accept such
// forms. A boolean is not taken as 0 or 1, and null does not stand for the default, although the
// field may be left out.
TEST(RequestReaders, RefuseNavigateRequestFieldsAndIntegersThatAreNotInt64) {
  // The written form decides between the two number errors. Digits alone that do not fit give
  // "int_overflow", whether they still fit an unsigned 64-bit integer, as 9223372036854775808
  // does, or fit no 64-bit type, as 18446744073709551616. A number with an exponent, such as
  // -1E300, gives "int_from_float" however large it is.
  const std::vector<InvalidCase> cases = {
      {"function_name missing", R"({"current_index":1})", L("body", "function_name"), "missing"},
      {"current_index null", R"({"function_name":"f","current_index":null})", L("body", "current_index"),
       "int_type"},
      {"direction null", R"({"function_name":"f","direction":null})", L("body", "direction"), "string_type"},
      {"current_index string", R"({"function_name":"f","current_index":"1"})", L("body", "current_index"),
       "int_type"},
      {"current_index boolean", R"({"function_name":"f","current_index":true})", L("body", "current_index"),
       "int_type"},
      {"current_index fraction", R"({"function_name":"f","current_index":1.5})", L("body", "current_index"),
       "int_from_float"},
      {"current_index 1.0", R"({"function_name":"f","current_index":1.0})", L("body", "current_index"),
       "int_from_float"},
      {"current_index exponent", R"({"function_name":"f","current_index":1e3})", L("body", "current_index"),
       "int_from_float"},
      {"current_index huge exponent", R"({"function_name":"f","current_index":-1E300})",
       L("body", "current_index"), "int_from_float"},
      {"INT64_MAX + 1", R"({"function_name":"f","current_index":9223372036854775808})",
       L("body", "current_index"), "int_overflow"},
      {"UINT64_MAX", R"({"function_name":"f","current_index":18446744073709551615})",
       L("body", "current_index"), "int_overflow"},
      {"UINT64_MAX + 1", R"({"function_name":"f","current_index":18446744073709551616})",
       L("body", "current_index"), "int_overflow"},
      {"INT64_MIN - 1", R"({"function_name":"f","current_index":-9223372036854775809})",
       L("body", "current_index"), "int_overflow"},
      {"forty digits", R"({"function_name":"f","current_index":-1234567890123456789012345678901234567890})",
       L("body", "current_index"), "int_overflow"},
      {"direction number", R"({"function_name":"f","direction":1})", L("body", "direction"), "string_type"},
      {"file_id object", R"({"function_name":"f","file_id":{}})", L("body", "file_id"), "string_type"},
      {"code number", R"({"function_name":"f","code":0})", L("body", "code"), "string_type"},
  };
  for (const auto& c : cases) expect_single_issue(kNavigate, c);
}

// Ids, paths and names are bounded so that a body cannot park megabytes in the server's maps.
TEST(RequestReaders, NamesAndIdsLongerThanTheBoundAreRefused) {
  // The pair differs by one byte, so together they fix the bound as inclusive: at_bound is
  // accepted and over is refused.
  const std::string at_bound(kMaxNameBytes, 'x');
  const std::string over = at_bound + "x";
  // Adds quotes without escaping, which is enough because the strings passed in hold nothing but
  // x.
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // Gives read_close_request the shape of the other readers: the view is copied into a string and
  // the returned record is dropped, since only a refusal matters here.
  const Reader close = [](std::string_view b) { read_close_request(std::string(b)); };
  const std::string key_prefix(64, 'x');  // a refused key is named by its first 64 bytes
  // The rows point at their readers instead of copying them, so close has to outlive the loop
  // below.
  const std::vector<std::pair<const Reader*, InvalidCase>> cases = {
      {&kAnalyze,
       {"file_id", R"({"code":"","file_id":)" + q(over) + "}", L("body", "file_id"), "string_too_long"}},
      {&kAnalyze,
       {"target_file", R"({"code":"","target_file":)" + q(over) + "}", L("body", "target_file"),
        "string_too_long"}},
      {&kAnalyze,
       {"a key of files", R"({"code":"","files":{)" + q(over) + R"(:""}})",
        L("body", "files", key_prefix.c_str()), "string_too_long"}},
      {&kHighlight,
       {"function_name", R"({"code":"","function_name":)" + q(over) + "}", L("body", "function_name"),
        "string_too_long"}},
      {&kNavigate,
       {"direction", R"({"function_name":"f","direction":)" + q(over) + "}", L("body", "direction"),
        "string_too_long"}},
      {&close, {"close file_id", R"({"file_id":)" + q(over) + "}", L("body", "file_id"), "string_too_long"}},
  };
  for (const auto& [read, c] : cases) expect_single_issue(*read, c);
  // An empty refusal means the body was accepted. Two fields at the bound in one body also show
  // that the limit applies to each string and not to their sum.
  EXPECT_TRUE(refusal(kNavigate, R"({"function_name":)" + q(at_bound) + R"(,"file_id":)" + q(at_bound) + "}")
                  .empty());
  // Keys of files obey the same inclusive bound as field values.
  EXPECT_TRUE(refusal(kAnalyze, R"({"code":"","files":{)" + q(at_bound) + R"(:"x"}})").empty());
  EXPECT_EQ(read_close_request(R"({"file_id":"u"})").file_id, "u");
}

TEST(RequestReaders, MinimalBodiesTakeTheDefaults) {
  const auto nav = read_navigate_request(R"({"function_name":"f"})");
  EXPECT_EQ(nav.function_name, "f");
  EXPECT_EQ(nav.file_id, std::nullopt);
  EXPECT_EQ(nav.current_index, 0);
  EXPECT_EQ(nav.direction, "next");
  EXPECT_EQ(nav.code, std::nullopt);

  // An empty string is a value: code is required, but it may be empty.
  const auto analyze = read_analyze_request(R"({"code":""})");
  EXPECT_EQ(analyze.code, "");
  // Joined with ||, so a single optional that is set fails the check, though the message will not
  // say which one.
  EXPECT_FALSE(analyze.file_id || analyze.files || analyze.project_context || analyze.target_file);

  // The body contains the characters )" after x(, which would end a plain raw string early; the j
  // delimiter prevents that.
  const auto highlight = read_highlight_request(R"j({"code":"x()","function_name":"x"})j");
  EXPECT_EQ(highlight.code, "x()");
  EXPECT_EQ(highlight.function_context.has_value(), false);

  // Null stands for absent where null is allowed; keys no record declares are ignored.
  const auto nulls = read_analyze_request(
      R"({"code":"c","file_id":null,"files":null,"project_context":null,"target_file":null,"extra":[1,{"x":null}]})");
  EXPECT_EQ(nulls.code, "c");
  EXPECT_FALSE(nulls.file_id || nulls.files || nulls.project_context || nulls.target_file);

  // Empty containers and an empty root count as present, so this context is complete.
  // function_name may be null here, although a highlight request refuses null for it.
  const auto multi = read_multi_file_request(
      R"({"files":{},"project_context":{"project_root":"","file_paths":[],"import_map":{},"symbol_table":{}},)"
      R"("target_file":"t.py","function_name":null})");
  EXPECT_EQ(multi.target_file, "t.py");
  EXPECT_EQ(multi.project_context.files, std::nullopt);
  EXPECT_EQ(multi.function_name, std::nullopt);
}

TEST(RequestReaders, ReadEveryFieldAndKeepKeyOrder) {
  // Keys are listed out of alphabetical order on purpose: a sorted container would return a.py,
  // m.py, z.py where the test expects z.py, a.py, m.py. Inside the raw strings \n is a JSON escape
  // of two characters, which the reader turns into one newline.
  const std::string body =
      object({{"code", R"("def f():\n    g()\n")"},
              {"file_id", R"("file:///w/a.py")"},
              {"files", R"({"z.py":"1","a.py":"2","m.py":"3"})"},
              {"project_context", object({{"project_root", R"("/w")"},
                                          {"file_paths", R"(["z.py","a.py"])"},
                                          {"import_map", R"({"zeta":"z.py","alpha":"a.py"})"},
                                          {"symbol_table", R"({"g":[{"file_path":"z.py"},)"
                                                           R"({"file_path":3},{},)"
                                                           R"({"file_path":null,"x":1}],)"
                                                           R"("b":[],"a":[{"file_path":"a.py"}]})"},
                                          {"files", R"({"q.py":"","b.py":""})"}})},
              {"target_file", R"("a.py")"}});
  const auto r = read_analyze_request(body);
  EXPECT_EQ(r.code, "def f():\n    g()\n");
  EXPECT_EQ(r.file_id, "file:///w/a.py");
  ASSERT_TRUE(r.files);
  EXPECT_EQ(r.files->keys(), (std::vector<std::string>{"z.py", "a.py", "m.py"}));
  EXPECT_EQ(*r.files->find("a.py"), "2");
  ASSERT_TRUE(r.project_context);
  const ProjectContext& c = *r.project_context;
  EXPECT_EQ(c.project_root, "/w");
  EXPECT_EQ(c.file_paths, (std::vector<std::string>{"z.py", "a.py"}));
  EXPECT_EQ(c.import_map.keys(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(c.symbol_table.keys(), (std::vector<std::string>{"g", "b", "a"}));
  // file_path is kept when it is a string, absent otherwise.
  EXPECT_EQ(*c.symbol_table.find("g"),
            (std::vector<SymbolEntry>{{"z.py"}, {std::nullopt}, {std::nullopt}, {std::nullopt}}));
  // A symbol with an empty list keeps its key and is not treated as absent.
  EXPECT_TRUE(c.symbol_table.find("b")->empty());
  ASSERT_TRUE(c.files);
  // The files nested in the context are held apart from the request's own files and keep their own
  // order.
  EXPECT_EQ(c.files->keys(), (std::vector<std::string>{"q.py", "b.py"}));
  EXPECT_EQ(r.target_file, "a.py");
}

// line and end_line are whole numbers however they are written; anything else reads as 0.
TEST(RequestReaders, FunctionContextReadsLineAndEndLineOrZero) {
  struct Case {
    std::string context;
    // Counts the keys of the object itself, including those with null or unreadable values and
    // those no record declares, but not keys nested deeper.
    std::size_t key_count;
    int64_t line;
    int64_t end_line;
  };
  // Wholeness is judged on the exact decimal value. 15E-1 and 150E-2 are both 1.5 and read as 0,
  // while 0.5e1 is 5 and -3.000 is -3. 1.0000000000000000001 would round to 1 as a double but
  // still reads as 0. 9223372036854775807.0 and -92233720368547758.08e2 hit the two ends of the
  // 64-bit range exactly; one step further, 9223372036854775808.0 reads as 0, and no value here
  // leads to a refusal.
  const std::vector<Case> cases = {
      {R"({"line":3,"end_line":9})", 2, 3, 9},
      {R"({})", 0, 0, 0},
      {R"({"line":null,"end_line":"9","name":"f"})", 3, 0, 0},
      {R"({"line":2.5,"end_line":1e2})", 2, 0, 100},
      {R"({"line":1.0,"end_line":2})", 2, 1, 2},
      {R"({"line":2e0,"end_line":-3.000})", 2, 2, -3},
      {R"({"line":15E-1,"end_line":150E-2})", 2, 0, 0},
      {R"({"line":1.0000000000000000001,"end_line":0.5e1})", 2, 0, 5},
      {R"({"line":0.0e99,"end_line":-0.0})", 2, 0, 0},
      {R"({"line":9223372036854775807.0,"end_line":-92233720368547758.08e2})", 2,
       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
      {R"({"line":9223372036854775808.0,"end_line":1e19})", 2, 0, 0},
      {R"({"line":1e-400,"end_line":1e308})", 2, 0, 0},
      {R"({"line":99999999999999999999,"end_line":-9223372036854775808})", 2, 0,
       std::numeric_limits<int64_t>::min()},
      {R"({"line":[1],"end_line":{"v":1},"extra":{"line":5}})", 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    // The context is placed into an otherwise minimal valid body, so its values alone decide the
    // outcome.
    const auto h =
        read_highlight_request(R"({"code":"","function_name":"f","function_context":)" + c.context + "}");
    // Even {} must give a context that is present with zero keys, which differs from a request
    // without one. Stopping here also guards the dereferences that follow.
    ASSERT_TRUE(h.function_context);
    EXPECT_EQ(h.function_context->key_count, c.key_count);
    EXPECT_EQ(h.function_context->line, c.line);
    EXPECT_EQ(h.function_context->end_line, c.end_line);
    // The multi-file reader gets the same raw context, to show that both request kinds read it by
    // the same rules.
    const auto m = read_multi_file_request(object({{"files", "{}"},
                                                   {"project_context", object(kContext)},
                                                   {"target_file", R"("a.py")"},
                                                   {"function_context", c.context}}));
    ASSERT_TRUE(m.function_context);
    EXPECT_EQ(m.function_context->line, c.line);
  }
}

}  // namespace
}  // namespace zorbel

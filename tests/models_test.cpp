// Request and response records: strict readers (paths and types of refused fields), writers'
// exact output, and the OpenAPI document checked against itself and against the readers.
#include "app/models.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/json_body.h"

namespace zorbel {
namespace {

using Loc = decltype(ValidationIssue::loc);
using Part = std::variant<std::string, int64_t>;
using Reader = std::function<void(std::string_view)>;

// Two overloads turn test literals into path parts: text becomes an object key and an int is
// widened to int64_t as an array index, so L("body", "calls", 1) mixes both kinds in one path.
Part part(const char* key) { return std::string(key); }
Part part(int index) { return int64_t{index}; }

// Arguments are taken by value, so string literals decay to const char* and pick the matching
// part() overload. The braced list keeps them in the order written; L("body", 0) gives the key
// "body" followed by the integer 0.
template <typename... Parts>
Loc L(Parts... parts) {
  return Loc{part(parts)...};
}

// Joins the parts with dots for messages and comparisons, so body, files, 3 reads "body.files.3".
// The text is lossy: the key "3" and the index 3 look alike, and so does a dot inside a key such
// as "a.py".
std::string loc_text(const Loc& loc) {
  std::string out;
  for (const auto& p : loc) {
    // The separator depends on the text so far rather than on the position, so no dot is written
    // before the first part.
    out += out.empty() ? "" : ".";
    out += std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                  : std::to_string(std::get<int64_t>(p));
  }
  return out;
}

// Puts type, path and message of each issue on one line for assertion output, which makes a wrong
// issue count readable without a debugger.
std::string issues_text(const std::vector<ValidationIssue>& issues) {
  std::string out;
  for (const auto& i : issues) out += "[" + i.type + " at " + loc_text(i.loc) + ": " + i.msg + "] ";
  return out;
}

// The issues a reader raises for `body`; empty when it accepts the body.
std::vector<ValidationIssue> refusal(const Reader& read, std::string_view body) {
  // Only ValidationError counts as a refusal. Another exception type leaves this function and
  // fails the running test, so a reader that breaks in a different way is not mistaken for one
  // that refuses the body.
  try {
    read(body);
  } catch (const ValidationError& e) {
    return e.issues();
  }
  return {};
}

// The wrappers drop the parsed record and give the readers one common signature, so the helpers
// below can run the same cases against different readers. Tests that look at the record call the
// reader directly.
const Reader kAnalyze = [](std::string_view b) { read_analyze_request(b); };
const Reader kHighlight = [](std::string_view b) { read_highlight_request(b); };
const Reader kMultiFile = [](std::string_view b) { read_multi_file_request(b); };
const Reader kNavigate = [](std::string_view b) { read_navigate_request(b); };

// A single refused field: the reader raises exactly one issue, of this type at this path.
struct InvalidCase {
  std::string what;
  std::string body;
  // Full path, starting with "body". For json_invalid the second part is the byte offset at which
  // parsing stopped rather than an array index.
  Loc loc;
  std::string type;
};

void expect_single_issue(const Reader& read, const InvalidCase& c) {
  // The body is cut to 200 characters because some cases pass nested arrays of 200,000 characters,
  // which would flood the failure output.
  SCOPED_TRACE(c.what + ": " + c.body.substr(0, 200));
  const auto issues = refusal(read, c.body);
  // The assertion has to come before issues[0] is read, since an accepted body gives an empty
  // list. It leaves just this helper, so a caller looping over cases goes on with the next one.
  ASSERT_EQ(issues.size(), 1u) << issues_text(issues);
  EXPECT_EQ(issues[0].type, c.type) << issues_text(issues);
  // The text comparison gives a readable difference on failure. The comparison of the parts after
  // it is the strict one, as it also tells the key "0" from the index 0.
  EXPECT_EQ(loc_text(issues[0].loc), loc_text(c.loc));
  EXPECT_EQ(issues[0].loc, c.loc);
  EXPECT_FALSE(issues[0].msg.empty());
}

// A JSON object from (key, raw JSON value) pairs, in order.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string object(const Fields& fields) {
  std::string out = "{";
  // The opening brace makes the size 1, so a comma is written from the second pair on: {a, 1} and
  // {b, 2} become {"a":1,"b":2}. Values are pasted as they are, so a string value has to bring its
  // own quotes, and keys are not escaped. Repeated keys are kept, which the duplicate tests rely
  // on.
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}";
}

// A valid project context with each declared field filled in. Tests swap or drop one field at a
// time, and the schema comparison further down needs each field present, so a field added to the
// record belongs here too.
const Fields kContext = {{"project_root", R"("/p")"},
                         {"file_paths", R"(["a.py","m.py"])"},
                         {"import_map", R"({"m":"m.py"})"},
                         {"symbol_table", R"({"f":[{"file_path":"m.py","line":3}]})"},
                         {"files", R"({"m.py":"def f(): pass"})"}};

// ---- invalid request bodies -------------------------------------------------------------

TEST(RequestReaders, RefuseBodiesThatAreNotJsonObjects) {
  // Offsets count bytes from 0 and point at the spot where the body stops being valid. In {"code":
  // } the closing brace at 9 stands where a value should start; in {"x":1e400} the offset 5 is the
  // first character of the number. The NUL case is built as a std::string so that the bytes after
  // the NUL are part of the body, and a reader that stopped there would wrongly accept it. Valid
  // JSON that is no object has no offset and is reported at the body itself.
  const std::vector<InvalidCase> cases = {
      {"empty body", "", L("body", 0), "json_invalid"},
      {"unclosed object", "{", L("body", 1), "json_invalid"},
      {"missing value", R"({"code": })", L("body", 9), "json_invalid"},
      {"trailing comma", R"({"code":"x",})", L("body", 12), "json_invalid"},
      {"two values", R"({} {})", L("body", 3), "json_invalid"},
      {"single quotes", R"({'code':'x'})", L("body", 1), "json_invalid"},
      {"high surrogate alone", R"({"code":"\ud800"})", L("body", 9), "json_invalid"},
      {"number beyond double range", R"({"x":1e400})", L("body", 5), "json_invalid"},
      {"NUL byte after the object", std::string(R"({"code":"x"})") + '\0' + "junk", L("body", 12),
       "json_invalid"},
      {"array", "[1,2]", L("body"), "model_attributes_type"},
      {"null", "null", L("body"), "model_attributes_type"},
      {"string", R"("code")", L("body"), "model_attributes_type"},
      {"number", "42", L("body"), "model_attributes_type"},
  };
  // These bodies fail before a declared field matters, so the four readers have to give the same
  // answers.
  for (const Reader& read : {kAnalyze, kHighlight, kMultiFile, kNavigate}) {
    for (const auto& c : cases) expect_single_issue(read, c);
  }
}

TEST(RequestReaders, RefuseStringsThatAreNotUtf8AndRepeatedKeys) {
  // Checked over the whole body, in fields the record does not declare as well.
  const std::vector<InvalidCase> cases = {
      {"lone low surrogate escape", R"({"function_name":"\udc00"})", L("body", "function_name"),
       "string_unicode"},
      {"lone surrogate inside text", R"({"function_name":"ab\udfffcd"})", L("body", "function_name"),
       "string_unicode"},
      {"raw byte 0xFF", "{\"function_name\":\"a\xff\"}", L("body", "function_name"), "string_unicode"},
      {"raw encoded surrogate", "{\"function_name\":\"\xed\xa0\x80\"}", L("body", "function_name"),
       "string_unicode"},
      {"overlong encoding", "{\"function_name\":\"\xc0\xaf\"}", L("body", "function_name"), "string_unicode"},
      {"truncated sequence", "{\"function_name\":\"\xe2\x82\"}", L("body", "function_name"),
       "string_unicode"},
      {"in an undeclared field", R"({"function_name":"f","extra":{"k":["\udc00"]}})",
       L("body", "extra", "k", 0), "string_unicode"},
      {"in a key", "{\"function_name\":\"f\",\"\xff\":1}", L("body", "\xEF\xBF\xBD"), "string_unicode"},
      {"repeated key", R"({"function_name":"f","function_name":"g"})", L("body", "function_name"),
       "duplicate_key"},
      {"repeated undeclared key", R"({"function_name":"f","x":1,"x":1})", L("body", "x"), "duplicate_key"},
      {"repeated key in a nested object", R"({"function_name":"f","extra":[{},{"a":1,"b":2,"a":3}]})",
       L("body", "extra", 1, "a"), "duplicate_key"},
  };
  // The navigate reader fits these cases because function_name is its sole required field, so
  // short bodies raise no further issue.
  for (const auto& c : cases) expect_single_issue(kNavigate, c);
}

TEST(RequestReaders, RefuseRepeatedKeysInLargeObjects) {
  // Objects with many keys are checked with a hash set rather than pairwise.
  Fields files;
  // Gives f0.py to f39.py, 40 distinct keys whose value is the JSON empty string.
  for (int i = 0; i < 40; ++i) files.emplace_back("f" + std::to_string(i) + ".py", R"("")");
  // The 41st entry repeats the key of the 18th with a different value. The reported path names the
  // key, not its position.
  files.emplace_back("f17.py", R"("again")");
  expect_single_issue(kAnalyze,
                      {"40 files and a repeat", object({{"code", R"("")"}, {"files", object(files)}}),
                       L("body", "files", "f17.py"), "duplicate_key"});
  // Without the repeat the same 40 keys are accepted, which shows that the refusal came from the
  // duplicate and not from the size of the object.
  files.pop_back();
  EXPECT_TRUE(refusal(kAnalyze, object({{"code", R"("")"}, {"files", object(files)}})).empty());
  // The same key in two different objects is no repeat.
  EXPECT_TRUE(
      refusal(kNavigate, R"({"function_name":"f","a":{"function_name":1},"b":[{"a":1},{"a":2}]})").empty());
}

TEST(RequestReaders, RefuseAnalyzeRequestFields) {
  // Bodies aimed at another field carry an empty code, since a missing one would add a second
  // issue. An empty string satisfies the required field; null does not. In the b.py row the valid
  // a.py beside it must raise nothing.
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
  // Map values are reported under their own key, so a bad entry in files can be told from a bad
  // files.
  for (const auto& c : cases) expect_single_issue(kAnalyze, c);
}

TEST(RequestReaders, RefuseProjectContextFieldsWhereverItIsNested) {
  // One change to kContext and the issue it should cause. The path is kept relative to the context
  // because the same case is run through two request types.
  struct ContextCase {
    std::string what;
    std::string field;
    std::string value;  // raw JSON; "" removes the field
    Loc loc_below;      // below "project_context"
    std::string type;
  };
  // The first four rows drop a required field; files has no such row because it may be absent. A
  // symbol_table fault is located as deep as it lies: at the name when the value is no list, and
  // at name and index when one entry is no object.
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
    // Rebuilds the context in kContext's order with one field changed. For "file_paths element"
    // the list becomes ["a.py",2] and the other four fields stay as they are.
    Fields context;
    for (const auto& [k, v] : kContext) {
      if (k != c.field) {
        // Three outcomes per field: other fields are copied, the named field takes the case's
        // value, and with an empty value neither branch runs, so the field is left out.
        context.emplace_back(k, v);
      } else if (!c.value.empty()) {
        context.emplace_back(k, c.value);
      }
    }
    // Puts the common prefix before the relative path: file_paths, 1 becomes body,
    // project_context, file_paths, 1.
    Loc loc = L("body", "project_context");
    loc.insert(loc.end(), c.loc_below.begin(), c.loc_below.end());
    // Both request types nest the context under the same key, so one expected path serves the two
    // checks. The other fields are valid, which leaves the context as the single source of issues.
    expect_single_issue(
        kAnalyze, {c.what, object({{"code", R"("")"}, {"project_context", object(context)}}), loc, c.type});
    expect_single_issue(
        kMultiFile,
        {c.what,
         object({{"files", "{}"}, {"project_context", object(context)}, {"target_file", R"("a.py")"}}), loc,
         c.type});
  }
}

TEST(RequestReaders, RefuseHighlightAndMultiFileFields) {
  // function_context may hold any keys but has to be an object, so a list and a number both give
  // dict_type.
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
  // The context is spliced in as raw JSON, so that a row testing another field raises nothing from
  // project_context.
  const std::string context = object(kContext);
  // A null project_context is refused here because the field is required in this request, whereas
  // the analyze request accepts null for it.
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

TEST(RequestReaders, RefuseNavigateRequestFieldsAndIntegersThatAreNotInt64) {
  // Three kinds of refusal are told apart. A value that is no number is int_type. A literal with a
  // fraction or exponent is int_from_float even when its value is whole, as 1.0 and 1e3 are. An
  // integer literal outside int64_t is int_overflow. RapidJSON by default turns integers beyond
  // the unsigned 64-bit range into doubles, so UINT64_MAX + 1 and the forty-digit row check that
  // such a number is still not taken for a fraction. Null is refused for current_index and
  // direction: both may be left out, but neither is nullable.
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

TEST(RequestReaders, ReportEveryRefusedFieldInBodyOrder) {
  // The body starts with target_file, yet the expected list follows the order of the record's
  // fields: code, file_id, files, target_file. The faults inside files appear at the place of
  // files, and b, being a string, adds none.
  const auto issues = refusal(kAnalyze, R"({"target_file":1,"files":{"a":2,"b":"","c":3},"file_id":[]})");
  // Fixes the size first, because the loop below indexes issues by the length of the expected
  // list.
  ASSERT_EQ(issues.size(), 5u) << issues_text(issues);
  const std::vector<std::pair<std::string, std::string>> expected = {{"missing", "body.code"},
                                                                     {"string_type", "body.file_id"},
                                                                     {"string_type", "body.files.a"},
                                                                     {"string_type", "body.files.c"},
                                                                     {"string_type", "body.target_file"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(issues[i].type, expected[i].first);
    EXPECT_EQ(loc_text(issues[i].loc), expected[i].second);
  }
  // A body with very many faults is answered with a bounded list.
  Fields files;
  // The raw value 0 is a JSON number, so each of the 1000 entries is a string_type fault. The
  // result has to hold exactly kMaxIssues issues, which means this check needs a limit of at most
  // 1000.
  for (int i = 0; i < 1000; ++i) files.emplace_back("f" + std::to_string(i), "0");
  EXPECT_EQ(refusal(kAnalyze, object({{"code", R"("")"}, {"files", object(files)}})).size(),
            json_body::kMaxIssues);
}

TEST(RequestReaders, DetailJsonIsTheAnswerBodyListAndAlwaysUtf8) {
  try {
    read_navigate_request(R"({"current_index":"x"})");
    // Reached when the reader returns without throwing; otherwise the test would pass without
    // having checked anything.
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    // The comparison is exact, so the key order type, loc, msg is part of the contract, as is the
    // order of the issues: the absent function_name precedes the wrong current_index.
    EXPECT_EQ(
        e.detail_json(),
        R"([{"type":"missing","loc":["body","function_name"],"msg":"Field required"},)"
        R"({"type":"int_type","loc":["body","current_index"],"msg":"Input should be a valid integer"}])");
    // The exception's own text carries the dotted path too, so a log line names the refused field.
    EXPECT_NE(std::string(e.what()).find("body.function_name"), std::string::npos) << e.what();
  }
  try {
    read_analyze_request("{\"code\":\"\",\"files\":{\"a\xff\xfe\":1}}");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    rapidjson::Document doc;
    const std::string detail = e.detail_json();
    // RapidJSON does not check the encoding of strings unless this flag is set; without it a raw
    // 0xFF in the output would parse without an error and the test would prove nothing.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(detail.data(), detail.size());
    ASSERT_FALSE(doc.HasParseError()) << detail;
    // Index 2 of the path is the key after body and files. The two bad bytes are replaced one by
    // one, so "a" is followed by two U+FFFD characters rather than one.
    EXPECT_EQ(std::string(doc[0]["loc"][2].GetString()), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

// ---- valid request bodies ---------------------------------------------------------------

TEST(RequestReaders, MinimalBodiesTakeTheDefaults) {
  // The two fields that are neither required nor nullable, current_index and direction, get real
  // defaults. The nullable ones stay empty, so code working with the record can tell an absent
  // file_id from an empty one.
  const auto nav = read_navigate_request(R"({"function_name":"f"})");
  EXPECT_EQ(nav.function_name, "f");
  EXPECT_EQ(nav.file_id, std::nullopt);
  EXPECT_EQ(nav.current_index, 0);
  EXPECT_EQ(nav.direction, "next");
  EXPECT_EQ(nav.code, std::nullopt);

  const auto analyze = read_analyze_request(R"({"code":""})");
  EXPECT_EQ(analyze.code, "");
  // Each operand tests presence, not content: an optional holding an empty map would still count
  // as set and fail this check.
  EXPECT_FALSE(analyze.file_id || analyze.files || analyze.project_context || analyze.target_file);

  // The raw string needs the delimiter j because the code value ends in )" and would otherwise
  // close the literal early.
  const auto highlight = read_highlight_request(R"j({"code":"x()","function_name":"x"})j");
  EXPECT_EQ(highlight.code, "x()");
  EXPECT_EQ(highlight.function_context.has_value(), false);

  // Null stands for absent where null is allowed; keys no record declares are ignored.
  const auto nulls = read_analyze_request(
      R"({"code":"c","file_id":null,"files":null,"project_context":null,"target_file":null,"extra":[1,{"x":null}]})");
  EXPECT_EQ(nulls.code, "c");
  EXPECT_FALSE(nulls.file_id || nulls.files || nulls.project_context || nulls.target_file);

  const auto multi = read_multi_file_request(
      R"({"files":{},"project_context":{"project_root":"","file_paths":[],"import_map":{},"symbol_table":{}},)"
      R"("target_file":"t.py","function_name":null})");
  // The body above fills the required fields with empty strings, lists and objects. Required means
  // present with the right type, not non-empty.
  EXPECT_EQ(multi.target_file, "t.py");
  EXPECT_EQ(multi.project_context.files, std::nullopt);
  EXPECT_EQ(multi.function_name, std::nullopt);
}

TEST(RequestReaders, ReadEveryFieldAndKeepKeyOrder) {
  // The keys are written out of alphabetical order throughout. A reader storing them in a sorted
  // map would return a.py, m.py, z.py and fail the checks on keys(). The \n inside the raw strings
  // is a JSON escape, which the reader turns into a real newline.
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
  // A name with an empty list stays in the table as a key, so "known without entries" differs from
  // "unknown".
  EXPECT_TRUE(c.symbol_table.find("b")->empty());
  ASSERT_TRUE(c.files);
  EXPECT_EQ(c.files->keys(), (std::vector<std::string>{"q.py", "b.py"}));
  EXPECT_EQ(r.target_file, "a.py");
}

TEST(RequestReaders, FunctionContextReadsLineAndEndLineOrZero) {
  // The context is read leniently. key_count is the number of top-level keys, declared or not;
  // line and end_line fall back to 0.
  struct Case {
    std::string context;
    std::size_t key_count;
    int64_t line;
    int64_t end_line;
  };
  // An unusable line gives 0 rather than a refusal, unlike current_index: null, strings, 2.5, 1e2
  // and integers beyond int64_t all read as 0, while the lowest int64_t value is kept. In the last
  // row the line nested under extra is ignored, and the count is 3 because nested keys are not
  // counted.
  const std::vector<Case> cases = {
      {R"({"line":3,"end_line":9})", 2, 3, 9},
      {R"({})", 0, 0, 0},
      {R"({"line":null,"end_line":"9","name":"f"})", 3, 0, 0},
      {R"({"line":2.5,"end_line":1e2})", 2, 0, 0},
      {R"({"line":99999999999999999999,"end_line":-9223372036854775808})", 2, 0,
       std::numeric_limits<int64_t>::min()},
      {R"({"line":[1],"end_line":{"v":1},"extra":{"line":5}})", 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const auto h =
        read_highlight_request(R"({"code":"","function_name":"f","function_context":)" + c.context + "}");
    ASSERT_TRUE(h.function_context);
    EXPECT_EQ(h.function_context->key_count, c.key_count);
    EXPECT_EQ(h.function_context->line, c.line);
    EXPECT_EQ(h.function_context->end_line, c.end_line);
    // The same context goes through the multi-file reader as well, so the two request types cannot
    // drift apart in how they read line.
    const auto m = read_multi_file_request(object({{"files", "{}"},
                                                   {"project_context", object(kContext)},
                                                   {"target_file", R"("a.py")"},
                                                   {"function_context", c.context}}));
    ASSERT_TRUE(m.function_context);
    EXPECT_EQ(m.function_context->line, c.line);
  }
}

TEST(RequestReaders, IntegersAtTheEdgesOf64Bits) {
  // The accepted limits that pair with the int_overflow rows above: one step further in either
  // direction is refused. 4294967296 is 2^32, which would become 0 if the value passed through 32
  // bits, and -0 has to read as plain 0 and not as a floating-point number.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-0", 0},
      {"4294967296", int64_t{1} << 32},
      {"-1", -1},
  };
  for (const auto& [literal, value] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(read_navigate_request(R"({"function_name":"f","current_index":)" + literal + "}").current_index,
              value);
  }
}

TEST(RequestReaders, DecodeEscapesIntoUtf8) {
  const auto r =
      read_highlight_request(R"({"code":"a\u0000b\n\"\ud83d\ude00\u00e9","function_name":"caf\u00e9"})");
  // The length is given because the text contains a NUL; without it the constructor would stop
  // after "a". The count is 5 bytes for a, NUL, b, newline and quote, 4 for the surrogate pair
  // joined into one character, and 2 for the accented e.
  EXPECT_EQ(r.code, std::string("a\0b\n\"\xF0\x9F\x98\x80\xC3\xA9", 11));
  EXPECT_EQ(r.function_name, "caf\xC3\xA9");
  // Raw UTF-8 and a leading byte-order-free body with surrounding white space.
  EXPECT_EQ(read_highlight_request(" \n{\"code\":\"\xE2\x82\xAC\",\"function_name\":\"f\"}\t\r\n").code,
            "\xE2\x82\xAC");
}

// Deep nesting never touches the call stack: accepted where "any" JSON is allowed, refused
// elsewhere with the path of the bad part, never a crash.
TEST(RequestReaders, DeepNestingIsWalkedWithoutRecursion) {
  // Deep enough that one call-stack frame per level would be likely to overflow a typical stack.
  constexpr int kDepth = 100000;
  const std::string open(kDepth, '[');
  const std::string close(kDepth, ']');

  const auto h = read_highlight_request(
      R"({"code":"","function_name":"f","function_context":{"line":4,"deep":)" + open + close + "}}");
  ASSERT_TRUE(h.function_context);
  // Counts line and deep; the arrays nested below deep add nothing.
  EXPECT_EQ(h.function_context->key_count, 2u);
  EXPECT_EQ(h.function_context->line, 4);

  // The same depth with objects, in a field the record does not declare. Ignored fields are still
  // walked for bad strings and repeated keys, so the walk has to cope with this as well.
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  EXPECT_TRUE(refusal(kNavigate, R"({"function_name":"f","extra":)" + objects + "}").empty());

  // The bad string sits in the innermost array, so the walk has to carry the whole path down to
  // it.
  const auto bad =
      refusal(kNavigate, R"({"function_name":"f","extra":)" + open + R"("\udc00")" + close + "}");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].type, "string_unicode");
  // The parts are body and extra plus one index 0 for each of the 100000 arrays, 100002 in all.
  // The path is not shortened.
  ASSERT_EQ(bad[0].loc.size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_EQ(bad[0].loc[1], part("extra"));
  EXPECT_EQ(bad[0].loc.back(), part(0));

  // Where the type is wrong anyway, the depth makes no difference: the issue is the ordinary one
  // for a wrong type, at the field itself and not somewhere inside the nesting.
  expect_single_issue(kNavigate, {"deep array body", open + close, L("body"), "model_attributes_type"});
  expect_single_issue(kNavigate, {"deep array as function_name", R"({"function_name":)" + open + close + "}",
                                  L("body", "function_name"), "string_type"});
  // The body ends with 100000 arrays still open, so the parser has to give up cleanly from full
  // depth. The offset is left unchecked.
  const auto unclosed = refusal(kNavigate, R"({"function_name":"f","x":)" + open);
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].type, "json_invalid");
}

// ---- writers ----------------------------------------------------------------------------

AnalysisRecord sample_record() {
  AnalysisRecord r;
  r.functions = {{"f\"q", 1, 3, 0, 12}, {"g", 5, 6, 4, 9}};
  r.calls = {{"g", 2, 4, 5, "self.g", "self", "f\"q", false, std::nullopt},
             {"h", 9, 0, 1, "m.h", "m", std::nullopt, true, "m.py"}};
  r.callers_by_func.set("g", {{2, 4, 5, std::nullopt}, {7, 1, 2, "other.py"}});
  r.metadata = {2, 1};
  r.imports = std::vector<ImportRecord>{{"from_import", "m", "h", std::nullopt}};
  r.file_path = "t.py";
  return r;
}

TEST(Writers, AnalysisResultIsTheNarrowWireForm) {
  // The narrow form leaves out what the record holds beyond the listed keys, such as the receiver
  // of a call, the imports and the path on the second caller position. The quote in the function
  // name comes out escaped.
  EXPECT_EQ(
      write_analysis_result(sample_record()),
      R"({"functions":[{"name":"f\"q","line":1,"end_line":3},{"name":"g","line":5,"end_line":6}],)"
      R"("calls":[{"name":"g","line":2,"column":4,"end_column":5,"full_text":"self.g"},)"
      R"({"name":"h","line":9,"column":0,"end_column":1,"full_text":"m.h"}],)"
      R"("callers_by_func":{"g":[{"line":2,"column":4,"end_column":5},{"line":7,"column":1,"end_column":2}]},)"
      R"("metadata":{"function_count":2,"call_count":1}})");
  // An empty record still writes its four keys with empty containers and zero counts, which the
  // reader needs because the document marks them as required.
  EXPECT_EQ(
      write_analysis_result(empty_record()),
      R"({"functions":[],"calls":[],"callers_by_func":{},"metadata":{"function_count":0,"call_count":0}})");
}

TEST(Writers, ProjectAnalysisResultWritesTheWholeRecord) {
  const AnalysisRecord r = sample_record();
  const std::string json = write_project_analysis_result(r);
  // The project form has to equal to_json byte for byte, so a change in that serializer changes
  // this response too.
  EXPECT_EQ(json, to_json(r));
  // Spot checks on fields the narrow form drops. They search for exact text, so they also depend
  // on the output having no white space between key and value.
  for (const char* key :
       {R"("start_column":0)", R"("receiver":"self")", R"("is_cross_file":true)", R"("file_path":"other.py")",
        R"("imports":[{"type":"from_import")", R"("file_path":"t.py"})"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
}

TEST(Writers, ViewResultsInDeclaredKeyOrder) {
  // One entry has its optional fields set and the other does not. In a highlight entry an absent
  // function_name or file_path is left out altogether.
  HighlightResult h;
  h.callers = {{3, "caller", "main", {3, 4, 7}, "b.py"}};
  h.callees = {{5, "callee", std::nullopt, {5, 0, 3}, std::nullopt}};
  h.total_callers = 1;
  h.total_callees = 1;
  EXPECT_EQ(write_highlight_result(h),
            R"({"callers":[{"line":3,"type":"caller","function_name":"main",)"
            R"("range":{"line":3,"start_column":4,"end_column":7},"file_path":"b.py"}],)"
            R"("callees":[{"line":5,"type":"callee","range":{"line":5,"start_column":0,"end_column":3}}],)"
            R"("total_callers":1,"total_callees":1})");

  // Here absent values are written as null instead of being left out, because line has to be
  // present when the result is read back.
  EXPECT_EQ(
      write_navigation_result({std::nullopt, std::nullopt, -1, 0, "f", "No callers found"}),
      R"({"line":null,"column":null,"index":-1,"total":0,"function_name":"f","message":"No callers found"})");
  EXPECT_EQ(write_navigation_result({12, 8, 1, 3, "f", "Caller 2 of 3"}),
            R"({"line":12,"column":8,"index":1,"total":3,"function_name":"f","message":"Caller 2 of 3"})");

  EXPECT_EQ(
      write_dead_code_report({{{"unused", 4, 6, "Function 'unused' is never called"}}, 1, 3}),
      R"({"dead_functions":[{"name":"unused","line":4,"end_line":6,"message":"Function 'unused' is never called"}],)"
      R"("total_unused":1,"total_functions":3})");
  // A default report writes an empty list and zeros.
  EXPECT_EQ(write_dead_code_report({}), R"({"dead_functions":[],"total_unused":0,"total_functions":0})");

  // The tooltip holds a real newline in C++, while the \n in the expected raw string is the
  // two-character JSON escape for it.
  EXPECT_EQ(write_codelens_result({{{"f", 1, 2, 3, 0, "3 callers", "Called from:\n  line 7"}}, 1}),
            R"({"items":[{"name":"f","line":1,"end_line":2,"caller_count":3,"callee_count":0,)"
            R"("title":"3 callers","tooltip":"Called from:\n  line 7"}],"total_items":1})");
}

// ---- response readers -------------------------------------------------------------------

TEST(ResponseReaders, ReadBackWhatTheWritersWrite) {
  const AnalysisRecord record = sample_record();
  AnalysisRecord narrow;  // what the wire form carries of the record
  // The expected record is built by hand: fields the narrow form does not carry are set to the
  // value the reader gives when it has nothing to read, 0 here and an empty optional or false for
  // the calls below.
  for (const auto& f : record.functions) narrow.functions.push_back({f.name, f.line, f.end_line, 0, 0});
  for (const auto& c : record.calls)
    narrow.calls.push_back({c.name, c.line, c.column, c.end_column, c.full_text, {}, {}, false, {}});
  // A key comes into being with its first position, so a name with an empty list would be missing
  // from the expectation; the sample has none.
  for (const auto& [name, positions] : record.callers_by_func) {
    for (const auto& p : positions)
      narrow.callers_by_func[name].push_back({p.line, p.column, p.end_column, {}});
  }
  narrow.metadata = record.metadata;
  // Compares whole records, so the imports and file_path of the sample must not reappear after
  // reading.
  EXPECT_EQ(read_analysis_result(write_analysis_result(record)), narrow);

  const HighlightResult h{
      {{3, "caller", "main", {3, 4, 7}, "b.py"}}, {{5, "callee", std::nullopt, {5, 0, 3}, {}}}, 1, 1};
  EXPECT_EQ(read_highlight_result(write_highlight_result(h)), h);
  // One result with a position and one without, so both the numbers and the written nulls survive
  // the round trip.
  for (const NavigationResult& n :
       {NavigationResult{12, 8, 1, 3, "f", "m"}, NavigationResult{{}, {}, -1, 0, "f", ""}}) {
    EXPECT_EQ(read_navigation_result(write_navigation_result(n)), n);
  }
  const DeadCodeReport d{{{"u", 4, 6, "m"}, {"v", 8, 8, "n"}}, 2, 5};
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
  // The body supplies column but not line, which makes the absent line the one fault.
  expect_single_issue([](std::string_view b) { read_navigation_result(b); },
                      {"line missing", R"({"column":1,"index":0,"total":1,"function_name":"f","message":""})",
                       L("body", "line"), "missing"});
  // A HighlightInfo needs its range but not function_name or file_path.
  const auto h = read_highlight_result(
      R"({"callers":[{"line":1,"type":"caller","range":{"line":1,"start_column":0,"end_column":1}}],)"
      R"("callees":[],"total_callers":1,"total_callees":0})");
  ASSERT_EQ(h.callers.size(), 1u);
  EXPECT_EQ(h.callers[0].function_name, std::nullopt);
  EXPECT_EQ(h.callers[0].file_path, std::nullopt);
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
  // Guards the index below. The full_text in this body is an explicit null, which reads as an
  // empty string just as an absent one does.
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0], (CallEntry{"g", 2, 0, 0, "", {}, {}, false, {}}));
}

// ---- the OpenAPI document ---------------------------------------------------------------

const rapidjson::Document& openapi() {
  // Parsed on first use and shared by the tests that follow. The document is never deleted, so
  // references handed out by this function and by schema() stay valid for the whole run. Parse
  // copies the strings it reads, which is why the local text may go away. A parse error is not
  // thrown but kept in the document, where the first OpenApi test checks it.
  static const rapidjson::Document* doc = [] {
    auto* d = new rapidjson::Document;
    const std::string text = openapi_document();
    d->Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    return d;
  }();
  return *doc;
}

const rapidjson::Value& schema(const std::string& name) {
  const auto& schemas = openapi()["components"]["schemas"];
  // RapidJSON's operator[] expects the member to exist, so this check comes first and puts the
  // name of the absent schema into the output.
  EXPECT_TRUE(schemas.HasMember(name.c_str())) << name;
  return schemas[name.c_str()];
}

// Looks the field up in the record's "required" list. The record must have that list, as GetArray
// expects an array.
bool is_required(const rapidjson::Value& record, const std::string& field) {
  for (const auto& r : record["required"].GetArray()) {
    if (field == r.GetString()) return true;
  }
  return false;
}

// Recognises one spelling of nullable: an anyOf with an alternative of type "null". A schema
// saying it another way, for example with a list of types, would count as not nullable here.
bool is_nullable(const rapidjson::Value& property) {
  if (!property.HasMember("anyOf")) return false;
  for (const auto& alternative : property["anyOf"].GetArray()) {
    // An alternative may be a bare $ref without a type, so the member is tested before it is read.
    if (alternative.HasMember("type") && std::string(alternative["type"].GetString()) == "null") return true;
  }
  return false;
}

TEST(OpenApi, DocumentIsOpenApi31AndEveryReferenceResolves) {
  const auto& doc = openapi();
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(std::string(doc["openapi"].GetString()), "3.1.0");
  // Walks the whole document with an explicit stack of pointers. They stay valid because nothing
  // modifies the document meanwhile.
  std::vector<const rapidjson::Value*> stack = {&doc};
  int refs = 0;
  while (!stack.empty()) {
    const rapidjson::Value* v = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      for (const auto& item : v->GetArray()) stack.push_back(&item);
    } else if (v->IsObject()) {
      for (const auto& m : v->GetObject()) {
        if (std::string(m.name.GetString()) == "$ref") {
          ++refs;
          const std::string target = m.value.GetString();
          const std::string prefix = "#/components/schemas/";
          // rfind with start 0 can match only at the beginning, so this is a prefix test. It
          // refuses references to other files or other parts of the document, which the lookup
          // below could not follow.
          ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
          // Cutting the prefix leaves the schema name: "#/components/schemas/CallInfo" becomes
          // "CallInfo".
          EXPECT_TRUE(doc["components"]["schemas"].HasMember(target.substr(prefix.size()).c_str())) << target;
        }
        // The value of a $ref is pushed as well; as a string it is neither array nor object and is
        // dropped when popped.
        stack.push_back(&m.value);
      }
    }
  }
  // Without this the test would also pass on a document in which no reference was found.
  EXPECT_GT(refs, 0);
}

TEST(OpenApi, RoutesAreExactlyTheListedOnes) {
  std::set<std::pair<std::string, std::string>> in_document;
  for (const auto& path : openapi()["paths"].GetObject()) {
    // Each member of a path entry is taken for an HTTP method, so a shared key such as
    // "parameters" at this level would turn up as a route.
    for (const auto& op : path.value.GetObject()) {
      std::string method = op.name.GetString();
      // The document writes methods in lower case and the route list in upper case. The cast to
      // unsigned char is needed because toupper is undefined for negative char values.
      std::transform(method.begin(), method.end(), method.begin(),
                     [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      in_document.emplace(method, path.name.GetString());
      const auto& responses = op.value["responses"];
      EXPECT_TRUE(responses.HasMember("200") && responses.HasMember("500")) << path.name.GetString();
      if (method == "POST") {
        EXPECT_TRUE(op.value.HasMember("requestBody"));
        // Operations that take a body must document the refusals for size, media type and
        // validation, and the last of these must use the shared error schema.
        for (const char* status : {"413", "415", "422"}) EXPECT_TRUE(responses.HasMember(status)) << status;
        EXPECT_EQ(std::string(responses["422"]["content"]["application/json"]["schema"]["$ref"].GetString()),
                  "#/components/schemas/HTTPValidationError");
      }
    }
  }
  const auto routes = openapi_routes();
  // Compared as sets, so neither the order of the routes nor a repeated entry in openapi_routes()
  // matters.
  EXPECT_EQ(in_document, (std::set<std::pair<std::string, std::string>>(routes.begin(), routes.end())));
  // The route list and the document could change together and still agree, so the expected routes
  // are also spelled out. A new route has to be added here.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"GET", "/health"},           {"GET", "/openapi.json"}, {"POST", "/analyze"},
      {"POST", "/analyze/project"}, {"POST", "/highlight"},   {"POST", "/highlight/project"},
      {"POST", "/codelens"},        {"POST", "/dead-code"},   {"POST", "/navigate"}};
  EXPECT_EQ(in_document, expected);
}

// Field order, and for each field: "!" required, "?" nullable.
TEST(OpenApi, RecordsHaveTheirFieldsInOrderWithRequiredAndNullable) {
  // The two marks are independent. "line!?" must be present but may be null, "current_index" may
  // be absent but not null, and "file_id?" may be either.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"ProjectContext", "project_root! file_paths! import_map! symbol_table! files?"},
      {"AnalyzeRequest", "code! file_id? files? project_context? target_file?"},
      {"HighlightRequest", "code! function_name! function_context?"},
      {"MultiFileAnalysisRequest", "files! project_context! target_file! function_name? function_context?"},
      {"NavigateRequest", "function_name! file_id? current_index direction code?"},
      {"FunctionInfo", "name! line! end_line!"},
      {"CallInfo", "name! line! column? end_column? full_text?"},
      {"AnalysisMetadata", "function_count! call_count!"},
      {"AnalysisResult", "functions! calls! callers_by_func! metadata!"},
      {"HighlightRange", "line! start_column! end_column!"},
      {"HighlightInfo", "line! type! function_name? range! file_path?"},
      {"HighlightResult", "callers! callees! total_callers! total_callees!"},
      {"NavigationResult", "line!? column? index! total! function_name! message!"},
      {"DeadFunction", "name! line! end_line! message!"},
      {"DeadCodeReport", "dead_functions! total_unused! total_functions!"},
      {"CodeLensItem", "name! line! end_line! caller_count! callee_count! title! tooltip!"},
      {"CodeLensResult", "items! total_items!"},
      {"ProjectAnalysisResult", "functions! calls! callers_by_func! metadata! imports file_path"},
      {"HTTPValidationError", "detail!"},
      {"ValidationError", "type! loc! msg!"},
  };
  for (const auto& [name, fields] : records) {
    SCOPED_TRACE(name);
    const auto& record = schema(name);
    std::string actual;
    // RapidJSON keeps members in the order they were parsed, so comparing one joined string also
    // checks the order of the fields. NavigationResult, for example, has to start with "line!?
    // column? index!".
    for (const auto& p : record["properties"].GetObject()) {
      actual += (actual.empty() ? "" : " ") + std::string(p.name.GetString());
      if (is_required(record, p.name.GetString())) actual += "!";
      if (is_nullable(p.value)) actual += "?";
    }
    EXPECT_EQ(actual, fields);
  }
  EXPECT_EQ(schema("NavigateRequest")["properties"]["current_index"]["default"].GetInt(), 0);
  EXPECT_EQ(std::string(schema("NavigateRequest")["properties"]["direction"]["default"].GetString()), "next");
  // An optional field states its default as an explicit null, so the key itself has to exist.
  EXPECT_TRUE(schema("AnalyzeRequest")["properties"]["file_id"]["default"].IsNull());
}

TEST(OpenApi, FieldDescriptionsAreExactAndOnlyWhereDeclared) {
  // Record, field and exact text. The record name is part of the match: target_file has a
  // description in AnalyzeRequest but must have none in MultiFileAnalysisRequest.
  const std::vector<std::tuple<std::string, std::string, std::string>> described = {
      {"AnalyzeRequest", "code", "Python source code to analyze"},
      {"AnalyzeRequest", "file_id", "Unique file identifier (document URI)"},
      {"AnalyzeRequest", "files", "Project files for multi-file analysis"},
      {"AnalyzeRequest", "project_context", "Project context for multi-file analysis"},
      {"AnalyzeRequest", "target_file", "Target file for analysis"},
      {"HighlightRequest", "code", "Python source code"},
      {"HighlightRequest", "function_name", "Function to highlight"},
      {"HighlightRequest", "function_context", "Function context with line/end_line"},
      {"NavigateRequest", "code",
       "Python source code to navigate in; defaults to the last text analysed under file_id"},
  };
  // ProjectAnalysisResult, HTTPValidationError and ValidationError are not in this list, so their
  // descriptions are not checked here.
  for (const char* name :
       {"ProjectContext", "AnalyzeRequest", "HighlightRequest", "MultiFileAnalysisRequest", "NavigateRequest",
        "FunctionInfo", "CallInfo", "AnalysisMetadata", "AnalysisResult", "HighlightRange", "HighlightInfo",
        "HighlightResult", "NavigationResult", "DeadFunction", "DeadCodeReport", "CodeLensItem",
        "CodeLensResult"}) {
    for (const auto& p : schema(name)["properties"].GetObject()) {
      const std::string field = p.name.GetString();
      const auto it = std::find_if(described.begin(), described.end(), [&](const auto& d) {
        return std::get<0>(d) == name && std::get<1>(d) == field;
      });
      // Works in both directions: a description not listed above fails just as a changed or absent
      // one does.
      if (it == described.end()) {
        EXPECT_FALSE(p.value.HasMember("description")) << name << "." << field;
      } else {
        ASSERT_TRUE(p.value.HasMember("description")) << name << "." << field;
        EXPECT_EQ(p.value["description"].GetString(), std::get<2>(*it));
      }
    }
  }
}

// ---- the readers agree with the document --------------------------------------------------

std::string serialize(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  v.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// For every field of `record_name`, as found at `at` inside the valid `body`: leaving it out is
// refused with "missing" exactly when the document marks it required, and null is accepted
// exactly when the document marks it nullable.
void expect_reader_follows_schema(const Reader& read, const std::string& body, const Loc& at,
                                  const std::string& record_name) {
  SCOPED_TRACE(record_name + " at " + loc_text(at));
  // The unedited body has to be accepted first; otherwise a refusal after an edit could not be
  // blamed on that edit.
  ASSERT_TRUE(refusal(read, body).empty()) << issues_text(refusal(read, body));
  const auto& record = schema(record_name);
  for (const auto& p : record["properties"].GetObject()) {
    const std::string field = p.name.GetString();
    SCOPED_TRACE(field);
    // Two separate edits per field: first it is removed, then it is set to null.
    for (const bool make_null : {false, true}) {
      rapidjson::Document doc;
      // Parsed afresh for each edit, so that changes do not pile up and each body differs from the
      // valid one in a single field.
      doc.Parse(body.data(), body.size());
      rapidjson::Value* target = &doc;
      // Starts at 1 because the first part, "body", stands for the document itself. For body,
      // calls, 1 the walk goes to the member "calls" and then to its element 1.
      for (std::size_t i = 1; i < at.size(); ++i) {
        target = std::holds_alternative<std::string>(at[i])
                     ? &(*target)[std::get<std::string>(at[i]).c_str()]
                     : &(*target)[static_cast<rapidjson::SizeType>(std::get<int64_t>(at[i]))];
      }
      // An absent field could not be tested, so the sample body has to contain each declared one.
      // A field newly added to the document fails here until the samples carry it.
      ASSERT_TRUE(target->HasMember(field.c_str())) << "the sample body should hold every field";
      if (make_null) {
        (*target)[field.c_str()].SetNull();
      } else {
        // RemoveMember moves the last member into the gap, so the order of the remaining keys can
        // change. That is harmless here because the readers find fields by name.
        target->RemoveMember(field.c_str());
      }
      const auto issues = refusal(read, serialize(doc));
      Loc loc = at;
      loc.emplace_back(field);
      // For the line of a NavigationResult, required and nullable, removal must be refused and
      // null accepted. For current_index, neither required nor nullable, it is the other way
      // round.
      const bool refused_expected = make_null ? !is_nullable(p.value) : is_required(record, field);
      if (!refused_expected) {
        EXPECT_TRUE(issues.empty()) << (make_null ? "null " : "absent ") << issues_text(issues);
        continue;
      }
      ASSERT_EQ(issues.size(), 1u) << (make_null ? "null " : "absent ") << issues_text(issues);
      EXPECT_EQ(issues[0].loc, loc) << issues_text(issues);
      // For null just the path is compared, since the type depends on the field: string_type,
      // dict_type, int_type and so on.
      if (!make_null) {
        EXPECT_EQ(issues[0].type, "missing");
      }
    }
  }
}

TEST(OpenApi, RequestReadersFollowTheDocument) {
  const std::string context = object(kContext);
  // The samples hold each declared field of their request, as the helper demands, including the
  // optional ones.
  const std::string analyze = object({{"code", R"("def f(): pass")"},
                                      {"file_id", R"("file:///a.py")"},
                                      {"files", R"({"a.py":""})"},
                                      {"project_context", context},
                                      {"target_file", R"("a.py")"}});
  const std::string multi = object({{"files", R"({"a.py":""})"},
                                    {"project_context", context},
                                    {"target_file", R"("a.py")"},
                                    {"function_name", R"("f")"},
                                    {"function_context", R"({"line":1})"}});
  expect_reader_follows_schema(kAnalyze, analyze, L("body"), "AnalyzeRequest");
  // The context is checked through both requests that contain it, so its reader has to behave the
  // same in either place.
  expect_reader_follows_schema(kAnalyze, analyze, L("body", "project_context"), "ProjectContext");
  expect_reader_follows_schema(kMultiFile, multi, L("body"), "MultiFileAnalysisRequest");
  expect_reader_follows_schema(kMultiFile, multi, L("body", "project_context"), "ProjectContext");
  expect_reader_follows_schema(kHighlight, R"({"code":"","function_name":"f","function_context":{"line":1}})",
                               L("body"), "HighlightRequest");
  expect_reader_follows_schema(
      kNavigate, R"({"function_name":"f","file_id":"u","current_index":2,"direction":"prev","code":""})",
      L("body"), "NavigateRequest");
}

TEST(OpenApi, ResponseReadersFollowTheDocument) {
  const Reader analysis = [](std::string_view b) { read_analysis_result(b); };
  const Reader highlight = [](std::string_view b) { read_highlight_result(b); };
  const Reader navigation = [](std::string_view b) { read_navigation_result(b); };
  const Reader dead = [](std::string_view b) { read_dead_code_report(b); };
  const Reader codelens = [](std::string_view b) { read_codelens_result(b); };

  // The response bodies come from the writers, which ties writer, reader and document together: a
  // field the writer leaves out fails the presence check in the helper.
  const std::string a = write_analysis_result(sample_record());
  expect_reader_follows_schema(analysis, a, L("body"), "AnalysisResult");
  expect_reader_follows_schema(analysis, a, L("body", "functions", 0), "FunctionInfo");
  expect_reader_follows_schema(analysis, a, L("body", "calls", 1), "CallInfo");
  expect_reader_follows_schema(analysis, a, L("body", "metadata"), "AnalysisMetadata");

  // Both entries set function_name and file_path, because the writer omits them when absent and
  // the helper needs to find them.
  const std::string h = write_highlight_result(
      {{{3, "caller", "main", {3, 4, 7}, "b.py"}}, {{5, "callee", "g", {5, 0, 3}, "a.py"}}, 1, 1});
  expect_reader_follows_schema(highlight, h, L("body"), "HighlightResult");
  expect_reader_follows_schema(highlight, h, L("body", "callees", 0), "HighlightInfo");
  // The path runs through a list element into a nested object, so an issue inside range has to
  // carry all four leading parts.
  expect_reader_follows_schema(highlight, h, L("body", "callers", 0, "range"), "HighlightRange");

  expect_reader_follows_schema(navigation, write_navigation_result({1, 2, 0, 1, "f", "m"}), L("body"),
                               "NavigationResult");
  // One element in the list is needed so that the path ending in index 0 leads to an entry; the
  // same holds for items below.
  const std::string d = write_dead_code_report({{{"u", 1, 2, "m"}}, 1, 1});
  expect_reader_follows_schema(dead, d, L("body"), "DeadCodeReport");
  expect_reader_follows_schema(dead, d, L("body", "dead_functions", 0), "DeadFunction");
  const std::string c = write_codelens_result({{{"f", 1, 2, 3, 4, "t", "tip"}}, 1});
  expect_reader_follows_schema(codelens, c, L("body"), "CodeLensResult");
  expect_reader_follows_schema(codelens, c, L("body", "items", 0), "CodeLensItem");
}

}  // namespace
}  // namespace zorbel

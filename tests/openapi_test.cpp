// The OpenAPI document: a valid 3.1 document whose references resolve, with exactly the
// served routes, each record's fields in order with their marks, and the readers agreeing with
// it field by field.
#include "app/wire/openapi.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/wire/analysis_result.h"
#include "app/wire/requests.h"
#include "app/wire/results.h"
#include "support/body_cases.h"
#include "support/response_readers.h"

namespace zorbel {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the body-building helpers

// Parses the served text once and shares it among the tests. The document is deliberately never
// deleted, so references into it stay valid for the whole run. Parse copies the strings it keeps,
// which lets the source text go out of scope, and the flag turns invalid UTF-8 into a parse error.
const rapidjson::Document& openapi() {
  static const rapidjson::Document* doc = [] {
    auto* d = new rapidjson::Document;
    const std::string text = openapi_document();
    d->Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    return d;
  }();
  return *doc;
}

// Looks up a component schema by name. It uses EXPECT because ASSERT can only be used in a
// function returning void; the failure names the schema before the lookup that follows.
const rapidjson::Value& schema(const std::string& name) {
  const auto& schemas = openapi()["components"]["schemas"];
  EXPECT_TRUE(schemas.HasMember(name.c_str())) << name;
  return schemas[name.c_str()];
}

// Tells whether the record's required list names the field. The record must have such a list,
// which holds for each record the tests pass in, as all of them have at least one required field.
bool is_required(const rapidjson::Value& record, const std::string& field) {
  for (const auto& r : record["required"].GetArray()) {
    if (field == r.GetString()) return true;
  }
  return false;
}

// Recognises one spelling of nullable only: an anyOf with an alternative whose type is null. An
// alternative may be a bare reference without a type, hence the check before reading it. A schema
// that expressed null in another way would be taken as not nullable.
bool is_nullable(const rapidjson::Value& property) {
  if (!property.HasMember("anyOf")) return false;
  for (const auto& alternative : property["anyOf"].GetArray()) {
    if (alternative.HasMember("type") && std::string(alternative["type"].GetString()) == "null") return true;
  }
  return false;
}

TEST(OpenApi, DocumentIsOpenApi31AndEveryReferenceResolves) {
  const auto& doc = openapi();
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(std::string(doc["openapi"].GetString()), "3.1.0");
  // Walks the whole document with an explicit stack, so references are found wherever they sit,
  // not just in known places. The pointers stay valid because the shared document is never
  // changed.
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
          // rfind with position 0 tests for a prefix. Only references into the component schemas
          // are accepted; what follows the prefix is the name to find, such as FunctionInfo in
          // "#/components/schemas/FunctionInfo".
          ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
          EXPECT_TRUE(doc["components"]["schemas"].HasMember(target.substr(prefix.size()).c_str())) << target;
        }
        // Pushed for every member, references included; a string is neither array nor object, so
        // it is popped later without effect.
        stack.push_back(&m.value);
      }
    }
  }
  // Without this, a document holding no references at all would pass the loop above unnoticed.
  EXPECT_GT(refs, 0);
}

TEST(OpenApi, RoutesAreExactlyTheListedOnes) {
  // Pairs of upper-case method and path. Being a set, it makes the comparisons below independent
  // of the order in which routes are declared.
  std::set<std::pair<std::string, std::string>> in_document;
  for (const auto& path : openapi()["paths"].GetObject()) {
    // Every key under a path is taken to be a method, so a path-level entry of another kind would
    // show up as an unexpected route.
    for (const auto& op : path.value.GetObject()) {
      std::string method = op.name.GetString();
      // The document writes methods in lower case and the route list in upper case. The cast to
      // unsigned char is needed because std::toupper is undefined for negative values.
      std::transform(method.begin(), method.end(), method.begin(),
                     [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      in_document.emplace(method, path.name.GetString());
      const auto& responses = op.value["responses"];
      EXPECT_TRUE(responses.HasMember("200") && responses.HasMember("500")) << path.name.GetString();
      // Only calls with a body can be refused for its size, media type or content, so these three
      // statuses are required of POST alone.
      if (method == "POST") {
        EXPECT_TRUE(op.value.HasMember("requestBody"));
        for (const char* status : {"413", "415", "422"}) EXPECT_TRUE(responses.HasMember(status)) << status;
        EXPECT_EQ(std::string(responses["422"]["content"]["application/json"]["schema"]["$ref"].GetString()),
                  "#/components/schemas/HTTPValidationError");
      }
    }
  }
  const auto routes = openapi_routes();
  // Compared twice: here with the list the program itself exposes, and below with a literal list.
  // A route added to the program and its document together still has to be entered in the literal
  // list.
  EXPECT_EQ(in_document, (std::set<std::pair<std::string, std::string>>(routes.begin(), routes.end())));
  const std::set<std::pair<std::string, std::string>> expected = {
      {"GET", "/health"},     {"GET", "/openapi.json"},
      {"POST", "/analyze"},   {"POST", "/analyze/project"},
      {"POST", "/highlight"}, {"POST", "/highlight/project"},
      {"POST", "/codelens"},  {"POST", "/dead-code"},
      {"POST", "/navigate"},  {"POST", "/close"}};
  EXPECT_EQ(in_document, expected);
}

// What client generators and linters read besides the schemas: a name for every call, no
// credentials asked for, and the licence.
TEST(OpenApi, OperationsAreNamedAndNeedNoCredentials) {
  // Methods stay in lower case here, as the document spells them. Comparing whole triples also
  // catches an identifier attached to the wrong path.
  const std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"get", "/health", "health"},        {"get", "/openapi.json", "openapi"},
      {"post", "/analyze", "analyze"},     {"post", "/analyze/project", "analyzeProject"},
      {"post", "/highlight", "highlight"}, {"post", "/highlight/project", "highlightProject"},
      {"post", "/codelens", "codelens"},   {"post", "/dead-code", "deadCode"},
      {"post", "/navigate", "navigate"},   {"post", "/close", "close"}};
  std::set<std::tuple<std::string, std::string, std::string>> named;
  for (const auto& path : openapi()["paths"].GetObject()) {
    for (const auto& op : path.value.GetObject()) {
      // Stops before reading a missing identifier, and names the path that lacks one.
      ASSERT_TRUE(op.value.HasMember("operationId")) << path.name.GetString();
      named.emplace(op.name.GetString(), path.name.GetString(), op.value["operationId"].GetString());
    }
  }
  EXPECT_EQ(named, expected);
  // The list has to be present and empty: that states outright that no credentials are needed,
  // whereas leaving it out would state nothing.
  ASSERT_TRUE(openapi().HasMember("security"));
  EXPECT_TRUE(openapi()["security"].IsArray());
  EXPECT_TRUE(openapi()["security"].Empty());
  const auto& license = openapi()["info"]["license"];
  EXPECT_EQ(std::string(license["name"].GetString()), "MIT");
  EXPECT_EQ(std::string(license["identifier"].GetString()), "MIT");
}

// Field order, and for each field: "!" required, "?" nullable.
TEST(OpenApi, RecordsHaveTheirFieldsInOrderWithRequiredAndNullable) {
  // The two marks are independent. "line!?" must be present but may be null, "column?" may be
  // absent or null, and an unmarked field such as "confidence" may be absent but not null. "!"
  // comes before "?" because the loop below appends them in that order.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"ProjectContext", "project_root! file_paths! import_map! symbol_table! files?"},
      {"AnalyzeRequest", "code! file_id? files? project_context? target_file? callers"},
      {"HighlightRequest", "code! function_name! function_context? callers"},
      {"MultiFileAnalysisRequest",
       "files! project_context! target_file! function_name? function_context? callers"},
      {"NavigateRequest", "function_name! file_id? current_index direction code?"},
      {"FunctionInfo", "name! line! end_line!"},
      {"CallInfo", "name! line! column? end_column? full_text?"},
      {"AnalysisMetadata", "function_count! call_count!"},
      {"AnalysisResult", "functions! calls! callers_by_func! metadata!"},
      {"HighlightRange", "line! start_column! end_column!"},
      {"HighlightInfo", "line! type! function_name? range! file_path? confidence"},
      {"HighlightResult", "callers! callees! total_callers! total_callees!"},
      {"NavigationResult", "line!? column? index! total! function_name! message!"},
      {"DeadFunction", "name! line! end_line! message! possible_callers"},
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
    // Rebuilds the same notation from the schema. RapidJSON iterates members in document order, so
    // moving a field changes this string and fails the comparison even when the set of fields is
    // the same.
    std::string actual;
    for (const auto& p : record["properties"].GetObject()) {
      actual += (actual.empty() ? "" : " ") + std::string(p.name.GetString());
      if (is_required(record, p.name.GetString())) actual += "!";
      if (is_nullable(p.value)) actual += "?";
    }
    EXPECT_EQ(actual, fields);
  }
  // Defaults are not part of the notation above, so a few are checked on their own.
  EXPECT_EQ(schema("NavigateRequest")["properties"]["current_index"]["default"].GetInt(), 0);
  EXPECT_EQ(std::string(schema("NavigateRequest")["properties"]["direction"]["default"].GetString()), "next");
  // The null default has to be written out in the schema, not merely implied by the field being
  // optional.
  EXPECT_TRUE(schema("AnalyzeRequest")["properties"]["file_id"]["default"].IsNull());
}

TEST(OpenApi, FieldDescriptionsAreExactAndOnlyWhereDeclared) {
  // One text serves the callers field of three request records, so a change to it has to reach all
  // three.
  const std::string kCallersText =
      "Resolve callers through scopes, imports and classes: resolved lists only callers that reach the "
      "function, possible adds those whose receiver type is unknown; each caller then carries its "
      "confidence, and sites that reach another definition are left out. A call through a name that surely "
      "holds the function is its caller too: a variable or attribute bound to it (f = func, self.cb = "
      "self.handle), an import under another name (from m import func as f), an alias of its class for "
      "__init__, a parameter it is handed to (def run(cb): cb() with run(func)), what a call returns "
      "(make()()), an element of a container at a constant key (ops[\"add\"]()); so are raise Cls for Cls's "
      "__init__ and @dec for dec. name (or no key) keeps the name rule";
  // Record, field and exact description. Any field not listed here must have no description, so
  // adding one to the schema means adding a row.
  const std::vector<std::tuple<std::string, std::string, std::string>> described = {
      {"AnalyzeRequest", "code", "Python source code to analyze"},
      {"AnalyzeRequest", "file_id", "Unique file identifier (document URI)"},
      {"AnalyzeRequest", "files", "Project files for multi-file analysis"},
      {"AnalyzeRequest", "project_context", "Project context for multi-file analysis"},
      {"AnalyzeRequest", "target_file", "Target file for analysis"},
      {"HighlightRequest", "code", "Python source code"},
      {"HighlightRequest", "function_name", "Function to highlight"},
      {"HighlightRequest", "function_context", "Function context with line/end_line"},
      {"AnalyzeRequest", "callers", kCallersText},
      {"HighlightRequest", "callers", kCallersText},
      {"MultiFileAnalysisRequest", "callers", kCallersText},
      {"NavigateRequest", "code",
       "Python source code to navigate in; defaults to the last text analysed under file_id"},
  };
  // The records whose fields are checked for descriptions. ProjectAnalysisResult and the two
  // validation error records are not among them.
  for (const char* name :
       {"ProjectContext", "AnalyzeRequest", "HighlightRequest", "MultiFileAnalysisRequest", "NavigateRequest",
        "FunctionInfo", "CallInfo", "AnalysisMetadata", "AnalysisResult", "HighlightRange", "HighlightInfo",
        "HighlightResult", "NavigationResult", "DeadFunction", "DeadCodeReport", "CodeLensItem",
        "CodeLensResult"}) {
    for (const auto& p : schema(name)["properties"].GetObject()) {
      const std::string field = p.name.GetString();
      const auto it = std::find_if(described.begin(), described.end(), [&](const auto& d) {
        // The comparison is by content, because the tuple holds std::string and the operator
        // compares it with the characters of name.
        return std::get<0>(d) == name && std::get<1>(d) == field;
      });
      if (it == described.end()) {
        EXPECT_FALSE(p.value.HasMember("description")) << name << "." << field;
      } else {
        // Guards the read below, which needs the member to exist.
        ASSERT_TRUE(p.value.HasMember("description")) << name << "." << field;
        EXPECT_EQ(p.value["description"].GetString(), std::get<2>(*it));
      }
    }
  }
}

// Turns an altered document back into text, since the readers take a body as bytes. The length is
// passed explicitly, so the result does not depend on a terminator.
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
  // The untouched body has to be accepted first. Otherwise a refusal further down could come from
  // the sample and not from the one change made to it.
  ASSERT_TRUE(refusal(read, body).empty()) << issues_text(refusal(read, body));
  const auto& record = schema(record_name);
  for (const auto& p : record["properties"].GetObject()) {
    const std::string field = p.name.GetString();
    SCOPED_TRACE(field);
    // Each field is tried twice, once removed and once set to null, because the two marks are
    // separate promises.
    for (const bool make_null : {false, true}) {
      rapidjson::Document doc;
      // Parsed afresh for each variant, so exactly one field differs from the valid body and
      // earlier changes do not pile up.
      doc.Parse(body.data(), body.size());
      rapidjson::Value* target = &doc;
      // Starts at 1 because the first part, "body", stands for the whole document. Text parts then
      // select a member and numbers an array element: ("body", "functions", 0) leads to the first
      // entry of functions.
      for (std::size_t i = 1; i < at.size(); ++i) {
        target = std::holds_alternative<std::string>(at[i])
                     ? &(*target)[std::get<std::string>(at[i]).c_str()]
                     : &(*target)[static_cast<rapidjson::SizeType>(std::get<int64_t>(at[i]))];
      }
      // If the field were missing from the sample, removing it would change nothing, and an
      // optional field would pass without having been tested.
      ASSERT_TRUE(target->HasMember(field.c_str())) << "the sample body should hold every field";
      if (make_null) {
        (*target)[field.c_str()].SetNull();
      } else {
        target->RemoveMember(field.c_str());
      }
      const auto issues = refusal(read, serialize(doc));
      // The expected location is the path to the record with the field added, even for an absent
      // field, so the issue points at what is missing and not at its parent.
      Loc loc = at;
      loc.emplace_back(field);
      // For NavigationResult, line is required and nullable, so absence is refused and null
      // accepted. For HighlightInfo, confidence is neither, so absence is accepted and null
      // refused.
      const bool refused_expected = make_null ? !is_nullable(p.value) : is_required(record, field);
      if (!refused_expected) {
        EXPECT_TRUE(issues.empty()) << (make_null ? "null " : "absent ") << issues_text(issues);
        continue;
      }
      // A single change has to yield a single issue. This also stops the test before issues[0] is
      // read from an empty list.
      ASSERT_EQ(issues.size(), 1u) << (make_null ? "null " : "absent ") << issues_text(issues);
      EXPECT_EQ(issues[0].loc, loc) << issues_text(issues);
      // The type is pinned only for absence. For a refused null, just the count and the location
      // are checked.
      if (!make_null) {
        EXPECT_EQ(issues[0].type, "missing");
      }
    }
  }
}

TEST(OpenApi, RequestReadersFollowTheDocument) {
  const std::string context = object(kContext);
  // Every field of the request is filled in, optional ones too, because the helper insists on
  // finding each one before altering it.
  const std::string analyze = object({{"code", R"("def f(): pass")"},
                                      {"file_id", R"("file:///a.py")"},
                                      {"files", R"({"a.py":""})"},
                                      {"project_context", context},
                                      {"target_file", R"("a.py")"},
                                      {"callers", R"("resolved")"}});
  const std::string multi = object({{"files", R"({"a.py":""})"},
                                    {"project_context", context},
                                    {"target_file", R"("a.py")"},
                                    {"function_name", R"("f")"},
                                    {"function_context", R"({"line":1})"},
                                    {"callers", R"("possible")"}});
  expect_reader_follows_schema(kAnalyze, analyze, L("body"), "AnalyzeRequest");
  // The nested context is checked through each request that carries it, since its issues have to
  // be located under that request's own path.
  expect_reader_follows_schema(kAnalyze, analyze, L("body", "project_context"), "ProjectContext");
  expect_reader_follows_schema(kMultiFile, multi, L("body"), "MultiFileAnalysisRequest");
  expect_reader_follows_schema(kMultiFile, multi, L("body", "project_context"), "ProjectContext");
  expect_reader_follows_schema(
      kHighlight, R"({"code":"","function_name":"f","function_context":{"line":1},"callers":"name"})",
      L("body"), "HighlightRequest");
  expect_reader_follows_schema(
      kNavigate, R"({"function_name":"f","file_id":"u","current_index":2,"direction":"prev","code":""})",
      L("body"), "NavigateRequest");
}

TEST(OpenApi, ResponseReadersFollowTheDocument) {
  // The readers return parsed values, but only acceptance or refusal matters here, so each is
  // wrapped to drop its result and fit the Reader type.
  const Reader analysis = [](std::string_view b) { read_analysis_result(b); };
  const Reader highlight = [](std::string_view b) { read_highlight_result(b); };
  const Reader navigation = [](std::string_view b) { read_navigation_result(b); };
  const Reader dead = [](std::string_view b) { read_dead_code_report(b); };
  const Reader codelens = [](std::string_view b) { read_codelens_result(b); };

  // The sample bodies for responses come from the program's own writers. Writer, reader and schema
  // therefore have to agree with one another, and a field the writer left out would fail the
  // presence check in the helper.
  const std::string a = write_analysis_result(sample_record());
  expect_reader_follows_schema(analysis, a, L("body"), "AnalysisResult");
  expect_reader_follows_schema(analysis, a, L("body", "functions", 0), "FunctionInfo");
  // The element examined must be one that carries the optional column, end_column and full_text as
  // well; here that is the second call.
  expect_reader_follows_schema(analysis, a, L("body", "calls", 1), "CallInfo");
  expect_reader_follows_schema(analysis, a, L("body", "metadata"), "AnalysisMetadata");

  // One caller and one callee, to match the totals of 1 and 1. The caller is the element examined
  // below, so it is the one given a stated confidence along with its file path and function name.
  const std::string h = write_highlight_result(
      {{{3, HighlightKind::caller, "main", {3, 4, 7}, "b.py", CallerConfidence::resolved}},
       {{5, HighlightKind::callee, "g", {5, 0, 3}, "a.py", CallerConfidence::unstated}},
       1,
       1});
  expect_reader_follows_schema(highlight, h, L("body"), "HighlightResult");
  expect_reader_follows_schema(highlight, h, L("body", "callers", 0), "HighlightInfo");
  // Three levels down: the path passes through an array element into the range object, so the
  // reader must report all of those parts in its location.
  expect_reader_follows_schema(highlight, h, L("body", "callers", 0, "range"), "HighlightRange");

  // Built with a real line and column. The helper itself then tries null in their place, which
  // both fields must accept.
  expect_reader_follows_schema(navigation, write_navigation_result({1, 2, 0, 1, "f", "m"}), L("body"),
                               "NavigationResult");
  // A report with one entry is enough to examine both the outer record and the element nested in
  // its list.
  const std::string d = write_dead_code_report({{{"u", 1, 2, "m", 2}}, 1, 1});
  expect_reader_follows_schema(dead, d, L("body"), "DeadCodeReport");
  expect_reader_follows_schema(dead, d, L("body", "dead_functions", 0), "DeadFunction");
  const std::string c = write_codelens_result({{{"f", 1, 2, 3, 4, "t", "tip"}}, 1});
  expect_reader_follows_schema(codelens, c, L("body"), "CodeLensResult");
  expect_reader_follows_schema(codelens, c, L("body", "items", 0), "CodeLensItem");
}

}  // namespace
}  // namespace zorbel

/*
 * Builds the OpenAPI description of the HTTP API from two tables, one of records and one of
 * routes. Schemas are kept in the tables as JSON text; parse_fragment turns them into RapidJSON
 * values, and the builder functions attach these to one document tree that is serialised at the
 * end. The tree is allocated from the document's allocator, which the builders receive as `alloc`,
 * so no value may outlive that document. The route list comes from the same route table, so it
 * names the same methods and paths. Each call builds the tables anew; nothing is cached.
 */
#include "app/wire/openapi.h"

#include <rapidjson/document.h>

#include <string_view>

#include "app/json_writer.h"

namespace zorbel {

using Value = rapidjson::Value;

namespace {

// JSON Schema fragments of the field types.
std::string ref(std::string_view name) {
  // The name is pasted into a pointer and not looked up, so it needs a record of exactly that name
  // in record_docs. CallInfo, for example, becomes a $ref to #/components/schemas/CallInfo.
  return R"({"$ref":"#/components/schemas/)" + std::string(name) + R"("})";
}
// Takes finished schema text, as object_of does, so the two nest: object_of(array_of(kAnyObject))
// describes a map from names to lists of objects, the shape of symbol_table.
std::string array_of(const std::string& items) { return R"({"type":"array","items":)" + items + "}"; }
std::string object_of(const std::string& values) {
  return R"({"type":"object","additionalProperties":)" + values + "}";
}
// These constants are std::string objects constructed at run time, in the order written. Static
// initialisers in other source files must not ask for the document, because the constants may not
// be constructed yet at that point.
const std::string kString = R"({"type":"string"})";
const std::string kInteger = R"({"type":"integer","format":"int64"})";
const std::string kBoolean = R"({"type":"boolean"})";
// Ids, paths and function names: at most 4096 UTF-8 bytes (longer ones are refused with 422).
const std::string kName = R"({"type":"string","maxLength":4096})";
// The error text of read_caller_mode in requests.cpp lists the same three spellings, so a new mode
// has to be added in both places.
const std::string kCallerMode = R"({"type":"string","enum":["resolved","possible","name"]})";
// The length limit applies to the keys, which are file paths; the values are whole source texts
// and get no limit in the schema.
const std::string kFileTexts =
    R"({"type":"object","propertyNames":{"maxLength":4096},"additionalProperties":{"type":"string"}})";
const std::string kAnyObject = R"({"type":"object","additionalProperties":true})";

// One property of a record schema. required and nullable are independent: line of NavigationResult
// must be present yet may be null, while an opt_absent field may be missing but not null. The
// braced initialisers fill this struct by position, so reordering its members changes their
// meaning.
struct FieldDoc {
  const char* name;
  std::string schema;
  bool required;
  bool nullable;
  const char* default_json;  // nullptr: no default
  const char* description;   // nullptr: none declared
};

// One entry of components/schemas. name becomes both the key that ref points to and the schema's
// title, so renaming a record means changing its ref calls too.
struct RecordDoc {
  const char* name;
  const char* description;
  std::vector<FieldDoc> fields;
};

// Shorthands for the four field shapes.
FieldDoc req(const char* name, std::string schema, const char* description = nullptr) {
  return {name, std::move(schema), true, false, nullptr, description};
}
// For keys that must be present even when they have nothing to say; null then stands for the
// missing value.
FieldDoc req_nullable(const char* name, std::string schema) {
  return {name, std::move(schema), true, true, nullptr, nullptr};
}
// The default is the JSON text null, not a null pointer, so field_schema does write a default
// member. opt("file_id", kName) becomes an anyOf of the name schema and the null type, with
// default null.
FieldDoc opt(const char* name, std::string schema, const char* description = nullptr) {
  return {name, std::move(schema), false, true, "null", description};
}
// default_json is parsed as JSON, so a string default carries its own quotes: direction passes
// "next" with the quotes included, while current_index passes a bare 0.
FieldDoc opt_not_null(const char* name, std::string schema, const char* default_json) {
  return {name, std::move(schema), false, false, default_json, nullptr};
}
FieldDoc opt_absent(const char* name, std::string schema) {  // may be left out; never null
  return {name, std::move(schema), false, false, nullptr, nullptr};
}

// The callers key of the view requests: absent, the callers are found by name.
FieldDoc callers_field() {
  // The shape of opt_absent plus a description, which that shorthand cannot take. Three request
  // records share this field, so its wording stays the same in all of them.
  return {"callers",
          kCallerMode,
          false,
          false,
          nullptr,
          "Resolve callers through scopes, imports and classes: resolved lists only callers that reach "
          "the function, possible adds those whose receiver type is unknown; each caller then carries its "
          "confidence, and sites that reach another definition are left out. A call through a name that "
          "surely holds the function is its caller too: a variable or attribute bound to it (f = func, "
          "self.cb = self.handle), an import under another name (from m import func as f), an alias of "
          "its class for __init__, a parameter it is handed to (def run(cb): cb() with run(func)), what a "
          "call returns (make()()), an element of a container at a constant key (ops[\"add\"]()); so are "
          "raise Cls for Cls's __init__ and @dec for dec. name (or no key) keeps the name rule"};
}

// Record order and field order here become the order of the schemas and their properties in the
// document. file_path of ProjectCallInfo and import of ImportRecord are spelled out in braces
// because they may be absent or null yet declare no default, a mix that no shorthand gives.
std::vector<RecordDoc> record_docs() {
  return {
      {"ProjectContext",
       "The project-wide input of project analysis.",
       {req("project_root", kString), req("file_paths", array_of(kString)),
        req("import_map", object_of(kString)), req("symbol_table", object_of(array_of(kAnyObject))),
        opt("files", object_of(kString))}},
      {"AnalyzeRequest",
       "A request to analyse one file's text, optionally with project data.",
       {req("code", kString, "Python source code to analyze"),
        opt("file_id", kName, "Unique file identifier (document URI)"),
        opt("files", kFileTexts, "Project files for multi-file analysis"),
        opt("project_context", ref("ProjectContext"), "Project context for multi-file analysis"),
        opt("target_file", kName, "Target file for analysis"), callers_field()}},
      {"HighlightRequest",
       "A request for the caller and callee highlights of one function.",
       {req("code", kString, "Python source code"), req("function_name", kName, "Function to highlight"),
        opt("function_context", kAnyObject, "Function context with line/end_line"), callers_field()}},
      {"MultiFileAnalysisRequest",
       "A request for project analysis of one target file.",
       {req("files", kFileTexts), req("project_context", ref("ProjectContext")), req("target_file", kName),
        opt("function_name", kName), opt("function_context", kAnyObject), callers_field()}},
      {"NavigateRequest",
       "A request to move to another caller of a function, or to leave navigation.",
       {req("function_name", kName), opt("file_id", kName), opt_not_null("current_index", kInteger, "0"),
        opt_not_null("direction", kName, R"("next")"),
        opt("code", kString,
            "Python source code to navigate in; defaults to the last text analysed under file_id")}},
      {"CloseRequest",
       "A request to forget a file, sent when the editor closes it.",
       {req("file_id", kName, "The file identifier (document URI) used in earlier requests")}},
      {"CloseResult",
       "What closing a file forgot; known is true when the server held anything of it.",
       {req("file_id", kString), req("known", kBoolean)}},
      {"FunctionInfo",
       "One function definition.",
       {req("name", kString), req("line", kInteger), req("end_line", kInteger)}},
      {"CallInfo",
       "One call.",
       {req("name", kString), req("line", kInteger), opt("column", kInteger), opt("end_column", kInteger),
        opt("full_text", kString)}},
      {"AnalysisMetadata",
       "The counts of one analysis.",
       {req("function_count", kInteger), req("call_count", kInteger)}},
      {"AnalysisResult",
       "The analysis of one file.",
       {req("functions", array_of(ref("FunctionInfo"))), req("calls", array_of(ref("CallInfo"))),
        req("callers_by_func", object_of(array_of(ref("CallerPosition")))),
        req("metadata", ref("AnalysisMetadata"))}},
      {"HighlightRange",
       "The exact text range of one highlight.",
       {req("line", kInteger), req("start_column", kInteger), req("end_column", kInteger)}},
      {"HighlightInfo",
       "One caller or callee occurrence; confidence (resolved or possible) on callers when the request "
       "set the callers key.",
       {req("line", kInteger), req("type", kString), opt("function_name", kString),
        req("range", ref("HighlightRange")), opt("file_path", kString), opt_absent("confidence", kString)}},
      {"HighlightResult",
       "The highlights of one function.",
       {req("callers", array_of(ref("HighlightInfo"))), req("callees", array_of(ref("HighlightInfo"))),
        req("total_callers", kInteger), req("total_callees", kInteger)}},
      {"NavigationResult",
       "Where navigation stands after one request.",
       {req_nullable("line", kInteger), opt("column", kInteger), req("index", kInteger),
        req("total", kInteger), req("function_name", kString), req("message", kString)}},
      {"DeadFunction",
       "One function that nothing calls. With the callers key set, possible_callers counts the callers whose "
       "receiver type is unknown: 0 means unused for sure.",
       {req("name", kString), req("line", kInteger), req("end_line", kInteger), req("message", kString),
        opt_absent("possible_callers", kInteger)}},
      {"DeadCodeReport",
       "The dead-function report of one file.",
       {req("dead_functions", array_of(ref("DeadFunction"))), req("total_unused", kInteger),
        req("total_functions", kInteger)}},
      {"CodeLensItem",
       "The CodeLens of one function.",
       {req("name", kString), req("line", kInteger), req("end_line", kInteger), req("caller_count", kInteger),
        req("callee_count", kInteger), req("title", kString), req("tooltip", kString)}},
      {"CodeLensResult",
       "The CodeLens items of one file.",
       {req("items", array_of(ref("CodeLensItem"))), req("total_items", kInteger)}},
      // The extended record that project analysis returns, written whole.
      {"ProjectAnalysisResult",
       "The analysis of a project's target file, extended with its imports, its path and the callers that "
       "the "
       "project's other files hold. imports and file_path are left out when the target file is missing or "
       "empty.",
       {req("functions", array_of(ref("ProjectFunctionInfo"))),
        req("calls", array_of(ref("ProjectCallInfo"))),
        req("callers_by_func", object_of(array_of(ref("CallerPosition")))),
        req("metadata", ref("AnalysisMetadata")), opt_absent("imports", array_of(ref("ImportRecord"))),
        opt_absent("file_path", kString)}},
      {"ProjectFunctionInfo",
       "One function definition with its start and end columns.",
       {req("name", kString), req("line", kInteger), req("end_line", kInteger), req("start_column", kInteger),
        req("end_column", kInteger)}},
      {"ProjectCallInfo",
       "One call; is_cross_file and file_path mark calls traced into, or taken from, another project file.",
       {req("name", kString),
        req("line", kInteger),
        req("column", kInteger),
        req("end_column", kInteger),
        req("full_text", kString),
        req_nullable("receiver", kString),
        req_nullable("caller_function", kString),
        opt_absent("is_cross_file", kBoolean),
        {"file_path", kString, false, true, nullptr, nullptr}}},
      {"CallerPosition",
       "Where a function is called; file_path is present on callers found in another project file, "
       "confidence (resolved or possible) when the request set the callers key.",
       {req("line", kInteger), req("column", kInteger), req("end_column", kInteger),
        opt_absent("file_path", kString), opt_absent("confidence", kString)}},
      {"ImportRecord",
       "One imported module or name; import is present on from-imports only.",
       {req("type", kString),
        req("module", kString),
        {"import", kString, false, true, nullptr, nullptr},
        req_nullable("alias", kString)}},
      // Error answers.
      {"ValidationError",
       "One refused field of a request body: loc is its path from the body.",
       {req("type", kString), req("loc", array_of(R"({"anyOf":[{"type":"string"},{"type":"integer"}]})")),
        req("msg", kString)}},
      {"HTTPValidationError",
       "The answer to a request body that is not valid.",
       {req("detail", array_of(ref("ValidationError")))}},
      {"ErrorResponse", "An error answer with a message.", {req("detail", kString)}},
  };
}

// One method on one path, filled by position like FieldDoc. An empty request does more than drop
// the body: operation then also leaves out the 413, 415 and 422 answers, which only make sense for
// a route that reads one.
struct RouteDoc {
  const char* method;  // upper case, as HTTP writes it
  const char* path;
  const char* operation_id;  // the name a client generator gives the call
  const char* summary;
  std::string request;   // schema of the body; empty: no body
  std::string response;  // schema of the 200 answer
  const char* response_description;
  const char* not_found;  // description of a 404 answer; nullptr: none
};

// Goes with the anyOf schema in the /analyze route, which offers the same two records; change them
// together.
const char* const kAnalysisChoice =
    "The analysis of the file: an AnalysisResult, or a ProjectAnalysisResult when the body holds files and "
    "target_file";

std::vector<RouteDoc> route_docs() {
  const std::string health =
      R"({"type":"object","required":["status","version"],"properties":{"status":{"type":"string"},"version":{"type":"string"}}})";
  // The shared record lets function_name be absent or null, which suits /analyze/project.
  // Highlighting needs a name, so allOf adds a second condition: a null function_name passes the
  // record's own schema but fails this one, which accepts a string only.
  const std::string project_highlight =
      R"({"allOf":[)" + ref("MultiFileAnalysisRequest") +
      R"(,{"required":["function_name"],"properties":{"function_name":{"type":"string"}}}]})";
  return {
      {"GET", "/health", "health", "Liveness and version", "", health, "The server is running", nullptr},
      {"GET", "/openapi.json", "openapi", "This OpenAPI document", "", R"({"type":"object"})",
       "The OpenAPI document", nullptr},
      {"POST", "/analyze", "analyze", "Analyse one file, or a project's target file", ref("AnalyzeRequest"),
       R"({"anyOf":[)" + ref("AnalysisResult") + "," + ref("ProjectAnalysisResult") + "]}", kAnalysisChoice,
       nullptr},
      {"POST", "/analyze/project", "analyzeProject", "Analyse a project's target file",
       ref("MultiFileAnalysisRequest"), ref("ProjectAnalysisResult"),
       "The extended analysis of the target file", nullptr},
      {"POST", "/highlight", "highlight", "Caller and callee highlights of one function",
       ref("HighlightRequest"), ref("HighlightResult"), "The highlights", nullptr},
      {"POST", "/highlight/project", "highlightProject",
       "Highlights of one function over the project analysis of a target file", project_highlight,
       ref("HighlightResult"), "The highlights; callers in other files carry file_path", nullptr},
      {"POST", "/codelens", "codelens", "CodeLens items of one file", ref("AnalyzeRequest"),
       ref("CodeLensResult"), "The CodeLens items", nullptr},
      {"POST", "/dead-code", "deadCode", "Functions that nothing calls", ref("AnalyzeRequest"),
       ref("DeadCodeReport"), "The dead-function report", nullptr},
      {"POST", "/navigate", "navigate", "Move to another caller of a function, or leave navigation",
       ref("NavigateRequest"), ref("NavigationResult"), "Where navigation stands",
       "No source text: the body has no code and nothing was analysed under file_id"},
      {"POST", "/close", "close", "Forget a file: its state, its last text and its navigation session",
       ref("CloseRequest"), ref("CloseResult"), "What was forgotten", nullptr},
  };
}

using Allocator = rapidjson::Document::AllocatorType;

// Turns schema text into a value that can be attached to the caller's document. `json` must be
// well-formed JSON, so text put together from fragments has to keep its braces and quotes
// balanced.
Value parse_fragment(const std::string& json, Allocator& alloc) {
  // This temporary document owns the parsed nodes through its own allocator and frees them on
  // return, so the result has to be copied out rather than moved.
  rapidjson::Document fragment;
  fragment.Parse(json.data(), json.size());
  return Value(fragment, alloc);  // deep copy into `alloc`
}

// Copies the characters into `alloc`, so the value does not depend on how long the source lives.
// The method key needs this: it is made from the temporary string that lower returns.
Value str(std::string_view s, Allocator& alloc) {
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// Builds the schema of one property. Whether the field is required does not show here, since JSON
// Schema keeps that in a list on the enclosing object; record_schema fills it.
Value field_schema(const FieldDoc& f, Allocator& alloc) {
  Value schema(rapidjson::kObjectType);
  // OpenAPI 3.1 follows JSON Schema, where null is a type of its own, so a nullable field is
  // written as a choice between its schema and the null type.
  if (f.nullable) {
    Value any_of(rapidjson::kArrayType);
    any_of.PushBack(parse_fragment(f.schema, alloc), alloc);
    any_of.PushBack(parse_fragment(R"({"type":"null"})", alloc), alloc);
    // AddMember and PushBack move their value argument and leave the source null, so any_of has to
    // be complete before this line. The same holds for the objects and arrays built in the
    // functions below.
    schema.AddMember("anyOf", any_of, alloc);
  } else {
    schema = parse_fragment(f.schema, alloc);
  }
  // Default and description are added beside anyOf rather than inside one of its branches, so they
  // describe the field as a whole.
  if (f.default_json != nullptr) schema.AddMember("default", parse_fragment(f.default_json, alloc), alloc);
  if (f.description != nullptr) schema.AddMember("description", str(f.description, alloc), alloc);
  return schema;
}

// Builds the object schema of one record by walking its fields once, filling the property map and
// the list of required names side by side.
Value record_schema(const RecordDoc& record, Allocator& alloc) {
  Value schema(rapidjson::kObjectType);
  schema.AddMember("title", str(record.name, alloc), alloc);
  schema.AddMember("description", str(record.description, alloc), alloc);
  // A string literal is stored by reference without a copy, which is fine because it lives as long
  // as the program. Text that arrives through a pointer or a view goes through str instead.
  schema.AddMember("type", "object", alloc);
  Value properties(rapidjson::kObjectType);
  Value required(rapidjson::kArrayType);
  for (const auto& f : record.fields) {
    properties.AddMember(str(f.name, alloc), field_schema(f, alloc), alloc);
    if (f.required) required.PushBack(str(f.name, alloc), alloc);
  }
  schema.AddMember("properties", properties, alloc);
  schema.AddMember("required", required, alloc);
  return schema;
}

// Wraps a schema in the content map that OpenAPI uses for request bodies and answers alike, keyed
// by media type. JSON is the only type offered.
Value json_content(const std::string& schema, Allocator& alloc) {
  Value media(rapidjson::kObjectType);
  media.AddMember("schema", parse_fragment(schema, alloc), alloc);
  Value content(rapidjson::kObjectType);
  content.AddMember("application/json", media, alloc);
  return content;
}

// Adds one answer under its status code. The code is a string because it is an object key; each
// status may be added once per route, since AddMember does not look for an existing key.
void add_response(Value& responses, const char* status, const char* description, const std::string& schema,
                  Allocator& alloc) {
  Value response(rapidjson::kObjectType);
  response.AddMember("description", str(description, alloc), alloc);
  response.AddMember("content", json_content(schema, alloc), alloc);
  responses.AddMember(str(status, alloc), response, alloc);
}

// Builds the operation object of one route. The set of answers follows from the table entry:
// /health, with no body and no not_found text, gets 200, 403 and 500, while /navigate, which has
// both, gets 200, 403, 404, 413, 415, 422 and 500.
Value operation(const RouteDoc& route, Allocator& alloc) {
  Value op(rapidjson::kObjectType);
  op.AddMember("operationId", str(route.operation_id, alloc), alloc);
  op.AddMember("summary", str(route.summary, alloc), alloc);
  const bool has_body = !route.request.empty();
  if (has_body) {
    Value body(rapidjson::kObjectType);
    body.AddMember("required", true, alloc);
    body.AddMember("content", json_content(route.request, alloc), alloc);
    op.AddMember("requestBody", body, alloc);
  }
  Value responses(rapidjson::kObjectType);
  const std::string error = ref("ErrorResponse");
  add_response(responses, "200", route.response_description, route.response, alloc);
  // Added for every route, with or without a body, because the check concerns the Host header
  // alone.
  add_response(responses, "403", "The Host header does not name the server's loopback address", error, alloc);
  if (route.not_found != nullptr) add_response(responses, "404", route.not_found, error, alloc);
  if (has_body) {
    add_response(responses, "413",
                 "The body exceeds the payload limit, or the source text exceeds the size limit: "
                 "\"File too large (max N bytes)\"",
                 error, alloc);
    add_response(responses, "415", "The Content-Type is not application/json", error, alloc);
    // The one error answer with a schema of its own: it carries a list of refused fields, each
    // with its path, where the other errors hold a single message.
    add_response(responses, "422", "The body is not valid: malformed JSON or a refused field",
                 ref("HTTPValidationError"), alloc);
  }
  add_response(responses, "500", "Internal server error", error, alloc);
  op.AddMember("responses", responses, alloc);
  return op;
}

// OpenAPI spells the method keys of a path in lower case, while the route table holds them as HTTP
// writes them, so GET becomes get.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

// Reads the table that openapi_document uses, so a route added there shows up in both without
// further work.
std::vector<std::pair<std::string, std::string>> openapi_routes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& route : route_docs()) out.emplace_back(route.method, route.path);
  return out;
}

std::string openapi_document() {
  rapidjson::Document doc(rapidjson::kObjectType);
  // Everything attached below must be allocated from here: RapidJSON values do not keep their
  // allocator, and the memory goes away with doc.
  Allocator& alloc = doc.GetAllocator();
  doc.AddMember("openapi", "3.1.0", alloc);
  doc.AddMember(
      "info",
      parse_fragment(R"({"title":"Zorbel","version":"1.0.0","description":)"
                     R"("Call relationships of Python source code for a code editor: functions, calls, )"
                     R"(callers, highlights, CodeLens items, dead functions and caller navigation.",)"
                     R"("license":{"name":"MIT","identifier":"MIT"}})",
                     alloc),
      alloc);
  doc.AddMember("servers", parse_fragment(R"([{"url":"http://127.0.0.1:8000"}])", alloc), alloc);
  // No route asks for credentials: the server answers its own loopback address only.
  doc.AddMember("security", Value(rapidjson::kArrayType), alloc);

  Value paths(rapidjson::kObjectType);
  for (const auto& route : route_docs()) {
    // Serves lookups only. AddMember moves the name it is given, so the new entry gets a second
    // copy and this key stays usable for the subscript below.
    const Value key = str(route.path, alloc);
    // Creates the path's object on first sight only, so two methods on one path would share it
    // instead of producing a duplicate key.
    if (!paths.HasMember(key)) paths.AddMember(str(route.path, alloc), Value(rapidjson::kObjectType), alloc);
    // RapidJSON's subscript does not insert a missing member as std::map does, so the path's
    // object must exist by now.
    paths[key].AddMember(str(lower(route.method), alloc), operation(route, alloc), alloc);
  }
  doc.AddMember("paths", paths, alloc);

  Value schemas(rapidjson::kObjectType);
  for (const auto& record : record_docs())
    schemas.AddMember(str(record.name, alloc), record_schema(record, alloc), alloc);
  Value components(rapidjson::kObjectType);
  components.AddMember("schemas", schemas, alloc);
  doc.AddMember("components", components, alloc);

  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  // Members are written in the order they were added, so the same tables give the same text on
  // each call.
  doc.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace zorbel

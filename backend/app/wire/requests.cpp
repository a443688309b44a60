/*
 * Reads the JSON bodies of the HTTP API into request records, and prints those records back as
 * JSON for test output. Each public reader hands its body to read_body with a lambda that fetches
 * the fields one by one through a FieldReader; nested values have reader functions of their own,
 * passed to get as callbacks. Fields held as plain values are set through assign, while optional
 * ones take the result of get directly. The printers build on overloads of put and field.
 * function_lines turns a decoded function context into the line range used later.
 */
#include "app/wire/requests.h"

#include <ostream>
#include <utility>

#include "app/json_writer.h"

namespace zorbel {

using json_reader::assign;
using json_reader::FieldReader;
using json_reader::read_body;
using json_reader::text_of;
using json_reader::Value;
using Need = FieldReader::Need;

// ---- readers -----------------------------------------------------------------------------

namespace {

// Member `name` of an "object of any" read as a whole number: 0 when absent or anything else.
int64_t whole_number_or_zero(const FieldReader& r, const Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd()) return 0;
  return r.whole_number(it->value).value_or(0);
}

// Only file_path is kept of an entry. When it is missing or not a string it stays unset and the
// entry is still accepted, since the schema allows any object here.
std::optional<SymbolEntry> read_symbol_entry(FieldReader& r, const Value& v) {
  if (!r.map(v)) return std::nullopt;
  SymbolEntry entry;
  auto it = v.FindMember("file_path");
  if (it != v.MemberEnd() && it->value.IsString()) entry.file_path = std::string(text_of(it->value));
  return entry;
}

std::optional<std::vector<SymbolEntry>> read_symbol_list(FieldReader& r, const Value& v) {
  return r.list_of<SymbolEntry>(v, read_symbol_entry);
}

// The table is read in three layers, each passing the next as a callback: a map of names, a list
// per name, an entry per list item.
std::optional<OrderedMap<std::vector<SymbolEntry>>> read_symbol_table(FieldReader& r, const Value& v) {
  return r.map_of<std::vector<SymbolEntry>>(v, read_symbol_list);
}

std::optional<ProjectContext> read_project_context(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  ProjectContext c;
  assign(c.project_root, r.get(v, "project_root", Need::required, &FieldReader::string));
  assign(c.file_paths, r.get(v, "file_paths", Need::required, &FieldReader::string_list));
  assign(c.import_map, r.get(v, "import_map", Need::required, &FieldReader::string_map));
  assign(c.symbol_table, r.get(v, "symbol_table", Need::required, read_symbol_table));
  // Uses text_map where the request's own files use named_text_map. The schemas in openapi.cpp
  // differ in the same way: only the request's files limit the length of their keys.
  c.files = r.get(v, "files", Need::optional, &FieldReader::text_map);
  return c;
}

// The callers key: "resolved", "possible" or "name"; any other string is refused as the
// enumeration it is.
std::optional<CallerMode> read_caller_mode(FieldReader& r, const Value& v) {
  const std::optional<std::string> text = r.string(v);
  // A value that is not a string ends here, so it does not also get the enum error below.
  if (!text) return std::nullopt;
  const std::optional<CallerMode> mode = caller_mode_named(*text);
  if (!mode) r.fail("enum", "Input should be 'resolved', 'possible' or 'name'");
  return mode;
}

// Shared by the three requests that carry the callers key, so they accept the same values. As in
// the schema, the key may be left out but not null.
std::optional<CallerMode> read_callers(FieldReader& r, const Value& v) {
  return r.get(v, "callers", FieldReader::Need::optional_not_null, read_caller_mode);
}

std::optional<FunctionContext> read_function_context(FieldReader& r, const Value& v) {
  if (!r.map(v)) return std::nullopt;
  FunctionContext c;
  // Counts all keys, known or not, so that function_lines can tell an empty object from one that
  // merely lacks line numbers.
  c.key_count = v.MemberCount();
  c.line = whole_number_or_zero(r, v, "line");
  c.end_line = whole_number_or_zero(r, v, "end_line");
  return c;
}

}  // namespace

AnalyzeRequest read_analyze_request(std::string body) {
  return read_body<AnalyzeRequest>(std::move(body), [](FieldReader& r, const Value& v, AnalyzeRequest& out) {
    assign(out.code, r.get(v, "code", Need::required, &FieldReader::text));
    out.file_id = r.get(v, "file_id", Need::optional, &FieldReader::name);
    out.files = r.get(v, "files", Need::optional, &FieldReader::named_text_map);
    out.project_context = r.get(v, "project_context", Need::optional, read_project_context);
    out.target_file = r.get(v, "target_file", Need::optional, &FieldReader::name);
    out.callers = read_callers(r, v);
  });
}

HighlightRequest read_highlight_request(std::string body) {
  return read_body<HighlightRequest>(
      std::move(body), [](FieldReader& r, const Value& v, HighlightRequest& out) {
        assign(out.code, r.get(v, "code", Need::required, &FieldReader::text));
        assign(out.function_name, r.get(v, "function_name", Need::required, &FieldReader::name));
        out.function_context = r.get(v, "function_context", Need::optional, read_function_context);
        out.callers = read_callers(r, v);
      });
}

MultiFileAnalysisRequest read_multi_file_request(std::string body) {
  return read_body<MultiFileAnalysisRequest>(
      std::move(body), [](FieldReader& r, const Value& v, MultiFileAnalysisRequest& out) {
        assign(out.files, r.get(v, "files", Need::required, &FieldReader::named_text_map));
        assign(out.project_context, r.get(v, "project_context", Need::required, read_project_context));
        assign(out.target_file, r.get(v, "target_file", Need::required, &FieldReader::name));
        // Optional because the same record describes the bodies of both project routes, and plain
        // analysis needs no function name.
        out.function_name = r.get(v, "function_name", Need::optional, &FieldReader::name);
        out.function_context = r.get(v, "function_context", Need::optional, read_function_context);
        out.callers = read_callers(r, v);
      });
}

NavigateRequest read_navigate_request(std::string body) {
  return read_body<NavigateRequest>(
      std::move(body), [](FieldReader& r, const Value& v, NavigateRequest& out) {
        assign(out.function_name, r.get(v, "function_name", Need::required, &FieldReader::name));
        out.file_id = r.get(v, "file_id", Need::optional, &FieldReader::name);
        // current_index and direction are plain members, not optionals. The schema in openapi.cpp
        // declares their defaults as 0 and "next"; keep the two in step.
        assign(out.current_index, r.get(v, "current_index", Need::optional_not_null, &FieldReader::integer));
        assign(out.direction, r.get(v, "direction", Need::optional_not_null, &FieldReader::name));
        out.code = r.get(v, "code", Need::optional, &FieldReader::text);
      });
}

// ---- test printers -------------------------------------------------------------------------
// Each request prints as the JSON of the fields it holds, in declared order; absent optional
// fields are left out.

namespace {

using Writer = JsonWriter;

// Passes the length along, so a view needs no terminating zero and text with embedded zero bytes
// prints whole.
void put(Writer& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

void put(Writer& w, const std::vector<std::string>& list) {
  w.StartArray();
  for (const auto& s : list) put(w, s);
  w.EndArray();
}

template <typename Text>
void put(Writer& w, const OrderedMap<Text>& map) {
  w.StartObject();
  for (const auto& [key, value] : map) {
    // Keys go through the same put as text: RapidJSON's writer tells keys from values by their
    // position in the object.
    put(w, key);
    put(w, value);
  }
  w.EndObject();
}

// A plain overload, which is preferred to the template above for this map type; the template would
// find no put for a list of symbol entries.
void put(Writer& w, const OrderedMap<std::vector<SymbolEntry>>& table) {
  w.StartObject();
  for (const auto& [name, entries] : table) {
    put(w, name);
    w.StartArray();
    for (const auto& e : entries) {
      w.StartObject();
      if (e.file_path) {
        w.Key("file_path");
        put(w, *e.file_path);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void put(Writer& w, const FunctionContext& c) {
  w.StartObject();
  // Not a key of the request body but the derived count, printed so that test output shows the
  // difference between {} and an object with unrelated keys.
  w.Key("key_count");
  w.Uint64(c.key_count);
  w.Key("line");
  w.Int64(c.line);
  w.Key("end_line");
  w.Int64(c.end_line);
  w.EndObject();
}

void put(Writer& w, const ProjectContext& c) {
  w.StartObject();
  w.Key("project_root");
  put(w, c.project_root);
  w.Key("file_paths");
  put(w, c.file_paths);
  w.Key("import_map");
  put(w, c.import_map);
  w.Key("symbol_table");
  put(w, c.symbol_table);
  if (c.files) {
    w.Key("files");
    put(w, *c.files);
  }
  w.EndObject();
}

template <typename T>
void field(Writer& w, const char* key, const T& value) {
  w.Key(key);
  put(w, value);
}

// Chosen over the general template for optionals because it is more specialised. An empty optional
// writes neither key nor value; a set one is unwrapped and goes to the overload above.
template <typename T>
void field(Writer& w, const char* key, const std::optional<T>& value) {
  if (value) field(w, key, *value);
}

// Supplies the braces, so `fields` writes only members, each a key followed by its value.
template <typename Fields>
void print_object(std::ostream* os, Fields&& fields) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  fields(w);
  w.EndObject();
  // write is unformatted output, so a width or fill set on the stream does not alter the text.
  os->write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
}

template <typename T>
void print_value(std::ostream* os, const T& value) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  put(w, value);
  os->write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the records and outside the unnamed one.
void PrintTo(const ProjectContext& context, std::ostream* os) { print_value(os, context); }

void PrintTo(const FunctionContext& context, std::ostream* os) { print_value(os, context); }

void PrintTo(const AnalyzeRequest& request, std::ostream* os) {
  print_object(os, [&](Writer& w) {
    field(w, "code", request.code);
    field(w, "file_id", request.file_id);
    field(w, "files", request.files);
    field(w, "project_context", request.project_context);
    field(w, "target_file", request.target_file);
  });
}

void PrintTo(const HighlightRequest& request, std::ostream* os) {
  print_object(os, [&](Writer& w) {
    field(w, "code", request.code);
    field(w, "function_name", request.function_name);
    field(w, "function_context", request.function_context);
  });
}

void PrintTo(const MultiFileAnalysisRequest& request, std::ostream* os) {
  print_object(os, [&](Writer& w) {
    field(w, "files", request.files);
    field(w, "project_context", request.project_context);
    field(w, "target_file", request.target_file);
    field(w, "function_name", request.function_name);
    field(w, "function_context", request.function_context);
  });
}

CloseRequest read_close_request(std::string body) {
  return read_body<CloseRequest>(std::move(body), [](FieldReader& r, const Value& v, CloseRequest& out) {
    assign(out.file_id, r.get(v, "file_id", Need::required, &FieldReader::name));
  });
}

void PrintTo(const CloseRequest& request, std::ostream* os) {
  print_object(os, [&](Writer& w) { field(w, "file_id", request.file_id); });
}

void PrintTo(const NavigateRequest& request, std::ostream* os) {
  print_object(os, [&](Writer& w) {
    field(w, "function_name", request.function_name);
    field(w, "file_id", request.file_id);
    // Written by hand because put has no overload for integers.
    w.Key("current_index");
    w.Int64(request.current_index);
    field(w, "direction", request.direction);
    field(w, "code", request.code);
  });
}

// An absent context and an empty object both mean no lines. {"name":"f"} has a key_count of 1 and
// no line keys, so it yields the range 0 to 0 rather than nothing.
std::optional<FunctionLines> function_lines(const std::optional<FunctionContext>& context) {
  if (!context || context->key_count == 0) return std::nullopt;
  return FunctionLines{context->line, context->end_line};
}

}  // namespace zorbel

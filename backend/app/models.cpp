/*
 * Converts JSON text to typed records and back, and builds the OpenAPI document that describes
 * those shapes. The body readers go through read_body, which parses, runs a lambda of field reads
 * on one FieldReader that gathers issues, and throws at the end if there were any. Most writers
 * stream through write_compact; the two for analysis results hand over to to_json. The OpenAPI
 * part works from two hand-written tables, record_docs and route_docs, so a field changed in a
 * reader or writer must be changed in its table row as well.
 */
#include "app/models.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

#include "app/json_body.h"

namespace zorbel {

using json_body::FieldReader;
using json_body::text_of;
using json_body::Value;
using Need = FieldReader::Need;

// ---- validation errors -------------------------------------------------------------------

namespace {

// Builds the exception's text from the first issue and counts the others: loc "calls", 2, "line"
// with two further issues reads "calls.2.line: msg (type) and 2 more". The fixed text for an empty
// list also keeps front() off an empty vector.
std::string describe(const std::vector<ValidationIssue>& issues) {
  if (issues.empty()) return "invalid body";
  const ValidationIssue& first = issues.front();
  std::string out;
  for (const auto& part : first.loc) {
    if (!out.empty()) out += '.';
    if (const auto* key = std::get_if<std::string>(&part)) {
      out += *key;
    } else {
      out += std::to_string(std::get<int64_t>(part));
    }
  }
  out += ": " + first.msg + " (" + first.type + ")";
  if (issues.size() > 1) out += " and " + std::to_string(issues.size() - 1) + " more";
  return json_body::sanitize_utf8(out);
}

// Passes the length explicitly, because a string_view need not end in NUL and may hold one inside.
// The length is narrowed to rapidjson's SizeType, 32 bits unless configured otherwise, so a string
// must stay below 4 GiB.
void write_string(JsonWriter& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void write_optional_int(JsonWriter& w, const std::optional<int64_t>& v) {
  if (v) {
    w.Int64(*v);
  } else {
    w.Null();
  }
}

}  // namespace

// The base class is initialised before the members, so describe still sees the issues before they
// are moved into issues_.
ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error(describe(issues)), issues_(std::move(issues)) {}

// Writes the issues as a JSON array, one object per issue in stored order. what() shortens the
// same list to its first entry, so this is the form that tells each refused field.
std::string ValidationError::detail_json() const {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  for (const auto& issue : issues_) {
    w.StartObject();
    w.Key("type");
    write_string(w, json_body::sanitize_utf8(issue.type));
    w.Key("loc");
    w.StartArray();
    for (const auto& part : issue.loc) {
      // A loc part keeps its kind: a key becomes a JSON string and a list position a number, so
      // the key "2" and position 2 stay distinct.
      if (const auto* key = std::get_if<std::string>(&part)) {
        write_string(w, json_body::sanitize_utf8(*key));
      } else {
        w.Int64(std::get<int64_t>(part));
      }
    }
    w.EndArray();
    w.Key("msg");
    write_string(w, json_body::sanitize_utf8(issue.msg));
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---- request records ---------------------------------------------------------------------

namespace {

// Moves a read value into a field and leaves the field's default alone when the read gave nothing.
// The record itself does not show which happened; read_body raises the reader's issues before the
// record gets out. T is deduced from both arguments, so field and reader must agree on the exact
// type.
template <typename T>
void assign(T& target, std::optional<T>&& value) {
  if (value) target = std::move(*value);
}

// The value of an "object of any" member read as an integer: 0 when absent or of another type.
int64_t integer_or_zero(const Value& object, const char* name) {
  auto it = object.FindMember(name);
  // IsInt64 is false for doubles such as 2.0 and for integers beyond the signed 64-bit range, so
  // those read as 0 too, without an issue.
  return it != object.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

// Keeps file_path alone from an entry. A file_path that is absent or not a string leaves the
// default and adds no issue here, in contrast to the fields read through r.get.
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

std::optional<OrderedMap<std::vector<SymbolEntry>>> read_symbol_table(FieldReader& r, const Value& v) {
  return r.map_of<std::vector<SymbolEntry>>(v, read_symbol_list);
}

// files is stored as an optional rather than through assign, so a context without files stays
// distinguishable from one with an empty map. Where a required field fails, its default stays in
// c, and the half-filled record is discarded when read_body throws.
std::optional<ProjectContext> read_project_context(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  ProjectContext c;
  assign(c.project_root, r.get(v, "project_root", Need::required, &FieldReader::string));
  assign(c.file_paths, r.get(v, "file_paths", Need::required, &FieldReader::string_list));
  assign(c.import_map, r.get(v, "import_map", Need::required, &FieldReader::string_map));
  assign(c.symbol_table, r.get(v, "symbol_table", Need::required, read_symbol_table));
  c.files = r.get(v, "files", Need::optional, &FieldReader::string_map);
  return c;
}

std::optional<FunctionContext> read_function_context(FieldReader& r, const Value& v) {
  if (!r.map(v)) return std::nullopt;
  FunctionContext c;
  c.key_count = v.MemberCount();
  c.line = integer_or_zero(v, "line");
  c.end_line = integer_or_zero(v, "end_line");
  return c;
}

// Parses `body`, reads its root object with `read_fields`, and throws every issue found.
template <typename T, typename ReadFields>
T read_body(std::string_view body, ReadFields&& read_fields) {
  // doc owns the parsed tree and is destroyed on return, so the read functions must copy text into
  // the record rather than keep Values or views into it.
  rapidjson::Document doc;
  json_body::parse(body, doc);
  FieldReader r;
  T out{};
  // A root that is not an object skips the field reads, which need members to look up, but still
  // reaches finish.
  if (r.record(doc)) read_fields(r, static_cast<const Value&>(doc), out);
  // Must come after the reads and before the return: raising here lets one answer list each
  // problem in the body, and keeps an incomplete record from leaving.
  r.finish();
  return out;
}

}  // namespace

// Only code is required. The other fields go straight into optionals, so the caller can tell a
// field left out from one sent empty.
AnalyzeRequest read_analyze_request(std::string_view body) {
  return read_body<AnalyzeRequest>(body, [](FieldReader& r, const Value& v, AnalyzeRequest& out) {
    assign(out.code, r.get(v, "code", Need::required, &FieldReader::string));
    out.file_id = r.get(v, "file_id", Need::optional, &FieldReader::string);
    out.files = r.get(v, "files", Need::optional, &FieldReader::string_map);
    out.project_context = r.get(v, "project_context", Need::optional, read_project_context);
    out.target_file = r.get(v, "target_file", Need::optional, &FieldReader::string);
  });
}

HighlightRequest read_highlight_request(std::string_view body) {
  return read_body<HighlightRequest>(body, [](FieldReader& r, const Value& v, HighlightRequest& out) {
    assign(out.code, r.get(v, "code", Need::required, &FieldReader::string));
    assign(out.function_name, r.get(v, "function_name", Need::required, &FieldReader::string));
    out.function_context = r.get(v, "function_context", Need::optional, read_function_context);
  });
}

// Unlike in read_analyze_request, files, project_context and target_file are required.
// function_name stays optional at this level, so a caller that needs it has to test for it.
MultiFileAnalysisRequest read_multi_file_request(std::string_view body) {
  return read_body<MultiFileAnalysisRequest>(
      body, [](FieldReader& r, const Value& v, MultiFileAnalysisRequest& out) {
        assign(out.files, r.get(v, "files", Need::required, &FieldReader::string_map));
        assign(out.project_context, r.get(v, "project_context", Need::required, read_project_context));
        assign(out.target_file, r.get(v, "target_file", Need::required, &FieldReader::string));
        out.function_name = r.get(v, "function_name", Need::optional, &FieldReader::string);
        out.function_context = r.get(v, "function_context", Need::optional, read_function_context);
      });
}

NavigateRequest read_navigate_request(std::string_view body) {
  return read_body<NavigateRequest>(body, [](FieldReader& r, const Value& v, NavigateRequest& out) {
    assign(out.function_name, r.get(v, "function_name", Need::required, &FieldReader::string));
    out.file_id = r.get(v, "file_id", Need::optional, &FieldReader::string);
    // When the key is left out, assign keeps the default held by NavigateRequest. record_docs
    // publishes 0 for current_index and "next" for direction, so those defaults and the table have
    // to change together. The text of direction is not compared with a list of words here.
    assign(out.current_index, r.get(v, "current_index", Need::optional_not_null, &FieldReader::integer));
    assign(out.direction, r.get(v, "direction", Need::optional_not_null, &FieldReader::string));
    out.code = r.get(v, "code", Need::optional, &FieldReader::string);
  });
}

// ---- response writers --------------------------------------------------------------------

namespace {

// Runs write on a fresh writer and returns the text. write has to emit exactly one complete JSON
// value, with each Start matched by its End. The buffer is local, so the result is copied out by
// length.
template <typename Write>
std::string write_compact(Write&& write) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  write(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void write_highlight_info(JsonWriter& w, const HighlightInfo& h) {
  w.StartObject();
  w.Key("line");
  w.Int64(h.line);
  w.Key("type");
  write_string(w, h.type);
  // An unset function_name or file_path is left out together with its key, not written as null.
  // read_highlight_info takes both as optional, so the text reads back to the same empty value.
  if (h.function_name) {
    w.Key("function_name");
    write_string(w, *h.function_name);
  }
  w.Key("range");
  w.StartObject();
  w.Key("line");
  w.Int64(h.range.line);
  w.Key("start_column");
  w.Int64(h.range.start_column);
  w.Key("end_column");
  w.Int64(h.range.end_column);
  w.EndObject();
  if (h.file_path) {
    w.Key("file_path");
    write_string(w, *h.file_path);
  }
  w.EndObject();
}

}  // namespace

// Takes the same AnalysisRecord as write_project_analysis_result; the form handed to to_json is
// the sole difference. The matching schemas are AnalysisResult here and ProjectAnalysisResult
// there.
std::string write_analysis_result(const AnalysisRecord& record) { return to_json(record, RecordForm::Wire); }

std::string write_project_analysis_result(const AnalysisRecord& record) { return to_json(record); }

// The totals are copied from the result and not counted from the lists, so whoever fills
// HighlightResult has to keep them in step.
std::string write_highlight_result(const HighlightResult& result) {
  return write_compact([&](JsonWriter& w) {
    w.StartObject();
    w.Key("callers");
    w.StartArray();
    for (const auto& h : result.callers) write_highlight_info(w, h);
    w.EndArray();
    w.Key("callees");
    w.StartArray();
    for (const auto& h : result.callees) write_highlight_info(w, h);
    w.EndArray();
    w.Key("total_callers");
    w.Int64(result.total_callers);
    w.Key("total_callees");
    w.Int64(result.total_callees);
    w.EndObject();
  });
}

// Line and column are written even when empty, as null, so each answer has the same six keys.
// read_navigation_result depends on that for line, which must be present but may be null.
std::string write_navigation_result(const NavigationResult& result) {
  return write_compact([&](JsonWriter& w) {
    w.StartObject();
    w.Key("line");
    write_optional_int(w, result.line);
    w.Key("column");
    write_optional_int(w, result.column);
    w.Key("index");
    w.Int64(result.index);
    w.Key("total");
    w.Int64(result.total);
    w.Key("function_name");
    write_string(w, result.function_name);
    w.Key("message");
    write_string(w, result.message);
    w.EndObject();
  });
}

// total_functions cannot be derived from the list, which holds the dead functions alone, and
// total_unused is written as given; neither is compared with dead_functions.
std::string write_dead_code_report(const DeadCodeReport& report) {
  return write_compact([&](JsonWriter& w) {
    w.StartObject();
    w.Key("dead_functions");
    w.StartArray();
    for (const auto& d : report.dead_functions) {
      w.StartObject();
      w.Key("name");
      write_string(w, d.name);
      w.Key("line");
      w.Int64(d.line);
      w.Key("end_line");
      w.Int64(d.end_line);
      w.Key("message");
      write_string(w, d.message);
      w.EndObject();
    }
    w.EndArray();
    w.Key("total_unused");
    w.Int64(report.total_unused);
    w.Key("total_functions");
    w.Int64(report.total_functions);
    w.EndObject();
  });
}

std::string write_codelens_result(const CodeLensResult& result) {
  return write_compact([&](JsonWriter& w) {
    w.StartObject();
    w.Key("items");
    w.StartArray();
    for (const auto& item : result.items) {
      w.StartObject();
      w.Key("name");
      write_string(w, item.name);
      w.Key("line");
      w.Int64(item.line);
      w.Key("end_line");
      w.Int64(item.end_line);
      w.Key("caller_count");
      w.Int64(item.caller_count);
      w.Key("callee_count");
      w.Int64(item.callee_count);
      w.Key("title");
      write_string(w, item.title);
      w.Key("tooltip");
      write_string(w, item.tooltip);
      w.EndObject();
    }
    w.EndArray();
    w.Key("total_items");
    w.Int64(result.total_items);
    w.EndObject();
  });
}

// ---- response readers --------------------------------------------------------------------

namespace {

// Returns a record even when one of its fields was refused; nullopt is kept for a value that
// r.record turns down. Going on after a bad field lets further problems in the same object be
// found in the same pass.
std::optional<FunctionEntry> read_function_info(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  FunctionEntry f;
  assign(f.name, r.get(v, "name", Need::required, &FieldReader::string));
  assign(f.line, r.get(v, "line", Need::required, &FieldReader::integer));
  assign(f.end_line, r.get(v, "end_line", Need::required, &FieldReader::integer));
  return f;
}

// column and end_column read as 0 and full_text as "" when absent or null.
std::optional<CallEntry> read_call_info(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  CallEntry c;
  assign(c.name, r.get(v, "name", Need::required, &FieldReader::string));
  assign(c.line, r.get(v, "line", Need::required, &FieldReader::integer));
  assign(c.column, r.get(v, "column", Need::optional, &FieldReader::integer));
  assign(c.end_column, r.get(v, "end_column", Need::optional, &FieldReader::integer));
  assign(c.full_text, r.get(v, "full_text", Need::optional, &FieldReader::string));
  return c;
}

// An object of integers; of its keys, line, column and end_column are kept.
std::optional<CallerPosition> read_caller_position(FieldReader& r, const Value& v) {
  if (!r.map(v)) return std::nullopt;
  CallerPosition p;
  for (const auto& m : v.GetObject()) {
    const std::string_view key = text_of(m.name);
    // The scope covers the read of this one member and ends with the loop turn. It needs a name,
    // since an unnamed temporary would be destroyed before r.integer runs.
    FieldReader::Scope scope(r, key);
    // Each member goes through r.integer, including keys that are not kept. A failed one is passed
    // over and the loop continues, so later members of the same position are still looked at.
    const auto value = r.integer(m.value);
    if (!value) continue;
    if (key == "line") {
      p.line = *value;
    } else if (key == "column") {
      p.column = *value;
    } else if (key == "end_column") {
      p.end_column = *value;
    }
  }
  return p;
}

std::optional<std::vector<CallerPosition>> read_caller_positions(FieldReader& r, const Value& v) {
  return r.list_of<CallerPosition>(v, read_caller_position);
}

// An object of lists of objects: {"f":[{"line":3,"column":4,"end_column":7}]} gives one key with
// one CallerPosition. The levels map onto this function, read_caller_positions and
// read_caller_position.
std::optional<CallersByFunc> read_callers_by_func(FieldReader& r, const Value& v) {
  return r.map_of<std::vector<CallerPosition>>(v, read_caller_positions);
}

std::optional<AnalysisMetadata> read_metadata(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  AnalysisMetadata m;
  assign(m.function_count, r.get(v, "function_count", Need::required, &FieldReader::integer));
  assign(m.call_count, r.get(v, "call_count", Need::required, &FieldReader::integer));
  return m;
}

std::optional<HighlightRange> read_highlight_range(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  HighlightRange range;
  assign(range.line, r.get(v, "line", Need::required, &FieldReader::integer));
  assign(range.start_column, r.get(v, "start_column", Need::required, &FieldReader::integer));
  assign(range.end_column, r.get(v, "end_column", Need::required, &FieldReader::integer));
  return range;
}

std::optional<HighlightInfo> read_highlight_info(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  HighlightInfo h;
  assign(h.line, r.get(v, "line", Need::required, &FieldReader::integer));
  assign(h.type, r.get(v, "type", Need::required, &FieldReader::string));
  h.function_name = r.get(v, "function_name", Need::optional, &FieldReader::string);
  assign(h.range, r.get(v, "range", Need::required, read_highlight_range));
  h.file_path = r.get(v, "file_path", Need::optional, &FieldReader::string);
  return h;
}

std::optional<std::vector<HighlightInfo>> read_highlight_list(FieldReader& r, const Value& v) {
  return r.list_of<HighlightInfo>(v, read_highlight_info);
}

std::optional<DeadFunction> read_dead_function(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  DeadFunction d;
  assign(d.name, r.get(v, "name", Need::required, &FieldReader::string));
  assign(d.line, r.get(v, "line", Need::required, &FieldReader::integer));
  assign(d.end_line, r.get(v, "end_line", Need::required, &FieldReader::integer));
  assign(d.message, r.get(v, "message", Need::required, &FieldReader::string));
  return d;
}

// The seven required fields are the seven that write_codelens_result emits for an item; a field
// added to one side has to be added to the other and to the CodeLensItem row of record_docs.
std::optional<CodeLensItem> read_codelens_item(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  CodeLensItem item;
  assign(item.name, r.get(v, "name", Need::required, &FieldReader::string));
  assign(item.line, r.get(v, "line", Need::required, &FieldReader::integer));
  assign(item.end_line, r.get(v, "end_line", Need::required, &FieldReader::integer));
  assign(item.caller_count, r.get(v, "caller_count", Need::required, &FieldReader::integer));
  assign(item.callee_count, r.get(v, "callee_count", Need::required, &FieldReader::integer));
  assign(item.title, r.get(v, "title", Need::required, &FieldReader::string));
  assign(item.tooltip, r.get(v, "tooltip", Need::required, &FieldReader::string));
  return item;
}

}  // namespace

// Reads the plain form of an analysis. Members that belong to the project form, such as imports,
// file_path or a call's receiver, are not read into the record, and the counts in metadata are not
// compared with the lengths of the lists.
AnalysisRecord read_analysis_result(std::string_view body) {
  return read_body<AnalysisRecord>(body, [](FieldReader& r, const Value& v, AnalysisRecord& out) {
    const auto functions = [](FieldReader& fr, const Value& fv) {
      return fr.list_of<FunctionEntry>(fv, read_function_info);
    };
    const auto calls = [](FieldReader& fr, const Value& cv) {
      return fr.list_of<CallEntry>(cv, read_call_info);
    };
    assign(out.functions, r.get(v, "functions", Need::required, functions));
    assign(out.calls, r.get(v, "calls", Need::required, calls));
    assign(out.callers_by_func, r.get(v, "callers_by_func", Need::required, read_callers_by_func));
    assign(out.metadata, r.get(v, "metadata", Need::required, read_metadata));
  });
}

HighlightResult read_highlight_result(std::string_view body) {
  return read_body<HighlightResult>(body, [](FieldReader& r, const Value& v, HighlightResult& out) {
    assign(out.callers, r.get(v, "callers", Need::required, read_highlight_list));
    assign(out.callees, r.get(v, "callees", Need::required, read_highlight_list));
    assign(out.total_callers, r.get(v, "total_callers", Need::required, &FieldReader::integer));
    assign(out.total_callees, r.get(v, "total_callees", Need::required, &FieldReader::integer));
  });
}

NavigationResult read_navigation_result(std::string_view body) {
  return read_body<NavigationResult>(body, [](FieldReader& r, const Value& v, NavigationResult& out) {
    // Stored directly and not through assign, so a null line stays an empty optional, though the
    // key itself must be present. column is looser and may also be left out.
    out.line = r.get(v, "line", Need::required_nullable, &FieldReader::integer);
    out.column = r.get(v, "column", Need::optional, &FieldReader::integer);
    assign(out.index, r.get(v, "index", Need::required, &FieldReader::integer));
    assign(out.total, r.get(v, "total", Need::required, &FieldReader::integer));
    assign(out.function_name, r.get(v, "function_name", Need::required, &FieldReader::string));
    assign(out.message, r.get(v, "message", Need::required, &FieldReader::string));
  });
}

DeadCodeReport read_dead_code_report(std::string_view body) {
  return read_body<DeadCodeReport>(body, [](FieldReader& r, const Value& v, DeadCodeReport& out) {
    const auto dead = [](FieldReader& fr, const Value& dv) {
      return fr.list_of<DeadFunction>(dv, read_dead_function);
    };
    assign(out.dead_functions, r.get(v, "dead_functions", Need::required, dead));
    assign(out.total_unused, r.get(v, "total_unused", Need::required, &FieldReader::integer));
    assign(out.total_functions, r.get(v, "total_functions", Need::required, &FieldReader::integer));
  });
}

CodeLensResult read_codelens_result(std::string_view body) {
  return read_body<CodeLensResult>(body, [](FieldReader& r, const Value& v, CodeLensResult& out) {
    const auto items = [](FieldReader& fr, const Value& iv) {
      return fr.list_of<CodeLensItem>(iv, read_codelens_item);
    };
    assign(out.items, r.get(v, "items", Need::required, items));
    assign(out.total_items, r.get(v, "total_items", Need::required, &FieldReader::integer));
  });
}

// ---- OpenAPI -----------------------------------------------------------------------------

namespace {

// JSON Schema fragments of the field types.
std::string ref(std::string_view name) {
  // name is pasted in without JSON escaping and must be the name of a record_docs row, since that
  // name is the key under components/schemas to which this pointer resolves.
  return R"({"$ref":"#/components/schemas/)" + std::string(name) + R"("})";
}
// Like object_of, takes schema text and returns schema text by plain concatenation, so the
// argument must itself be valid JSON and calls can nest: array_of(kString) is
// {"type":"array","items":{"type":"string"}}.
std::string array_of(const std::string& items) { return R"({"type":"array","items":)" + items + "}"; }
std::string object_of(const std::string& values) {
  return R"({"type":"object","additionalProperties":)" + values + "}";
}
// These strings are built at run time during static initialisation, so record_docs must not run
// from a static initialiser in another translation unit, where they might not exist yet.
const std::string kString = R"({"type":"string"})";
const std::string kInteger = R"({"type":"integer","format":"int64"})";
const std::string kBoolean = R"({"type":"boolean"})";
const std::string kAnyObject = R"({"type":"object","additionalProperties":true})";

// One property of a schema. required puts the name in the record's required list and nullable adds
// a null alternative, independently of each other. Rows are initialised by position, so swapping
// the two bools would still compile and publish the wrong contract. default_json is JSON text, so
// a string default carries its own quotes.
struct FieldDoc {
  const char* name;
  std::string schema;
  bool required;
  bool nullable;
  const char* default_json;  // nullptr: no default
  const char* description;   // nullptr: none declared
};

// One entry of components/schemas. name serves as title and as the key that ref points at, so a
// rename must reach each ref that uses it.
struct RecordDoc {
  const char* name;
  const char* description;
  std::vector<FieldDoc> fields;
};

// Shorthands for the four field shapes.
FieldDoc req(const char* name, std::string schema, const char* description = nullptr) {
  return {name, std::move(schema), true, false, nullptr, description};
}
// For a key that has to be present but whose value may be null, the counterpart of
// Need::required_nullable or of a writer that emits null for an empty value.
FieldDoc req_nullable(const char* name, std::string schema) {
  return {name, std::move(schema), true, true, nullptr, nullptr};
}
// The counterpart of Need::optional: the key may be missing or null, and the published default is
// null, even where the reader then keeps 0 or "" as read_call_info does.
FieldDoc opt(const char* name, std::string schema, const char* description = nullptr) {
  return {name, std::move(schema), false, true, "null", description};
}
FieldDoc opt_not_null(const char* name, std::string schema, const char* default_json) {
  return {name, std::move(schema), false, false, default_json, nullptr};
}
FieldDoc opt_absent(const char* name, std::string schema) {  // may be left out; never null
  return {name, std::move(schema), false, false, nullptr, nullptr};
}

// Written by hand and not derived from the readers and writers, so changing a field's Need calls
// for the matching helper here. Raw braces serve the shape without a helper, optional and nullable
// with no default, as for a call's file_path. The table is rebuilt on each call.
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
        opt("file_id", kString, "Unique file identifier (document URI)"),
        opt("files", object_of(kString), "Project files for multi-file analysis"),
        opt("project_context", ref("ProjectContext"), "Project context for multi-file analysis"),
        opt("target_file", kString, "Target file for analysis")}},
      {"HighlightRequest",
       "A request for the caller and callee highlights of one function.",
       {req("code", kString, "Python source code"), req("function_name", kString, "Function to highlight"),
        opt("function_context", kAnyObject, "Function context with line/end_line")}},
      {"MultiFileAnalysisRequest",
       "A request for project analysis of one target file.",
       {req("files", object_of(kString)), req("project_context", ref("ProjectContext")),
        req("target_file", kString), opt("function_name", kString), opt("function_context", kAnyObject)}},
      {"NavigateRequest",
       "A request to move to another caller of a function, or to leave navigation.",
       {req("function_name", kString), opt("file_id", kString), opt_not_null("current_index", kInteger, "0"),
        opt_not_null("direction", kString, R"("next")"),
        opt("code", kString,
            "Python source code to navigate in; defaults to the last text analysed under file_id")}},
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
        req("callers_by_func", object_of(array_of(object_of(kInteger)))),
        req("metadata", ref("AnalysisMetadata"))}},
      {"HighlightRange",
       "The exact text range of one highlight.",
       {req("line", kInteger), req("start_column", kInteger), req("end_column", kInteger)}},
      {"HighlightInfo",
       "One caller or callee occurrence.",
       {req("line", kInteger), req("type", kString), opt("function_name", kString),
        req("range", ref("HighlightRange")), opt("file_path", kString)}},
      {"HighlightResult",
       "The highlights of one function.",
       {req("callers", array_of(ref("HighlightInfo"))), req("callees", array_of(ref("HighlightInfo"))),
        req("total_callers", kInteger), req("total_callees", kInteger)}},
      {"NavigationResult",
       "Where navigation stands after one request.",
       {req_nullable("line", kInteger), opt("column", kInteger), req("index", kInteger),
        req("total", kInteger), req("function_name", kString), req("message", kString)}},
      {"DeadFunction",
       "One function that nothing calls.",
       {req("name", kString), req("line", kInteger), req("end_line", kInteger), req("message", kString)}},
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
       "Where a function is called; file_path is present on callers found in another project file.",
       {req("line", kInteger), req("column", kInteger), req("end_column", kInteger),
        opt_absent("file_path", kString)}},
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

// One row of the route table. An empty request does more than drop the body: operation then also
// leaves out the 413, 415 and 422 answers. The char pointers are not owned and point at string
// constants.
struct RouteDoc {
  const char* method;  // upper case, as HTTP writes it
  const char* path;
  const char* summary;
  std::string request;   // schema of the body; empty: no body
  std::string response;  // schema of the 200 answer
  const char* response_description;
  const char* not_found;  // description of a 404 answer; nullptr: none
};

const char* const kAnalysisChoice =
    "The analysis of the file: an AnalysisResult, or a ProjectAnalysisResult when the body holds files and "
    "target_file";

// Both openapi_routes and openapi_document walk this table, so the list of routes and the
// published paths agree. A new route needs a row here, and its records need rows in record_docs.
std::vector<RouteDoc> route_docs() {
  const std::string health =
      R"({"type":"object","required":["status","version"],"properties":{"status":{"type":"string"},"version":{"type":"string"}}})";
  // MultiFileAnalysisRequest leaves function_name optional and nullable. allOf demands that both
  // parts hold, so the second part makes it required and a string: {"function_name":null} fits the
  // first part's property but fails this one.
  const std::string project_highlight =
      R"({"allOf":[)" + ref("MultiFileAnalysisRequest") +
      R"(,{"required":["function_name"],"properties":{"function_name":{"type":"string"}}}]})";
  return {
      {"GET", "/health", "Liveness and version", "", health, "The server is running", nullptr},
      {"GET", "/openapi.json", "This OpenAPI document", "", R"({"type":"object"})", "The OpenAPI document",
       nullptr},
      {"POST", "/analyze", "Analyse one file, or a project's target file", ref("AnalyzeRequest"),
       R"({"anyOf":[)" + ref("AnalysisResult") + "," + ref("ProjectAnalysisResult") + "]}", kAnalysisChoice,
       nullptr},
      {"POST", "/analyze/project", "Analyse a project's target file", ref("MultiFileAnalysisRequest"),
       ref("ProjectAnalysisResult"), "The extended analysis of the target file", nullptr},
      {"POST", "/highlight", "Caller and callee highlights of one function", ref("HighlightRequest"),
       ref("HighlightResult"), "The highlights", nullptr},
      {"POST", "/highlight/project", "Highlights of one function over the project analysis of a target file",
       project_highlight, ref("HighlightResult"), "The highlights; callers in other files carry file_path",
       nullptr},
      {"POST", "/codelens", "CodeLens items of one file", ref("AnalyzeRequest"), ref("CodeLensResult"),
       "The CodeLens items", nullptr},
      {"POST", "/dead-code", "Functions that nothing calls", ref("AnalyzeRequest"), ref("DeadCodeReport"),
       "The dead-function report", nullptr},
      {"POST", "/navigate", "Move to another caller of a function, or leave navigation",
       ref("NavigateRequest"), ref("NavigationResult"), "Where navigation stands",
       "No source text: the body has no code and nothing was analysed under file_id"},
  };
}

using Allocator = rapidjson::Document::AllocatorType;

// json must be one valid JSON value. fragment has an allocator of its own that dies with it, so
// nodes returned without the copy would point to freed memory.
Value parse_fragment(const std::string& json, Allocator& alloc) {
  rapidjson::Document fragment;
  fragment.Parse(json.data(), json.size());
  return Value(fragment, alloc);  // deep copy into `alloc`
}

// Copies the characters into alloc, which temporaries such as the result of lower need. A bare
// literal passed to AddMember, as in "type", "object", is stored by pointer instead, which works
// since literals live for the whole program.
Value str(std::string_view s, Allocator& alloc) {
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// The current_index row gives {"type":"integer","format":"int64","default":0}, while target_file
// of AnalyzeRequest gives an anyOf of string and null, followed by a null default and its
// description.
Value field_schema(const FieldDoc& f, Allocator& alloc) {
  Value schema(rapidjson::kObjectType);
  if (f.nullable) {
    Value any_of(rapidjson::kArrayType);
    any_of.PushBack(parse_fragment(f.schema, alloc), alloc);
    any_of.PushBack(parse_fragment(R"({"type":"null"})", alloc), alloc);
    // AddMember takes over any_of and leaves it null, so the alternatives have to be pushed first.
    // The same order holds for the values handed over in the functions below.
    schema.AddMember("anyOf", any_of, alloc);
  } else {
    schema = parse_fragment(f.schema, alloc);
  }
  if (f.default_json != nullptr) schema.AddMember("default", parse_fragment(f.default_json, alloc), alloc);
  if (f.description != nullptr) schema.AddMember("description", str(f.description, alloc), alloc);
  return schema;
}

// Each field appears in properties, but just those marked required are named in required: CallInfo
// has five properties, and its required list is name and line.
Value record_schema(const RecordDoc& record, Allocator& alloc) {
  Value schema(rapidjson::kObjectType);
  schema.AddMember("title", str(record.name, alloc), alloc);
  schema.AddMember("description", str(record.description, alloc), alloc);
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

Value json_content(const std::string& schema, Allocator& alloc) {
  Value media(rapidjson::kObjectType);
  media.AddMember("schema", parse_fragment(schema, alloc), alloc);
  Value content(rapidjson::kObjectType);
  content.AddMember("application/json", media, alloc);
  return content;
}

// A status may be added once per operation, because AddMember does not look for an existing key.
// Answers are published in the order of the calls.
void add_response(Value& responses, const char* status, const char* description, const std::string& schema,
                  Allocator& alloc) {
  Value response(rapidjson::kObjectType);
  response.AddMember("description", str(description, alloc), alloc);
  response.AddMember("content", json_content(schema, alloc), alloc);
  responses.AddMember(str(status, alloc), response, alloc);
}

// Builds one operation. 200, 403 and 500 are published for each route, 404 where not_found is set,
// and 413, 415 and 422 where there is a body: GET /health gets three answers, POST /navigate all
// seven.
Value operation(const RouteDoc& route, Allocator& alloc) {
  Value op(rapidjson::kObjectType);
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
  add_response(responses, "403", "The Host header does not name the server's loopback address", error, alloc);
  if (route.not_found != nullptr) add_response(responses, "404", route.not_found, error, alloc);
  if (has_body) {
    add_response(responses, "413",
                 "The body exceeds the payload limit, or the source text exceeds the size limit: "
                 "\"File too large (max N bytes)\"",
                 error, alloc);
    add_response(responses, "415", "The Content-Type is not application/json", error, alloc);
    // The one error answer with a structured detail: HTTPValidationError describes a list of
    // issues like the one ValidationError::detail_json writes, while ErrorResponse holds a single
    // string.
    add_response(responses, "422", "The body is not valid: malformed JSON or a refused field",
                 ref("HTTPValidationError"), alloc);
  }
  add_response(responses, "500", "Internal server error", error, alloc);
  op.AddMember("responses", responses, alloc);
  return op;
}

// Changes A to Z alone, whatever the locale. OpenAPI names the operations of a path in lower case
// while RouteDoc holds upper case, so "POST" becomes "post".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

// Gives the method in upper case, as in the table and not as in the document. The strings are
// copies, so the result does not depend on the temporary table.
std::vector<std::pair<std::string, std::string>> openapi_routes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& route : route_docs()) out.emplace_back(route.method, route.path);
  return out;
}

std::string openapi_document() {
  rapidjson::Document doc(rapidjson::kObjectType);
  // The whole tree is built from this one allocator, which doc owns; nodes made with a
  // shorter-lived one would dangle by the time doc is written out.
  Allocator& alloc = doc.GetAllocator();
  // The schemas use {"type":"null"} as an alternative, which OpenAPI accepts from 3.1 on; 3.0 has
  // a nullable keyword instead, so lowering the version means changing field_schema too.
  doc.AddMember("openapi", "3.1.0", alloc);
  doc.AddMember(
      "info",
      parse_fragment(R"({"title":"Zorbel","version":"1.0.0","description":)"
                     R"("Call relationships of Python source code for a code editor: functions, calls, )"
                     R"(callers, highlights, CodeLens items, dead functions and caller navigation."})",
                     alloc),
      alloc);
  doc.AddMember("servers", parse_fragment(R"([{"url":"http://127.0.0.1:8000"}])", alloc), alloc);

  Value paths(rapidjson::kObjectType);
  for (const auto& route : route_docs()) {
    Value key = str(route.path, alloc);
    // Two methods on one path have to share a single path item, so the path is looked up before it
    // is added; adding it again would produce a duplicate key.
    auto it = paths.FindMember(key);
    if (it == paths.MemberEnd()) {
      paths.AddMember(key, Value(rapidjson::kObjectType), alloc);
      // AddMember moved key into paths and left it null, so the lookup builds the string again.
      // The iterator must be refreshed as well: adding a member may reallocate the member array.
      it = paths.FindMember(str(route.path, alloc));
    }
    it->value.AddMember(str(lower(route.method), alloc), operation(route, alloc), alloc);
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
  // Members are written in insertion order, so the text follows the order of the two tables and is
  // the same on each call.
  doc.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace zorbel

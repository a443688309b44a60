/*
 * Turns the view results into compact JSON text. A record goes through compact_json, which sets up
 * a buffer and a writer, lets overload resolution pick the write_json for its type, and copies the
 * buffer out as a string; a nested record is appended by its own overload to the same writer. Keys
 * come out in the order of the calls, so moving lines changes the answer. The public writers and
 * the test printers share this path, and no state outlives a call.
 */
#include "app/wire/results.h"

#include <ostream>
#include <string_view>

#include "app/json_writer.h"

namespace zorbel {
namespace {

using Writer = JsonWriter;

// Passes the length along because a string_view need not end in a NUL and may hold one inside.
void write_string(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Callers have written the key already, so an absent number must still put a value after it: null
// keeps the object well formed.
void write_optional_int(Writer& w, const std::optional<int64_t>& v) {
  if (v) {
    w.Int64(*v);
  } else {
    w.Null();
  }
}

// The kind's name on the wire.
const char* highlight_kind_name(HighlightKind kind) {
  return kind == HighlightKind::caller ? "caller" : "callee";
}

void write_json(Writer& w, const HighlightRange& range) {
  w.StartObject();
  w.Key("line");
  w.Int64(range.line);
  w.Key("start_column");
  w.Int64(range.start_column);
  w.Key("end_column");
  w.Int64(range.end_column);
  w.EndObject();
}

// Optional members are written as key and value together or not at all, so a reader of the answer
// must treat a missing key as "not given" and never expects null here.
void write_json(Writer& w, const HighlightInfo& h) {
  w.StartObject();
  w.Key("line");
  w.Int64(h.line);
  w.Key("type");
  write_string(w, highlight_kind_name(h.type));
  if (h.function_name) {
    w.Key("function_name");
    write_string(w, *h.function_name);
  }
  w.Key("range");
  write_json(w, h.range);
  if (h.file_path) {
    w.Key("file_path");
    write_string(w, *h.file_path);
  }
  // The unstated confidence has no wire form: the key is left out, and caller_confidence_name is
  // asked only about the other values.
  if (h.confidence != CallerConfidence::unstated) {
    w.Key("confidence");
    write_string(w, caller_confidence_name(h.confidence));
  }
  w.EndObject();
}

// The totals are copied from the record, not counted from the arrays, so whoever fills the record
// keeps them in step. With no callers the answer still holds "callers":[].
void write_json(Writer& w, const HighlightResult& result) {
  w.StartObject();
  w.Key("callers");
  w.StartArray();
  for (const auto& h : result.callers) write_json(w, h);
  w.EndArray();
  w.Key("callees");
  w.StartArray();
  for (const auto& h : result.callees) write_json(w, h);
  w.EndArray();
  w.Key("total_callers");
  w.Int64(result.total_callers);
  w.Key("total_callees");
  w.Int64(result.total_callees);
  w.EndObject();
}

void write_json(Writer& w, const NavigationResult& result) {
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
}

void write_json(Writer& w, const DeadFunction& d) {
  w.StartObject();
  w.Key("name");
  write_string(w, d.name);
  w.Key("line");
  w.Int64(d.line);
  w.Key("end_line");
  w.Int64(d.end_line);
  w.Key("message");
  write_string(w, d.message);
  // Tests whether a count is held, not its value: a held 0 is written as "possible_callers":0, and
  // only an absent count drops the key.
  if (d.possible_callers) {
    w.Key("possible_callers");
    w.Int64(*d.possible_callers);
  }
  w.EndObject();
}

// Both totals come from the report as stored; total_unused is not derived from the length of
// dead_functions here.
void write_json(Writer& w, const DeadCodeReport& report) {
  w.StartObject();
  w.Key("dead_functions");
  w.StartArray();
  for (const auto& d : report.dead_functions) write_json(w, d);
  w.EndArray();
  w.Key("total_unused");
  w.Int64(report.total_unused);
  w.Key("total_functions");
  w.Int64(report.total_functions);
  w.EndObject();
}

void write_json(Writer& w, const CodeLensItem& item) {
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

// An empty result gives "items":[] followed by the stored total, so clients can loop over items
// without checking for the key.
void write_json(Writer& w, const CodeLensResult& result) {
  w.StartObject();
  w.Key("items");
  w.StartArray();
  for (const auto& item : result.items) write_json(w, item);
  w.EndArray();
  w.Key("total_items");
  w.Int64(result.total_items);
  w.EndObject();
}

void write_json(Writer& w, const CloseResult& result) {
  w.StartObject();
  w.Key("file_id");
  write_string(w, result.file_id);
  w.Key("known");
  w.Bool(result.known);
  w.EndObject();
}

// The compact JSON of any record above.
template <typename T>
std::string compact_json(const T& value) {
  // The write_json call below is resolved by the argument's type. The overloads live in the
  // unnamed namespace, which argument-dependent lookup does not search, so an overload for a new
  // record has to be declared above this template.
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  write_json(w, value);
  // Copies by size, since the buffer dies with this call and the text must outlive it.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string write_highlight_result(const HighlightResult& result) { return compact_json(result); }
std::string write_navigation_result(const NavigationResult& result) { return compact_json(result); }
std::string write_dead_code_report(const DeadCodeReport& report) { return compact_json(report); }
std::string write_codelens_result(const CodeLensResult& result) { return compact_json(result); }
std::string write_close_result(const CloseResult& result) { return compact_json(result); }

// Test printers: each record prints as the JSON its writer emits.
void PrintTo(const HighlightRange& range, std::ostream* os) { *os << compact_json(range); }
void PrintTo(const HighlightInfo& info, std::ostream* os) { *os << compact_json(info); }
void PrintTo(const HighlightResult& result, std::ostream* os) { *os << compact_json(result); }
void PrintTo(const NavigationResult& result, std::ostream* os) { *os << compact_json(result); }
void PrintTo(const DeadFunction& function, std::ostream* os) { *os << compact_json(function); }
void PrintTo(const DeadCodeReport& report, std::ostream* os) { *os << compact_json(report); }
void PrintTo(const CodeLensItem& item, std::ostream* os) { *os << compact_json(item); }
void PrintTo(const CodeLensResult& result, std::ostream* os) { *os << compact_json(result); }
void PrintTo(const CloseResult& result, std::ostream* os) { *os << compact_json(result); }

}  // namespace zorbel

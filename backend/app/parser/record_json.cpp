/*
 * Turns analysis records and their parts into JSON text by streaming keys and values through one
 * JsonWriter. The overloads of write_json nest: the record's overload calls those for its
 * functions, calls, callers and imports, and hands the chosen form down to the ones that vary by
 * it. The public to_json functions go through json_text, which owns the buffer for one value and
 * copies the finished text out. The stream printers at the end reuse to_json, or json_array for
 * plain lists. Keys come out in the order of the Key calls, so moving a call changes the output.
 */
#include "app/parser/record_json.h"

#include <ostream>

#include "app/json_writer.h"

namespace zorbel {
namespace {

// The length is passed explicitly because a string_view need not end in a zero byte and may hold
// one inside.
void write_string(JsonWriter& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Writes null for an absent value, because the caller has already written the key and a key must
// be followed by a value. Where an absent value should drop the key as well, the caller tests
// before writing the key.
void write_optional(JsonWriter& w, const std::optional<std::string_view>& s) {
  if (s) {
    write_string(w, *s);
  } else {
    w.Null();
  }
}

void write_json(JsonWriter& w, const AnalysisMetadata& m);

void write_json(JsonWriter& w, const FunctionView& f, RecordForm form = RecordForm::Full) {
  w.StartObject();
  w.Key("name");
  write_string(w, f.name());
  w.Key("line");
  w.Int64(f.line());
  w.Key("end_line");
  w.Int64(f.end_line());
  if (form == RecordForm::Full) {
    w.Key("start_column");
    w.Int64(f.start_column());
    w.Key("end_column");
    w.Int64(f.end_column());
  }
  w.EndObject();
}

void write_json(JsonWriter& w, const CallView& c, RecordForm form = RecordForm::Full) {
  w.StartObject();
  w.Key("name");
  write_string(w, c.name());
  w.Key("line");
  w.Int64(c.line());
  w.Key("column");
  w.Int64(c.column());
  w.Key("end_column");
  w.Int64(c.end_column());
  w.Key("full_text");
  write_string(w, c.full_text());
  // The narrow form ends here, so the object has to be closed before the early return.
  if (form == RecordForm::Wire) {
    w.EndObject();
    return;
  }
  w.Key("receiver");
  write_optional(w, c.receiver());
  w.Key("caller_function");
  write_optional(w, c.caller_function());
  // Both keys appear only for a cross-file call, so their absence means the call is not marked as
  // one. Receiver and caller_function above are different: in the full form they stay, with null
  // when absent.
  if (c.is_cross_file()) {
    w.Key("is_cross_file");
    w.Bool(true);
    w.Key("file_path");
    write_optional(w, c.file_path());
  }
  w.EndObject();
}

void write_json(JsonWriter& w, const PositionView& p, RecordForm form = RecordForm::Full) {
  w.StartObject();
  w.Key("line");
  w.Int64(p.line());
  w.Key("column");
  w.Int64(p.column());
  w.Key("end_column");
  w.Int64(p.end_column());
  if (const auto path = p.file_path(); path && form == RecordForm::Full) {
    w.Key("file_path");
    write_string(w, *path);
  }
  // Not tied to the form: a stated confidence is written in the narrow form too.
  if (p.confidence() != CallerConfidence::unstated) {
    w.Key("confidence");
    write_string(w, caller_confidence_name(p.confidence()));
  }
  w.EndObject();
}

// Puts the entry in a one-row list and writes that row's view, so entries and views share one set
// of keys. The list must live until the write returns, since the view reads from it.
void write_json(JsonWriter& w, const FunctionEntry& f, RecordForm form = RecordForm::Full) {
  const FunctionList one{f};
  write_json(w, one[0], form);
}

void write_json(JsonWriter& w, const CallEntry& c, RecordForm form = RecordForm::Full) {
  const CallList one{c};
  write_json(w, one[0], form);
}

// The name serves only to add the position and find it again; it is not part of the output.
void write_json(JsonWriter& w, const CallerPosition& p, RecordForm form = RecordForm::Full) {
  CallersByFunc one;
  one.add("", p);
  write_json(w, (*one.find(""))[0], form);
}

void write_json(JsonWriter& w, const ImportRecord& i) {
  w.StartObject();
  w.Key("type");
  write_string(w, import_kind_name(i.type));
  w.Key("module");
  write_string(w, i.module);
  // Only a from-import has the "import" key, with null when no name is stored; "alias" is written
  // for every kind.
  if (i.type == ImportKind::from_import) {
    w.Key("import");
    write_optional(w, i.import_name);
  }
  w.Key("alias");
  write_optional(w, i.alias);
  w.EndObject();
}

// One object member per name, in the container's own iteration order, each holding an array of
// positions.
void write_json(JsonWriter& w, const CallersByFunc& callers, RecordForm form = RecordForm::Full) {
  w.StartObject();
  for (const auto& [name, positions] : callers) {
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.StartArray();
    for (const PositionView p : positions) write_json(w, p, form);
    w.EndArray();
  }
  w.EndObject();
}

void write_json(JsonWriter& w, const AnalysisRecord& r, RecordForm form = RecordForm::Full) {
  w.StartObject();
  w.Key("functions");
  w.StartArray();
  for (const FunctionView f : r.functions) write_json(w, f, form);
  w.EndArray();
  w.Key("calls");
  w.StartArray();
  for (const CallView c : r.calls) write_json(w, c, form);
  w.EndArray();
  w.Key("callers_by_func");
  write_json(w, r.callers_by_func, form);
  // These two keys are also written by the AnalysisMetadata overload below; a change to one has to
  // be made in the other to keep them alike.
  w.Key("metadata");
  w.StartObject();
  w.Key("function_count");
  w.Int64(r.metadata.function_count);
  w.Key("call_count");
  w.Int64(r.metadata.call_count);
  w.EndObject();
  if (form == RecordForm::Wire) {
    w.EndObject();
    return;
  }
  // An import list that is present but empty still gives "imports":[], while an absent one gives
  // no key.
  if (r.imports) {
    w.Key("imports");
    w.StartArray();
    for (const auto& i : *r.imports) write_json(w, i);
    w.EndArray();
  }
  if (r.file_path) {
    w.Key("file_path");
    write_string(w, *r.file_path);
  }
  w.EndObject();
}

void write_json(JsonWriter& w, const AnalysisMetadata& m) {
  w.StartObject();
  w.Key("function_count");
  w.Int64(m.function_count);
  w.Key("call_count");
  w.Int64(m.call_count);
  w.EndObject();
}

// Compact JSON of any value above.
template <typename T, typename... Form>
std::string json_text(const T& value, Form... form) {
  // The pack holds either one form or nothing, which lets types without a form, such as imports
  // and metadata, share this helper.
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  write_json(w, value, form...);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A list of a record's views as a JSON array, each in its full form.
template <typename List>
std::string json_array(const List& list) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  for (const auto view : list) write_json(w, view);
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string to_json(const FunctionView& f, RecordForm form) { return json_text(f, form); }
std::string to_json(const CallView& c, RecordForm form) { return json_text(c, form); }
std::string to_json(const PositionView& p, RecordForm form) { return json_text(p, form); }
std::string to_json(const FunctionEntry& f, RecordForm form) { return json_text(f, form); }
std::string to_json(const CallEntry& c, RecordForm form) { return json_text(c, form); }
std::string to_json(const CallerPosition& p, RecordForm form) { return json_text(p, form); }
std::string to_json(const ImportRecord& i) { return json_text(i); }
std::string to_json(const AnalysisMetadata& m) { return json_text(m); }
std::string to_json(const CallersByFunc& callers, RecordForm form) { return json_text(callers, form); }
std::string to_json(const AnalysisRecord& r, RecordForm form) { return json_text(r, form); }

// Repeats by hand the key order and presence tests of the record's full-form writer, so both must
// change together. A record with a file path but no imports gives five keys, ending in
// "file_path".
std::vector<std::string> record_keys(const AnalysisRecord& r) {
  std::vector<std::string> keys{"functions", "calls", "callers_by_func", "metadata"};
  if (r.imports) keys.emplace_back("imports");
  if (r.file_path) keys.emplace_back("file_path");
  return keys;
}

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the types they print.
void PrintTo(const FunctionEntry& f, std::ostream* os) { *os << to_json(f); }
void PrintTo(const CallEntry& c, std::ostream* os) { *os << to_json(c); }
void PrintTo(const CallerPosition& p, std::ostream* os) { *os << to_json(p); }
void PrintTo(const FunctionView& f, std::ostream* os) { *os << to_json(f); }
void PrintTo(const CallView& c, std::ostream* os) { *os << to_json(c); }
void PrintTo(const PositionView& p, std::ostream* os) { *os << to_json(p); }
// The three list types have no to_json overload and are printed as bare arrays through json_array.
void PrintTo(const FunctionList& functions, std::ostream* os) { *os << json_array(functions); }
void PrintTo(const CallList& calls, std::ostream* os) { *os << json_array(calls); }
void PrintTo(const PositionList& positions, std::ostream* os) { *os << json_array(positions); }
void PrintTo(const CallersByFunc& callers, std::ostream* os) { *os << to_json(callers); }
void PrintTo(const ImportRecord& i, std::ostream* os) { *os << to_json(i); }
void PrintTo(const AnalysisMetadata& m, std::ostream* os) { *os << to_json(m); }
void PrintTo(const AnalysisRecord& r, std::ostream* os) { *os << to_json(r); }

}  // namespace zorbel

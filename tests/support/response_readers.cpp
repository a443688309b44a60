/*
 * Turns JSON response bodies into the result structures of the program. Each public function gives
 * read_body a copy of the body and a lambda that fills the result field by field through a
 * FieldReader. Nested objects and lists go to the helpers in the unnamed namespace, which share
 * the shape (reader, value) to optional so that get, list_of and map_of can call them. The same
 * reader is passed by reference down every level, and a helper returns nullopt when its value has
 * the wrong shape.
 */
#include "support/response_readers.h"

#include <optional>
#include <string>
#include <vector>

namespace zorbel {

using json_reader::assign;
using json_reader::FieldReader;
using json_reader::read_body;
using json_reader::text_of;
using json_reader::Value;
using Need = FieldReader::Need;

namespace {

// Only a value of the wrong shape gives nullopt. After that check there is no early return, so a
// field that cannot be read does not keep the later ones from being read, and the entry is still
// returned. The other object readers below work the same way.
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
  // The three optional fields come from the narrow result, where a call may carry just a name and
  // a line.
  assign(c.column, r.get(v, "column", Need::optional, &FieldReader::integer));
  assign(c.end_column, r.get(v, "end_column", Need::optional, &FieldReader::integer));
  assign(c.full_text, r.get(v, "full_text", Need::optional, &FieldReader::string));
  return c;
}

// An object of integers; of its keys, line, column and end_column are kept.
std::optional<CallerPosition> read_caller_position(FieldReader& r, const Value& v) {
  // Checked as a map and not as a record, because the keys are open: {"line": 3, "column": 4,
  // "end_column": 7, "x": 1} gives 3, 4 and 7, and x is read as an integer but dropped.
  if (!r.map(v)) return std::nullopt;
  CallerPosition p;
  for (const auto& m : v.GetObject()) {
    const std::string_view key = text_of(m.name);
    // Opened before the value is read, so that a complaint about it is reported under this key.
    FieldReader::Scope scope(r, key);
    const auto value = r.integer(m.value);
    // A value that is no integer leaves its field as constructed, and the loop goes on to the
    // remaining members.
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

// Gives the list a reader of its own, which read_callers_by_func needs as the element reader of
// its map.
std::optional<std::vector<CallerPosition>> read_caller_positions(FieldReader& r, const Value& v) {
  return r.list_of<CallerPosition>(v, read_caller_position);
}

// Descends three levels: the map by function name, the list under each name, then
// read_caller_position for each element.
std::optional<OrderedMap<std::vector<CallerPosition>>> read_callers_by_func(FieldReader& r, const Value& v) {
  return r.map_of<std::vector<CallerPosition>>(v, read_caller_positions);
}

// The counts are taken as sent and not compared with the lists; find_invariant_violation makes
// that comparison on a finished record.
std::optional<AnalysisMetadata> read_metadata(FieldReader& r, const Value& v) {
  if (!r.record(v)) return std::nullopt;
  AnalysisMetadata m;
  assign(m.function_count, r.get(v, "function_count", Need::required, &FieldReader::integer));
  assign(m.call_count, r.get(v, "call_count", Need::required, &FieldReader::integer));
  return m;
}

// Used as the nested reader for "range" in read_highlight_info, in the place where a plain field
// passes a FieldReader member.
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
  // The text is checked only when a string was read, so a missing type does not also bring the
  // enum complaint.
  if (auto type = r.get(v, "type", Need::required, &FieldReader::string)) {
    // The match is exact: "Caller" takes the failing branch and h.type stays as constructed.
    if (*type == "caller" || *type == "callee") {
      h.type = *type == "caller" ? HighlightKind::caller : HighlightKind::callee;
    } else {
      // The get above has already returned, so the path to "type" has to be opened again for this
      // failure to be reported there and not on the whole object.
      FieldReader::Scope scope(r, "type");
      r.fail("enum", "Input should be 'caller' or 'callee'");
    }
  }
  // Stored without assign because the field is itself optional: a missing name stays distinct from
  // an empty one.
  h.function_name = r.get(v, "function_name", Need::optional, &FieldReader::string);
  assign(h.range, r.get(v, "range", Need::required, read_highlight_range));
  h.file_path = r.get(v, "file_path", Need::optional, &FieldReader::string);
  const std::optional<std::string> confidence =
      r.get(v, "confidence", Need::optional_not_null, &FieldReader::string);
  // A body without the key leaves h.confidence as constructed, so a highlight that states no
  // confidence can be told from one that does.
  if (confidence)
    h.confidence = *confidence == "resolved" ? CallerConfidence::resolved : CallerConfidence::possible;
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
  // Kept as an optional, so a body that says 0 differs from one that leaves the count out.
  d.possible_callers = r.get(v, "possible_callers", Need::optional_not_null, &FieldReader::integer);
  return d;
}

// All seven fields are required; a lens item has no shorter form.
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

AnalysisRecord read_analysis_result(std::string_view body) {
  return read_body<AnalysisRecord>(
      std::string(body), [](FieldReader& r, const Value& v, AnalysisRecord& out) {
        // Binds the element reader to list_of, giving get a callable of the two arguments it
        // passes.
        const auto functions = [](FieldReader& fr, const Value& fv) {
          return fr.list_of<FunctionEntry>(fv, read_function_info);
        };
        const auto calls = [](FieldReader& fr, const Value& cv) {
          return fr.list_of<CallEntry>(cv, read_call_info);
        };
        // The list types are built from the vector that was read, hence the test in place of
        // assign; when nothing could be read, the list stays as constructed.
        if (auto read = r.get(v, "functions", Need::required, functions)) out.functions = FunctionList(*read);
        if (auto read = r.get(v, "calls", Need::required, calls)) out.calls = CallList(*read);
        if (auto read = r.get(v, "callers_by_func", Need::required, read_callers_by_func)) {
          // Copied entry by entry through set, because the record keeps its callers in a container
          // of its own and not in the map read here.
          for (const auto& [name, positions] : *read) out.callers_by_func.set(name, positions);
        }
        assign(out.metadata, r.get(v, "metadata", Need::required, read_metadata));
      });
}

// Both lists go through the same reader, so the type of an entry is not checked against the list
// it stands in. The totals are read as sent, not counted from the lists.
HighlightResult read_highlight_result(std::string_view body) {
  return read_body<HighlightResult>(
      std::string(body), [](FieldReader& r, const Value& v, HighlightResult& out) {
        assign(out.callers, r.get(v, "callers", Need::required, read_highlight_list));
        assign(out.callees, r.get(v, "callees", Need::required, read_highlight_list));
        assign(out.total_callers, r.get(v, "total_callers", Need::required, &FieldReader::integer));
        assign(out.total_callees, r.get(v, "total_callees", Need::required, &FieldReader::integer));
      });
}

NavigationResult read_navigation_result(std::string_view body) {
  return read_body<NavigationResult>(
      std::string(body), [](FieldReader& r, const Value& v, NavigationResult& out) {
        out.line = r.get(v, "line", Need::required_nullable, &FieldReader::integer);
        out.column = r.get(v, "column", Need::optional, &FieldReader::integer);
        assign(out.index, r.get(v, "index", Need::required, &FieldReader::integer));
        assign(out.total, r.get(v, "total", Need::required, &FieldReader::integer));
        assign(out.function_name, r.get(v, "function_name", Need::required, &FieldReader::string));
        assign(out.message, r.get(v, "message", Need::required, &FieldReader::string));
      });
}

// The totals are fields of the body in their own right: total_unused is not derived from the
// length of dead_functions.
DeadCodeReport read_dead_code_report(std::string_view body) {
  return read_body<DeadCodeReport>(
      std::string(body), [](FieldReader& r, const Value& v, DeadCodeReport& out) {
        const auto dead = [](FieldReader& fr, const Value& dv) {
          return fr.list_of<DeadFunction>(dv, read_dead_function);
        };
        assign(out.dead_functions, r.get(v, "dead_functions", Need::required, dead));
        assign(out.total_unused, r.get(v, "total_unused", Need::required, &FieldReader::integer));
        assign(out.total_functions, r.get(v, "total_functions", Need::required, &FieldReader::integer));
      });
}

// Follows the same pattern as the dead code report: a lambda for the list of items, then the total
// as sent.
CodeLensResult read_codelens_result(std::string_view body) {
  return read_body<CodeLensResult>(
      std::string(body), [](FieldReader& r, const Value& v, CodeLensResult& out) {
        const auto items = [](FieldReader& fr, const Value& iv) {
          return fr.list_of<CodeLensItem>(iv, read_codelens_item);
        };
        assign(out.items, r.get(v, "items", Need::required, items));
        assign(out.total_items, r.get(v, "total_items", Need::required, &FieldReader::integer));
      });
}

}  // namespace zorbel

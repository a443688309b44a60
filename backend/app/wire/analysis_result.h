// The JSON writers of the analysis record: the narrow AnalysisResult the editor receives for
// one file, the extended ProjectAnalysisResult, and the same writers for log lines and tests.
//
// Thread-safe: pure functions over values.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/json_writer.h"
#include "app/parser/record.h"

namespace zorbel {

// Which keys a writer emits. Full: every key of the record, optional keys only when present.
// Wire: the narrow form the editor receives for one file (functions: name, line, end_line;
// calls: name, line, column, end_column, full_text; positions without file_path; no imports
// or file_path). Keys always come in their fixed order.
enum class RecordForm { Full, Wire };

void write_json(JsonWriter& w, const FunctionView& f, RecordForm form = RecordForm::Full);
void write_json(JsonWriter& w, const CallView& c, RecordForm form = RecordForm::Full);
void write_json(JsonWriter& w, const PositionView& p, RecordForm form = RecordForm::Full);
// Plain values are written as the views of the same entry in a record.
void write_json(JsonWriter& w, const FunctionEntry& f, RecordForm form = RecordForm::Full);
void write_json(JsonWriter& w, const CallEntry& c, RecordForm form = RecordForm::Full);
void write_json(JsonWriter& w, const CallerPosition& p, RecordForm form = RecordForm::Full);
void write_json(JsonWriter& w, const ImportRecord& i);
void write_json(JsonWriter& w, const AnalysisMetadata& m);
void write_json(JsonWriter& w, const CallersByFunc& callers, RecordForm form = RecordForm::Full);
void write_json(JsonWriter& w, const AnalysisRecord& r, RecordForm form = RecordForm::Full);

// The top-level keys that write_json emits for `r`, in the same order; for log lines.
std::vector<std::string> record_keys(const AnalysisRecord& r);

// The whole record (or any value above) as a compact JSON string; for logs and tests.
template <typename T, typename... Form>
std::string to_json(const T& value, Form... form) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  write_json(w, value, form...);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The narrow AnalysisResult: of each function name/line/end_line, of each call
// name/line/column/end_column/full_text, of each caller position line/column/end_column (never
// file_path), and the two counts; nothing else of the record.
std::string write_analysis_result(const AnalysisRecord& record);
// The extended record that project analysis answers with: every key.
std::string write_project_analysis_result(const AnalysisRecord& record);

// Test printers: each prints the record's full JSON form.
void PrintTo(const FunctionEntry& f, std::ostream* os);
void PrintTo(const CallEntry& c, std::ostream* os);
void PrintTo(const CallerPosition& p, std::ostream* os);
void PrintTo(const FunctionView& f, std::ostream* os);
void PrintTo(const CallView& c, std::ostream* os);
void PrintTo(const PositionView& p, std::ostream* os);
void PrintTo(const FunctionList& functions, std::ostream* os);
void PrintTo(const CallList& calls, std::ostream* os);
void PrintTo(const PositionList& positions, std::ostream* os);
void PrintTo(const CallersByFunc& callers, std::ostream* os);
void PrintTo(const ImportRecord& i, std::ostream* os);
void PrintTo(const AnalysisMetadata& m, std::ostream* os);
void PrintTo(const AnalysisRecord& r, std::ostream* os);

}  // namespace zorbel

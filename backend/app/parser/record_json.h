// The JSON form of the analysis record and its parts: what the wire writers answer with, what
// log lines show, and what tests print. Compact, keys in a fixed order.
//
// Thread-safe: pure functions over values.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/parser/record.h"

namespace zorbel {

// Which keys a form holds. Full: every key of the record, optional keys only when present.
// Wire: the narrow form the editor receives for one file (functions: name, line, end_line;
// calls: name, line, column, end_column, full_text; positions without file_path; no imports
// or file_path).
enum class RecordForm { Full, Wire };

std::string to_json(const FunctionView& f, RecordForm form = RecordForm::Full);
std::string to_json(const CallView& c, RecordForm form = RecordForm::Full);
std::string to_json(const PositionView& p, RecordForm form = RecordForm::Full);
// Plain values are written as the views of the same entry in a record.
std::string to_json(const FunctionEntry& f, RecordForm form = RecordForm::Full);
std::string to_json(const CallEntry& c, RecordForm form = RecordForm::Full);
std::string to_json(const CallerPosition& p, RecordForm form = RecordForm::Full);
std::string to_json(const ImportRecord& i);
std::string to_json(const AnalysisMetadata& m);
std::string to_json(const CallersByFunc& callers, RecordForm form = RecordForm::Full);
std::string to_json(const AnalysisRecord& r, RecordForm form = RecordForm::Full);

// The top-level keys of `r`'s full form, in their order; for log lines.
std::vector<std::string> record_keys(const AnalysisRecord& r);

// Test printers: each prints the value's full form.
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

// The analysis record: what one Python file defines and calls, and who calls what.
//
// Thread-safe as values: a record held by the result cache is shared as
// std::shared_ptr<const AnalysisRecord> and never changed; code that extends a record works on
// its own copy. Plain structs only: their JSON writers are in app/wire/analysis_result.h. Positions: lines
// from 1, columns from 0 in UTF-8 bytes, end columns exclusive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ordered_map.h"

namespace zorbel {

struct FunctionEntry {
  std::string name;
  int64_t line = 0;
  int64_t end_line = 0;
  int64_t start_column = 0;
  int64_t end_column = 0;
  friend bool operator==(const FunctionEntry&, const FunctionEntry&) = default;
};

struct CallEntry {
  std::string name;
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_column = 0;
  std::string full_text;
  std::optional<std::string> receiver;
  std::optional<std::string> caller_function;
  // Set only by cross-file resolution; `file_path` is present exactly when this is true.
  bool is_cross_file = false;
  std::optional<std::string> file_path;
  friend bool operator==(const CallEntry&, const CallEntry&) = default;
};

struct CallerPosition {
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_column = 0;
  // Present only on positions found in another project file.
  std::optional<std::string> file_path;
  friend bool operator==(const CallerPosition&, const CallerPosition&) = default;
};

// An import statement's module, or a from-import's name; written as "import" / "from_import".
enum class ImportKind { import_module, from_import };
inline const char* import_kind_name(ImportKind kind) {
  return kind == ImportKind::import_module ? "import" : "from_import";
}

struct ImportRecord {
  ImportKind type = ImportKind::import_module;
  std::string module;
  std::optional<std::string> import_name;  // from-imports only; written as "import"
  std::optional<std::string> alias;
  friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

struct AnalysisMetadata {
  int64_t function_count = 0;
  int64_t call_count = 0;
  friend bool operator==(const AnalysisMetadata&, const AnalysisMetadata&) = default;
};

using CallersByFunc = OrderedMap<std::vector<CallerPosition>>;

struct AnalysisRecord {
  std::vector<FunctionEntry> functions;
  std::vector<CallEntry> calls;
  CallersByFunc callers_by_func;
  AnalysisMetadata metadata;
  // Present only in records returned by project analysis.
  std::optional<std::vector<ImportRecord>> imports;
  std::optional<std::string> file_path;
  friend bool operator==(const AnalysisRecord&, const AnalysisRecord&) = default;
};

// The empty record: both lists and the map empty, both counts 0, no other key. One object
// for the whole process, immutable once made; any thread may read it.
inline const AnalysisRecord& empty_record() {
  static const AnalysisRecord empty{};
  return empty;
}

// True when the record holds at least one function or call, by its counts.
inline bool has_content(const AnalysisRecord& r) {
  return r.metadata.function_count > 0 || r.metadata.call_count > 0;
}

// Sets both counts to the lengths of the lists they count.
void normalize(AnalysisRecord& record);

}  // namespace zorbel

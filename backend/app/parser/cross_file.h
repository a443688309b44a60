// The project context that cross-file resolution reads. The resolution itself is
// PythonParser::resolve_cross_file_references, defined in cross_file.cpp.
//
// Plain values; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ordered_map.h"

namespace zorbel {

// One symbol-table entry; only the path of the defining file is read.
struct SymbolEntry {
  std::optional<std::string> file_path;  // absent when the entry's file_path is not a string
  friend bool operator==(const SymbolEntry&, const SymbolEntry&) = default;
};

// The project context as resolution reads it. Map order is the order of the request body.
struct CrossFileContext {
  OrderedMap<std::vector<SymbolEntry>> symbol_table;  // function name -> where defined
  OrderedMap<std::string> import_map;                 // module name or alias -> file path
  OrderedMap<std::string> files;                      // file path -> text
  std::optional<std::string> target_file;
};

}  // namespace zorbel

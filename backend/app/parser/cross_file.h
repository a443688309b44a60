// One entry of a project's symbol table, as the editor sends it.
//
// Plain values; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ordered_map.h"

namespace zorbel {

// Only the path of the defining file is read.
struct SymbolEntry {
  std::optional<std::string> file_path;  // absent when the entry's file_path is not a string
  friend bool operator==(const SymbolEntry&, const SymbolEntry&) = default;
};

// Function name -> where it is defined, in the order of the request body.
using SymbolTable = OrderedMap<std::vector<SymbolEntry>>;

}  // namespace zorbel

// A project as an editor describes it for cross-file analysis: the texts of its files, where
// each function name is defined, and which file each imported module name stands for. Maps keep
// the order the editor gave, which is the order answers follow.
//
// Thread-safe: plain values. The texts are views: whoever builds a map keeps its texts alive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ordered_map.h"

namespace zorbel {

// File path -> text.
using TextMap = OrderedMap<std::string_view>;

// Views of owned texts, in their order: valid while `texts` lives and is not changed.
inline TextMap text_views(const OrderedMap<std::string>& texts) {
  TextMap views;
  for (const auto& [path, text] : texts) views.set(path, text);
  return views;
}

// One place where a function name is defined: the path of its file, when the editor gave one.
struct SymbolEntry {
  std::optional<std::string> file_path;
  friend bool operator==(const SymbolEntry&, const SymbolEntry&) = default;
};

// Function name -> where it is defined.
using SymbolTable = OrderedMap<std::vector<SymbolEntry>>;

// Module name or alias -> the path of the file it stands for.
using ModuleMap = OrderedMap<std::string>;

// One file of a project, to be analysed in the light of the others. The pointers are borrowed
// for the length of one call.
struct ProjectFile {
  const TextMap* files = nullptr;        // never null; the target's own text is looked up here
  const SymbolTable* symbols = nullptr;  // null: no definitions are known
  const ModuleMap* modules = nullptr;    // null: no modules are known
  std::string target_file;
};

}  // namespace zorbel

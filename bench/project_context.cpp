/*
 * Parses each module with one shared parser and collects, per function name, the files that define
 * it, along with a map from dotted module name to path. A blank module still enters that map but
 * adds no functions.
 */
#include "project_context.h"

#include <algorithm>
#include <stdexcept>

#include "app/parser/python_parser.h"
#include "app/parser/record.h"

namespace zorbel::bench {

std::string module_name(std::string path) {
  // The suffix goes first, so "json/__init__.py" becomes "json/__init__" and then "json"; a bare
  // "__init__.py" has no slash in front and stays "__init__".
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".py") == 0) path.resize(path.size() - 3);
  const std::string init = "/__init__";
  if (path.size() > init.size() && path.compare(path.size() - init.size(), init.size(), init) == 0) {
    path.resize(path.size() - init.size());
  }
  std::replace(path.begin(), path.end(), '/', '.');
  return path;
}

ProjectTables make_project_tables(const std::vector<PythonModule>& modules, const std::string& target) {
  ProjectTables tables;
  PythonParser parser;
  for (const PythonModule& module : modules) {
    tables.import_map.set(module_name(module.path), module.path);
    const auto tree = parser.get_tree(module.text);
    if (!tree) {
      if (module.text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
      throw std::runtime_error(module.path + " gave no parse tree");
    }
    const AnalysisRecord record = parser.analyze_tree(tree.get(), module.text);
    for (const FunctionView function : record.functions) {
      std::vector<SymbolEntry>& entries = tables.symbol_table[function.name()];
      // A name repeated within one file gets a single entry, while target_functions below counts
      // every repetition.
      const bool listed = std::any_of(entries.begin(), entries.end(),
                                      [&](const SymbolEntry& e) { return e.file_path == module.path; });
      if (!listed) {
        entries.push_back(SymbolEntry{module.path});
        ++tables.functions;
      }
      if (module.path == target) ++tables.target_functions;
    }
  }
  return tables;
}

}  // namespace zorbel::bench

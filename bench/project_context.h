// The project context an editor sends with a project of real modules: a symbol table that lists
// every function defined in any file under its file's path, and an import map from every module
// name to its path. Shared by the in-process project benchmark and the HTTP edit driver, so that
// both measure the same request.
//
// Thread-safe: pure functions over values (each call parses with a parser of its own).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/ordered_map.h"
#include "app/wire/requests.h"
#include "python_corpus.h"

namespace zorbel::bench {

struct ProjectTables {
  SymbolTable symbol_table;            // function name -> the files defining it, in module order
  OrderedMap<std::string> import_map;  // module name -> path, in module order
  std::size_t functions = 0;           // symbol-table entries
  std::size_t target_functions = 0;    // functions the target's record lists
};

// "json/decoder.py" -> "json.decoder", "json/__init__.py" -> "json".
std::string module_name(std::string path);

// The tables of `modules`, each parsed and analysed on its own. Throws std::runtime_error when a
// file that is not blank gives no parse tree: a file left out would make the analysis look cheap.
ProjectTables make_project_tables(const std::vector<PythonModule>& modules, const std::string& target);

}  // namespace zorbel::bench

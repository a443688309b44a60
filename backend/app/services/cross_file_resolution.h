// Cross-file resolution: marks the target file's calls that go into other project files and
// collects, as callers, the calls of the other files whose names the symbol table places in
// the target file.
//
// Not thread-safe: parses with the parser handed in, which callers serialise. The context
// holds views into the request that built it; the request must outlive it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ordered_map.h"
#include "app/parser/python_parser.h"
#include "app/parser/record.h"
#include "app/services/project.h"
#include "app/services/project_file_store.h"

namespace zorbel {

// The project as resolution reads it, built once per request. Map order is the body's order.
struct CrossFileContext {
  const SymbolTable* symbol_table = nullptr;            // never null
  const OrderedMap<std::string>* import_map = nullptr;  // module name or alias -> file path; never null
  const TextMap* files = nullptr;                       // file path -> text; never null
  std::optional<std::string> target_file;               // logged as "Unknown" when absent
  // The other files' analyses, made beforehand, by the files' order; a null entry (or no list)
  // is analysed by resolution itself.
  const std::vector<FileAnalysisPtr>* prepared = nullptr;
};

// `target` (which carries its `imports`) extended: its calls into other project files marked
// with their path, and the calls of every other file that the symbol table places in the
// target file appended as calls and callers. Parses the other files that `context` holds no
// analysis of on the calling thread. A file that fails is logged and skipped; what it contributed
// before stays.
AnalysisRecord resolve_cross_file_references(AnalysisRecord target, const CrossFileContext& context);

}  // namespace zorbel

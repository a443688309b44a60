// Import extraction: one record per module of an import statement and per name of a
// from-import statement, in file order, wherever the statement stands.
//
// Thread-safe as far as the tree is: it only reads the tree, which no other thread may use
// meanwhile.
#pragma once

#include <vector>

#include "app/parser/python_parser.h"
#include "app/parser/record.h"

namespace zorbel {

// The import records of the file; empty for a null tree.
std::vector<ImportRecord> extract_imports(const ParseTree* tree);

// Appends the import records of one node of `tree` that extract_imports would take: an import
// or from-import statement; any other node adds nothing.
void append_imports(const ParseTree& tree, TSNode node, std::vector<ImportRecord>& out);

}  // namespace zorbel

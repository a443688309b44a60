// The edit between two texts, in the form tree-sitter takes to reuse a parse tree.
//
// Thread-safe: pure functions.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

namespace zorbel {

// The smallest single edit that turns `old_text` into `new_text`: the bytes between their
// common prefix and their common suffix, with exact start, old-end and new-end points (rows
// count line feeds, columns count bytes). Its ends never fall inside a UTF-8 sequence: the
// prefix and suffix shrink to whole characters. Equal texts give an empty edit at their end.
// REQUIRES: both texts are shorter than 4 GiB.
TSInputEdit minimal_edit(std::string_view old_text, std::string_view new_text);

}  // namespace zorbel

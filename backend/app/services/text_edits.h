// The edits a client reports between two texts of one file, as tree-sitter takes them.
//
// Thread-safe: a plain value of views; whoever builds one keeps its text and edits alive.
#pragma once

#include <tree_sitter/api.h>

#include <span>
#include <string_view>

namespace zorbel {

// The edits a client reports between two texts of one file, in the order they were made: each
// in the coordinates of the text left by the ones before it.
struct TextEdits {
  std::string_view base;               // the text before the first edit
  std::span<const TSInputEdit> edits;  // tree-sitter's form of each edit
};

}  // namespace zorbel

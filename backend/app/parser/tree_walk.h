// Pre-order walk over a tree-sitter subtree with a cursor: any depth, no recursion, so a deeply
// nested text costs heap, not stack.
//
// Not thread-safe: the walk reads the tree, which no other thread may use meanwhile (tree-sitter
// asks for a copy, ts_tree_copy, for each further thread). The cursor is owned by the walk and
// freed on every way out, a throwing visitor included.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>

namespace zorbel {

// Calls visit(node, depth) for `root` (depth 0) and every node below it, in pre-order (document
// order), unnamed nodes included. An exception from `visit` ends the walk and propagates.
// REQUIRES: `root` is not a null node.
template <typename Visit>
void walk_preorder(TSNode root, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  struct CursorGuard {
    TSTreeCursor* c;
    ~CursorGuard() { ts_tree_cursor_delete(c); }
  } guard{&cursor};
  uint32_t depth = 0;
  for (;;) {
    visit(ts_tree_cursor_current_node(&cursor), depth);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(&cursor)) return;
      --depth;
    }
  }
}

}  // namespace zorbel

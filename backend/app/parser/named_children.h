// The named children of a tree-sitter node, read straight from the tree's child arrays.
//
// The result is exactly what a TSTreeCursor meets below the node (going through hidden nodes,
// with each child's field as ts_tree_cursor_current_field_id gives it) but costs a fraction of a
// cursor walk: no cursor stack, no reset, one call per node instead of three per child. It
// depends on the layout of the pinned tree-sitter release it is compiled against.
//
// Thread-safe as reading a tree is: no other thread may edit the tree meanwhile.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  TSNode node;
  TSFieldId field; /* 0 when the child is in no field */
  bool leaf;       /* the child has no children a cursor would meet (a token) */
} ZorbelNamedChild;

/* Writes the first `capacity` named children of `node` to `out`, in document order, and returns
   how many named children it has (more than `capacity` when some were left out). A null node
   has none. */
uint32_t zorbel_named_children(TSNode node, ZorbelNamedChild* out, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#include "named_children.h"

#include <string.h>

#include "alloc.h"
#include "language.h"
#include "subtree.h"
#include "tree.h"

/* One node whose children are being read: the node asked about, or a hidden node below it whose
   children stand in its place. */
typedef struct {
  Subtree parent;
  const TSSymbol* aliases;
  const TSFieldMapEntry* fields;
  const TSFieldMapEntry* fields_end;
  Length position; /* where the next child starts, its padding not yet added */
  uint32_t child_index;
  uint32_t structural_index;
  TSFieldId field; /* what a child that has no field of its own here inherits */
} Level;

static Level level_of(const TSLanguage* language, Subtree parent, Length position, TSFieldId field) {
  Level l;
  l.parent = parent;
  l.aliases = ts_language_alias_sequence(language, parent.ptr->production_id);
  ts_language_field_map(language, parent.ptr->production_id, &l.fields, &l.fields_end);
  l.position = position;
  l.child_index = 0;
  l.structural_index = 0;
  l.field = field;
  return l;
}

uint32_t zorbel_named_children(TSNode node, ZorbelNamedChild* out, uint32_t capacity) {
  if (node.id == NULL || node.tree == NULL) return 0;
  const Subtree root = *(const Subtree*)node.id;
  if (ts_subtree_child_count(root) == 0) return 0;
  const TSLanguage* language = node.tree->language;

  /* Hidden nodes nest a few deep; deeper nesting moves the levels to the heap. */
  Level inline_levels[16];
  Level* levels = inline_levels;
  uint32_t level_capacity = 16;
  uint32_t depth = 0;
  const Length start = {node.context[0], {node.context[1], node.context[2]}};
  levels[0] = level_of(language, root, start, 0);

  uint32_t count = 0;
  for (;;) {
    Level* l = &levels[depth];
    if (l->child_index == l->parent.ptr->child_count) {
      if (depth == 0) break;
      --depth;
      continue;
    }
    const Subtree* child = &ts_subtree_children(l->parent)[l->child_index];
    if (l->child_index > 0) l->position = length_add(l->position, ts_subtree_padding(*child));
    const Length child_start = l->position;
    l->position = length_add(l->position, ts_subtree_size(*child));
    l->child_index++;

    /* An extra (a comment) has no alias and no field, and does not count as a structural child. */
    TSSymbol alias = 0;
    TSFieldId field = 0;
    if (!ts_subtree_extra(*child)) {
      if (l->aliases != NULL) alias = l->aliases[l->structural_index];
      for (const TSFieldMapEntry* f = l->fields; f < l->fields_end; f++) {
        if (!f->inherited && f->child_index == l->structural_index) {
          field = f->field_id;
          break;
        }
      }
      if (field == 0) field = l->field;
      l->structural_index++;
    }

    if (ts_subtree_visible(*child) || alias != 0) {
      const bool named =
          alias != 0 ? ts_language_symbol_metadata(language, alias).named : ts_subtree_named(*child);
      if (named) {
        if (count < capacity) {
          const TSNode found = {{child_start.bytes, child_start.extent.row, child_start.extent.column, alias},
                                child,
                                node.tree};
          out[count].node = found;
          out[count].field = field;
          out[count].leaf = ts_subtree_visible_child_count(*child) == 0;
        }
        count++;
      }
    } else if (ts_subtree_visible_child_count(*child) > 0) {
      if (depth + 1 == level_capacity) {
        Level* grown = ts_malloc(2 * level_capacity * sizeof(Level));
        memcpy(grown, levels, level_capacity * sizeof(Level));
        if (levels != inline_levels) ts_free(levels);
        levels = grown;
        level_capacity *= 2;
      }
      ++depth;
      levels[depth] = level_of(language, *child, child_start, field);
    }
  }
  if (levels != inline_levels) ts_free(levels);
  return count;
}

/*
 * Turns the import statements of a parse tree into records. extract_imports visits the nodes in
 * pre-order and hands each to append_imports, which picks the statement's reader by node type; the
 * readers append to the one output vector, so records come in the order of the walk.
 */
#include "app/parser/imports.h"

#include <cstring>
#include <optional>
#include <string>

#include "app/parser/tree_walk.h"

namespace zorbel {
namespace {

std::string text_of(const ParseTree& tree, TSNode node) {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  // Keeps `end - start` from wrapping and substr from throwing: a range outside the source gives
  // an empty string.
  if (start > end || end > tree.source.size()) return std::string();
  return tree.source.substr(start, end - start);
}

// A missing field gives nullopt, so an import without an alias stays distinct from one with an
// empty text.
std::optional<std::string> field_text(const ParseTree& tree, TSNode node, const char* field) {
  const TSNode child = ts_node_child_by_field_name(node, field, static_cast<uint32_t>(std::strlen(field)));
  if (ts_node_is_null(child)) return std::nullopt;
  return text_of(tree, child);
}

void import_statement(const ParseTree& tree, TSNode node, std::vector<ImportRecord>& out) {
  const uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    const std::string_view type = ts_node_type(child);
    // `import a.b as c, d` gives module `a.b` with alias `c`, then module `d` without one;
    // keywords and commas match neither type.
    if (type == "aliased_import") {
      auto module = field_text(tree, child, "name");
      if (!module) continue;
      out.push_back({ImportKind::import_module, *module, std::nullopt, field_text(tree, child, "alias")});
    } else if (type == "dotted_name") {
      out.push_back({ImportKind::import_module, text_of(tree, child), std::nullopt, std::nullopt});
    }
  }
}

void import_from_statement(const ParseTree& tree, TSNode node, std::vector<ImportRecord>& out) {
  const auto module = field_text(tree, node, "module_name");
  if (!module) return;
  const uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    // The module can be a dotted_name too, so the field, not the type, tells the imported names
    // from it: `from a import b as c, d` gives `b` with alias `c` and then `d`, both with module
    // `a`.
    const char* field = ts_node_field_name_for_child(node, i);
    if (field == nullptr || std::string_view(field) != "name") continue;
    const TSNode name = ts_node_child(node, i);
    const std::string_view type = ts_node_type(name);
    if (type == "aliased_import") {
      out.push_back({ImportKind::from_import, *module, field_text(tree, name, "name"),
                     field_text(tree, name, "alias")});
    } else if (type == "dotted_name") {
      out.push_back({ImportKind::from_import, *module, text_of(tree, name), std::nullopt});
    }
  }
}

}  // namespace

std::vector<ImportRecord> extract_imports(const ParseTree* tree) {
  std::vector<ImportRecord> out;
  if (tree == nullptr || !tree->tree) return out;
  const TSNode root = tree->root();
  if (ts_node_is_null(root)) return out;

  walk_preorder(root, [&](const TSNode node, uint32_t) { append_imports(*tree, node, out); });
  return out;
}

void append_imports(const ParseTree& tree, TSNode node, std::vector<ImportRecord>& out) {
  const std::string_view type = ts_node_type(node);
  if (type == "import_statement") {
    import_statement(tree, node, out);
  } else if (type == "import_from_statement") {
    import_from_statement(tree, node, out);
  }
}

}  // namespace zorbel

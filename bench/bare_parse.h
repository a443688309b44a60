// The bare tree-sitter parse of Python: the reference that benchmarks hold the analysis against.
//
// Thread-safe as tree-sitter is: a parser is used by one thread at a time.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" const TSLanguage* tree_sitter_python();

namespace zorbel::bench {

struct TsParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using BareParser = std::unique_ptr<TSParser, TsParserDeleter>;

// A parser for Python. Throws std::runtime_error when tree-sitter gives none.
inline BareParser make_bare_parser() {
  BareParser p(ts_parser_new());
  if (!p || !ts_parser_set_language(p.get(), tree_sitter_python()))
    throw std::runtime_error("no Python parser");
  return p;
}

// Parses `text` and deletes the tree; false when tree-sitter gave no tree.
inline bool parse_and_delete(TSParser* parser, const std::string& text) {
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  const bool parsed = tree != nullptr;
  ts_tree_delete(tree);
  return parsed;
}

}  // namespace zorbel::bench

// Workspace symbols: the functions and classes of the indexed files, as an outline of one file
// (nested as the definitions are) and as a search of every file by name.
//
// They come from what the index keeps of a file: the record's functions (name, extent, where the
// name starts) and the binding summary's class scopes (name, extent, where the name starts). A
// file indexed without a summary has no classes; its functions nest all the same.
//
// A definition spans its keyword (`def`, `async`, `class`) to the end of its body, decorators
// left out, as the record gives a function. A function directly in a class body is a method; a
// definition nests in the innermost definition whose extent holds it.
//
// The search matches a query's characters in order, ignoring ASCII case, and ranks the matches:
// the exact name, then names it starts, holds, whose word initials it is a subsequence of (words
// split at "_" and before a capital that follows a lower-case letter or a digit: "gcl" and
// get_code_lens, "gcl" and getCodeLens), then any other names that hold its characters in
// order. Within a rank: for a query with a capital letter, the names that match in the same
// way with the query's case first; then shorter names, then by name, file (in the order files
// were first indexed) and place. The empty query matches every definition, in file order and
// then document order.
//
// Places are byte offsets into a file's text; a front converts them to its own positions.
//
// Thread-safe as the index it reads (see workspace_index.h): find_symbols reads the files in turn
// and lets go of their contents between them (WorkspaceIndex::safe_point), so its thread holds a
// WorkspaceIndex::Reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/workspace.h"

namespace zorbel {

enum class SymbolKind : uint8_t { function, method, class_type };

// A definition of a file's outline.
struct OutlineSymbol {
  std::string name;
  SymbolKind kind = SymbolKind::function;
  TextSpan definition;                  // the whole definition
  TextSpan name_span;                   // its name, within `definition`
  std::vector<OutlineSymbol> children;  // the definitions it holds, in document order
};

// The definitions of the file `path`, outermost first, each with those it holds; empty when the
// file is not indexed.
std::vector<OutlineSymbol> document_symbols(const WorkspaceIndex& index, const std::string& path);

// A definition that a search found.
struct SymbolMatch {
  const IndexedFile* file = nullptr;
  std::string name;
  SymbolKind kind = SymbolKind::function;
  TextSpan definition;
  TextSpan name_span;
  std::string container;  // the name of the class or function that holds it; empty at the top level
};

// The most matches a search gives: an editor shows a list to pick from, and a short query in a
// large workspace matches most of it.
inline constexpr std::size_t kMaxSymbolMatches = 1000;

// The definitions of every indexed file whose names match `query`, best first, at most `limit`.
std::vector<SymbolMatch> find_symbols(const WorkspaceIndex& index, std::string_view query,
                                      std::size_t limit = kMaxSymbolMatches);

// How a name matches a query, best first (see the header's comment).
enum class MatchTier : uint8_t { exact, prefix, substring, initials, subsequence };

// How `name` matches `query`, ignoring ASCII case; nullopt when it does not hold the query's
// characters in order. The empty query is a prefix of every name.
std::optional<MatchTier> match_tier(std::string_view query, std::string_view name);

}  // namespace zorbel

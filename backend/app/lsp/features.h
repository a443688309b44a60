// The language features: call hierarchy, code lenses, document highlights, references,
// unused-function hints, and document and workspace symbols. Each asks the backend's workspace
// its question in byte offsets and converts the answer to LSP records: positions in the
// negotiated encoding, items and URIs. An open document is named by the URI the client opened
// it under; any other file by the URI of its path.
//
// Thread-safe as the workspace it reads: callers serialise with its writers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/lsp/protocol.h"
#include "app/services/workspace.h"

namespace zorbel::lsp {

struct FeatureContext {
  const Workspace& workspace;
  PositionEncoding encoding;
  // The LSP line starts (lsp_line_starts) of the indexed files that have a lone carriage
  // return, by path; every other file's LSP lines are its index line starts.
  const std::unordered_map<std::string, std::vector<uint32_t>>& lsp_lines;
  // While the workspace is being indexed, what incoming calls' items say of it ("indexing: N of
  // M files"): their callers may be incomplete.
  std::string indexing_note = {};
  // The URI that the open document `key` was opened under; null for a file that is not open.
  // Unset, every file is named by the URI of its path.
  std::function<const std::string*(const std::string& key)> open_uri = {};

  std::span<const uint32_t> lines(const IndexedFile& f) const {
    const auto it = lsp_lines.find(f.path);
    return it == lsp_lines.end() ? std::span<const uint32_t>(f.line_starts())
                                 : std::span<const uint32_t>(it->second);
  }

  // The text to count columns in: the indexed text when the index keeps it; else, when columns
  // are not byte columns (UTF-16 and a text that is not all ASCII), the file as the disk holds
  // it, read once per context and used only when it has the indexed size; else null, and
  // columns are counted in bytes.
  const std::string* text_of(const IndexedFile& f) const;

  // The URI that answers name `f` by.
  std::string uri_of(const IndexedFile& f) const;

  // Texts read from disk for this context. Each context is used by one thread.
  mutable std::unordered_map<const IndexedFile*, std::shared_ptr<const std::string>> disk_texts = {};
};

// The functions meant at `position` of the document `key`: the function whose name is there,
// or for the name of a call, the functions of that name in the same file, else in the
// workspace. Empty when the position is on neither.
std::vector<CallHierarchyItem> prepare_call_hierarchy(const FeatureContext& c, const std::string& key,
                                                      Position position);
std::vector<CallHierarchyCall> incoming_calls(const FeatureContext& c, const CallHierarchyItem& item);
std::vector<CallHierarchyCall> outgoing_calls(const FeatureContext& c, const CallHierarchyItem& item);

// Where what stands at `position` is defined: the function itself on its name; what a call or a
// name read reaches (a constructor call: its class). Empty on anything else.
std::vector<Location> definitions(const FeatureContext& c, const std::string& key, Position position);

std::vector<CodeLens> code_lenses(const FeatureContext& c, const std::string& key);
std::vector<DocumentHighlight> document_highlights(const FeatureContext& c, const std::string& key,
                                                   Position position);
std::vector<Location> references(const FeatureContext& c, const std::string& key, Position position,
                                 bool include_declaration);
std::vector<UnusedHint> unused_hints(const FeatureContext& c, const std::string& key);

// The functions and classes of the document `key`, nested (see workspace_symbols.h); empty when
// it is not indexed.
std::vector<DocumentSymbol> document_symbols(const FeatureContext& c, const std::string& key);
// The functions and classes of every indexed file whose names match `query`, best first, at most
// kMaxSymbolMatches (see workspace_symbols.h).
std::vector<SymbolInformation> workspace_symbols(const FeatureContext& c, std::string_view query);

}  // namespace zorbel::lsp

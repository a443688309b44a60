// The language features, answered from the workspace index: call hierarchy, code lenses,
// document highlights, references and unused-function hints. Every answer follows the rules of
// the HTTP views: callers by name across the workspace as project analysis finds them (a file's
// own callers include those credited through its decorators); highlights as HighlightingService
// gives them; lens titles and counts as CodeLensService gives them, with callers across the
// workspace and callees among the file's own calls; unused functions as DeadCodeService finds
// them in the workspace-extended record.
//
// Thread-safe as the index it reads: callers serialise with its writers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/lsp/protocol.h"
#include "app/services/workspace_index.h"

namespace zorbel::lsp {

struct FeatureContext {
  const WorkspaceIndex& index;
  PositionEncoding encoding;
  // The LSP line starts (lsp_line_starts) of the indexed files that have a lone carriage
  // return, by path; every other file's LSP lines are its index line starts.
  const std::unordered_map<std::string, std::vector<uint32_t>>& lsp_lines;

  std::span<const uint32_t> lines(const IndexedFile& f) const {
    const auto it = lsp_lines.find(f.path);
    return it == lsp_lines.end() ? std::span<const uint32_t>(f.line_starts)
                                 : std::span<const uint32_t>(it->second);
  }
};

// The functions meant at `position` of the document `key`: the function whose name is there,
// or for the name of a call, the functions of that name in the same file, else in the
// workspace. Empty when the position is on neither.
std::vector<CallHierarchyItem> prepare_call_hierarchy(const FeatureContext& c, const std::string& key,
                                                      Position position);
std::vector<CallHierarchyCall> incoming_calls(const FeatureContext& c, const CallHierarchyItem& item);
std::vector<CallHierarchyCall> outgoing_calls(const FeatureContext& c, const CallHierarchyItem& item);

std::vector<CodeLens> code_lenses(const FeatureContext& c, const std::string& key);
std::vector<DocumentHighlight> document_highlights(const FeatureContext& c, const std::string& key,
                                                   Position position);
std::vector<Location> references(const FeatureContext& c, const std::string& key, Position position,
                                 bool include_declaration);
std::vector<UnusedHint> unused_hints(const FeatureContext& c, const std::string& key);

}  // namespace zorbel::lsp

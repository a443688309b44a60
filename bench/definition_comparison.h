// Go-to-definition at every call of the workspace, our server's against pyright's.
//
// The sites are the calls our parser finds, at the start of the called name (`f` in `f(x)`,
// `m` in `obj.m()`), module-level calls included. At each, both servers are asked
// textDocument/definition; an answer is the set of (file, start line) of its locations in the
// workspace. Where pyright gives one in the workspace, the site agrees when ours is the same set,
// else ours is none or different; where pyright gives none, ours is none or one of its own;
// where pyright's lead only outside the workspace (stubs, installed modules), the site is
// counted apart. An error answer (a server without the method) counts as none.
//
// Not thread-safe: ask_definitions drives one server; the rest are values and printing.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "call_site.h"
#include "call_targets.h"
#include "definition_places.h"
#include "lsp_peer.h"

namespace zorbel::bench::lsp_compare {

// Every call our parser finds in `files` (all of the workspace's when empty), in file order and
// then by position. Columns are UTF-16 units. Throws std::runtime_error when the parser cannot
// be made.
std::vector<Site> call_sites(const Workspace& ws, const std::set<std::string>& files);

// One server's answers at all sites, and its warm times for the sample.
struct DefinitionRun {
  std::vector<Definition> answers;  // by site
  std::size_t errors = 0;           // error answers, counted as none
  std::vector<double> warm_ms;
  std::size_t warm_errors = 0;  // of the timed asks
};

// Asks textDocument/definition at every site, and once more right after, timed, for a sample
// spread over the list. `opens_files`: each site's file is opened first (pyright's need).
// Throws ServerFailed.
DefinitionRun ask_definitions(Server& server, const Workspace& ws, const std::vector<Site>& sites,
                              bool opens_files);

void print_definition_legend();

// Per kind of the definition (the kind of the target pyright's, else our, answer names; "other"
// for classes, variables, modules and none) and for all: agreement and the three ways to differ.
// `targets` is every target of the workspace.
void print_definition_table(const std::vector<Site>& sites, const Workspace& ws,
                            const std::vector<Target>& targets, const DefinitionRun& pyright,
                            const DefinitionRun& zorbel);

// Up to `k` sites of each way to differ, spread over the files, with their source line.
void print_definition_disagreements(const std::vector<Site>& sites, const Workspace& ws,
                                    const DefinitionRun& pyright, const DefinitionRun& zorbel, std::size_t k);

}  // namespace zorbel::bench::lsp_compare

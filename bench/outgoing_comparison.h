// Outgoing calls of every target, our server's against pyright's: the edges each lists, which
// of them both list, and the printed figures.
//
// An edge is (target, the callee item's file and selectionRange start, a fromRanges entry's
// start). An edge whose callee lies outside the workspace (a typeshed stub, an installed
// module; or our item that says "not defined in the workspace", which stands at the call
// itself) is an outside edge: counted apart and left out of the comparison. Our edges whose
// callee item's detail starts with "possible" are possible, the others resolved (call_site.h
// reads the detail).
//
// Not thread-safe: ask_callees drives one server; the rest are values and printing.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_site.h"
#include "call_targets.h"
#include "lsp_peer.h"

namespace zorbel::bench::lsp_compare {

struct Edge {
  Site callee;   // file, line and character of the callee's name
  int line = 0;  // of the call, in the target's file
  int character = 0;
  auto operator<=>(const Edge&) const = default;
};

struct EdgeInfo {
  bool possible = false;  // our item marks it possible
  std::string callee;     // the callee item's name
  bool dispatch = false;  // our item marks it a dispatch to an override, which pyright never lists
};

// The callees one server gives for one target.
struct Callees {
  bool item = false;               // prepareCallHierarchy gave an item
  std::map<Edge, EdgeInfo> edges;  // callee inside the workspace
  std::set<Edge> outside;          // callee outside it
};

// One server's answers for all targets, and its warm outgoingCalls times for the sample.
struct CalleeRun {
  std::vector<Callees> callees;  // by target
  std::vector<double> warm_ms;
  std::size_t without_item = 0;
};

// Asks prepareCallHierarchy at every target's name and outgoingCalls of the item it gives (the
// one standing at the name, else the first), then outgoingCalls again for a sample spread over
// the list, timed. `opens_files`: each target's file is opened first (pyright's need). Throws
// ServerFailed.
CalleeRun ask_callees(Server& server, const Workspace& ws, const std::vector<Target>& targets,
                      bool opens_files);

void print_callee_legend();

// Per kind of target and for all: each server's edges, the outside ones, those both list,
// precision and recall, for all our edges and for our resolved ones.
void print_callee_table(const std::vector<Target>& targets, const Workspace& ws, const CalleeRun& pyright,
                        const CalleeRun& zorbel);

// Up to `k` edges each server lists and the other does not, spread over the targets, each with
// its source line and what the other server gives at that call.
void print_callee_disagreements(const std::vector<Target>& targets, const Workspace& ws,
                                const CalleeRun& pyright, const CalleeRun& zorbel, std::size_t k);

}  // namespace zorbel::bench::lsp_compare

/*
 * Compares the outgoing calls that two language servers report for the same targets. ask_callees
 * turns one server's answers into a CalleeRun whose slot i belongs to target i. The table and
 * disagreement printers then take two such runs and match edges by callee position and call
 * position. Both runs therefore have to be made from the very list of targets handed to the
 * printers, because the index is all that ties a slot to its target. Edges leading out of the
 * workspace are kept apart on the way in and take no part in the matching.
 */
#include "outgoing_comparison.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "comparison_figures.h"
#include "source_text.h"

namespace zorbel::bench::lsp_compare {

namespace {

// Our item for a name the workspace does not define: it stands at the call, not at a callee.
constexpr std::string_view kNotInWorkspace = "not defined in the workspace";

// Matches by prefix, so text following the marker in the detail does no harm. An item with no
// detail, or with one that is not a string, counts as naming a callee.
bool names_no_workspace_callee(const rapidjson::Value& item) {
  const rapidjson::Value* detail = member(item, {"detail"});
  return detail != nullptr && detail->IsString() &&
         std::string_view(detail->GetString()).starts_with(kNotInWorkspace);
}

// Adds one answer to `out`, one edge for each range: a callee called at three places gives three
// edges. Malformed can be thrown partway, and the edges added before it stay in `out`.
void add_edges(const rapidjson::Value& result, const Workspace& ws, Callees& out) {
  if (!result.IsArray()) return;  // null: no callees
  for (const auto& call : result.GetArray()) {
    const rapidjson::Value* to = member(call, {"to"});
    if (to == nullptr) throw Malformed("no \"to\" in " + json_text(call));
    const Site callee{ws.file_of(string_at(*to, {"uri"})), int_at(*to, {"selectionRange", "start", "line"}),
                      int_at(*to, {"selectionRange", "start", "character"})};
    // The file test alone is not enough: our item for an undefined name stands at the call, which
    // is in a workspace file, so it would pass for a workspace callee without the test of its
    // detail.
    const bool outside = !ws.holds(callee.file) || names_no_workspace_callee(*to);
    const SiteKind kind = site_kind_of(*to);
    const EdgeInfo info{kind == SiteKind::possible, string_at(*to, {"name"}), kind == SiteKind::dispatch};
    const rapidjson::Value* ranges = member(call, {"fromRanges"});
    if (ranges == nullptr || !ranges->IsArray()) throw Malformed("no fromRanges in " + json_text(call));
    for (const auto& range : ranges->GetArray()) {
      const Edge edge{callee, int_at(range, {"start", "line"}), int_at(range, {"start", "character"})};
      if (outside) {
        out.outside.insert(edge);
        continue;
      }
      // An edge listed both possible and resolved is resolved.
      auto [it, added] = out.edges.emplace(edge, info);
      // Works in either order of listing: a resolved duplicate clears the mark, and a possible one
      // arriving later leaves it cleared.
      if (!added && !info.possible) it->second.possible = false;
    }
  }
}

// The calls (line, character) at which `c` lists a workspace callee.
std::set<std::pair<int, int>> calls_of(const Callees& c) {
  // A set, since one call can have several callees but counts as one place.
  std::set<std::pair<int, int>> calls;
  for (const auto& [edge, _] : c.edges) calls.emplace(edge.line, edge.character);
  return calls;
}

// Whether the line of `place` opens a class: pyright's callee of `Cls(...)` is the class.
bool is_class(const Workspace& ws, const Site& place) {
  // Judged by the source text, not by the item's kind; a file the workspace does not hold gives
  // false.
  const auto text = ws.texts.find(place.file);
  return text != ws.texts.end() && trimmed(line_of(text->second, place.line)).starts_with("class ");
}

// Sums over targets. Some counts are parts of others: possible and dispatch are disjoint parts of
// ours, both_resolved is part of both, and both_dispatch is part of both_resolved and of dispatch.
// The printers subtract these unsigned counts, so a change that breaks this nesting would make a
// difference wrap around.
struct CalleeTally {
  std::size_t targets = 0;
  std::size_t theirs = 0;
  std::size_t theirs_outside = 0;
  std::size_t ours = 0;
  std::size_t ours_outside = 0;
  std::size_t possible = 0;
  std::size_t both = 0;
  std::size_t both_resolved = 0;
  std::size_t dispatch = 0;       // ours resolved, marked dispatch
  std::size_t both_dispatch = 0;  // of those, listed by pyright too
  std::size_t other_callee = 0;   // ours only, at a call where pyright gives another workspace callee
  std::size_t class_callee = 0;   // pyright's only, whose callee is a class

  void add(const Workspace& ws, const Callees& pyright, const Callees& zorbel) {
    ++targets;
    theirs += pyright.edges.size();
    theirs_outside += pyright.outside.size();
    ours_outside += zorbel.outside.size();
    const std::set<std::pair<int, int>> their_calls = calls_of(pyright);
    // Example: at one call pyright lists callee A and we list B as possible. Then ours, possible
    // and other_callee each grow by one, and both does not. Had pyright listed nothing at that
    // call, other_callee would stay as it was.
    for (const auto& [edge, info] : zorbel.edges) {
      ++ours;
      possible += info.possible ? 1 : 0;
      dispatch += !info.possible && info.dispatch ? 1 : 0;
      if (pyright.edges.contains(edge)) {
        ++both;
        both_resolved += info.possible ? 0 : 1;
        both_dispatch += !info.possible && info.dispatch ? 1 : 0;
      } else if (their_calls.contains({edge.line, edge.character})) {
        ++other_callee;
      }
    }
    for (const auto& [edge, _] : pyright.edges) {
      if (!zorbel.edges.contains(edge) && is_class(ws, edge.callee)) ++class_callee;
    }
  }
};

void print_header() {
  std::printf("%-20s %7s %7s %6s %7s %6s %8s %7s %6s %6s | %6s %6s | %6s %6s\n", "kind", "targets", "pyright",
              "p.out", "ours", "o.out", "possible", "both", "prec", "recall", "r.prec", "r.rec", "other",
              "class");
}

// Example: with ours 10, possible 4, theirs 8, both 6 and both_resolved 5, prec is 6 of 10, recall
// 6 of 8, r.prec 5 of 6 and r.rec 5 of 8. The column widths follow print_header.
void print_row(const char* label, const CalleeTally& t) {
  std::printf("%-20s %7zu %7zu %6zu %7zu %6zu %8zu %7zu %6s %6s | %6s %6s | %6zu %6zu\n", label, t.targets,
              t.theirs, t.theirs_outside, t.ours, t.ours_outside, t.possible, t.both,
              ratio(t.both, t.ours).c_str(), ratio(t.both, t.theirs).c_str(),
              ratio(t.both_resolved, t.ours - t.possible).c_str(), ratio(t.both_resolved, t.theirs).c_str(),
              t.other_callee, t.class_callee);
}

// What `c` gives at the call (line, character): its workspace callees, or that it gives none.
std::string at_call(const Callees& c, int line, int character) {
  // Three callees at the call print as the first one and "(+2 more)". Lines are stored from zero,
  // hence the + 1. A workspace callee takes precedence over an outside one at the same call.
  std::vector<std::string> shown;
  for (const auto& [edge, info] : c.edges) {
    if (edge.line != line || edge.character != character) continue;
    shown.push_back(edge.callee.file + ":" + std::to_string(edge.callee.line + 1) + " " + info.callee +
                    (info.possible ? " (possible)" : ""));
  }
  bool outside = false;
  for (const Edge& edge : c.outside) outside = outside || (edge.line == line && edge.character == character);
  if (shown.empty()) return outside ? "outside the workspace" : "none";
  std::string out = shown.front();
  if (shown.size() > 1) out += " (+" + std::to_string(shown.size() - 1) + " more)";
  return out;
}

// `target` indexes both the targets and the callees of either run.
struct EdgeDisagreement {
  std::size_t target;
  Edge edge;
  EdgeInfo info;
};

// The edges `from` lists for each target and `other` does not.
std::vector<std::vector<EdgeDisagreement>> unmatched(const CalleeRun& from, const CalleeRun& other) {
  // Only the edge is compared, so one that is possible on one side and resolved on the other is no
  // disagreement. `other` needs at least as many slots as `from`.
  std::vector<std::vector<EdgeDisagreement>> per_target(from.callees.size());
  for (std::size_t i = 0; i < from.callees.size(); ++i) {
    for (const auto& [edge, info] : from.callees[i].edges) {
      if (!other.callees[i].edges.contains(edge)) per_target[i].push_back(EdgeDisagreement{i, edge, info});
    }
  }
  return per_target;
}

std::size_t count(const std::vector<std::vector<EdgeDisagreement>>& lists) {
  std::size_t n = 0;
  for (const auto& list : lists) n += list.size();
  return n;
}

// `other` is the run that lacks the edge; `ours` tells whose edge it is and so picks the wording.
void print_edge(const EdgeDisagreement& d, const std::vector<Target>& targets, const Workspace& ws,
                const CalleeRun& other, bool ours) {
  const Target& t = targets[d.target];
  // The ranges of an outgoing call lie in the caller's file, so the target's file is used here,
  // not the callee's.
  const Site call{t.file, d.edge.line, d.edge.character};
  const auto text = ws.texts.find(t.file);
  const std::string source = text == ws.texts.end() ? "" : trimmed(line_of(text->second, call.line));
  std::printf("  %-44s %s\n", where(call).c_str(), source.c_str());
  const std::string kind = !ours ? "" : d.info.possible ? " (possible)" : " (resolved)";
  std::printf("      caller %s; callee %s:%d %s%s; %s there: %s\n", t.label().c_str(),
              d.edge.callee.file.c_str(), d.edge.callee.line + 1, d.info.callee.c_str(), kind.c_str(),
              ours ? "pyright" : "ours",
              at_call(other.callees[d.target], d.edge.line, d.edge.character).c_str());
}

}  // namespace

CalleeRun ask_callees(Server& server, const Workspace& ws, const std::vector<Target>& targets,
                      bool opens_files) {
  CalleeRun run;
  // Sized before asking, so that `take` can write to slot i directly and a target without an item
  // still keeps its empty slot.
  run.callees.resize(targets.size());
  // A null pointer means the target got no item, which is counted in without_item. A JSON null is
  // a result too: the item exists and has no callees.
  const auto take = [&](std::size_t i, const rapidjson::Value* result) {
    run.callees[i].item = result != nullptr;
    if (result == nullptr) {
      ++run.without_item;
    } else {
      add_edges(*result, ws, run.callees[i]);
    }
  };
  ask_hierarchy(server, ws, targets, opens_files, "callHierarchy/outgoingCalls", take, run.warm_ms);
  return run;
}

void print_callee_legend() {
  std::printf(
      "an edge: (target, the callee item's file and name position, the call's start); pyright, ours: edges\n"
      "each server lists whose callee is in the workspace (possible: ours marked possible); p.out, o.out:\n"
      "edges whose callee is outside it (a stub; our \"not defined in the workspace\"), left out of the "
      "rest;\n"
      "both: listed by both; prec = both/ours, recall = both/pyright; r.prec, r.rec: the same for our\n"
      "resolved edges alone; other: ours only, at a call where pyright gives another callee; class:\n"
      "pyright's only, whose callee is a class (pyright's callee of Cls(...)). Rows by the caller's kind.\n");
}

// Each target is tallied twice, under its kind and in the total. A kind with no targets still gets
// a row of zeros, as looking it up in by_kind creates an empty tally.
void print_callee_table(const std::vector<Target>& targets, const Workspace& ws, const CalleeRun& pyright,
                        const CalleeRun& zorbel) {
  std::map<Kind, CalleeTally> by_kind;
  CalleeTally all;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    by_kind[targets[i].kind].add(ws, pyright.callees[i], zorbel.callees[i]);
    all.add(ws, pyright.callees[i], zorbel.callees[i]);
  }
  print_header();
  for (const Kind kind : kKinds) print_row(kind_name(kind), by_kind[kind]);
  print_row("all", all);
  // pyright's outgoing calls name the declared method only, never an override a call may dispatch to.
  std::printf("r.prec without dispatch: %s (%zu listed of %zu resolved edges that are no dispatch)\n",
              ratio(all.both_resolved - all.both_dispatch, all.ours - all.possible - all.dispatch).c_str(),
              all.both_resolved - all.both_dispatch, all.ours - all.possible - all.dispatch);
}

void print_callee_disagreements(const std::vector<Target>& targets, const Workspace& ws,
                                const CalleeRun& pyright, const CalleeRun& zorbel, std::size_t k) {
  // The headings give the full number of disagreements, while `k` goes to the picking of each
  // direction separately.
  const auto ours = unmatched(zorbel, pyright);
  std::printf("\noutgoing edges: ours, not pyright's (%zu)\n", count(ours));
  for (const auto& d : spread_pick(ours, k)) print_edge(d, targets, ws, pyright, true);
  const auto theirs = unmatched(pyright, zorbel);
  std::printf("outgoing edges: pyright's, not ours (%zu)\n", count(theirs));
  for (const auto& d : spread_pick(theirs, k)) print_edge(d, targets, ws, zorbel, false);
}

}  // namespace zorbel::bench::lsp_compare

// How right the language server's call hierarchy (incoming and outgoing calls) and
// go-to-definition are, with pyright's as the reference, on the 71-file editor workspace
// (python_workspace()).
//
//   caller_precision_driver --zorbel=build-bench/zorbel_lsp
//       --pyright=<dir>/node_modules/pyright/langserver.index.js
//       [--modes=name,possible,resolved] [--limit=N] [--show=K] [--keep-stdlib-stubs]
//
// Targets are every function and method definition of the workspace: the symbols pyright's
// textDocument/documentSymbol lists whose name follows `def` on its line (so `async def`, nested
// and decorated definitions count, and a `def` in a docstring does not), and the lines opening
// a definition (`def NAME` after the indentation, outside triple-quoted strings) that pyright
// lists no symbol for: a name defined again in one scope, code pyright deems unreachable (2,123
// in all on Python 3.11, as many as its ast module finds). Each target is of one kind: module
// function, nested function, method whose name no other definition has, method whose name 2+
// definitions have, property (its callers are attribute reads), dunder.
//
// For each target both servers are asked textDocument/prepareCallHierarchy at its name, then
// callHierarchy/incomingCalls. A call site is (file, start line and character of a fromRanges
// entry), counted once per target. zorbel_lsp runs once per mode, started with
// initializationOptions {"callers": mode}: "name" (every call of the name), "possible" (resolved
// and possible callers) and "resolved", and is asked once its workspace index is complete (the
// end of its indexing progress). pyright runs once.
//
// Each of our sites is of the site kind the detail of its caller item names: the word before
// ":" (possible, dispatch, constructor, reference, decorator) or the whole detail (property read,
// property assignment); any other detail (the caller's file name) marks plain calls. Possible
// sites are the unresolved ones; every other kind is resolved.
//
// Printed per mode and per target kind: the sites of each server, those both list, precision
// (both / ours) and recall (both / pyright's), the same for our resolved sites alone, and a second
// precision in which our sites that pyright does not list count as right when pyright's
// textDocument/definition there finds nothing (pyright cannot type the receiver). Then per site
// kind, how many of our resolved sites pyright lists and how many it does not, and the resolved
// precision without dispatch, constructor, applied (`@dec`) and through-value sites (calls through
// a variable, a parameter or a return value), which pyright's call hierarchy does not list (it binds
// `Cls(...)` to the class, `self.m()` to the class's own method and a call to the name called, not to what
// flowed there; an import under another name it follows, and the table shows how many it lists). --show=K
// lists up to K sites per target kind on which the servers disagree, with the source line, our site's kind
// and pyright's definition there, and up to K targets a server gave no call hierarchy item for. Last, the
// mean warm incomingCalls time of each server (a second ask for 50 targets spread over the list) and their
// ratio. --limit=N asks the first N targets only.
//
// After that, two more comparisons, from the same servers (outgoing_comparison.h and
// definition_comparison.h say how they count):
//   - outgoing calls: callHierarchy/outgoingCalls of each target's item. An edge is (target,
//     callee's file and name position, call's start); edges whose callee is outside the workspace
//     (pyright's stubs, our "not defined in the workspace") are counted apart. Per mode and kind
//     of caller: the edges of each server, those both list, precision and recall, for all our
//     edges and for our resolved ones (detail not "possible"); --show=K lists up to K edges each
//     server lists alone, with the source line and what the other gives at that call.
//   - go-to-definition at every call our parser finds in the workspace (with --limit, in the
//     files of the targets asked), at the called name: per mode and kind of the function the
//     definition names, where both give the same (file, start line) set, where pyright gives one
//     in the workspace and ours none or another, where ours gives one and pyright none, and
//     pyright's that lead outside the workspace only, apart. An error answer counts as none, so
//     a server without textDocument/definition runs too. --show=K lists up to K sites of each.
// Last, the mean warm outgoingCalls and definition times of each server (a second ask for 50
// targets or sites spread over the list) and their ratios.
//
// pyright resolves a module named like a standard-library one (email, json, ...) to its bundled
// typeshed stub before the workspace's own file, so every call through `from email import utils`
// would reach the stub and none the workspace's definition. pyright is therefore given
// (pyrightconfig.json's typeshedPath) a copy of its standard-library stubs without the
// workspace's top-level packages and modules, and reads the workspace as a project of its own;
// --keep-stdlib-stubs leaves the bundled stubs in place.
//
// Lines and columns printed are 1-based; columns count UTF-16 units, as LSP positions do.
// Figures are printed, never asserted. Exit status 1 when a server fails to answer.
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_site.h"
#include "call_targets.h"
#include "comparison_figures.h"
#include "definition_comparison.h"
#include "definition_places.h"
#include "driver_flags.h"
#include "lsp_connection.h"
#include "lsp_peer.h"
#include "outgoing_comparison.h"
#include "python_corpus.h"
#include "source_text.h"

namespace {

using namespace zorbel::bench::lsp_compare;
using zorbel::bench::flag;
using zorbel::bench::has_switch;

using Clock = std::chrono::steady_clock;
using zorbel::testkit::json_string;
using zorbel::testkit::LspMessage;

const std::array<std::string, 3> kModes = {"name", "possible", "resolved"};
// The progress zorbel_lsp reports its workspace index under.
const std::string kIndexToken = "zorbel-indexing";

// ---- options ---------------------------------------------------------------------------------

struct Options {
  std::string zorbel;
  std::string pyright;
  std::vector<std::string> modes{kModes.begin(), kModes.end()};
  std::size_t limit = 0;  // 0: every target
  std::size_t show = 0;
  bool keep_stdlib_stubs = false;
};

// nullopt (after a message) when the arguments are not usable.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  o.zorbel = flag(argc, argv, "zorbel").value_or("");
  o.pyright = flag(argc, argv, "pyright").value_or("");
  o.keep_stdlib_stubs = has_switch(argc, argv, "keep-stdlib-stubs");
  try {
    if (const auto limit = flag(argc, argv, "limit")) o.limit = std::stoul(*limit);
    if (const auto show = flag(argc, argv, "show")) o.show = std::stoul(*show);
  } catch (const std::exception&) {
    std::fprintf(stderr, "--limit and --show take a number\n");
    return std::nullopt;
  }
  if (const auto modes = flag(argc, argv, "modes")) o.modes = split(*modes, ',');
  for (const std::string& mode : o.modes) {
    if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) {
      std::fprintf(stderr, "unknown mode \"%s\" (name, possible or resolved)\n", mode.c_str());
      return std::nullopt;
    }
  }
  if (o.zorbel.empty() || o.pyright.empty()) {
    std::fprintf(stderr,
                 "usage: caller_precision_driver --zorbel=PATH --pyright=langserver.index.js "
                 "[--modes=name,possible,resolved] [--limit=N] [--show=K] [--keep-stdlib-stubs]\n");
    return std::nullopt;
  }
  return o;
}

// ---- incoming calls ----------------------------------------------------------------------------

// The callers one server gives for one target: each site and its kind.
struct Callers {
  bool item = false;  // prepareCallHierarchy gave an item
  std::map<Site, SiteKind> sites;
  std::size_t two_kinds = 0;  // sites listed under two resolved kinds (the first one kept)
};

// One server's answers for all targets, and its warm incomingCalls times for the sample.
struct Run {
  std::vector<Callers> callers;
  std::vector<double> warm_ms;
  std::size_t without_item = 0;
};

void add_sites(const rapidjson::Value& result, const Workspace& ws, Callers& out) {
  if (!result.IsArray()) return;  // null: no callers
  for (const auto& call : result.GetArray()) {
    const std::string file = ws.file_of(string_at(call, {"from", "uri"}));
    const SiteKind kind = site_kind_of(call["from"]);
    const rapidjson::Value* ranges = member(call, {"fromRanges"});
    if (ranges == nullptr || !ranges->IsArray()) throw Malformed("no fromRanges in " + json_text(call));
    for (const auto& range : ranges->GetArray()) {
      const Site site{file, int_at(range, {"start", "line"}), int_at(range, {"start", "character"})};
      // A site listed both possible and resolved is resolved; one listed under two resolved kinds
      // keeps the first and is counted.
      auto [it, added] = out.sites.emplace(site, kind);
      if (added || it->second == kind || kind == SiteKind::possible) continue;
      if (it->second == SiteKind::possible) {
        it->second = kind;
      } else {
        ++out.two_kinds;
      }
    }
  }
}

Run ask_callers(Server& server, const Workspace& ws, const std::vector<Target>& targets, bool opens_files) {
  Run run;
  run.callers.resize(targets.size());
  const auto take = [&](std::size_t i, const rapidjson::Value* result) {
    run.callers[i].item = result != nullptr;
    if (result == nullptr) {
      ++run.without_item;
    } else {
      add_sites(*result, ws, run.callers[i]);
    }
  };
  ask_hierarchy(server, ws, targets, opens_files, "callHierarchy/incomingCalls", take, run.warm_ms);
  return run;
}

// ---- comparison ------------------------------------------------------------------------------

struct Tally {
  std::size_t targets = 0;
  std::size_t theirs = 0;
  std::size_t ours = 0;
  std::size_t possible = 0;
  std::size_t both = 0;
  std::size_t both_resolved = 0;
  std::size_t no_definition = 0;      // ours only, and pyright finds no definition there
  std::size_t definition_target = 0;  // ours only, and pyright's definition there is the target
  std::size_t same_line = 0;          // ours only, on a line where pyright has a site for it

  void add(const Target& t, const Callers& pyright, const Callers& zorbel, const Definitions& defs) {
    ++targets;
    theirs += pyright.sites.size();
    std::set<std::pair<std::string, int>> their_lines;
    for (const auto& [site, _] : pyright.sites) their_lines.emplace(site.file, site.line);
    for (const auto& [site, kind] : zorbel.sites) {
      const bool is_possible = kind == SiteKind::possible;
      ++ours;
      possible += is_possible ? 1 : 0;
      if (pyright.sites.contains(site)) {
        ++both;
        both_resolved += is_possible ? 0 : 1;
        continue;
      }
      const auto d = defs.find(site);
      no_definition += d != defs.end() && d->second.places.empty() ? 1 : 0;
      definition_target += d != defs.end() && d->second.names(t) ? 1 : 0;
      same_line += their_lines.contains({site.file, site.line}) ? 1 : 0;
    }
  }
};

void print_legend() {
  std::printf(
      "pyright, ours: call sites each server lists (possible: ours marked possible); both: listed by both;\n"
      "prec = both/ours, recall = both/pyright; r.prec, r.rec: the same for our resolved sites alone;\n"
      "no-def: ours only, where pyright finds no definition (it cannot tell); prec* = (both + no-def)/ours;\n"
      "def=tgt: ours only, though pyright's definition there is the target; line: ours only, on a line\n"
      "where pyright lists the target at another column.\n"
      "beyond pyright: our resolved sites per site kind (what our caller item's detail says), those\n"
      "pyright does not list for the target and those it does.\n");
}

void print_header() {
  std::printf("%-20s %7s %7s %7s %8s %7s %6s %6s | %6s %6s | %6s %6s | %7s %5s\n", "kind", "targets",
              "pyright", "ours", "possible", "both", "prec", "recall", "r.prec", "r.rec", "no-def", "prec*",
              "def=tgt", "line");
}

void print_row(const char* label, const Tally& t) {
  std::printf("%-20s %7zu %7zu %7zu %8zu %7zu %6s %6s | %6s %6s | %6zu %6s | %7zu %5zu\n", label, t.targets,
              t.theirs, t.ours, t.possible, t.both, ratio(t.both, t.ours).c_str(),
              ratio(t.both, t.theirs).c_str(), ratio(t.both_resolved, t.ours - t.possible).c_str(),
              ratio(t.both_resolved, t.theirs).c_str(), t.no_definition,
              ratio(t.both + t.no_definition, t.ours).c_str(), t.definition_target, t.same_line);
}

void print_table(const std::vector<Target>& targets, const Run& pyright, const Run& zorbel,
                 const Definitions& defs) {
  std::map<Kind, Tally> by_kind;
  Tally all;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    by_kind[targets[i].kind].add(targets[i], pyright.callers[i], zorbel.callers[i], defs);
    all.add(targets[i], pyright.callers[i], zorbel.callers[i], defs);
  }
  print_header();
  for (const Kind kind : kKinds) print_row(kind_name(kind), by_kind[kind]);
  print_row("all", all);
}

// Our resolved sites of one site kind.
struct KindCount {
  std::size_t listed = 0;    // pyright lists the site for the target too
  std::size_t unlisted = 0;  // it does not
};

// Per site kind, how many of our resolved sites pyright lists and how many go beyond it; then the
// resolved precision without the kinds pyright's call hierarchy never lists.
void print_beyond(const Run& pyright, const Run& zorbel) {
  std::map<SiteKind, KindCount> by_kind;
  std::size_t two_kinds = 0;
  for (std::size_t i = 0; i < zorbel.callers.size(); ++i) {
    for (const auto& [site, kind] : zorbel.callers[i].sites) {
      if (kind == SiteKind::possible) continue;
      KindCount& count = by_kind[kind];
      ++(pyright.callers[i].sites.contains(site) ? count.listed : count.unlisted);
    }
    two_kinds += zorbel.callers[i].two_kinds;
  }
  std::printf("\nbeyond pyright: our resolved sites by site kind\n");
  std::printf("%-20s %7s %11s %7s\n", "site kind", "ours", "not listed", "listed");
  KindCount all;
  KindCount comparable;  // all but dispatch, constructor and calls through values
  for (const SiteKind kind : kSiteKinds) {
    if (kind == SiteKind::possible) continue;
    const KindCount& c = by_kind[kind];
    std::printf("%-20s %7zu %11zu %7zu\n", site_kind_name(kind), c.listed + c.unlisted, c.unlisted, c.listed);
    all.listed += c.listed;
    all.unlisted += c.unlisted;
    if (kind != SiteKind::dispatch && kind != SiteKind::constructor && kind != SiteKind::applied &&
        kind != SiteKind::through_variable && kind != SiteKind::through_parameter &&
        kind != SiteKind::through_return) {
      comparable.listed += c.listed;
      comparable.unlisted += c.unlisted;
    }
  }
  std::printf("%-20s %7zu %11zu %7zu\n", "all resolved", all.listed + all.unlisted, all.unlisted, all.listed);
  std::printf(
      "r.prec (without dispatch, constructor, applied, through values): %s (%zu listed of %zu); with them: "
      "%s\n",
      ratio(comparable.listed, comparable.listed + comparable.unlisted).c_str(), comparable.listed,
      comparable.listed + comparable.unlisted, ratio(all.listed, all.listed + all.unlisted).c_str());
  if (two_kinds > 0) std::printf("sites listed under two resolved kinds (the first kept): %zu\n", two_kinds);
}

// ---- disagreements -------------------------------------------------------------------------------

struct Disagreement {
  std::size_t target;
  Site site;
  SiteKind kind;  // of our site
};

// Sites `from` lists for a target and `other` does not, up to `k` of one kind: one site each of
// `k` targets spread over the list when that many disagree, else round-robin over the targets,
// so that neither one target nor the first files fill the list.
std::vector<Disagreement> disagreements(const std::vector<Target>& targets, Kind kind, const Run& from,
                                        const Run& other, std::size_t k) {
  std::vector<std::vector<Disagreement>> per_target;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].kind != kind) continue;
    std::vector<Disagreement>& here = per_target.emplace_back();
    for (const auto& [site, site_kind] : from.callers[i].sites) {
      if (!other.callers[i].sites.contains(site)) here.push_back(Disagreement{i, site, site_kind});
    }
  }
  return spread_pick(per_target, k);
}

std::size_t count_disagreements(const std::vector<Target>& targets, Kind kind, const Run& from,
                                const Run& other) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].kind != kind) continue;
    for (const auto& [site, _] : from.callers[i].sites) n += other.callers[i].sites.contains(site) ? 0 : 1;
  }
  return n;
}

void print_disagreement(const Disagreement& d, const std::vector<Target>& targets, const Workspace& ws,
                        const Definitions& defs, bool ours) {
  const auto text = ws.texts.find(d.site.file);
  const std::string source = text == ws.texts.end() ? "" : trimmed(line_of(text->second, d.site.line));
  const auto def = defs.find(d.site);
  std::printf("  %-44s %s\n", where(d.site).c_str(), source.c_str());
  std::string ours_is;
  if (ours) {
    ours_is = d.kind == SiteKind::possible ? " ours possible;"
                                           : " ours resolved, " + std::string(site_kind_name(d.kind)) + ";";
  }
  std::printf("      target %s;%s pyright's definition: %s\n", targets[d.target].label().c_str(),
              ours_is.c_str(), def == defs.end() ? "?" : def->second.shown().c_str());
}

// The sites `--show` will print, so that their definitions are asked before.
std::set<Site> shown_sites(const std::vector<Target>& targets, const Run& pyright, const Run& zorbel,
                           std::size_t k) {
  std::set<Site> sites;
  for (const Kind kind : kKinds) {
    for (const auto& d : disagreements(targets, kind, zorbel, pyright, k)) sites.insert(d.site);
    for (const auto& d : disagreements(targets, kind, pyright, zorbel, k)) sites.insert(d.site);
  }
  return sites;
}

// The targets a server gave no call hierarchy item for, up to `k`.
void print_without_item(const char* server, const std::vector<Target>& targets, const Run& run,
                        std::size_t k) {
  if (run.without_item == 0) return;
  std::printf("\nno call hierarchy item from %s (%zu):\n", server, run.without_item);
  for (std::size_t i = 0, shown = 0; i < targets.size() && shown < k; ++i) {
    if (run.callers[i].item) continue;
    std::printf("  %s\n", targets[i].label().c_str());
    ++shown;
  }
}

void print_disagreements(const std::vector<Target>& targets, const Workspace& ws, const Run& pyright,
                         const Run& zorbel, const Definitions& defs, std::size_t k) {
  for (const Kind kind : kKinds) {
    std::printf("\n%s: ours, not pyright's (%zu)\n", kind_name(kind),
                count_disagreements(targets, kind, zorbel, pyright));
    for (const auto& d : disagreements(targets, kind, zorbel, pyright, k)) {
      print_disagreement(d, targets, ws, defs, true);
    }
    std::printf("%s: pyright's, not ours (%zu)\n", kind_name(kind),
                count_disagreements(targets, kind, pyright, zorbel));
    for (const auto& d : disagreements(targets, kind, pyright, zorbel, k)) {
      print_disagreement(d, targets, ws, defs, false);
    }
  }
}

// Our sites pyright does not list: their definitions decide the second precision.
std::set<Site> ours_only(const Run& pyright, const Run& zorbel) {
  std::set<Site> sites;
  for (std::size_t i = 0; i < zorbel.callers.size(); ++i) {
    for (const auto& [site, _] : zorbel.callers[i].sites) {
      if (!pyright.callers[i].sites.contains(site)) sites.insert(site);
    }
  }
  return sites;
}

// ---- the run ---------------------------------------------------------------------------------

void print_targets(const std::vector<Target>& all, std::size_t from_text, const std::vector<Target>& asked) {
  std::map<Kind, std::size_t> kinds;
  for (const Target& t : asked) ++kinds[t.kind];
  std::printf("targets: %zu definitions (%zu of them not among pyright's symbols); asked: %zu (", all.size(),
              from_text, asked.size());
  for (const Kind kind : kKinds) {
    std::printf("%s%s %zu", kind == kKinds.front() ? "" : ", ", kind_name(kind), kinds[kind]);
  }
  std::printf(")\n");
}

// The mean warm time of `method`, asked a second time for `asked` items (`noun`), of pyright and
// of each mode of ours.
void print_warm(const char* method, const char* noun, double pyright_ms, std::size_t asked,
                const std::vector<std::pair<std::string, double>>& zorbel) {
  std::printf("\nwarm %s, mean of a second ask for %zu %s:\n", method, asked, noun);
  std::printf("  %-20s %9.3f ms\n", "pyright", pyright_ms);
  for (const auto& [mode, zorbel_ms] : zorbel) {
    std::printf("  %-20s %9.3f ms   zorbel/pyright %.4f\n", ("zorbel " + mode).c_str(), zorbel_ms,
                zorbel_ms / pyright_ms);
  }
}

// What pyright answered beside its incoming calls, and how long it took.
struct PyrightAnswers {
  CalleeRun callees;
  double callees_seconds = 0;
  DefinitionRun definitions;
  double definitions_seconds = 0;
};

// What one mode of ours answered beside its incoming calls.
struct ModeAnswers {
  std::string mode;
  CalleeRun callees;
  DefinitionRun definitions;
};

void print_callees(const std::vector<Target>& targets, const Workspace& ws, const CalleeRun& theirs,
                   double seconds, const std::vector<ModeAnswers>& modes, std::size_t show) {
  std::printf("\n== outgoing calls: zorbel_lsp against pyright\n");
  std::printf("pyright: %zu targets in %.1f s, %zu without a call hierarchy item\n", targets.size(), seconds,
              theirs.without_item);
  print_callee_legend();
  for (const ModeAnswers& m : modes) {
    std::printf("\n-- callers \"%s\" (%zu targets without an item)\n", m.mode.c_str(),
                m.callees.without_item);
    print_callee_table(targets, ws, theirs, m.callees);
    if (show > 0) print_callee_disagreements(targets, ws, theirs, m.callees, show);
  }
}

void print_definitions(const std::vector<Site>& sites, const Workspace& ws, const std::vector<Target>& all,
                       const DefinitionRun& theirs, double seconds, const std::vector<ModeAnswers>& modes,
                       std::size_t show) {
  std::set<std::string> files;
  for (const Site& site : sites) files.insert(site.file);
  std::printf("\n== definitions at %zu call sites of %zu files: zorbel_lsp against pyright\n", sites.size(),
              files.size());
  std::printf("pyright: %zu sites in %.1f s, %zu error answers\n", sites.size(), seconds, theirs.errors);
  print_definition_legend();
  for (const ModeAnswers& m : modes) {
    std::printf("\n-- callers \"%s\" (%zu of %zu answers an error, counted as none)\n", m.mode.c_str(),
                m.definitions.errors, sites.size());
    print_definition_table(sites, ws, all, theirs, m.definitions);
    if (show > 0) print_definition_disagreements(sites, ws, theirs, m.definitions, show);
  }
}

// The outgoing-call and definition comparisons of every mode, then their warm times.
void print_callees_and_definitions(const std::vector<Target>& targets, const std::vector<Target>& all,
                                   const std::vector<Site>& sites, const Workspace& ws,
                                   const PyrightAnswers& theirs, const std::vector<ModeAnswers>& modes,
                                   std::size_t show) {
  print_callees(targets, ws, theirs.callees, theirs.callees_seconds, modes, show);
  print_definitions(sites, ws, all, theirs.definitions, theirs.definitions_seconds, modes, show);
  std::vector<std::pair<std::string, double>> warm_callees;
  std::vector<std::pair<std::string, double>> warm_definitions;
  for (const ModeAnswers& m : modes) {
    warm_callees.emplace_back(m.mode, mean(m.callees.warm_ms));
    warm_definitions.emplace_back(m.mode, mean(m.definitions.warm_ms));
  }
  print_warm("outgoingCalls", "targets", mean(theirs.callees.warm_ms), theirs.callees.warm_ms.size(),
             warm_callees);
  print_warm("definition", "call sites", mean(theirs.definitions.warm_ms), theirs.definitions.warm_ms.size(),
             warm_definitions);
  for (const ModeAnswers& m : modes) {
    if (m.definitions.warm_errors == 0) continue;
    std::printf("  (zorbel %s: %zu of the %zu timed answers were errors)\n", m.mode.c_str(),
                m.definitions.warm_errors, m.definitions.warm_ms.size());
  }
}

int run(const Options& o) {
  const Scratch scratch("zorbel-caller-precision");
  const Workspace ws = make_workspace(scratch.path);
  std::printf("workspace: %zu files, %zu bytes\n", ws.texts.size(), zorbel::bench::python_workspace().bytes);
  if (!o.keep_stdlib_stubs && !give_pyright_own_stubs(o.pyright, ws, scratch.path)) {
    std::printf(
        "pyright's typeshed stubs not found: pyright reads the stdlib stubs for the workspace's modules\n");
  }

  Server pyright("pyright", {"node", o.pyright, "--stdio"}, ws, "");
  std::vector<Target> all;
  const std::size_t from_text = find_targets(pyright, ws, all);
  const std::vector<Target> targets(
      all.begin(),
      all.begin() + static_cast<std::ptrdiff_t>(o.limit == 0 ? all.size() : std::min(o.limit, all.size())));
  print_targets(all, from_text, targets);

  const Clock::time_point start = Clock::now();
  const Run theirs = ask_callers(pyright, ws, targets, true);
  std::printf("pyright: %zu targets in %.1f s, %zu without a call hierarchy item\n", targets.size(),
              ms(Clock::now() - start) / 1000, theirs.without_item);
  print_legend();

  PyrightAnswers pyright_answers;
  const Clock::time_point callees_start = Clock::now();
  pyright_answers.callees = ask_callees(pyright, ws, targets, true);
  pyright_answers.callees_seconds = ms(Clock::now() - callees_start) / 1000;

  // The calls of every file, or with --limit those of the files of the targets asked.
  std::set<std::string> files;
  if (o.limit != 0) {
    for (const Target& t : targets) files.insert(t.file);
  }
  const std::vector<Site> sites = call_sites(ws, files);
  const Clock::time_point definitions_start = Clock::now();
  pyright_answers.definitions = ask_definitions(pyright, ws, sites, true);
  pyright_answers.definitions_seconds = ms(Clock::now() - definitions_start) / 1000;

  // pyright's definitions at the incoming sites: those at calls are known already.
  Definitions defs;
  for (std::size_t i = 0; i < sites.size(); ++i)
    defs.emplace(sites[i], pyright_answers.definitions.answers[i]);

  std::vector<std::pair<std::string, double>> warm;  // the mean warm time of each mode
  std::vector<ModeAnswers> answers;
  for (const std::string& mode : o.modes) {
    Server zorbel("zorbel_lsp (" + mode + ")", {o.zorbel}, ws, "{\"callers\":" + json_string(mode) + "}",
                  kIndexToken);
    const Run ours = ask_callers(zorbel, ws, targets, false);
    CalleeRun callees = ask_callees(zorbel, ws, targets, false);
    answers.push_back(ModeAnswers{mode, std::move(callees), ask_definitions(zorbel, ws, sites, false)});
    zorbel.stop();
    warm.emplace_back(mode, mean(ours.warm_ms));

    std::set<Site> wanted = ours_only(theirs, ours);
    if (o.show > 0) wanted.merge(shown_sites(targets, theirs, ours, o.show));
    find_definitions(pyright, ws, wanted, defs);

    std::printf("\n== callers \"%s\": zorbel_lsp against pyright (%zu targets without an item)\n",
                mode.c_str(), ours.without_item);
    print_table(targets, theirs, ours, defs);
    print_beyond(theirs, ours);
    if (o.show > 0) {
      print_without_item("pyright", targets, theirs, o.show);
      print_without_item("zorbel_lsp", targets, ours, o.show);
      print_disagreements(targets, ws, theirs, ours, defs, o.show);
    }
  }
  pyright.stop();

  print_warm("incomingCalls", "targets", mean(theirs.warm_ms), theirs.warm_ms.size(), warm);

  print_callees_and_definitions(targets, all, sites, ws, pyright_answers, answers, o.show);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  try {
    return run(*options);
  } catch (const std::exception& e) {  // a server that failed, or one that could not start
    std::printf("%s\n", e.what());
    return 1;
  }
}

/*
 * Compares two servers' answers to the same go-to-definition questions. Call sites come from
 * parsing the workspace, one server at a time is asked about them, and the printers then set the
 * two runs side by side. Runs are matched to sites by index alone, so both must come from the same
 * site list in the same order. Each pair of answers is reduced to sets of (file, line) inside the
 * workspace and given one verdict, which the table counts and the disagreement listing filters by.
 */
#include "definition_comparison.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/parser/python_parser.h"
#include "comparison_figures.h"
#include "source_text.h"

namespace zorbel::bench::lsp_compare {

namespace {

// The byte offset where each line (0-based, split at line feeds as the parser counts rows) starts.
std::vector<std::size_t> line_starts(std::string_view text) {
  // The first line starts at 0 even in an empty text. "a\nb" gives {0, 2}, and a text ending in a
  // line feed gets a last entry equal to its size, which is still a valid argument for substr.
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  return starts;
}

// Parses one file and adds its calls to `out` as sites with 0-based lines and UTF-16 columns.
// Since `out` is a set, equivalent sites are kept once.
void add_calls(PythonParser& parser, const std::string& file, const std::string& text, std::set<Site>& out) {
  ParseNotes notes;  // the parser's log lines are not the driver's output
  const std::unique_ptr<ParseTree> tree = parser.get_tree(text, &notes);
  const AnalysisRecord record = parser.analyze_tree(tree.get(), text, &notes);
  const std::vector<std::size_t> starts = line_starts(text);
  for (const CallView call : record.calls) {
    const auto line = static_cast<std::size_t>(call.line() - 1);  // the record counts lines from 1
    // A line number of 0 would have become -1 and wrapped to a huge value in the cast, so this one
    // test drops lines off either end.
    if (line >= starts.size()) continue;
    const std::string_view rest = std::string_view(text).substr(starts[line]);
    // The column is converted against its own line only. On a last line without a line feed, find
    // gives npos and substr takes all that is left.
    const std::string_view whole = rest.substr(0, rest.find('\n'));
    out.insert(
        Site{file, static_cast<int>(line), utf16_column(whole, static_cast<std::size_t>(call.column()))});
  }
}

using Places = std::set<std::pair<std::string, int>>;

// The (file, line) of the places inside the workspace.
Places inside(const Definition& d, const Workspace& ws) {
  // Columns are dropped and the set merges repeats, so two locations on one line count as one
  // place and the order of an answer doesn't matter.
  Places places;
  for (const Site& p : d.places) {
    if (ws.holds(p.file)) places.emplace(p.file, p.line);
  }
  return places;
}

// The outcome for one site; exactly one applies.
enum class Verdict { same, pyright_only, different, ours_only, pyright_outside, neither };

// Pyright's places in the workspace decide first: {a:3} against {a:3} is same, against {}
// pyright_only, and against {a:3, b:7} different, since a partial overlap is no agreement.
// `pyright_any` covers places anywhere, so it matters only when none is inside.
Verdict verdict(const Places& pyright_inside, bool pyright_any, const Places& ours) {
  if (!pyright_inside.empty()) {
    return ours == pyright_inside ? Verdict::same : ours.empty() ? Verdict::pyright_only : Verdict::different;
  }
  if (pyright_any) return Verdict::pyright_outside;
  return ours.empty() ? Verdict::neither : Verdict::ours_only;
}

// Counts of verdicts for one table row. After every add, pyright = same + pyright_only +
// different, and sites = pyright + ours_only + outside + neither; outside_ours is a part of
// outside.
struct DefinitionTally {
  std::size_t sites = 0;
  std::size_t pyright = 0;  // pyright gives one in the workspace
  std::size_t same = 0;
  std::size_t pyright_only = 0;
  std::size_t different = 0;
  std::size_t ours_only = 0;
  std::size_t outside = 0;       // pyright's lead outside the workspace only
  std::size_t outside_ours = 0;  // of those, ours gives one
  std::size_t neither = 0;

  void add(Verdict v, bool ours_any) {
    ++sites;
    switch (v) {
      case Verdict::same:
        ++pyright;
        ++same;
        break;
      case Verdict::pyright_only:
        ++pyright;
        ++pyright_only;
        break;
      case Verdict::different:
        ++pyright;
        ++different;
        break;
      case Verdict::ours_only:
        ++ours_only;
        break;
      case Verdict::pyright_outside:
        ++outside;
        outside_ours += ours_any ? 1 : 0;
        break;
      case Verdict::neither:
        ++neither;
        break;
    }
  }
};

// The column widths here and in print_row must change together, or the headings no longer stand
// over their figures.
void print_header() {
  std::printf("%-20s %7s %7s %7s %6s %7s %7s %7s | %6s %6s | %7s\n", "kind", "sites", "pyright", "agree",
              "rate", "p.only", "differ", "o.only", "p.out", "o.some", "neither");
}

void print_row(const char* label, const DefinitionTally& t) {
  std::printf("%-20s %7zu %7zu %7zu %6s %7zu %7zu %7zu | %6zu %6zu | %7zu\n", label, t.sites, t.pyright,
              t.same, ratio(t.same, t.pyright).c_str(), t.pyright_only, t.different, t.ours_only, t.outside,
              t.outside_ours, t.neither);
}

// The kind of the first target among `places`, if any.
std::optional<Kind> kind_among(const Places& places,
                               const std::map<std::pair<std::string, int>, Kind>& kinds) {
  // The set is ordered by file, then line, so the first match is the lowest such place, not the
  // first one the server listed.
  for (const auto& place : places) {
    if (const auto k = kinds.find(place); k != kinds.end()) return k->second;
  }
  return std::nullopt;
}

}  // namespace

// Collecting into a set before copying to a vector gives the sorted order that
// print_definition_disagreements needs to group sites by file.
std::vector<Site> call_sites(const Workspace& ws, const std::set<std::string>& files) {
  PythonParser parser;
  std::set<Site> sites;
  for (const auto& [file, text] : ws.texts) {
    if (files.empty() || files.contains(file)) add_calls(parser, file, text, sites);
  }
  return {sites.begin(), sites.end()};
}

DefinitionRun ask_definitions(Server& server, const Workspace& ws, const std::vector<Site>& sites,
                              bool opens_files) {
  DefinitionRun run;
  run.answers.reserve(sites.size());
  // With 200 sites the sample is every fourth index, 0 to 196; with 50 or fewer it is all of them.
  const std::set<std::size_t> sample = warm_sample(sites.size());
  OpenFile open(server, ws, opens_files);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const Site& site = sites[i];
    open.show(site.file);
    const std::string params = position_params(ws.uri(site.file), site.line, site.character);
    const std::optional<testkit::LspMessage> answer =
        server.ask_or_error("textDocument/definition", params, where(site));
    try {
      // An error answer still adds an empty Definition, which keeps answers[i] belonging to
      // sites[i].
      run.answers.push_back(answer ? definition_of((*answer)["result"], ws) : Definition{});
    } catch (const Malformed& e) {
      // Rethrown through the server so that the failure carries the site being asked.
      throw server.malformed(where(site), e);
    }
    run.errors += answer ? 0 : 1;
    // The repeat uses the same parameters with no other site asked in between. Its time is
    // recorded even when the answer is an error, so warm_ms has one entry per sampled site.
    if (sample.contains(i)) {
      const auto start = std::chrono::steady_clock::now();
      const bool answered = server.ask_or_error("textDocument/definition", params, where(site)).has_value();
      run.warm_ms.push_back(ms(std::chrono::steady_clock::now() - start));
      run.warm_errors += answered ? 0 : 1;
    }
  }
  return run;
}

void print_definition_legend() {
  std::printf(
      "sites: calls our parser finds, asked at the called name; pyright: sites where pyright's definition is "
      "in\n"
      "the workspace; agree: ours the same set of (file, start line) there, rate = agree/pyright; p.only:\n"
      "there, ours none; differ: there, ours another set; o.only: pyright none, ours one; p.out: pyright's\n"
      "only outside the workspace (stubs), left out of the rest; o.some: of those, ours gives one; neither:\n"
      "no definition from either. Rows by the kind of the function pyright's (else our) definition names;\n"
      "other: a class, a variable, a module, or nothing.\n");
}

void print_definition_table(const std::vector<Site>& sites, const Workspace& ws,
                            const std::vector<Target>& targets, const DefinitionRun& pyright,
                            const DefinitionRun& zorbel) {
  std::map<std::pair<std::string, int>, Kind> kinds;
  // emplace keeps the first target when two share a file and line.
  for (const Target& t : targets) kinds.emplace(std::pair{t.file, t.line}, t.kind);
  std::map<Kind, DefinitionTally> by_kind;
  DefinitionTally other;
  DefinitionTally all;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const Places theirs = inside(pyright.answers[i], ws);
    const Places ours = inside(zorbel.answers[i], ws);
    const Verdict v = verdict(theirs, !pyright.answers[i].places.empty(), ours);
    std::optional<Kind> kind = kind_among(theirs, kinds);
    // Our answer names the kind only when no place of pyright's is a known target; the site falls
    // to `other` when neither helps.
    if (!kind) kind = kind_among(ours, kinds);
    (kind ? by_kind[*kind] : other).add(v, !ours.empty());
    all.add(v, !ours.empty());
  }
  print_header();
  // Indexing creates an empty tally for a kind without sites, so its row is still printed, with
  // zeros and "-" as the rate.
  for (const Kind kind : kKinds) print_row(kind_name(kind), by_kind[kind]);
  print_row("other", other);
  print_row("all", all);
}

void print_definition_disagreements(const std::vector<Site>& sites, const Workspace& ws,
                                    const DefinitionRun& pyright, const DefinitionRun& zorbel,
                                    std::size_t k) {
  // Only these verdicts are listed; sites where pyright leads outside the workspace appear in the
  // table alone.
  constexpr std::array<std::pair<Verdict, const char*>, 3> kShown = {
      std::pair{Verdict::pyright_only, "pyright's, ours none"},
      std::pair{Verdict::ours_only, "ours, pyright none"}, std::pair{Verdict::different, "both, different"}};
  for (const auto& [wanted, title] : kShown) {
    std::vector<std::vector<std::size_t>> per_file;  // site indexes, one list per file
    std::size_t n = 0;
    for (std::size_t i = 0; i < sites.size(); ++i) {
      const Places theirs = inside(pyright.answers[i], ws);
      if (verdict(theirs, !pyright.answers[i].places.empty(), inside(zorbel.answers[i], ws)) != wanted)
        continue;
      // A new list starts whenever the file differs from that of the last site kept, which gives
      // one list per file only because sites of a file are adjacent.
      if (per_file.empty() || sites[per_file.back().front()].file != sites[i].file) per_file.emplace_back();
      per_file.back().push_back(i);
      ++n;
    }
    std::printf("\ndefinitions: %s (%zu)\n", title, n);
    // With three files and k = 2, this takes the first site of the first and second files; with
    // two files and k = 5, it alternates between them until five are taken or both run out.
    for (const std::size_t i : spread_pick(per_file, k)) {
      const Site& site = sites[i];
      const auto text = ws.texts.find(site.file);
      const std::string source = text == ws.texts.end() ? "" : trimmed(line_of(text->second, site.line));
      std::printf("  %-44s %s\n", where(site).c_str(), source.c_str());
      std::printf("      pyright: %s; ours: %s\n", pyright.answers[i].shown().c_str(),
                  zorbel.answers[i].shown().c_str());
    }
  }
}

}  // namespace zorbel::bench::lsp_compare

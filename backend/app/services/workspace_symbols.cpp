#include "app/services/workspace_symbols.h"

#include <algorithm>
#include <tuple>

namespace zorbel {
namespace {

// The byte offset of a record's (line, column) in `f`: lines from 1 count line feeds, columns
// bytes from 0; as Workspace places the record's functions.
std::size_t offset_in(const IndexedFile& f, int64_t line, int64_t column) {
  const auto row = static_cast<std::size_t>(std::max<int64_t>(line, 1) - 1);
  if (row >= f.line_starts().size()) return f.text_size;
  return std::min<std::size_t>(f.line_starts()[row] + static_cast<std::size_t>(std::max<int64_t>(column, 0)),
                               f.text_size);
}

// A definition of a file, its name still in the file's content. `parent` is the index of the
// innermost definition that holds it, -1 at the top level.
struct FlatSymbol {
  std::string_view name;
  SymbolKind kind = SymbolKind::function;
  TextSpan definition;
  TextSpan name_span;
  int32_t parent = -1;
};

// The name's span, kept within the definition's: the two come from one tree, but a front
// relies on the name lying within the definition.
TextSpan within(TextSpan name, TextSpan definition) {
  const std::size_t start = std::clamp(name.start, definition.start, definition.end);
  return TextSpan{start, std::clamp(name.end, start, definition.end)};
}

// The definitions of `f` in document order, each with its parent. The views stay valid while
// the content of `f` does (see IndexedFile::content).
std::vector<FlatSymbol> flat_symbols(const IndexedFile& f) {
  std::vector<FlatSymbol> out;
  const AnalysisRecord& record = f.record();
  for (uint32_t i = 0; i < record.functions.size(); ++i) {
    const WorkspaceFunction function{&f, i};
    const TextSpan definition = Workspace::definition_span(function);
    out.push_back(FlatSymbol{function.view().name(), SymbolKind::function, definition,
                             within(Workspace::name_span(function), definition)});
  }
  if (const BindingSummary* summary = f.summary()) {
    for (const SummaryScope& scope : summary->scopes) {
      if (scope.kind != ScopeKind::class_body || scope.name.empty()) continue;
      const TextSpan definition{offset_in(f, scope.start.line, scope.start.column),
                                offset_in(f, scope.end.line, scope.end.column)};
      const std::size_t name_start = offset_in(f, scope.name_start.line, scope.name_start.column);
      out.push_back(FlatSymbol{scope.name, SymbolKind::class_type, definition,
                               within(TextSpan{name_start, name_start + scope.name.size()}, definition)});
    }
  }
  // Outer before inner: definitions nest, so the one that starts first (or, from the same
  // place, ends last) holds the other when it holds it at all.
  std::stable_sort(out.begin(), out.end(), [](const FlatSymbol& a, const FlatSymbol& b) {
    return std::make_tuple(a.definition.start, b.definition.end) <
           std::make_tuple(b.definition.start, a.definition.end);
  });
  std::vector<int32_t> open;  // the definitions that hold the current one, innermost last
  for (std::size_t i = 0; i < out.size(); ++i) {
    FlatSymbol& s = out[i];
    const auto holds_it = [&](int32_t k) {
      const TextSpan& outer = out[static_cast<std::size_t>(k)].definition;
      return s.definition.start < outer.end && s.definition.end <= outer.end;
    };
    while (!open.empty() && !holds_it(open.back())) open.pop_back();
    if (!open.empty()) {
      s.parent = open.back();
      if (s.kind == SymbolKind::function &&
          out[static_cast<std::size_t>(s.parent)].kind == SymbolKind::class_type) {
        s.kind = SymbolKind::method;
      }
    }
    open.push_back(static_cast<int32_t>(i));
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool same_folded(char a, char b) { return lower(a) == lower(b); }

// Whether `needle` appears in `hay` at `at`, ignoring ASCII case unless `exact_case`.
bool holds_at(std::string_view hay, std::size_t at, std::string_view needle, bool exact_case) {
  if (at + needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (exact_case ? hay[at + i] != needle[i] : !same_folded(hay[at + i], needle[i])) return false;
  }
  return true;
}

bool holds(std::string_view hay, std::string_view needle, bool exact_case) {
  for (std::size_t at = 0; at + needle.size() <= hay.size(); ++at) {
    if (holds_at(hay, at, needle, exact_case)) return true;
  }
  return false;
}

bool subsequence(std::string_view query, std::string_view name, bool exact_case) {
  std::size_t q = 0;
  for (std::size_t i = 0; i < name.size() && q < query.size(); ++i) {
    if (exact_case ? name[i] == query[q] : same_folded(name[i], query[q])) ++q;
  }
  return q == query.size();
}

// The first character of each word of `name`: the start and each character after a run of
// "_", and each capital after a lower-case letter or a digit.
std::string initials(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_') continue;
    if (i == 0 || name[i - 1] == '_' || (is_upper(name[i]) && is_lower_or_digit(name[i - 1]))) {
      out.push_back(name[i]);
    }
  }
  return out;
}

// Whether `name` matches `query` as `tier` says, with the query's case when `exact_case`.
bool matches_as(MatchTier tier, std::string_view query, std::string_view name, bool exact_case) {
  switch (tier) {
    case MatchTier::exact:
      return name.size() == query.size() && holds_at(name, 0, query, exact_case);
    case MatchTier::prefix:
      return holds_at(name, 0, query, exact_case);
    case MatchTier::substring:
      return holds(name, query, exact_case);
    case MatchTier::initials:
      return subsequence(query, initials(name), exact_case);
    case MatchTier::subsequence:
      return subsequence(query, name, exact_case);
  }
  return false;
}

// A match kept while the search runs, with what orders it.
struct Candidate {
  MatchTier tier = MatchTier::exact;
  bool other_case = false;
  uint32_t order = 0;  // of its file
  SymbolMatch match;
};

// What orders the matches, best first, as the header says; for the empty query (`by_place`),
// file and document order alone.
using Rank = std::tuple<MatchTier, bool, std::size_t, std::string_view, uint32_t, std::size_t>;

Rank rank_of(bool by_place, MatchTier tier, bool other_case, std::string_view name, uint32_t order,
             std::size_t start) {
  if (by_place) return Rank{MatchTier::exact, false, 0, {}, order, start};
  return Rank{tier, other_case, name.size(), name, order, start};
}

}  // namespace

std::optional<MatchTier> match_tier(std::string_view query, std::string_view name) {
  // Every tier implies the last: only names that hold the query's characters in order go on.
  if (!subsequence(query, name, false)) return std::nullopt;
  for (const MatchTier tier :
       {MatchTier::exact, MatchTier::prefix, MatchTier::substring, MatchTier::initials}) {
    if (matches_as(tier, query, name, false)) return tier;
  }
  return MatchTier::subsequence;
}

std::vector<OutlineSymbol> document_symbols(const WorkspaceIndex& index, const std::string& path) {
  const IndexedFile* file = index.find(path);
  if (file == nullptr) return {};
  const std::vector<FlatSymbol> flat = flat_symbols(*file);
  // From the last: a definition's children, which follow it, are complete when it is met (in
  // reverse order), and it goes to its parent, which comes before it.
  std::vector<OutlineSymbol> nodes(flat.size());
  std::vector<OutlineSymbol> top;
  for (std::size_t i = flat.size(); i-- > 0;) {
    const FlatSymbol& s = flat[i];
    OutlineSymbol& node = nodes[i];
    node.name = std::string(s.name);
    node.kind = s.kind;
    node.definition = s.definition;
    node.name_span = s.name_span;
    std::reverse(node.children.begin(), node.children.end());
    (s.parent >= 0 ? nodes[static_cast<std::size_t>(s.parent)].children : top).push_back(std::move(node));
  }
  std::reverse(top.begin(), top.end());
  return top;
}

std::vector<SymbolMatch> find_symbols(const WorkspaceIndex& index, std::string_view query,
                                      std::size_t limit) {
  if (limit == 0) return {};
  const bool by_place = query.empty();
  const bool smart_case = std::any_of(query.begin(), query.end(), is_upper);
  const auto rank = [by_place](const Candidate& c) {
    return rank_of(by_place, c.tier, c.other_case, c.match.name, c.order, c.match.definition.start);
  };
  const auto better = [&rank](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); };
  // A max-heap of the best `limit` found so far: its front is the worst of them.
  std::vector<Candidate> kept;
  for (const IndexedFile* file : index.files()) {
    {
      const std::vector<FlatSymbol> flat = flat_symbols(*file);
      for (const FlatSymbol& s : flat) {
        const std::optional<MatchTier> tier = match_tier(query, s.name);
        if (!tier) continue;
        const bool other_case = smart_case && !matches_as(*tier, query, s.name, true);
        if (kept.size() == limit) {
          // Worse than the worst kept: not copied.
          if (!(rank_of(by_place, *tier, other_case, s.name, file->order, s.definition.start) <
                rank(kept.front())))
            continue;
          std::pop_heap(kept.begin(), kept.end(), better);
          kept.pop_back();
        }
        const std::string_view container = s.parent >= 0 ? flat[static_cast<std::size_t>(s.parent)].name : "";
        kept.push_back(Candidate{*tier, other_case, file->order,
                                 SymbolMatch{file, std::string(s.name), s.kind, s.definition, s.name_span,
                                             std::string(container)}});
        std::push_heap(kept.begin(), kept.end(), better);
      }
    }
    // The matches hold places and copies of names, not contents.
    index.safe_point(nullptr);
  }
  std::sort_heap(kept.begin(), kept.end(), better);
  std::vector<SymbolMatch> out;
  out.reserve(kept.size());
  for (Candidate& c : kept) out.push_back(std::move(c.match));
  return out;
}

}  // namespace zorbel

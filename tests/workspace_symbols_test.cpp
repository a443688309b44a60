// The services side of document and workspace symbols: how names match a query, an outline
// without a binding summary, and a search that lets go of the contents it reads.
#include "app/services/workspace_symbols.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/backend.h"

namespace zorbel {
namespace {

TEST(WorkspaceSymbols, NamesMatchAQueryByTier) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<MatchTier> tier;
  };
  const std::vector<Case> cases = {
      {"run", "run", MatchTier::exact},
      {"RUN", "Run", MatchTier::exact},
      {"get", "get_code_lens", MatchTier::prefix},
      {"", "anything", MatchTier::prefix},
      {"code", "get_code_lens", MatchTier::substring},
      {"gcl", "get_code_lens", MatchTier::initials},
      {"gcl", "getCodeLens", MatchTier::initials},
      {"gcl", "__get_code_lens__", MatchTier::initials},
      {"http", "HTTPServer", MatchTier::prefix},
      {"hs", "HTTPServer", MatchTier::subsequence},  // a run of capitals is one word
      {"gcl", "glyph_cycle", MatchTier::subsequence},
      {"lg", "get_code_lens", std::nullopt},  // out of order
      {"runs", "run", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_tier(c.query, c.name), c.tier) << c.query << " " << c.name;
}

// Pre-order "name:kind" at each depth.
void flatten(const std::vector<OutlineSymbol>& list, int depth, std::vector<std::string>& out) {
  for (const OutlineSymbol& s : list) {
    out.push_back(std::string(2 * static_cast<std::size_t>(depth), ' ') + s.name + ":" +
                  std::to_string(static_cast<int>(s.kind)));
    flatten(s.children, depth + 1, out);
  }
}

TEST(WorkspaceSymbols, WithoutASummaryFunctionsNestAndNoClassesShow) {
  Backend backend(Settings{});
  const std::string text = "class A:\n    def m(self):\n        def inner(): pass\ndef f(): pass\n";
  WorkspaceIndex index;
  index.put("/w/a.py", std::make_shared<const std::string>(text),
            backend.analyze(AnalysisInput{text, std::nullopt, std::nullopt, std::nullopt}).record);
  std::vector<std::string> got;
  flatten(document_symbols(index, "/w/a.py"), 0, got);
  EXPECT_EQ(got, (std::vector<std::string>{"m:0", "  inner:0", "f:0"}));
  EXPECT_TRUE(document_symbols(index, "/w/none.py").empty());
}

TEST(WorkspaceSymbols, ASearchLetsGoOfTheContentsItReadsAndAnswersTheSame) {
  const std::map<std::string, std::string> files = {
      {"/w/a.py", "class Runner:\n    def run(self): pass\n"},
      {"/w/b.py", "def run_all():\n    def run_one(): pass\n"},
      {"/w/c.py", "def rerun(): pass\n"},
  };
  const auto search = [&](bool paged) {
    // With a budget of nothing, a content read back goes at the next safe point.
    WorkspaceIndex index(0);
    std::map<std::string, ContentPtr> stored;
    index.set_reload([&stored](const std::string&, const std::string& key) { return stored.at(key); });
    for (const auto& [path, text] : files) {
      const FileAnalysis a = analyze_file(text, false);
      TextLayout layout = layout_of(text, *a.record);
      stored[path] = std::make_shared<const FileContent>(FileContent{a.record, a.summary, layout});
      index.put(path, std::move(layout), nullptr, a.record, a.summary, paged ? path : std::string());
    }
    const WorkspaceIndex::Reading reading(index);
    std::vector<std::string> out;
    for (const SymbolMatch& m : find_symbols(index, "run")) {
      out.push_back(m.file->path + " " + m.name + " in " + m.container + " " +
                    std::to_string(m.name_span.start) + "-" + std::to_string(m.name_span.end));
    }
    EXPECT_FALSE(index.contents_over_budget()) << "the last file's content is let go too";
    return out;
  };
  const std::vector<std::string> held = search(false);
  // The exact name, then prefixes (shorter first: a query without a capital ignores case), then
  // what holds it.
  EXPECT_EQ(held, (std::vector<std::string>{"/w/a.py run in Runner 22-25", "/w/a.py Runner in  6-12",
                                            "/w/b.py run_all in  4-11", "/w/b.py run_one in run_all 23-30",
                                            "/w/c.py rerun in  4-9"}));
  EXPECT_EQ(search(true), held);
}

}  // namespace
}  // namespace zorbel

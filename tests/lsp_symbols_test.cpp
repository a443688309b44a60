// Document and workspace symbols over a small annotated workspace, and the URIs that answers name
// an open document by. Marks: $x[[name]] is a definition's name, $x_start[[]] and $x_end[[]]
// where its whole definition starts and ends.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/annotations.h"
#include "support/lsp_client.h"
#include "support/temp_tree.h"

namespace zorbel::test {
namespace {

const Annotations kShapes(R"py(import functools


$Shape_start[[]]class $Shape[[Shape]]:
    """A shape."""

    $init_start[[]]def $init[[__init__]](self, size):
        self.size = size$init_end[[]]

    @property
    $area_start[[]]def $area[[area]](self):
        return self.size$area_end[[]]

    $Meta_start[[]]class   $Meta[[Meta]]:
        $options_start[[]]def $options[[options]](self):
            pass$options_end[[]]$Meta_end[[]]$Shape_end[[]]


@functools.lru_cache
$cached_start[[]]def $cached[[cached_total]](x):
    $helper_start[[]]def $helper[[helper]](y):
        return y$helper_end[[]]
    return helper(x)$cached_end[[]]


$fetch_start[[]]async def $fetch[[fetch_page]](url):
    pass$fetch_end[[]]


$make_start[[]]def $make[[make_widget]]():
    $Widget_start[[]]class $Widget[[Widget]]:
        $render_start[[]]def $render[[render]](self):
            $fetch_call[[fetch_page]](self)$render_end[[]]$Widget_end[[]]
    return Widget$make_end[[]]
)py");

// Names for the ranking: which come first for a query.
const char* const kNames = R"py(def get_code_lens(): pass
def code_lens(): pass
def lens(): pass
def lenses(): pass
def gclock(): pass
def glyph_cycle(): pass
def reshape(): pass
def shape_of(): pass
def lens_io(): pass
class LensView: pass
def esc(): x = "é"; \
    return x
class Ünïcode: pass
)py";

// "line:character-line:character" of an LSP range.
std::string where(const rapidjson::Value& range) {
  const auto p = [](const rapidjson::Value& pos) {
    return std::to_string(pos["line"].GetInt()) + ":" + std::to_string(pos["character"].GetInt());
  };
  return p(range["start"]) + "-" + p(range["end"]);
}
// The same of marks: from the start of `from` to the start of `to` (ASCII: characters are bytes).
std::string where(const Range& from, const Range& to) {
  return std::to_string(from.line - 1) + ":" + std::to_string(from.column) + "-" +
         std::to_string(to.line - 1) + ":" + std::to_string(to.column);
}
std::string where(const Range& r) { return where(r, Range{r.line, r.end_column, r.end_column}); }

std::string document(const std::string& uri) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}";
}
std::string position(const std::string& uri, const Range& r) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) +
         "},\"position\":{\"line\":" + std::to_string(r.line - 1) +
         ",\"character\":" + std::to_string(r.column) + "}}";
}
std::string query(const std::string& q) { return "{\"query\":" + json_string(q) + "}"; }

class LspSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("shapes.py", kShapes.code());
    tree_.write("names.py", kNames);
    tree_.write("sub/keep.txt", "");
    client_.initialize("{}", tree_.uri());
  }

  // The names workspace/symbol gives for `q`, in order.
  std::vector<std::string> names_for(const std::string& q) {
    const LspMessage m = client_.call("workspace/symbol", query(q));
    std::vector<std::string> names;
    EXPECT_TRUE(m.json->IsArray()) << m.text;
    for (const auto& s : m.json->GetArray()) names.push_back(s["name"].GetString());
    return names;
  }

  TempTree tree_;
  LspClient client_;
};

TEST_F(LspSymbols, DocumentSymbolsNestAsTheDefinitionsDo) {
  const std::string uri = tree_.uri("shapes.py");
  client_.open(uri, kShapes.code());
  struct Expected {
    int depth;
    std::string name;
    int kind;  // Class 5, Method 6, Function 12
    std::string mark;
  };
  const std::vector<Expected> expected = {
      {0, "Shape", 5, "Shape"},    {1, "__init__", 6, "init"},     {1, "area", 6, "area"},
      {1, "Meta", 5, "Meta"},      {2, "options", 6, "options"},   {0, "cached_total", 12, "cached"},
      {1, "helper", 12, "helper"}, {0, "fetch_page", 12, "fetch"}, {0, "make_widget", 12, "make"},
      {1, "Widget", 5, "Widget"},  {2, "render", 6, "render"},
  };
  std::vector<std::string> want;
  for (const Expected& e : expected) {
    want.push_back(std::string(2 * static_cast<std::size_t>(e.depth), ' ') + e.name + " " +
                   std::to_string(e.kind) + " " +
                   where(kShapes.range(e.mark + "_start"), kShapes.range(e.mark + "_end")) + " " +
                   where(kShapes.range(e.mark)));
  }
  const LspMessage m = client_.call("textDocument/documentSymbol", document(uri));
  ASSERT_TRUE(m.json->IsArray()) << m.text;
  // Pre-order, with the depth of each.
  std::vector<std::string> got;
  std::vector<std::pair<const rapidjson::Value*, int>> stack;
  for (auto it = m.json->GetArray().End(); it != m.json->GetArray().Begin();) stack.emplace_back(&*--it, 0);
  while (!stack.empty()) {
    const auto [s, depth] = stack.back();
    stack.pop_back();
    got.push_back(std::string(2 * static_cast<std::size_t>(depth), ' ') + (*s)["name"].GetString() + " " +
                  std::to_string((*s)["kind"].GetInt()) + " " + where((*s)["range"]) + " " +
                  where((*s)["selectionRange"]));
    const auto& children = (*s)["children"].GetArray();
    for (auto it = children.End(); it != children.Begin();) stack.emplace_back(&*--it, depth + 1);
  }
  EXPECT_EQ(got, want) << m.text;

  // A file that is only indexed has the same outline, its classes and their names included;
  // columns count UTF-16 code units.
  const LspMessage indexed = client_.call("textDocument/documentSymbol", document(tree_.uri("names.py")));
  ASSERT_TRUE(indexed.json->IsArray()) << indexed.text;
  ASSERT_EQ(indexed.json->Size(), 12u) << indexed.text;
  const auto& last = (*indexed.json)[11];
  EXPECT_EQ(last["kind"].GetInt(), 5);
  EXPECT_EQ(where(last["selectionRange"]), "12:6-12:13") << indexed.text;
  EXPECT_EQ(where(last["range"]), "12:0-12:19") << indexed.text;
  EXPECT_EQ(where((*indexed.json)[10]["range"]), "10:0-11:12") << indexed.text;
  // A document the server does not know: no symbols.
  const LspMessage none = client_.call("textDocument/documentSymbol", document(tree_.uri("none.py")));
  EXPECT_TRUE(none.json->IsArray() && none.json->Empty()) << none.text;
}

TEST_F(LspSymbols, WorkspaceSymbolsRankExactPrefixSubstringInitialsThenSubsequence) {
  struct Case {
    std::string query;
    std::vector<std::string> first;  // the names that come first, in order
  };
  const std::vector<Case> cases = {
      {"lens", {"lens", "lenses", "lens_io", "LensView", "code_lens", "get_code_lens"}},
      {"LENS", {"lens", "lenses", "lens_io", "LensView", "code_lens", "get_code_lens"}},
      // A query with a capital: names that match with its case first, then shorter names.
      {"Lens", {"lens", "LensView", "lenses", "lens_io"}},
      {"gcl", {"gclock", "get_code_lens", "glyph_cycle"}},
      {"shape", {"Shape", "shape_of", "reshape"}},
      {"cache", {"cached_total"}},
      {"wdg", {"Widget", "make_widget"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = names_for(c.query);
    names.resize(std::min(names.size(), c.first.size()));
    EXPECT_EQ(names, c.first) << "query " << c.query;
  }
  EXPECT_EQ(names_for("zzz").size(), 0u);
  // The empty query: every definition, files in the order indexed, each in document order.
  EXPECT_EQ(names_for("").size(), 23u);

  // Each is a SymbolInformation: the whole definition, and the class or function around it.
  const LspMessage m = client_.call("workspace/symbol", query("options"));
  ASSERT_TRUE(m.json->IsArray() && m.json->Size() == 1) << m.text;
  const auto& options = (*m.json)[0];
  EXPECT_EQ(options["kind"].GetInt(), 6);
  EXPECT_EQ(options["location"]["uri"].GetString(), tree_.uri("shapes.py"));
  EXPECT_EQ(where(options["location"]["range"]),
            where(kShapes.range("options_start"), kShapes.range("options_end")));
  EXPECT_EQ(options["containerName"].GetString(), std::string("Meta"));
  const LspMessage top = client_.call("workspace/symbol", query("fetch_page"));
  ASSERT_TRUE(top.json->IsArray() && top.json->Size() == 1) << top.text;
  EXPECT_FALSE((*top.json)[0].HasMember("containerName")) << top.text;
}

TEST_F(LspSymbols, WorkspaceSymbolsAreBoundedAndKeepTheBest) {
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "def f" + std::to_string(i) + "(): pass\n";
  client_.open(tree_.uri("many.py"), many);
  EXPECT_EQ(names_for("").size(), 1000u);
  const std::vector<std::string> f = names_for("f");
  ASSERT_EQ(f.size(), 1000u);
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 3), (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(f[10], "f10");  // names of two characters, then three
  EXPECT_EQ(names_for("f1499").front(), "f1499");
}

TEST_F(LspSymbols, AnOpenDocumentIsNamedByTheUriItWasOpenedWith) {
  // `..` and a percent escape of a plain letter name the same file as its canonical URI.
  const std::string canonical = tree_.uri("shapes.py");
  std::size_t published = 0;  // diagnostics notifications so far
  for (const std::string& uri : {tree_.uri("sub") + "/../shapes.py", tree_.uri("sh") + "%61pes.py"}) {
    SCOPED_TRACE(uri);
    ASSERT_NE(uri, canonical);
    client_.open(uri, kShapes.code());

    const LspMessage items =
        client_.call("textDocument/prepareCallHierarchy", position(uri, kShapes.range("fetch")));
    ASSERT_TRUE(items.json->IsArray() && items.json->Size() == 1) << items.text;
    EXPECT_EQ((*items.json)[0]["uri"].GetString(), uri);

    std::string params = position(uri, kShapes.range("fetch_call"));
    params.back() = ',';
    params += "\"context\":{\"includeDeclaration\":true}}";
    const LspMessage refs = client_.call("textDocument/references", params);
    ASSERT_TRUE(refs.json->IsArray() && refs.json->Size() == 2) << refs.text;
    for (const auto& l : refs.json->GetArray()) EXPECT_EQ(l["uri"].GetString(), uri);

    // The caller's item, and the item that incoming calls take back, name it so too.
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    (*items.json)[0].Accept(w);
    const LspMessage calls =
        client_.call("callHierarchy/incomingCalls", std::string("{\"item\":") + b.GetString() + "}");
    ASSERT_TRUE(calls.json->IsArray() && calls.json->Size() == 1) << calls.text;
    EXPECT_EQ((*calls.json)[0]["from"]["uri"].GetString(), uri);

    const LspMessage found = client_.call("workspace/symbol", query("fetch_page"));
    ASSERT_TRUE(found.json->IsArray() && found.json->Size() == 1) << found.text;
    EXPECT_EQ((*found.json)[0]["location"]["uri"].GetString(), uri);
    EXPECT_EQ(client_.call("textDocument/documentSymbol", document(uri)).json->Size(), 4u);

    // Its hints are published under that URI, and withdrawn under it when it closes.
    const auto last_hints = [&](std::size_t at_least) {
      const std::vector<LspMessage> all = client_.notifications("textDocument/publishDiagnostics", at_least);
      for (std::size_t i = published; i < all.size(); ++i) {
        EXPECT_EQ(all[i]["params"]["uri"].GetString(), uri) << all[i].text;
      }
      return all.back().text;
    };
    EXPECT_NE(last_hints(published + 1).find("Unused function"), std::string::npos);
    client_.notify("textDocument/didClose", document(uri));
    EXPECT_NE(last_hints(published + 2).find("\"diagnostics\":[]"), std::string::npos);
    published = client_.notifications("textDocument/publishDiagnostics").size();
  }
  // Files that are only indexed keep the URI of their path.
  const LspMessage found = client_.call("workspace/symbol", query("lens_io"));
  ASSERT_TRUE(found.json->IsArray() && found.json->Size() == 1) << found.text;
  EXPECT_EQ((*found.json)[0]["location"]["uri"].GetString(), tree_.uri("names.py"));
}

}  // namespace
}  // namespace zorbel::test

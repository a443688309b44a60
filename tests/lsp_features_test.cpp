// The language features over a small annotated workspace: markers show the ranges expected.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/annotations.h"
#include "support/lsp_client.h"
#include "support/temp_tree.h"

namespace zorbel::test {
namespace {

// Markers of the form $name[[text]] name a range and are not part of the Python text that code()
// yields. A name may be used twice: inrun marks both helper() and x.helper(), so ranges("inrun")
// has two entries. The layout feeds several tests at once: run and go have no callers, x has no
// known type, print is not defined here, and deco returns wrapper, so calling job also reaches
// wrapper. An added call or function changes the counts, callers and unused hints expected further
// down.
const Annotations kMain(R"py(def $helper[[helper]]():
    pass


def $run[[run]]():
    $inrun[[helper]]()
    x.$inrun[[helper]]()
    $print[[print]]()


$top[[helper]]()
shared()


def $deco[[deco]](fn):
    def $wrapper[[wrapper]]():
        pass
    return wrapper


@deco
def $job[[job]]():
    pass


def $go[[go]]():
    $injob[[job]]()
)py");

// The cross-file half of the workspace: use calls the helper of main.py, and shared is called from
// the top level of main.py. No one calls use, which makes it the one unused function here.
const Annotations kOther(R"py(def $use[[use]]():
    $inuse[[helper]]()


def $shared[[shared]]():
    pass
)py");

// "file:line:character-line:character" of an LSP range in a file (ASCII fixtures: characters
// are bytes).
std::string where(const std::string& file, const rapidjson::Value& range) {
  // LSP positions already count lines from zero, so they are printed as they come, unlike the
  // marker ranges in the overload below.
  const auto p = [](const rapidjson::Value& pos) {
    return std::to_string(pos["line"].GetInt()) + ":" + std::to_string(pos["character"].GetInt());
  };
  return file + ":" + p(range["start"]) + "-" + p(range["end"]);
}
// Marker lines count from one and LSP lines from zero, hence the - 1; columns need no shift. A
// marker lies on one line, so both ends share it. The name in "def helper():" on the first line
// becomes "main.py:0:4-0:10", the same text the JSON overload builds from the server's range,
// which lets tests compare plain strings.
std::string where(const std::string& file, const Range& r) {
  return file + ":" + std::to_string(r.line - 1) + ":" + std::to_string(r.column) + "-" +
         std::to_string(r.line - 1) + ":" + std::to_string(r.end_column);
}
// Keeps the order of the markers in the source. That is not string order, so callers that compare
// with sorted answers pass the result through sorted().
std::vector<std::string> where_all(const std::string& file, const std::vector<Range>& ranges) {
  std::vector<std::string> out;
  for (const Range& r : ranges) out.push_back(where(file, r));
  return out;
}
// Drops the directories, so pkg/other.py is labelled "other.py"; fixture files need distinct base
// names to stay apart. Without a slash rfind gives npos, npos + 1 wraps to 0 and the whole string
// is kept.
std::string file_of(const std::string& uri) { return uri.substr(uri.rfind('/') + 1); }
// Builds the textDocument and position parameters shared by the position requests. The offset
// moves the cursor from the start of the marked text: 6 on the six letters of helper lands just
// behind the name. The text ends with the brace of the outer object, which the references test
// relies on to append a further member.
std::string position(const std::string& uri, const Range& r, int offset = 0) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) +
         "},\"position\":{\"line\":" + std::to_string(r.line - 1) +
         ",\"character\":" + std::to_string(r.column + offset) + "}}";
}
// Takes its argument by value, so constant and temporary vectors can be passed and the caller's
// own vector keeps its order. Strings sort as text, not by line number: "main.py:10:0-10:6" comes
// before "main.py:5:4-5:10", so both sides of a comparison need the same sort.
template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// googletest builds a new fixture for each test, so a document opened in one test, such as
// shapes.py, does not show up in the next one's workspace.
class LspFeatures : public ::testing::Test {
 protected:
  // The files must be on disk before initialize names the root. Only main.py is then opened as a
  // document; other.py is left on disk, so answers that include it show that the server also reads
  // files the client has not opened.
  void SetUp() override {
    tree_.write("main.py", kMain.code());
    tree_.write("pkg/other.py", kOther.code());
    client_.initialize("{}", tree_.uri());
    client_.open(main_, kMain.code());
  }

  // The item prepareCallHierarchy gives for a marker, as JSON text.
  std::string item_at(const std::string& uri, const Range& r) {
    // The item is written back out whole rather than rebuilt from chosen fields, because the
    // follow-up calls requests must receive the item as the server gave it.
    const LspMessage items = client_.call("textDocument/prepareCallHierarchy", position(uri, r));
    EXPECT_TRUE(items.json->IsArray() && items.json->Size() == 1) << items.text;
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    (*items.json)[0].Accept(w);
    return b.GetString();
  }

  // Calls of a hierarchy answer as "name@file" -> the places of their fromRanges.
  static std::map<std::string, std::vector<std::string>> calls(const LspMessage& m, const char* direction) {
    std::map<std::string, std::vector<std::string>> out;
    EXPECT_TRUE(m.json->IsArray()) << m.text;
    for (const auto& call : m.json->GetArray()) {
      const std::string uri = call[direction]["uri"].GetString();
      auto& places = out[std::string(call[direction]["name"].GetString()) + "@" + file_of(uri)];
      // Places are labelled with the file of the item at the other end. For "from" that is the
      // caller, where the ranges lie. For "to" the ranges still lie in the caller's file, so the
      // label fits when caller and callee share a file, as run and its callees do.
      for (const auto& r : call["fromRanges"].GetArray()) places.push_back(where(file_of(uri), r));
      std::sort(places.begin(), places.end());
    }
    return out;
  }

  // Members are initialized in the order declared: tree_ has to stand before main_ and other_,
  // which ask it for their URIs. Destruction runs the other way, so the client goes before the
  // tree it works on.
  TempTree tree_;
  LspClient client_;
  const std::string main_ = tree_.uri("main.py");
  const std::string other_ = tree_.uri("pkg/other.py");
};

TEST_F(LspFeatures, PrepareFindsTheFunctionAtItsNameOrAtACall) {
  struct Case {
    std::string uri;
    Range at;
    int offset;
    std::string expected;  // where the item's name is
  };
  const std::vector<Case> cases = {
      {main_, kMain.range("helper"), 0, where("main.py", kMain.range("helper"))},
      {main_, kMain.range("helper"), 6, where("main.py", kMain.range("helper"))},  // just after the name
      {main_, kMain.range("top"), 2, where("main.py", kMain.range("helper"))},
      {other_, kOther.range("inuse"), 0, where("main.py", kMain.range("helper"))},  // defined in another file
      // A file name whose bytes are not UTF-8: the item's text is UTF-8 all the same (the
      // client checks every message), its URI names the same bytes.
      {"file:///p/%FF%FE.py", kOther.range("use"), 0, where("%FF%FE.py", kOther.range("use"))},
  };
  // This document is not in the tree; the server knows it from the opened text alone, so it must
  // be opened before the loop reaches its case.
  client_.open("file:///p/%FF%FE.py", kOther.code());
  for (const Case& c : cases) {
    const LspMessage items =
        client_.call("textDocument/prepareCallHierarchy", position(c.uri, c.at, c.offset));
    ASSERT_TRUE(items.json->IsArray()) << items.text;
    ASSERT_EQ(items.json->Size(), 1u) << items.text;
    const auto& item = (*items.json)[0];
    EXPECT_EQ(where(file_of(item["uri"].GetString()), item["selectionRange"]), c.expected) << items.text;
  }
  // On the name of a call to a function the workspace does not define, or off any name: none.
  EXPECT_TRUE(client_.call("textDocument/prepareCallHierarchy", position(main_, kMain.range("print")))
                  .json->IsNull());
  EXPECT_TRUE(client_
                  .call("textDocument/prepareCallHierarchy",
                        R"({"textDocument":{"uri":")" + main_ + R"("},"position":{"line":1,"character":2}})")
                  .json->IsNull());
}

TEST_F(LspFeatures, IncomingCallsGroupCallersAcrossTheWorkspace) {
  struct Case {
    std::string function;
    std::map<std::string, std::vector<std::string>> callers;
  };
  // The two calls in run form one caller with two places, x.helper() among them although the type
  // of x is unknown. A function without callers, like go, must still be answered with an array,
  // since calls() expects one, and yields an empty map.
  const std::vector<Case> cases = {
      {"helper",
       {{"run@main.py", sorted(where_all("main.py", kMain.ranges("inrun")))},
        {"main@main.py", {where("main.py", kMain.range("top"))}},  // a top-level call: the module
        {"use@other.py", {where("other.py", kOther.range("inuse"))}}}},
      {"job", {{"go@main.py", {where("main.py", kMain.range("injob"))}}}},
      // Credited through the decorator of `job`: the calls of job call wrapper.
      {"wrapper", {{"go@main.py", {where("main.py", kMain.range("injob"))}}}},
      {"go", {}},
  };
  for (const Case& c : cases) {
    const std::string item = item_at(main_, kMain.range(c.function));
    EXPECT_EQ(calls(client_.call("callHierarchy/incomingCalls", "{\"item\":" + item + "}"), "from"),
              c.callers)
        << c.function;
  }
}

TEST_F(LspFeatures, OutgoingCallsListTheCallsInsideTheFunction) {
  const std::string item = item_at(main_, kMain.range("run"));
  const std::map<std::string, std::vector<std::string>> expected = {
      {"helper@main.py", sorted(where_all("main.py", kMain.ranges("inrun")))},
      {"print@main.py", {where("main.py", kMain.range("print"))}},  // not defined: the item is the call
  };
  EXPECT_EQ(calls(client_.call("callHierarchy/outgoingCalls", "{\"item\":" + item + "}"), "to"), expected);
}

TEST_F(LspFeatures, OutgoingCallsTellPossibleAndDecoratorSitesApart) {
  // Returns "name detail" for each callee. The detail member is tested first because RapidJSON's
  // operator[] asserts when the member is missing.
  const auto details = [&](const std::string& function) {
    const std::string item = item_at(main_, kMain.range(function));
    const LspMessage m = client_.call("callHierarchy/outgoingCalls", "{\"item\":" + item + "}");
    std::set<std::string> out;
    for (const auto& call : m.json->GetArray()) {
      const auto& to = call["to"];
      out.insert(std::string(to["name"].GetString()) + " " +
                 (to.HasMember("detail") ? to["detail"].GetString() : ""));
    }
    return out;
  };
  // One name can appear twice with different details: helper() is resolved, while x.helper() is a
  // guess.
  EXPECT_EQ(details("run"), (std::set<std::string>{"helper main.py", "helper possible: receiver type unknown",
                                                   "print not defined in the workspace"}));
  // The single call job() yields two items: the function named, and the wrapper its decorator puts
  // in its place.
  EXPECT_EQ(details("go"),
            (std::set<std::string>{"job main.py", "wrapper decorator: wraps the called function"}));
}

TEST_F(LspFeatures, OutgoingConstructorCallsShowTheClass) {
  // Three sources of a constructor: Shape has its own __init__, Square inherits that one, and
  // Broken gets its from the built-in Exception. Each class is called once in make, so reading the
  // first fromRange is enough. Shape gives "Shape 5 shapes.py:0:6-0:11 <- shapes.py:7:4-7:9".
  const Annotations kShapes(R"py(class $shape[[Shape]]:
    def __init__(self): pass
class $error[[Broken]](Exception):
    pass
class $square[[Square]](Shape):
    pass
def $make[[make]]():
    $new[[Shape]]()
    $inherits[[Square]]()
    raise $raised[[Broken]]()
)py");
  const std::string shapes = tree_.uri("shapes.py");
  client_.open(shapes, kShapes.code());
  const std::string item = item_at(shapes, kShapes.range("make"));
  const LspMessage m = client_.call("callHierarchy/outgoingCalls", "{\"item\":" + item + "}");
  std::set<std::string> got;
  for (const auto& call : m.json->GetArray()) {
    const auto& to = call["to"];
    got.insert(std::string(to["name"].GetString()) + " " + std::to_string(to["kind"].GetInt()) + " " +
               where("shapes.py", to["selectionRange"]) + " <- " + where("shapes.py", call["fromRanges"][0]));
  }
  // Classes (kind 5), at their names: with an __init__ of their own, inherited, or from outside.
  EXPECT_EQ(got, (std::set<std::string>{
                     "Shape 5 " + where("shapes.py", kShapes.range("shape")) + " <- " +
                         where("shapes.py", kShapes.range("new")),
                     "Broken 5 " + where("shapes.py", kShapes.range("error")) + " <- " +
                         where("shapes.py", kShapes.range("raised")),
                     // The class called, not the one whose __init__ it inherits.
                     "Square 5 " + where("shapes.py", kShapes.range("square")) + " <- " +
                         where("shapes.py", kShapes.range("inherits")),
                 }))
      << m.text;
}

TEST_F(LspFeatures, DefinitionGoesWhereTheCalledNameIsDefined) {
  // The three spaces after the first class keyword put Shape at column 8 instead of 6, so the
  // server has to report where the name really stands and cannot count from the keyword.
  const Annotations kShapes(R"py(class   $cls[[Shape]]:
    def __init__(self): pass
    def $area[[area]](self): return 1
class $sq[[Square]](Shape):
    pass
s = $ctor[[Shape]]()
s.$method[[area]]()
$inherit[[Square]]()
def run($param[[cb]]):
    $viaparam[[cb]]()
run(print)
$var[[op]] = lookup()
$viavar[[op]]()
$table[[handlers]] = {}
$element[[handlers]][op]()
class Rotating:
    def __init__(self, namer):
        self.$attr[[namer]] = namer
        self.$attrs[[routes]] = {}
    def rotate(self, name):
        self.$viaattr[[namer]](name)
        self.$viaattrs[[routes]][name]()
)py");
  const std::string shapes = tree_.uri("shapes.py");
  struct Case {
    std::string uri;
    Range at;
    std::vector<std::string> expected;  // where the definitions' names are
  };
  // Definition differs from the call hierarchy in two ways: job() leads to job alone, without the
  // wrapper, and a built-in gives an empty array rather than null. For self.namer(name) the target
  // is the assignment to the attribute, not the parameter stored in it.
  const std::vector<Case> cases = {
      {main_, kMain.ranges("inrun")[0], {where("main.py", kMain.range("helper"))}},
      {other_, kOther.range("inuse"), {where("main.py", kMain.range("helper"))}},  // in another file
      {main_, kMain.range("injob"), {where("main.py", kMain.range("job"))}},  // not the decorator's wrapper
      {main_, kMain.range("helper"), {where("main.py", kMain.range("helper"))}},    // a definition: itself
      {main_, kMain.range("print"), {}},                                            // a built-in
      {shapes, kShapes.range("ctor"), {where("shapes.py", kShapes.range("cls"))}},  // Cls(...): the class
      {shapes, kShapes.range("method"), {where("shapes.py", kShapes.range("area"))}},
      {shapes, kShapes.range("inherit"), {where("shapes.py", kShapes.range("sq"))}},  // the class called
      // A name the function came to as a value, or that no function answers: its declaration.
      {shapes, kShapes.range("viaparam"), {where("shapes.py", kShapes.range("param"))}},
      {shapes, kShapes.range("viavar"), {where("shapes.py", kShapes.range("var"))}},
      {shapes, kShapes.range("element"), {where("shapes.py", kShapes.range("table"))}},  // its container
      {shapes, kShapes.range("viaattr"), {where("shapes.py", kShapes.range("attr"))}},   // an attribute
      {shapes, kShapes.range("viaattrs"), {where("shapes.py", kShapes.range("attrs"))}},
  };
  client_.open(shapes, kShapes.code());
  for (const Case& c : cases) {
    const LspMessage m = client_.call("textDocument/definition", position(c.uri, c.at));
    ASSERT_TRUE(m.json->IsArray()) << m.text;
    std::vector<std::string> got;
    for (const auto& location : m.json->GetArray())
      got.push_back(where(file_of(location["uri"].GetString()), location["range"]));
    EXPECT_EQ(got, c.expected) << m.text;
  }
}

TEST_F(LspFeatures, CodeLensesCountCallersAcrossTheWorkspaceAndCalleesInTheFunction) {
  const LspMessage lenses =
      client_.call("textDocument/codeLens", "{\"textDocument\":{\"uri\":" + json_string(main_) + "}}");
  std::map<std::string, std::string> got;
  for (const auto& lens : lenses.json->GetArray()) {
    got[where("main.py", lens["range"])] = lens["command"]["title"].GetString();
  }
  // Callers are counted by call site, not by calling function: helper has two sites in run, one at
  // the top level and one in other.py, which makes 4, although incoming calls groups them under
  // three callers. Comparing the full map also requires a lens on each function here, the nested
  // wrapper included, and none elsewhere.
  const std::map<std::string, std::string> expected = {
      {where("main.py", kMain.range("helper")), "↑ 4 callers • ↓ 0 callees"},
      {where("main.py", kMain.range("run")), "↑ 0 callers • ↓ 2 callees"},
      {where("main.py", kMain.range("deco")), "↑ 1 callers • ↓ 0 callees"},  // applied: @deco calls it
      {where("main.py", kMain.range("wrapper")), "↑ 1 callers • ↓ 0 callees"},
      {where("main.py", kMain.range("job")), "↑ 1 callers • ↓ 0 callees"},
      {where("main.py", kMain.range("go")), "↑ 0 callers • ↓ 1 callees"},
  };
  EXPECT_EQ(got, expected) << lenses.text;
}

TEST_F(LspFeatures, DocumentHighlightsShowCallersAsReadAndCalleesAsText) {
  struct Case {
    std::string at;
    std::vector<std::string> read;
    std::vector<std::string> text;
  };
  // Highlights stay within the document asked about, so the call of helper in other.py is absent.
  // With the cursor on a call, as at top, the answer is the same as on the definition of helper.
  // For run the undefined print is not highlighted.
  const std::vector<Case> cases = {
      {"helper",
       sorted(where_all("main.py", {kMain.ranges("inrun")[0], kMain.ranges("inrun")[1], kMain.range("top")})),
       {}},
      {"run", {}, sorted(where_all("main.py", kMain.ranges("inrun")))},
      {"top",
       sorted(where_all("main.py", {kMain.ranges("inrun")[0], kMain.ranges("inrun")[1], kMain.range("top")})),
       {}},
      {"go", {}, {where("main.py", kMain.range("injob"))}},
      {"wrapper", {where("main.py", kMain.range("injob"))}, {}},  // the decorator's credit
  };
  for (const Case& c : cases) {
    const LspMessage m = client_.call("textDocument/documentHighlight", position(main_, kMain.range(c.at)));
    std::vector<std::string> read, text;
    for (const auto& h : m.json->GetArray()) {
      (h["kind"].GetInt() == 2 ? read : text).push_back(where("main.py", h["range"]));
    }
    EXPECT_EQ(sorted(read), c.read) << c.at << ": " << m.text;
    EXPECT_EQ(sorted(text), c.text) << c.at << ": " << m.text;
  }
}

TEST_F(LspFeatures, ReferencesAreTheCallSitesAndOptionallyTheDefinition) {
  const std::vector<std::string> calls = sorted(std::vector<std::string>{
      where("main.py", kMain.ranges("inrun")[0]), where("main.py", kMain.ranges("inrun")[1]),
      where("main.py", kMain.range("top")), where("other.py", kOther.range("inuse"))});
  // The request is made from a call site, not the definition, so the server must first resolve
  // helper and then collect its calls in both files.
  for (const bool declaration : {false, true}) {
    std::string params = position(main_, kMain.range("top"));
    // Overwrites the closing brace of the outer object with a comma, so that context joins
    // textDocument and position in the same object; the "}}" added next closes context and then
    // the outer object.
    params.back() = ',';
    params += std::string("\"context\":{\"includeDeclaration\":") + (declaration ? "true" : "false") + "}}";
    const LspMessage m = client_.call("textDocument/references", params);
    std::vector<std::string> got;
    for (const auto& l : m.json->GetArray()) got.push_back(where(file_of(l["uri"].GetString()), l["range"]));
    std::vector<std::string> expected = calls;
    if (declaration) expected.push_back(where("main.py", kMain.range("helper")));
    EXPECT_EQ(sorted(got), sorted(expected)) << m.text;
  }
}

TEST_F(LspFeatures, UnusedFunctionsArePublishedAsFadedHints) {
  // main.py was opened in SetUp; other.py now.
  client_.open(other_, kOther.code());
  // Goes through the published diagnostics in order and keeps the last set for the URI, because
  // each publish replaces the one before it. Severity 4 is Hint and tag 1 is Unnecessary, the pair
  // editors use to fade code.
  const auto unused = [&](const std::string& uri) {
    std::set<std::string> names;
    for (const LspMessage& n : client_.notifications("textDocument/publishDiagnostics", 2)) {
      if (n["params"]["uri"].GetString() != uri) continue;
      names.clear();  // the latest one counts
      for (const auto& d : n["params"]["diagnostics"].GetArray()) {
        EXPECT_EQ(d["severity"].GetInt(), 4);
        EXPECT_EQ(d["tags"][0].GetInt(), 1);
        names.insert(d["message"].GetString());
      }
    }
    return names;
  };
  // `deco` is never called by name but is used: `@deco` hands `job` to it.
  EXPECT_EQ(unused(main_), (std::set<std::string>{"Unused function 'run' (0 callers) - safe to delete?",
                                                  "Unused function 'go' (0 callers) - safe to delete?"}));
  // `shared` is called only from main.py: used.
  EXPECT_EQ(unused(other_), (std::set<std::string>{"Unused function 'use' (0 callers) - safe to delete?"}));
}

}  // namespace
}  // namespace zorbel::test

// The language server's callers setting: from initializationOptions, a configuration change or
// the client's answer to workspace/configuration, incoming calls list resolved callers, resolved
// and possible ones (marked in the item's detail), or every call of the name.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <set>
#include <string>

#include "support/annotations.h"
#include "support/lsp_client.h"
#include "support/temp_tree.h"

namespace zorbel::test {
namespace {

// Store.close: called through self (r), through an unknown receiver (p), and as Pipe's (x).
const Annotations kMain(R"py(class Store:
    def $def[[close]](self):
        pass
    def flush(self):
        self.$r[[close]]()
def shut(thing):
    thing.$p[[close]]()
class Pipe:
    def close(self):
        pass
Pipe().$x[[close]]()
)py");

// "line:character detail" of every fromRange of the incoming calls of Store.close.
std::set<std::string> incoming(LspClient& client, const std::string& uri) {
  const Range at = kMain.range("def");
  const std::string item = client.call_hierarchy_item(uri, at.line - 1, at.column);
  if (item.empty()) return {};
  const LspMessage calls = client.call("callHierarchy/incomingCalls", "{\"item\":" + item + "}");
  std::set<std::string> out;
  for (const auto& call : calls.json->GetArray()) {
    const std::string detail = call["from"]["detail"].GetString();
    for (const auto& r : call["fromRanges"].GetArray()) {
      out.insert(std::to_string(r["start"]["line"].GetInt() + 1) + ":" +
                 std::to_string(r["start"]["character"].GetInt()) + " " +
                 (detail.starts_with("possible") ? detail : "call"));
    }
  }
  return out;
}

std::string site(const std::string& mark, const std::string& what) {
  const Range r = kMain.range(mark);
  return std::to_string(r.line) + ":" + std::to_string(r.column) + " " + what;
}

const std::string kPossible = "possible: receiver type unknown";

TEST(LspCallers, InitializationOptionsChooseWhatIncomingCallsList) {
  struct Case {
    std::string options;  // the initializationOptions, JSON text; empty: none
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {site("r", "call"), site("p", kPossible)}},  // possible by default
      {R"({"callers":"possible"})", {site("r", "call"), site("p", kPossible)}},
      {R"({"callers":"resolved"})", {site("r", "call")}},
      {R"({"callers":"name"})", {site("r", "call"), site("p", "call"), site("x", "call")}},
      {R"({"callers":"everything"})", {site("r", "call"), site("p", kPossible)}},  // ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TempTree tree;
    tree.write("main.py", kMain.code());
    LspClient client;
    std::string params =
        "{\"processId\":null,\"capabilities\":{\"window\":{\"workDoneProgress\":true}},"
        "\"rootUri\":" +
        json_string(tree.uri());
    if (!c.options.empty()) params += ",\"initializationOptions\":" + c.options;
    client.call("initialize", params + "}");
    client.notify("initialized", "{}");
    client.wait_indexed();
    EXPECT_EQ(incoming(client, tree.uri("main.py")), c.expected);
  }
}

TEST(LspCallers, TheSettingFollowsConfigurationChangesAndTheClientsAnswer) {
  TempTree tree;
  tree.write("main.py", kMain.code());
  LspClient client;
  client.initialize(R"({"workspace":{"configuration":true}})", tree.uri());
  const std::string uri = tree.uri("main.py");
  EXPECT_EQ(incoming(client, uri), (std::set<std::string>{site("r", "call"), site("p", kPossible)}));

  // The server asked for the section "zorbel"; its answer applies.
  const std::vector<LspMessage> asked = client.server_requests("workspace/configuration");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_STREQ(asked[0]["params"]["items"][0]["section"].GetString(), "zorbel");
  rapidjson::StringBuffer id;
  rapidjson::Writer<rapidjson::StringBuffer> w(id);
  asked[0]["id"].Accept(w);
  client.send(std::string(R"({"jsonrpc":"2.0","id":)") + id.GetString() +
              R"(,"result":[{"callers":"name"}]})");
  EXPECT_EQ(incoming(client, uri),
            (std::set<std::string>{site("r", "call"), site("p", "call"), site("x", "call")}));

  client.notify("workspace/didChangeConfiguration", R"({"settings":{"zorbel":{"callers":"resolved"}}})");
  EXPECT_EQ(incoming(client, uri), (std::set<std::string>{site("r", "call")}));
}

}  // namespace
}  // namespace zorbel::test

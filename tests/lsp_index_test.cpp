// The workspace index in the background: progress from start to end, answers before the end
// that say the index is incomplete, files that cannot be read, and hints computed once for a
// burst of keystrokes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/lsp_client.h"
#include "support/temp_tree.h"

namespace zorbel::test {
namespace {

const char* kProgressCapability = R"({"window":{"workDoneProgress":true}})";

std::string initialize_params(const std::string& capabilities, const std::string& root_uri) {
  return "{\"processId\":null,\"capabilities\":" + capabilities + ",\"rootUri\":" + json_string(root_uri) +
         "}";
}

TEST(LspIndex, ProgressRunsFromBeginToEndAndTheEndIsLogged) {
  TempTree tree;
  for (int i = 0; i < 40; ++i)
    tree.write("pkg/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    pass\n");
  LogCapture log("app.lsp.server");
  LspClient client;
  client.call("initialize", initialize_params(kProgressCapability, tree.uri()));
  client.notify("initialized", "{}");
  client.wait_indexed();

  const std::vector<LspMessage> created = client.server_requests("window/workDoneProgress/create");
  ASSERT_EQ(created.size(), 1u);
  const std::string token = created[0]["params"]["token"].GetString();
  std::vector<std::string> kinds;
  int last_percentage = -1;
  for (const LspMessage& p : client.notifications("$/progress")) {
    EXPECT_EQ(p["params"]["token"].GetString(), token);
    const auto& value = p["params"]["value"];
    kinds.emplace_back(value["kind"].GetString());
    if (value.HasMember("percentage")) {
      EXPECT_GE(value["percentage"].GetInt(), last_percentage) << "progress went back";
      EXPECT_LE(value["percentage"].GetInt(), 100);
      last_percentage = value["percentage"].GetInt();
    }
    if (kinds.back() == "end") {
      EXPECT_STREQ(value["message"].GetString(), "40 files indexed");
    }
  }
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "begin");
  EXPECT_EQ(kinds.back(), "end");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "end"), 1);

  const std::vector<std::string> lines = log.lines();
  const auto indexed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Indexed 40 Python files (") != std::string::npos &&
           l.find(" of 1 workspace folders in ") != std::string::npos;
  });
  EXPECT_NE(indexed, lines.end());
}

TEST(LspIndex, WithoutProgressTheIndexStillCompletes) {
  TempTree tree;
  tree.write("lib.py", "def f():\n    pass\n");
  tree.write("app.py", "from lib import f\nf()\n");
  LspClient client;
  client.call("initialize", initialize_params("{}", tree.uri()));
  client.notify("initialized", "{}");
  // No token is asked for; the caller in app.py shows up once its file is indexed.
  const std::string params =
      "{\"textDocument\":{\"uri\":" + json_string(tree.uri("lib.py")) +
      "},\"position\":{\"line\":0,\"character\":4},\"context\":{\"includeDeclaration\":false}}";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t found = 0;
  while (found == 0 && std::chrono::steady_clock::now() < deadline) {
    const LspMessage refs = client.call("textDocument/references", params);
    found = refs.json->IsArray() ? refs.json->Size() : 0;
  }
  EXPECT_EQ(found, 1u);
  EXPECT_TRUE(client.server_requests("window/workDoneProgress/create").empty());
}

// Whatever the timing, an answer given while the progress shows says that the index is
// incomplete, one without that note lists every caller, and one given after the end has no note.
// (An index that completes before the client has made the progress token is complete before its
// progress begins: the answers in between are complete, and say nothing of indexing.)
TEST(LspIndex, IncomingCallsBeforeTheEndSayTheIndexIsIncomplete) {
  TempTree tree;
  tree.write("lib.py", "def target():\n    pass\n\ndef caller():\n    target()\n");
  for (int i = 0; i < 400; ++i) {
    tree.write("many/m" + std::to_string(i) + ".py", "from lib import target\n\ndef use():\n    target()\n");
  }
  LspClient client;
  client.call("initialize", initialize_params(kProgressCapability, tree.uri()));
  client.notify("initialized", "{}");
  client.open(tree.uri("lib.py"), "def target():\n    pass\n\ndef caller():\n    target()\n");
  const std::string item = client.call_hierarchy_item(tree.uri("lib.py"), 0, 5);
  ASSERT_FALSE(item.empty());
  const int early = client.request("callHierarchy/incomingCalls", "{\"item\":" + item + "}");
  const LspMessage early_answer = client.answer(early);
  client.wait_indexed();
  const LspMessage late_answer = client.call("callHierarchy/incomingCalls", "{\"item\":" + item + "}");

  const auto details = [](const rapidjson::Value& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls.GetArray()) {
      out.emplace_back(call["from"].HasMember("detail") ? call["from"]["detail"].GetString() : "");
    }
    return out;
  };
  const std::vector<LspMessage> progress = client.notifications("$/progress");
  ASSERT_FALSE(progress.empty());
  const bool answered_while_shown =
      progress.front().arrived < early_answer.arrived && early_answer.arrived < progress.back().arrived;
  bool noted = false;
  for (const std::string& detail : details(early_answer["result"])) {
    noted = noted || detail.find("indexing: ") != std::string::npos;
    if (answered_while_shown) {
      EXPECT_NE(detail.find("indexing: "), std::string::npos) << detail;
    }
  }
  if (!noted) {
    EXPECT_EQ(early_answer["result"].Size(), 401u) << "an answer without the note is complete";
  }
  ASSERT_TRUE(late_answer.json->IsArray());
  EXPECT_EQ(late_answer.json->Size(), 401u);  // caller() and the 400 use()
  for (const std::string& detail : details(*late_answer.json))
    EXPECT_EQ(detail.find("indexing"), std::string::npos);
}

TEST(LspIndex, FilesThatCannotBeReadAreSkippedWithOneLineEach) {
  TempTree tree;
  tree.write("good.py", "def f():\n    pass\n");
  tree.write("big.py", std::string(2000, '#'));
  ASSERT_EQ(::mkfifo(tree.path("pipe.py").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;  // root reads whatever the mode says
  tree.write("locked.py", "def g():\n    pass\n");
  ASSERT_EQ(::chmod(tree.path("locked.py").c_str(), 0), 0);

  LogCapture log(std::vector<std::string>{"app.lsp.workspace_scan", "app.lsp.background_index"});
  lsp::ScanLimits limits;
  limits.max_file_bytes = 1000;
  LspClient client(limits);
  client.initialize("{}", tree.uri());  // returns once the index is complete: nothing hangs

  const std::vector<std::string> lines = log.lines();
  const auto count = [&](const std::string& needle) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(count("big.py"), 1);
  EXPECT_EQ(count("pipe.py: not a regular file"), 1);
  EXPECT_EQ(count("locked.py: Permission denied"), root ? 0 : 1);
  EXPECT_EQ(count("good.py"), 0);
  const std::vector<LspMessage> progress = client.notifications("$/progress");
  // good.py and locked.py were listed; the others never were.
  EXPECT_STREQ(progress.back()["params"]["value"]["message"].GetString(), "2 files indexed");
}

bool logged(const LogCapture& log, const std::string& needle) {
  const std::vector<std::string> lines = log.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// The callers of `name` (defined at line 0 of `uri`) as "file line:character" lines, sorted.
std::vector<std::string> callers(LspClient& client, const std::string& uri) {
  const std::string item = client.call_hierarchy_item(uri, 0, 5);
  if (item.empty()) return {};
  const LspMessage calls = client.call("callHierarchy/incomingCalls", "{\"item\":" + item + "}");
  std::vector<std::string> out;
  for (const auto& call : calls.json->GetArray()) {
    const std::string from = call["from"]["uri"].GetString();
    for (const auto& r : call["fromRanges"].GetArray()) {
      out.push_back(from.substr(from.rfind('/') + 1) + " " + std::to_string(r["start"]["line"].GetInt()) +
                    ":" + std::to_string(r["start"]["character"].GetInt()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LspIndex, ARestartReadsUnchangedFilesFromTheDiskCache) {
  TempTree tree;
  tree.write("lib.py", "def target():\n    pass\n");
  for (int i = 0; i < 20; ++i) {
    // Texts of their own: the cache keeps one entry per text.
    tree.write("m" + std::to_string(i) + ".py",
               "from lib import target\n\ndef use" + std::to_string(i) + "():\n    target()\n");
  }
  LogCapture log(std::vector<std::string>{"app.lsp.server", "app.lsp.background_index"});
  LspClient first;
  first.initialize("{}", tree.uri());
  const std::vector<std::string> cold = callers(first, tree.uri("lib.py"));
  ASSERT_EQ(cold.size(), 20u);
  // Each analysis is written to the cache before it reaches the index.
  const std::string cache = first.cache_home() + "/zorbel";

  // One file changed, and one entry torn: both are parsed again, the rest read.
  tree.write("m0.py", "from lib import target\n\n\ndef use0():\n    target()\n");
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache)) {
    if (e.is_regular_file()) entries.push_back(e.path());
  }
  ASSERT_EQ(entries.size(), 21u);
  std::sort(entries.begin(), entries.end());
  std::filesystem::resize_file(entries.front(), std::filesystem::file_size(entries.front()) / 2);

  LspClient second;
  ::setenv("XDG_CACHE_HOME", first.cache_home().c_str(), 1);
  second.initialize("{}", tree.uri());
  EXPECT_TRUE(logged(log, "Indexed 21 Python files ("));
  EXPECT_TRUE(logged(log, "bytes, 19 from the disk cache) of 1 workspace folders"));
  std::vector<std::string> warm = callers(second, tree.uri("lib.py"));
  // m0.py gained a line above its call.
  std::vector<std::string> expected = cold;
  std::replace(expected.begin(), expected.end(), std::string("m0.py 3:4"), std::string("m0.py 4:4"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(warm, expected);
}

TEST(LspIndex, TheDiskCacheCanBeTurnedOff) {
  TempTree tree;
  tree.write("lib.py", "def target():\n    pass\n");
  LogCapture log("app.lsp.server");
  LspClient client;
  client.call("initialize", "{\"processId\":null,\"capabilities\":" + std::string(kProgressCapability) +
                                ",\"rootUri\":" + json_string(tree.uri()) +
                                ",\"initializationOptions\":{\"indexCache\":false}}");
  client.notify("initialized", "{}");
  client.wait_indexed();
  EXPECT_TRUE(logged(log, "Indexed 1 Python files ("));
  EXPECT_FALSE(std::filesystem::exists(client.cache_home() + "/zorbel"));
}

// The unused-function messages of the last publication for `uri`.
std::vector<std::string> hints_in(const LspMessage& m) {
  std::vector<std::string> out;
  for (const auto& d : m["params"]["diagnostics"].GetArray()) out.emplace_back(d["message"].GetString());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LspIndex, ABurstOfKeystrokesGivesOneComputationOfHints) {
  TempTree tree;
  LspClient client;
  client.initialize("{}", tree.uri());
  const std::string uri = tree.uri("burst.py");
  client.open(uri, "");
  client.notifications("textDocument/publishDiagnostics", 1);
  // Twenty keystrokes, each adding a function nothing calls: each text has hints of its own.
  std::string text;
  for (int i = 0; i < 20; ++i) {
    const std::string added = "def f" + std::to_string(i) + "():\n    pass\n";
    const int line = 2 * i;
    client.notify("textDocument/didChange",
                  "{\"textDocument\":{\"uri\":" + json_string(uri) + ",\"version\":" + std::to_string(i + 2) +
                      "},\"contentChanges\":[{\"range\":{\"start\":{\"line\":" + std::to_string(line) +
                      ",\"character\":0},\"end\":{\"line\":" + std::to_string(line) +
                      ",\"character\":0}},\"text\":" + json_string(added) + "}]}");
    text += added;
  }
  // The last publication is of the last text and its version.
  std::vector<LspMessage> published;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    published = client.notifications("textDocument/publishDiagnostics", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (published.back()["params"]["version"].GetInt() != 21 &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(published.back()["params"]["version"].GetInt(), 21);
  EXPECT_EQ(hints_in(published.back()).size(), 20u);
  // Keystrokes that come faster than the quiet spell are worked out together: far fewer
  // publications than keystrokes (one when the machine keeps up).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t after_open = client.notifications("textDocument/publishDiagnostics").size() - 1;
  EXPECT_LE(after_open, 3u);
}

}  // namespace
}  // namespace zorbel::test

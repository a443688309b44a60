// The workspace: which files are read, within which bounds, and how the index follows edits,
// saves, watched-file events and closes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/lsp/uri.h"
#include "app/lsp/workspace_scan.h"
#include "support/log_capture.h"
#include "support/lsp_client.h"
#include "support/temp_tree.h"

namespace zorbel::test {
namespace {

// The files a listing of `tree` finds, relative to it, and the listing's totals.
struct Listing {
  std::vector<std::string> files;
  lsp::ListingTotals totals;
};
// Lists a single root and shortens each path for easy comparison.
Listing list(const TempTree& tree, const lsp::ScanLimits& limits) {
  Listing out;
  out.totals = lsp::list_workspace({tree.root()}, limits, [&](lsp::ListedFile f) {
    // Cuts off the root and its slash by length, so tree.root() has to be spelt as the listing
    // spells it: listed paths are real paths.
    out.files.push_back(f.path.substr(tree.root().size() + 1));
  });
  return out;
}

TEST(LspWorkspaceScan, ReadsPythonFilesAndSkipsWhatIsNotTheProject) {
  TempTree tree;
  // Most of these directories are skipped by name. env has an ordinary name, and what marks it as
  // a virtual environment is the pyvenv.cfg inside it.
  for (const char* path :
       {"a.py", "pkg/b.py", "pkg/notes.txt", ".git/c.py", "node_modules/d.py", "pkg/__pycache__/e.py",
        "lib/site-packages/f.py", ".venv/g.py", "env/pyvenv.cfg", "env/h.py"}) {
    tree.write(path, "def f():\n    pass\n");
  }
  // Editors drop a byte order mark; so does the scan, or the first line's columns shift.
  tree.write("bom.py",
             "\xEF\xBB\xBF"
             "def f():\n    pass\n");
  // A link back up the tree, and a second name for a file: each is listed once.
  ASSERT_EQ(::symlink(tree.root().c_str(), tree.path("pkg/loop").c_str()), 0);
  // z.py leads to a.py, which is listed under its real name alone. The loop link must not send the
  // walk round the tree again.
  ASSERT_EQ(::symlink(tree.path("a.py").c_str(), tree.path("z.py").c_str()), 0);
  const Listing scan = list(tree, {});
  EXPECT_EQ(scan.files, (std::vector<std::string>{"a.py", "bom.py", "pkg/b.py"}));
  // The three bytes of the mark are gone, so "def" starts at column 0.
  EXPECT_EQ(lsp::read_python_file(tree.path("bom.py"), 1000), "def f():\n    pass\n");
  EXPECT_FALSE(scan.totals.file_limit_hit);
  EXPECT_FALSE(scan.totals.byte_limit_hit);
}

// A file's listed path is its real one however the walk reached it: through a root given by a
// link, a linked directory, a linked file, or none.
TEST(LspWorkspaceScan, ListedPathsAreRealPaths) {
  TempTree tree;
  tree.write("real/ws/a.py", "x = 1\n");
  tree.write("real/ws/pkg/b.py", "x = 1\n");
  tree.write("outer/lib/c.py", "x = 1\n");
  tree.write("outer/d.py", "x = 1\n");
  ASSERT_EQ(::symlink("real/ws", tree.path("root").c_str()), 0);
  // A relative link is resolved from the directory that holds it: from real/ws, "../../outer/lib"
  // is outer/lib at the top of the tree. Both of these links therefore lead out of the root being
  // listed.
  ASSERT_EQ(::symlink("../../outer/lib", tree.path("real/ws/lib").c_str()), 0);
  ASSERT_EQ(::symlink("../../outer/d.py", tree.path("real/ws/e.py").c_str()), 0);
  std::vector<std::string> paths;
  lsp::list_workspace({tree.path("root")}, {}, [&](lsp::ListedFile f) { paths.push_back(f.path); });
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // on its real path.
  const std::string real = lsp::canonical_path(tree.root());
  // The order follows the names met on the walk, not the real paths: the files a.py and e.py
  // first, then the directories lib and pkg. That is why outer/d.py, reached as e.py, stands
  // second.
  EXPECT_EQ(paths, (std::vector<std::string>{real + "/real/ws/a.py", real + "/outer/d.py",
                                             real + "/outer/lib/c.py", real + "/real/ws/pkg/b.py"}));
}

TEST(LspWorkspaceScan, BoundsOnFilesAndBytesStopTheScan) {
  TempTree tree;
  tree.write("a.py", std::string(100, '#'));
  tree.write("b.py", std::string(100, '#'));
  tree.write("c.py", std::string(5000, '#'));
  struct Case {
    lsp::ScanLimits limits;
    std::vector<std::string> files;
    bool file_limit;
    bool byte_limit;
    std::size_t too_large;
  };
  // The first case stops after one file. In the second, a.py takes 100 of the 150 bytes, so b.py
  // no longer fits and the scan ends there. In the third, c.py with 5000 bytes exceeds the 1000
  // allowed for one file: it is counted in too_large, and neither of the scan's limits is reported
  // as hit.
  const std::vector<Case> cases = {
      {{1, 1 << 20, 1 << 20, 64}, {"a.py"}, true, false, 0},
      {{100, 150, 1 << 20, 64}, {"a.py"}, false, true, 0},
      {{100, 1 << 20, 1000, 64}, {"a.py", "b.py"}, false, false, 1},
  };
  for (const Case& c : cases) {
    const Listing scan = list(tree, c.limits);
    EXPECT_EQ(scan.files, c.files);
    EXPECT_EQ(scan.totals.file_limit_hit, c.file_limit);
    EXPECT_EQ(scan.totals.byte_limit_hit, c.byte_limit);
    EXPECT_EQ(scan.totals.too_large, c.too_large);
  }
}

TEST(LspWorkspaceScan, AFileThatCannotBeReadSaysWhy) {
  TempTree tree;
  tree.write("big.py", std::string(2000, '#'));
  tree.write("notes.txt", "x");
  // Makes a directory whose name ends in .py, so the name alone is not enough to take it for a
  // file.
  tree.write("dir.py/inner.py", "x");
  // Opening a pipe for reading normally waits for a writer, and there is none here: a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(tree.path("pipe.py").c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"gone.py", "gone"},
      {"pipe.py", "not a regular file"},  // and the read does not block
      {"dir.py", "not a regular file"},
      {"big.py", "larger than 1000 bytes"},
      {"notes.txt", "not a Python file"},
  };
  for (const Case& c : cases) {
    // New for each case, so a reason left by an earlier case cannot satisfy this one.
    std::string why;
    EXPECT_FALSE(lsp::read_python_file(tree.path(c.file), 1000, &why).has_value()) << c.file;
    EXPECT_EQ(why, c.why) << c.file;
  }
}

// The unused-function messages last published for `uri`.
std::vector<std::string> last_hints(LspClient& client, const std::string& uri, std::size_t at_least = 1) {
  std::vector<std::string> names;
  // Tells an empty list that was published from no publication at all. Both would otherwise return
  // an empty vector.
  bool seen = false;
  // at_least counts the publications for all documents since the session began, not just those for
  // uri. Callers must therefore allow for what other open documents publish.
  for (const LspMessage& n : client.notifications("textDocument/publishDiagnostics", at_least)) {
    if (n["params"]["uri"].GetString() != uri) continue;
    seen = true;
    // Each publication replaces the document's earlier hints, so only the last one may remain.
    names.clear();
    for (const auto& d : n["params"]["diagnostics"].GetArray()) names.emplace_back(d["message"].GetString());
  }
  EXPECT_TRUE(seen) << "nothing published for " << uri;
  // Sorted so that callers need not depend on the order in which the server lists the hints.
  std::sort(names.begin(), names.end());
  return names;
}

// Waits (up to 20 s) until `done` holds: for what the server does in the background.
void eventually(const std::function<bool()>& done) {
  // Uses the steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Records a failure without ending the test, so the caller's own checks still run and show
      // the state that was reached.
      ADD_FAILURE() << "timed out";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The exact wording of the hint, so these tests also pin the message that users see.
std::string unused(const std::string& name) {
  return "Unused function '" + name + "' (0 callers) - safe to delete?";
}

// Parameters of a didChange with one ranged edit. The positions count from 0 in the session's
// encoding, and json_string escapes the text, so line breaks and quotes may be passed as they are.
std::string change(const std::string& uri, int version, int line, int character, int end_line,
                   int end_character, const std::string& text) {
  return "{\"textDocument\":{\"uri\":" + json_string(uri) + ",\"version\":" + std::to_string(version) +
         "},\"contentChanges\":[{\"range\":{\"start\":{\"line\":" + std::to_string(line) +
         ",\"character\":" + std::to_string(character) + "},\"end\":{\"line\":" + std::to_string(end_line) +
         ",\"character\":" + std::to_string(end_character) + "}},\"text\":" + json_string(text) + "}]}";
}

// lib.py stays open throughout, and its hints show which text of app.py the index holds: a
// function is unused when that text does not call it.
TEST(LspWorkspace, OpenTextWinsOverTheDiskAndClosingGoesBackToIt) {
  TempTree tree;
  tree.write("lib.py", "def used():\n    pass\n\ndef spare():\n    pass\n");
  tree.write("app.py", "used()\n");
  LspClient client;
  client.initialize("{}", tree.uri());
  const std::string lib = tree.uri("lib.py");
  const std::string app = tree.uri("app.py");
  client.open(lib, "def used():\n    pass\n\ndef spare():\n    pass\n");
  // app.py has not been opened yet, so it is the copy on disk, read by the workspace scan, that
  // keeps used off the list.
  EXPECT_EQ(last_hints(client, lib), (std::vector<std::string>{unused("spare")}));

  // app.py opened with a text that calls spare instead: the open text counts, not the disk.
  client.open(app, "spare()\n");
  // The count is 3 because it covers both documents: lib.py published once before, and opening
  // app.py brings two more.
  EXPECT_EQ(last_hints(client, lib, 3), (std::vector<std::string>{unused("used")}));
  // Edited to call both.
  client.notify("textDocument/didChange", change(app, 2, 1, 0, 1, 0, "used()\n"));
  EXPECT_EQ(last_hints(client, lib, 4), (std::vector<std::string>{}));
  // Closed: the disk's app.py calls only used.
  client.notify("textDocument/didClose", "{\"textDocument\":{\"uri\":" + json_string(app) + "}}");
  // Closing app.py also brings two publications, hence 6 after 4. Waiting for fewer could return
  // the hints from before the close.
  EXPECT_EQ(last_hints(client, lib, 6), (std::vector<std::string>{unused("spare")}));
}

// Each step changes new.py on disk and then tells the server, and each one flips whether f is
// called. A missed notice would therefore leave the previous hints and fail. Only lib.py is open,
// so the expected count grows by one a step.
TEST(LspWorkspace, WatchedFileEventsAndSavesFollowTheDisk) {
  TempTree tree;
  tree.write("lib.py", "def f():\n    pass\n");
  LspClient client;
  client.initialize(R"({"workspace":{"didChangeWatchedFiles":{"dynamicRegistration":true}}})", tree.uri());
  const std::string lib = tree.uri("lib.py");
  client.open(lib, "def f():\n    pass\n");
  EXPECT_EQ(last_hints(client, lib), (std::vector<std::string>{unused("f")}));

  tree.write("new.py", "f()\n");
  // The event types are LSP's: 1 for created, 2 for changed and 3 for deleted.
  client.notify("workspace/didChangeWatchedFiles",
                "{\"changes\":[{\"uri\":" + json_string(tree.uri("new.py")) + ",\"type\":1}]}");
  EXPECT_EQ(last_hints(client, lib, 2), (std::vector<std::string>{}));

  tree.write("new.py", "g()\n");
  // new.py was never opened, so the server has no text of its own for it and has to read the saved
  // file from disk.
  client.notify("textDocument/didSave",
                "{\"textDocument\":{\"uri\":" + json_string(tree.uri("new.py")) + "}}");
  EXPECT_EQ(last_hints(client, lib, 3), (std::vector<std::string>{unused("f")}));

  tree.write("new.py", "f()\n");
  client.notify("workspace/didChangeWatchedFiles",
                "{\"changes\":[{\"uri\":" + json_string(tree.uri("new.py")) + ",\"type\":2}]}");
  EXPECT_EQ(last_hints(client, lib, 4), (std::vector<std::string>{}));

  ::unlink(tree.path("new.py").c_str());
  // The deletion must take the call in new.py out of the index, which leaves f unused again.
  client.notify("workspace/didChangeWatchedFiles",
                "{\"changes\":[{\"uri\":" + json_string(tree.uri("new.py")) + ",\"type\":3}]}");
  EXPECT_EQ(last_hints(client, lib, 5), (std::vector<std::string>{unused("f")}));
}

// If one file were held under two keys, its call would be counted twice. If a close or an event
// missed the key, the index would be left with a stale or a missing entry.
TEST(LspWorkspace, AFileHasOneKeyWhateverNameReachesIt) {
  TempTree tree;
  tree.write("ws/src/a.py", "def f():\n    pass\n\nf()\n");
  tree.write("ws/b.py", "f()\n");
  tree.write("outside.py", "f()\n");
  // lib is a second name for the directory src, so ws/lib/a.py and ws/src/a.py are the same file.
  ASSERT_EQ(::symlink("src", tree.path("ws/lib").c_str()), 0);
  LspClient client;
  // The workspace root is ws and not the whole tree, which puts outside.py beyond it.
  client.initialize("{}", "file://" + tree.path("ws"));
  const std::string a = tree.uri("ws/src/a.py");
  const auto calls_of_f = [&](const std::string& uri) {
    const LspMessage refs =
        client.call("textDocument/references", "{\"textDocument\":{\"uri\":" + json_string(uri) +
                                                   "},\"position\":{\"line\":0,\"character\":4},\"context\":{"
                                                   "\"includeDeclaration\":false}}");
    EXPECT_TRUE(refs.json->IsArray()) << refs.text;
    // Returns 0 for an answer that is no array, since the check above has already recorded the
    // failure and Size() needs an array.
    return refs.json->IsArray() ? refs.json->Size() : 0u;
  };
  const auto event = [&](const std::string& uri) {
    client.notify("workspace/didChangeWatchedFiles",
                  "{\"changes\":[{\"uri\":" + json_string(uri) + ",\"type\":1}]}");
  };
  const auto close = [&](const std::string& uri) {
    client.notify("textDocument/didClose", "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}");
  };
  // The steps share one session and build on each other, so their order matters: a document opened
  // under one name is closed under another. Only "scanned" does nothing, to test the index as the
  // first scan left it.
  struct Step {
    std::string what;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"scanned", [] {}},
      {"opened", [&] { client.open(a, "def f():\n    pass\n\nf()\n"); }},
      {"closed", [&] { close(a); }},
      {"opened through the link",
       [&] { client.open(tree.uri("ws/lib/a.py"), "def f():\n    pass\n\nf()\n"); }},
      {"closed through a path with dots", [&] { close(tree.uri("ws/lib/../src/./a.py")); }},
      {"event for a path with dots", [&] { event(tree.uri("ws/lib/../src/a.py")); }},
      {"event for a file outside", [&] { event(tree.uri("ws/src/../../outside.py")); }},
  };
  // The call in a.py and the one in b.py, whichever name is asked about.
  for (const Step& step : steps) {
    step.act();
    // Still 2 after the last step: outside.py calls f as well, but an event for a file beyond the
    // root must not bring it in, or the count would be 3.
    EXPECT_EQ(calls_of_f(a), 2u) << step.what;
    EXPECT_EQ(calls_of_f(tree.uri("ws/lib/a.py")), 2u) << step.what;
  }
}

TEST(LspWorkspace, FilesThatAppearLaterStayWithinTheBounds) {
  struct Case {
    std::size_t max_files;
    std::size_t max_bytes;
    std::size_t sites;  // calls of f found after new.py appeared
  };
  // lib.py is one file of 18 bytes and new.py adds 4 bytes. Two files fit the first case. In the
  // second, lib.py already uses up the one file allowed. In the third, 22 bytes would exceed the
  // 20.
  const std::vector<Case> cases = {{2, 1 << 20, 1}, {1, 1 << 20, 0}, {2, 20, 0}};
  for (const Case& c : cases) {
    TempTree tree;
    tree.write("lib.py", "def f():\n    pass\n");
    lsp::ScanLimits limits;
    limits.max_files = c.max_files;
    limits.max_total_bytes = c.max_bytes;
    LspClient client(limits);
    client.initialize("{}", tree.uri());
    // Starts capturing before the event is sent, so that the line logged on a refusal cannot be
    // missed.
    LogCapture log("app.lsp.server");
    tree.write("new.py", "f()\n");
    client.notify("workspace/didChangeWatchedFiles",
                  "{\"changes\":[{\"uri\":" + json_string(tree.uri("new.py")) + ",\"type\":1}]}");
    // The file is read in the background: wait until it is in the index or refused.
    std::size_t sites = 0;
    eventually([&] {
      const LspMessage refs = client.call("textDocument/references",
                                          "{\"textDocument\":{\"uri\":" + json_string(tree.uri("lib.py")) +
                                              "},\"position\":{\"line\":0,\"character\":4},\"context\":{"
                                              "\"includeDeclaration\":false}}");
      sites = refs.json->IsArray() ? refs.json->Size() : 0;
      const std::vector<std::string> lines = log.lines();
      // No calls found can mean that the file was refused or that it has not been read yet. The
      // log line tells the two apart, so a refusal ends the wait at once instead of after 20
      // seconds.
      const bool refused = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Not indexing") != std::string::npos;
      });
      return sites > 0 || refused;
    });
    // Compared after the wait, because a refusal also ends it: a file refused where it should fit
    // shows up here as 0 instead of 1.
    EXPECT_EQ(sites, c.sites) << c.max_files << " files, " << c.max_bytes << " bytes";
  }
}

TEST(LspWorkspace, ServerAsksToWatchPythonFilesOnlyWhenTheClientCanRegister) {
  // Both kinds of client are tried, since a server must not send a registration to a client that
  // has not announced support for it.
  for (const bool dynamic : {false, true}) {
    TempTree tree;
    LspClient client;
    client.initialize(
        dynamic ? R"({"workspace":{"didChangeWatchedFiles":{"dynamicRegistration":true}}})" : "{}",
        tree.uri());
    // Answered after initialized was handled, so any registration has arrived before it.
    client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///none.py"}})");
    const std::vector<LspMessage> asked = client.server_requests("client/registerCapability");
    ASSERT_EQ(asked.size(), dynamic ? 1u : 0u);
    // Without the capability nothing was asked, so asked[0] below would not exist.
    if (!dynamic) continue;
    const auto& registration = asked[0]["params"]["registrations"][0];
    EXPECT_STREQ(registration["method"].GetString(), "workspace/didChangeWatchedFiles");
    EXPECT_STREQ(registration["registerOptions"]["watchers"][0]["globPattern"].GetString(), "**/*.py");
  }
}

// `text` with every line feed replaced by `line_break`.
std::string with_breaks(std::string text, const std::string& line_break) {
  // The search goes on after the inserted break. Both "\n" and "\r\n" contain a line feed, so
  // searching again from the same place would find it for ever.
  for (std::size_t at = text.find('\n'); at != std::string::npos;
       at = text.find('\n', at + line_break.size()))
    text.replace(at, 1, line_break);
  return text;
}

// Edits through didChange give the same answers as opening the final text afresh, whichever
// line breaks the text has (LSP, like Python, ends a line at LF, CRLF and a lone CR).
TEST(LspWorkspace, ChangedDocumentAnswersAsAFreshOpenOfItsText) {
  // The positions below are the same for all three breaks, because they count lines and characters
  // within a line. Only the breaks in the texts differ.
  for (const std::string br : {"\n", "\r\n", "\r"}) {
    // PrintToString writes the break in escaped form, so a failure message shows which one was
    // used.
    SCOPED_TRACE(testing::PrintToString(br));
    const std::string start = with_breaks("def a():\n    b()\n\ndef b():\n    pass\n", br);
    const std::vector<std::string> changes = {
        change("file:///w/doc.py", 2, 4, 4, 4, 8, "c("),
        change("file:///w/doc.py", 3, 4, 6, 4, 6, ")"),
        change("file:///w/doc.py", 4, 1, 4, 1, 4, "s = '😀'; "),  // UTF-16: the emoji counts two
        change("file:///w/doc.py", 5, 1, 14, 1, 15, "a"),        // replaces the b after the emoji
        change("file:///w/doc.py", 6, 5, 0, 5, 0, with_breaks("\ndef c():\n    b()\n", br)),
    };
    // Written out by hand instead of computed from the changes, so a mistake in applying them
    // cannot hide in the expected text.
    const std::string final_text =
        with_breaks("def a():\n    s = '😀'; a()\n\ndef b():\n    c()\n\ndef c():\n    b()\n", br);
    const auto answers = [](LspClient& client) {
      std::vector<std::string> out;
      out.push_back(
          client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///w/doc.py"}})").text);
      for (const char* at :
           {R"({"line":0,"character":4})", R"({"line":1,"character":15})", R"({"line":3,"character":4})"}) {
        out.push_back(
            client
                .call("textDocument/documentHighlight",
                      std::string(R"({"textDocument":{"uri":"file:///w/doc.py"},"position":)") + at + "}")
                .text);
      }
      return out;
    };
    LspClient edited;
    edited.initialize();
    edited.open("file:///w/doc.py", start);
    // Sent without waiting in between, so the server may take in several changes before it
    // analyses. The requests made by answers must still see the last one.
    for (const std::string& c : changes) edited.notify("textDocument/didChange", c);
    LspClient fresh;
    fresh.initialize();
    fresh.open("file:///w/doc.py", final_text);
    const std::vector<std::string> got = answers(edited);
    const std::vector<std::string> want = answers(fresh);
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Ids differ by nothing: both clients sent the same requests in the same order.
      EXPECT_EQ(got[i], want[i]);
    }
    // The highlight on the recursive call `a()` after the emoji found it (UTF-16 column 15).
    EXPECT_NE(got[2].find("\"character\":14"), std::string::npos) << got[2];
    // The lenses stand on the lines of the three definitions.
    for (const char* line : {"\"line\":0", "\"line\":3", "\"line\":6"})
      EXPECT_NE(got[0].find(line), std::string::npos) << got[0];
  }
}

}  // namespace
}  // namespace zorbel::test

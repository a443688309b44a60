// The protocol's edges, through a real session over pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/lsp/framing.h"
#include "support/lsp_client.h"

namespace zorbel::test {
namespace {

// Gives 0 when there is no error, which cannot be mistaken for a code the tests expect, since
// those are all negative.
int error_code(const LspMessage& m) { return m.has("error") ? m["error"]["code"].GetInt() : 0; }

// Each block runs a session of its own, because a session ends only once. The status tells an
// orderly end from an abrupt one: shutdown then exit gives 0, while exit alone or a closed input
// gives 1.
TEST(LspSession, ExitStatusIsZeroOnlyAfterShutdown) {
  {
    LspClient client;
    client.initialize();
    EXPECT_TRUE(client.call("shutdown", "null").json->IsNull());
    client.notify("exit", "{}");
    EXPECT_EQ(client.finish(), 0);
  }
  {
    LspClient client;
    client.initialize();
    client.notify("exit", "{}");
    EXPECT_EQ(client.finish(), 1);
  }
  {
    LspClient client;  // the input ends without exit
    client.initialize();
    EXPECT_EQ(client.finish(), 1);
  }
}

// The codes tell the two refusals apart: -32002 is LSP's "server not initialized", and -32600 is
// JSON-RPC's "invalid request", given for a second initialize and for a request after shutdown.
TEST(LspSession, RequestsOutsideTheLifecycleAreRefused) {
  LspClient client;
  // Has to come before initialize, since a session cannot go back to its uninitialized state.
  EXPECT_EQ(error_code(client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///a.py"}})")),
            -32002);
  client.initialize();
  EXPECT_EQ(error_code(client.call("initialize", R"({"capabilities":{}})")), -32600);
  client.call("shutdown", "null");
  EXPECT_EQ(error_code(client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///a.py"}})")),
            -32600);
}

// Sends everything through one session, so each later answer also shows that the earlier bad input
// did not end the session or leave it out of step.
TEST(LspSession, BadMessagesAreAnsweredAndNeverFatal) {
  LspClient client;
  client.initialize();
  struct Case {
    std::string body;
    int code;
  };
  // Text that does not parse gives -32700, and JSON that parses but is no valid request gives
  // -32600. A repeated key counts as the first kind. Two bodies name shutdown: had either taken
  // effect, the codeLens calls further down would be refused with -32600.
  const std::vector<Case> cases = {
      {"{not json", -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", -32700},  // a key twice
      {"[1,2]", -32600},
      {R"({"method":"shutdown"})", -32600},  // no jsonrpc
      {R"({"jsonrpc":"2.0","id":1.5,"method":"shutdown"})", -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})", -32600},
  };
  for (const Case& c : cases) {
    client.send(c.body);
    const LspMessage m = client.next_message();
    EXPECT_EQ(error_code(m), c.code) << c.body << " -> " << m.text;
    // The id is null even where the body has a usable one, as the case with a repeated key does
    // with id 1.
    EXPECT_TRUE(m["id"].IsNull()) << m.text;
  }
  // The length is not a number and no body follows, so the next frame starts right after the blank
  // line.
  client.send_raw("Content-Length: nine\r\n\r\n");
  EXPECT_EQ(error_code(client.next_message()), -32700);
  // A body after a length that is unusable or over the bound is skipped, never waited for nor
  // read as a header: one error, then the next frames are answered.
  for (const std::string bad : {"Content-Length: -1\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}",
                                "Content-Length: 9223372036854775808\r\n\r\n{}"}) {
    // The first length is negative, and its body looks like a good request with id 1, yet the
    // frame must yield just the parse error. The second length is 2^63, one more than a signed
    // 64-bit integer holds.
    client.send_raw(bad);
    EXPECT_EQ(error_code(client.next_message()), -32700) << bad;
    // Several calls in a row, because a reader that lost its place in the stream could still get
    // one frame right by chance.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(
          client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///a.py"}})").json->IsArray())
          << bad;
    }
  }

  // Unknown methods, bad parameters: an error for a request, silence for a notification.
  EXPECT_EQ(error_code(client.call("no/such/method", "{}")), -32601);
  // The method is known but the document has no uri, so the code is -32602 (invalid parameters),
  // not -32601 (unknown method). The negative line in the next request is refused the same way.
  EXPECT_EQ(error_code(client.call("textDocument/documentHighlight", R"({"textDocument":{}})")), -32602);
  EXPECT_EQ(error_code(client.call(
                "textDocument/references",
                R"({"textDocument":{"uri":"file:///a.py"},"position":{"line":-1,"character":0}})")),
            -32602);
  // Neither notification has an id to answer to. An unknown method and a didOpen without its
  // document must both be dropped without disturbing the requests that follow.
  client.notify("no/such/notification", "{}");
  client.notify("textDocument/didOpen", "{}");
  // Still serving.
  client.open("file:///w/a.py", "def f():\n    pass\n");
  EXPECT_TRUE(
      client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///w/a.py"}})").json->IsArray());
}

TEST(LspSession, AMessageSplitAcrossWritesIsReadWhole) {
  LspClient client;
  client.initialize();
  const std::string body = R"({"jsonrpc":"2.0","id":77,"method":"shutdown","params":null})";
  const std::string framed = lsp::frame_message(body);
  // The cuts fall at bytes 9 and 29. With a header of just "Content-Length: 59" and its blank
  // line, 22 bytes, the first lands inside the header's name and the second 7 bytes into the body,
  // so both parts arrive in pieces.
  client.send_raw(framed.substr(0, 9));
  client.send_raw(framed.substr(9, 20));
  client.send_raw(framed.substr(29));
  const LspMessage m = client.answer(77);
  // The result of shutdown is null, so the test asks whether the member is there and not what it
  // holds.
  EXPECT_TRUE(m.has("result")) << m.text;
}

TEST(LspSession, ACancelledRequestIsAnsweredWithRequestCancelled) {
  LspClient client;
  client.initialize();
  client.open("file:///w/a.py", "def f():\n    f()\n");
  // The cancellation is read as soon as it arrives, before the request it names is handled.
  client.notify("$/cancelRequest", R"({"id":2})");
  // Ids may be numbers or strings, and a cancellation has to match its request by both type and
  // value.
  client.notify("$/cancelRequest", R"({"id":"s"})");
  const int id = client.request("textDocument/codeLens", R"({"textDocument":{"uri":"file:///w/a.py"}})");
  // initialize took id 1, so this request has to be 2. Otherwise the cancellation above would name
  // some other request and the next check would mean nothing.
  ASSERT_EQ(id, 2);
  EXPECT_EQ(error_code(client.answer(id)), -32800);
  // Reuses the id cancelled above. Being cancelled, this shutdown must not take effect either: the
  // codeLens call at the end would then get -32600 instead of an array.
  client.send(R"({"jsonrpc":"2.0","id":"s","method":"shutdown"})");
  const LspMessage string_id = client.next_message();
  EXPECT_EQ(error_code(string_id), -32800) << string_id.text;
  // A request that was not cancelled is answered.
  EXPECT_TRUE(
      client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///w/a.py"}})").json->IsArray());
}

TEST(LspSession, ChangesQueuedInABurstAreAnsweredInOrderWithTheRequestsBetweenThem) {
  // An inbox of a few hundred bytes: the reader waits for room again and again, and whole-text
  // changes replace the changes queued before them.
  LspClient client({}, {}, 512);
  client.initialize();
  const std::string uri = "file:///w/burst.py";
  client.open(uri, "def start():\n    pass\n");
  // Takes the changes as JSON already joined by commas, so that one notification can carry several
  // edits, as version 62 does.
  const auto change = [&](int version, const std::string& changes) {
    client.notify("textDocument/didChange", "{\"textDocument\":{\"uri\":" + json_string(uri) +
                                                ",\"version\":" + std::to_string(version) +
                                                "},\"contentChanges\":[" + changes + "]}");
  };
  const auto whole = [](const std::string& text) { return "{\"text\":" + json_string(text) + "}"; };
  // Character 4 is just past "def ", so the answer names whatever function the first line defines
  // at that point in the stream. It returns the request's id without waiting, which lets later
  // changes queue up behind it.
  const auto name_at_start = [&] {
    return client.request(
        "textDocument/prepareCallHierarchy",
        "{\"textDocument\":{\"uri\":" + json_string(uri) + "},\"position\":{\"line\":0,\"character\":4}}");
  };
  // The padding alone is 203 bytes, so three of these changes cannot fit together in an inbox of
  // 512.
  const std::string padding = "# " + std::string(200, '-') + "\n";
  for (int version = 2; version <= 60; ++version) {
    change(version, whole("def f" + std::to_string(version) + "():\n    pass\n" + padding));
  }
  // Must be answered from version 60, although versions 61 to 63 may be queued by the time it is
  // handled.
  const int f60 = name_at_start();
  // "f60" becomes "g" incrementally, then a whole text replaces it: the request sees only "h".
  change(61, R"({"range":{"start":{"line":0,"character":4},"end":{"line":0,"character":7}},"text":"g"})");
  // The edits in one notification apply in order: the whole text gives "def h():", then characters
  // 4 to 5 become "hh", which leaves "def hh():".
  change(62,
         whole("def h():\n    pass\n") + "," +
             R"({"range":{"start":{"line":0,"character":4},"end":{"line":0,"character":5}},"text":"hh"})");
  const int hh = name_at_start();
  // The range covers the two letters of "hh", so it gives "def k():" only if version 62 was fully
  // applied first.
  change(63, R"({"range":{"start":{"line":0,"character":4},"end":{"line":0,"character":6}},"text":"k"})");
  const int k = name_at_start();
  for (const auto& [id, name] :
       std::vector<std::pair<int, std::string>>{{f60, "f60"}, {hh, "hh"}, {k, "k"}}) {
    const LspMessage m = client.answer(id);
    // Fatal, because the next line indexes into the result.
    ASSERT_TRUE(m.has("result") && m["result"].IsArray()) << name << ": " << m.text;
    EXPECT_STREQ(m["result"][0]["name"].GetString(), name.c_str()) << m.text;
  }
  // The hints follow, for the last version.
  std::string last;
  // Waits up to 30 seconds (3000 tries of 10 ms). Hints for earlier versions may come first, so it
  // keeps the newest notification and stops once that one carries version 63.
  for (int tries = 0; tries < 3000 && last.find("\"version\":63") == std::string::npos; ++tries) {
    for (const LspMessage& n : client.notifications("textDocument/publishDiagnostics")) last = n.text;
    if (last.find("\"version\":63") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(last.find("\"version\":63"), std::string::npos) << last;
  // Nothing calls k, so the hint shows that the final text was analysed, not just that its version
  // number was passed on.
  EXPECT_NE(last.find("Unused function 'k'"), std::string::npos) << last;
}

// Keystrokes sent faster than they are analysed are analysed once, after the last: what every
// request after them sees is the analysis of the final text, the same as a fresh document's.
TEST(LspSession, AStreamOfKeystrokesEndsInTheAnalysisOfItsLastText) {
  const std::string uri = "file:///w/typed.py";
  const std::string start = "def used():\n    pass\n\n";
  const std::string typed = "def caller():\n    used()\n    helper(\n";  // ends half typed
  std::string text = start;
  LspClient client;
  client.initialize();
  client.open(uri, start);
  int line = 3;
  int character = 0;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const std::string piece(1, typed[i]);
    // Each keystroke inserts at an empty range. The 37 characters take versions 2 to 38.
    client.notify(
        "textDocument/didChange",
        "{\"textDocument\":{\"uri\":" + json_string(uri) + ",\"version\":" + std::to_string(i + 2) +
            "},\"contentChanges\":[{\"range\":{\"start\":{\"line\":" + std::to_string(line) +
            ",\"character\":" + std::to_string(character) + "},\"end\":{\"line\":" + std::to_string(line) +
            ",\"character\":" + std::to_string(character) + "}},\"text\":" + json_string(piece) + "}]}");
    text += piece;
    // Follows the cursor by hand. The typed text is ASCII, so one byte is one UTF-16 unit.
    if (typed[i] == '\n') {
      ++line;
      character = 0;
    } else {
      ++character;
    }
  }
  const std::string lenses_params = "{\"textDocument\":{\"uri\":" + json_string(uri) + "}}";
  const LspMessage streamed = client.call("textDocument/codeLens", lenses_params);

  LspClient fresh;
  fresh.initialize();
  fresh.open(uri, text);
  const LspMessage opened = fresh.call("textDocument/codeLens", lenses_params);
  ASSERT_TRUE(opened.json->IsArray());
  // One lens each for used and caller. helper is called but has no definition, and the unclosed
  // call must not cost caller its lens.
  EXPECT_EQ(opened.json->GetArray().Size(), 2u) << opened.text;
  // Compares the whole answers, ids included, which works because both clients send initialize and
  // then codeLens as their only requests.
  EXPECT_EQ(streamed.text, opened.text);
}

TEST(LspSession, HousekeepingRunsWhileTheClientIsQuiet) {
  // Declared before the client so that it outlives the session, whose clock holds a reference to
  // it. It is atomic because the session may read the clock while the test reads the count.
  std::atomic<int> clock_reads{0};
  LspClient client({}, {}, lsp::kDefaultInboxBytes, [&clock_reads] {
    ++clock_reads;
    return wall_clock_seconds();
  });
  client.initialize();
  client.open("file:///w/a.py", "def f():\n    pass\n");
  client.call("textDocument/codeLens", R"({"textDocument":{"uri":"file:///w/a.py"}})");
  // No message comes now: only the session's own housekeeping reads the backend's clock.
  const int before = clock_reads.load();
  // Ends at the first new clock reading, or gives up after about 10 seconds.
  for (int tries = 0; tries < 1000 && clock_reads.load() == before; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(clock_reads.load(), before);
}

TEST(LspSession, PositionEncodingIsUtf8OnlyWhenOffered) {
  struct Case {
    std::string capabilities;
    std::string encoding;
    int call_character;  // where the call after the astral character starts
  };
  // In `s = "😀"; helper()` the emoji starts at 5. It takes two UTF-16 units, which puts the call
  // at 10, or four UTF-8 bytes, which puts it at 12. With no encodings offered, UTF-16 applies, as
  // LSP lays down. In the last case utf-8 is chosen although the client lists utf-32 first.
  const std::vector<Case> cases = {
      {"{}", "utf-16", 10},
      {R"({"general":{"positionEncodings":["utf-16"]}})", "utf-16", 10},
      {R"({"general":{"positionEncodings":["utf-32","utf-8","utf-16"]}})", "utf-8", 12},
  };
  // The encoding is settled by initialize, so each case needs a new session.
  for (const Case& c : cases) {
    LspClient client;
    const LspMessage init = client.initialize(c.capabilities);
    EXPECT_EQ(std::string(init["capabilities"]["positionEncoding"].GetString()), c.encoding)
        << c.capabilities;
    client.open("file:///w/e.py", "def helper():\n    pass\ns = \"😀\"; helper()\n");
    const LspMessage highlights =
        client.call("textDocument/documentHighlight",
                    R"({"textDocument":{"uri":"file:///w/e.py"},"position":{"line":0,"character":5}})");
    // The request points at the definition's name, and the one highlight is the call: the
    // definition itself is not listed.
    ASSERT_EQ(highlights.json->Size(), 1u) << highlights.text;
    const auto& range = (*highlights.json)[0]["range"];
    EXPECT_EQ(range["start"]["character"].GetInt(), c.call_character) << c.encoding;
    EXPECT_EQ(range["end"]["character"].GetInt(), c.call_character + 6) << c.encoding;
    // And back: a position on that call, in the same encoding, finds the function.
    const LspMessage items =
        client.call("textDocument/prepareCallHierarchy",
                    R"({"textDocument":{"uri":"file:///w/e.py"},"position":{"line":2,"character":)" +
                        std::to_string(c.call_character + 1) + "}}");
    ASSERT_TRUE(items.json->IsArray()) << c.encoding << ": " << items.text;
    EXPECT_STREQ((*items.json)[0]["name"].GetString(), "helper");
  }
}

}  // namespace
}  // namespace zorbel::test

/*
 * Joins a test to a language-server session through two pipes. Requests go down the first to
 * run_session on its own thread; replies come back up the second to the connection, where answer,
 * next_message and notifications wait for them. A wait that runs out records a test failure and
 * returns a placeholder or a short list, so callers must cope with both. initialize comes before
 * other requests, and finish shuts down the two sides in a fixed order.
 */
#include "support/lsp_client.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/lsp/framing.h"
#include "app/lsp/session.h"
#include "app/utf8.h"

namespace zorbel::test {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

// Holds a parsed empty object, not a null document, so that a test can still look into the message
// after a failed wait.
LspMessage empty_message() {
  auto json = std::make_shared<rapidjson::Document>();
  json->Parse("{}", 2);
  return LspMessage{"{}", json, std::chrono::steady_clock::now()};
}

}  // namespace

LspClient::LspClient(lsp::ScanLimits limits, Settings settings, std::size_t inbox_bytes, Clock clock)
    : backend_(settings, std::move(clock)), inbox_bytes_(inbox_bytes) {
  // The index cache of a test's server lives and dies with the client, never in the user's.
  ::setenv("XDG_CACHE_HOME", cache_home_.root().c_str(), 1);
  // Index 0 is the read end and 1 the write end: the server reads in[0] and writes out[1], the
  // client writes in[1] and reads out[0].
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // The server's ends belong to the session: its input is closed by the reader when it ends,
  // its output when the session returns.
  auto server_in = std::shared_ptr<int>(new int(in[0]), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  const int server_out = out[1];
  testkit::LspConnectionOptions options;
  options.on_message = [](const LspMessage& m) {
    EXPECT_FALSE(m.json->HasParseError()) << m.text;
    EXPECT_TRUE(is_valid_utf8(m.text)) << m.text;
  };
  connection_ = std::make_unique<testkit::LspConnection>(in[1], out[0], std::move(options));
  session_ = std::thread([this, server_in, server_out, limits]() mutable {
    lsp::MessageReader::Source read = [server_in](char* buffer, std::size_t size) {
      return lsp::fd_source(*server_in)(buffer, size);
    };
    // Drops the thread's own reference, leaving the descriptor to the read function. Otherwise it
    // would stay open until the session returned, even after the reader had ended.
    server_in.reset();
    status_ = lsp::run_session(backend_, std::move(read), lsp::fd_writer(server_out), limits, inbox_bytes_);
    ::close(server_out);
  });
}

LspClient::~LspClient() {
  if (session_.joinable()) finish();
}

// The order matters: closing the input lets the session see end of file and return, its thread
// then closes the server's output, and that lets the reader finish. Joining the session also makes
// it correct to read status_, which that thread writes.
int LspClient::finish() {
  connection_->close_output();
  if (session_.joinable()) session_.join();
  connection_->join_reader();
  return status_;
}

void LspClient::send_raw(std::string_view bytes) { connection_->send_raw(bytes); }

void LspClient::send(std::string_view body) { connection_->send(body); }

int LspClient::request(std::string_view method, std::string_view params) {
  return connection_->request(method, params);
}

void LspClient::notify(std::string_view method, std::string_view params) {
  connection_->notify(method, params);
}

LspMessage LspClient::answer(int id) {
  std::optional<LspMessage> found = connection_->wait_answer(id, kTimeout);
  if (!found) {
    ADD_FAILURE() << "no answer to request " << id;
    return empty_message();
  }
  return std::move(*found);
}

LspMessage LspClient::call(std::string_view method, std::string_view params) {
  LspMessage m = answer(request(method, params));
  if (!m.has("result")) return m;
  auto result = std::make_shared<rapidjson::Document>();
  // A deep copy into the new document's own allocator, so the result does not depend on the full
  // message staying alive. The text kept beside it is still the whole answer, for failure
  // messages.
  result->CopyFrom(m["result"], result->GetAllocator());
  return LspMessage{m.text, result, m.arrived};
}

LspMessage LspClient::next_message() {
  std::optional<LspMessage> found = connection_->next_unnumbered(kTimeout);
  if (!found) {
    ADD_FAILURE() << "no message";
    return empty_message();
  }
  return std::move(*found);
}

std::vector<LspMessage> LspClient::notifications(std::string_view method, std::size_t at_least) {
  bool enough = false;
  std::vector<LspMessage> out = connection_->notifications(method, at_least, kTimeout, &enough);
  if (!enough) ADD_FAILURE() << "fewer than " << at_least << " " << method << " notifications";
  return out;
}

std::vector<LspMessage> LspClient::server_requests(std::string_view method) {
  return connection_->server_requests(method);
}

LspMessage LspClient::initialize(std::string_view capabilities, std::string_view root_uri) {
  // With a folder and no word on progress, the client takes the indexing's progress and waits
  // for its end, so that a test starts from the whole workspace.
  std::string caps(capabilities);
  const bool wait =
      !root_uri.empty() && caps.find("\"window\"") == std::string::npos && caps.starts_with("{");
  // The member goes in just after the opening brace, with a comma only if others follow: {}
  // becomes {"window":{"workDoneProgress":true}}.
  if (wait)
    caps.insert(1, caps == "{}" ? "\"window\":{\"workDoneProgress\":true}"
                                : "\"window\":{\"workDoneProgress\":true},");
  std::string params = "{\"processId\":null,\"capabilities\":" + caps;
  params += root_uri.empty() ? ",\"rootUri\":null}" : ",\"rootUri\":" + json_string(root_uri) + "}";
  // Waits for the answer before the next line, as the protocol wants initialized sent only after
  // the initialize result.
  LspMessage m = call("initialize", params);
  notify("initialized", "{}");
  if (wait) wait_indexed();
  return m;
}

void LspClient::wait_indexed() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<LspMessage> created;
  // server_requests returns at once with what has arrived, so this has to poll until the deadline.
  while ((created = server_requests("window/workDoneProgress/create")).empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the server did not create its indexing progress";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  rapidjson::StringBuffer id;
  rapidjson::Writer<rapidjson::StringBuffer> w(id);
  // The id is written back as the JSON it came in, since a protocol id may be a number or a
  // string.
  created.back()["id"].Accept(w);
  send(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id.GetString() + ",\"result\":null}");
  // Each round waits for one more notification and looks at the newest: with begin, report and
  // end, it returns at n = 3. Tokens are not compared, so the first end received completes the
  // wait.
  for (std::size_t n = 1;; ++n) {
    const std::vector<LspMessage> progress = notifications("$/progress", n);
    if (progress.size() < n) return;  // the wait failed the test
    const auto& value = progress[n - 1]["params"]["value"];
    if (std::string_view(value["kind"].GetString()) == "end") return;
  }
}

void LspClient::open(std::string_view uri, std::string_view text, int version) {
  notify("textDocument/didOpen", "{\"textDocument\":{\"uri\":" + json_string(uri) +
                                     ",\"languageId\":\"python\",\"version\":" + std::to_string(version) +
                                     ",\"text\":" + json_string(text) + "}}");
}

std::string LspClient::call_hierarchy_item(std::string_view uri, int64_t line, int64_t character) {
  const LspMessage items =
      call("textDocument/prepareCallHierarchy", "{\"textDocument\":{\"uri\":" + json_string(uri) +
                                                    "},\"position\":{\"line\":" + std::to_string(line) +
                                                    ",\"character\":" + std::to_string(character) + "}}");
  // The array test comes first because Size() is only valid on an array. A null result or an error
  // answer also lands here.
  if (!items.json->IsArray() || items.json->Size() != 1) {
    ADD_FAILURE() << "not one call hierarchy item: " << items.text;
    return "";
  }
  rapidjson::StringBuffer item;
  rapidjson::Writer<rapidjson::StringBuffer> w(item);
  (*items.json)[0].Accept(w);
  return item.GetString();
}

}  // namespace zorbel::test

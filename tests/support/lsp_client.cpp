#include "support/lsp_client.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include "app/lsp/framing.h"
#include "app/lsp/session.h"
#include "app/utf8.h"

namespace zorbel::test {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

LspClient::LspClient(lsp::ScanLimits limits, Settings settings, std::size_t inbox_bytes, Clock clock)
    : backend_(settings, std::move(clock)), inbox_bytes_(inbox_bytes) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  to_server_ = in[1];
  from_server_ = out[0];
  // The server's ends belong to the session: its input is closed by the reader when it ends,
  // its output when the session returns.
  auto server_in = std::shared_ptr<int>(new int(in[0]), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  const int server_out = out[1];
  session_ = std::thread([this, server_in, server_out, limits]() mutable {
    lsp::MessageReader::Source read = [server_in](char* buffer, std::size_t size) {
      return lsp::fd_source(*server_in)(buffer, size);
    };
    server_in.reset();
    status_ = lsp::run_session(backend_, std::move(read), lsp::fd_writer(server_out), limits, inbox_bytes_);
    ::close(server_out);
  });
  reader_ = std::thread([this] {
    lsp::MessageReader messages(lsp::fd_source(from_server_), std::size_t{1} << 30);
    for (;;) {
      lsp::ReadResult r = messages.next();
      if (r.kind != lsp::ReadResult::Kind::message) break;
      LspMessage m{r.body, std::make_shared<rapidjson::Document>()};
      m.json->Parse(m.text.data(), m.text.size());
      EXPECT_FALSE(m.json->HasParseError()) << m.text;
      EXPECT_TRUE(is_valid_utf8(m.text)) << m.text;
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(m));
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    arrived_.notify_all();
  });
}

LspClient::~LspClient() {
  if (session_.joinable()) finish();
}

int LspClient::finish() {
  if (to_server_ >= 0) {
    ::close(to_server_);
    to_server_ = -1;
  }
  if (session_.joinable()) session_.join();
  if (reader_.joinable()) reader_.join();
  if (from_server_ >= 0) {
    ::close(from_server_);
    from_server_ = -1;
  }
  return status_;
}

void LspClient::send_raw(std::string_view bytes) { write_all(to_server_, bytes); }

void LspClient::send(std::string_view body) { send_raw(lsp::frame_message(body)); }

int LspClient::request(std::string_view method, std::string_view params) {
  const int id = next_id_++;
  send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + json_string(method) +
       ",\"params\":" + std::string(params) + "}");
  return id;
}

void LspClient::notify(std::string_view method, std::string_view params) {
  send("{\"jsonrpc\":\"2.0\",\"method\":" + json_string(method) + ",\"params\":" + std::string(params) + "}");
}

bool LspClient::wait_for(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  bool done = false;
  arrived_.wait_for(lock, kTimeout, [&] { return (done = ready()) || output_ended_; });
  return done;
}

LspMessage LspClient::answer(int id) {
  std::optional<LspMessage> found;
  const auto take = [&] {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (it->has("id") && (*it)["id"].IsInt() && (*it)["id"].GetInt() == id && !it->has("method")) {
        found = std::move(*it);
        received_.erase(it);
        return true;
      }
    }
    return false;
  };
  if (!wait_for(take)) {
    ADD_FAILURE() << "no answer to request " << id;
    auto json = std::make_shared<rapidjson::Document>();
    json->Parse("{}", 2);
    return LspMessage{"{}", json};
  }
  return std::move(*found);
}

LspMessage LspClient::call(std::string_view method, std::string_view params) {
  LspMessage m = answer(request(method, params));
  if (!m.has("result")) return m;
  auto result = std::make_shared<rapidjson::Document>();
  result->CopyFrom(m["result"], result->GetAllocator());
  return LspMessage{m.text, result};
}

LspMessage LspClient::next_message() {
  std::optional<LspMessage> found;
  const auto take = [&] {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (!it->has("method") && !(it->has("id") && (*it)["id"].IsInt())) {
        found = std::move(*it);
        received_.erase(it);
        return true;
      }
    }
    return false;
  };
  if (!wait_for(take)) {
    ADD_FAILURE() << "no message";
    auto json = std::make_shared<rapidjson::Document>();
    json->Parse("{}", 2);
    return LspMessage{"{}", json};
  }
  return std::move(*found);
}

std::vector<LspMessage> LspClient::notifications(std::string_view method, std::size_t at_least) {
  std::vector<LspMessage> out;
  const auto collect = [&] {
    out.clear();
    for (const LspMessage& m : received_) {
      if (m.has("method") && !m.has("id") && m["method"].GetString() == method) out.push_back(m);
    }
    return out.size() >= at_least;
  };
  if (!wait_for(collect)) ADD_FAILURE() << "fewer than " << at_least << " " << method << " notifications";
  return out;
}

std::vector<LspMessage> LspClient::server_requests(std::string_view method) {
  std::lock_guard lock(mutex_);
  std::vector<LspMessage> out;
  for (const LspMessage& m : received_) {
    if (m.has("method") && m.has("id") && m["method"].GetString() == method) out.push_back(m);
  }
  return out;
}

LspMessage LspClient::initialize(std::string_view capabilities, std::string_view root_uri) {
  std::string params = "{\"processId\":null,\"capabilities\":" + std::string(capabilities);
  params += root_uri.empty() ? ",\"rootUri\":null}" : ",\"rootUri\":" + json_string(root_uri) + "}";
  LspMessage m = call("initialize", params);
  notify("initialized", "{}");
  return m;
}

void LspClient::open(std::string_view uri, std::string_view text, int version) {
  notify("textDocument/didOpen", "{\"textDocument\":{\"uri\":" + json_string(uri) +
                                     ",\"languageId\":\"python\",\"version\":" + std::to_string(version) +
                                     ",\"text\":" + json_string(text) + "}}");
}

}  // namespace zorbel::test

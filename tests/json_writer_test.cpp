// The one string writer every JSON text leaves through: each control byte, quote and backslash
// escaped wherever it stands (RapidJSON's 16-byte vector writer left 0x1A-0x1F raw), text that
// is not UTF-8 written as U+FFFD, and the strict reader refusing the raw bytes it used to let in.
#include "app/json_writer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "app/json_reader.h"
#include "app/lsp/json_rpc.h"
#include "support/body_cases.h"

namespace zorbel {
namespace {

// The single string member of `json` (an object {"k": string}), read by the strict reader.
std::string member_read_back(const std::string& json, std::string* key = nullptr) {
  const json_reader::JsonBody body(json);
  const auto& root = body.root();
  EXPECT_TRUE(root.IsObject() && root.MemberCount() == 1) << json;
  const auto& m = *root.MemberBegin();
  if (key) *key = std::string(json_reader::text_of(m.name));
  return std::string(json_reader::text_of(m.value));
}

bool has_raw_control_byte(const std::string& json) {
  for (const char c : json) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

TEST(JsonWriter, EscapesEveryControlByteQuoteAndBackslashAtEveryOffset) {
  std::vector<char> special;
  for (int b = 0; b < 0x20; ++b) special.push_back(static_cast<char>(b));
  special.push_back('"');
  special.push_back('\\');
  // Offsets 0 to 31 cover every place in a 16-byte block and in an 8-byte word, in strings long
  // enough for any vector path; lengths around 16 catch a scan that stops short of the tail.
  for (const std::size_t length : {1, 15, 16, 17, 33, 40}) {
    for (std::size_t offset = 0; offset < std::min<std::size_t>(length, 32); ++offset) {
      for (const char byte : special) {
        std::string text(length, 'x');
        text[offset] = byte;
        rapidjson::StringBuffer buffer;
        JsonWriter w(buffer);
        w.StartObject();
        w.Key(text);
        w.String(text);
        w.EndObject();
        const std::string json(buffer.GetString(), buffer.GetSize());
        const std::string where = "byte " + std::to_string(static_cast<unsigned char>(byte)) + " at " +
                                  std::to_string(offset) + " of " + std::to_string(length);
        ASSERT_FALSE(has_raw_control_byte(json)) << where;
        std::string key;
        ASSERT_NO_THROW(EXPECT_EQ(member_read_back(json, &key), text) << where) << where << ": " << json;
        EXPECT_EQ(key, text) << where;
      }
    }
  }
}

TEST(JsonWriter, WritesTextThatIsNotUtf8AsReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;  // the string's bytes as read back
  };
  const std::vector<Case> cases = {
      {"plain ascii text longer than a word", "plain ascii text longer than a word"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 across-words\xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 across-words\xF0\x9F\x98\x80"},
      {"/p/\xFF\xFE.py", "/p/\xEF\xBF\xBD\xEF\xBF\xBD.py"},
      {"cut short \xE2\x82", "cut short \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80!", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"overlong \xC0\xAF and \x1F", "overlong \xEF\xBF\xBD\xEF\xBF\xBD and \x1F"},
  };
  for (const auto& c : cases) {
    const std::string json = "{\"k\":" + json_quote(c.in) + "}";
    EXPECT_EQ(member_read_back(json), c.out) << c.in;
  }
}

TEST(JsonWriter, DocumentsWrittenThroughItTakeTheEscaper) {
  rapidjson::Document doc;
  const std::string text = "0123456789abcdef\x1A\x1B\x1C\x1D\x1E\x1F tail";
  doc.SetObject();
  doc.AddMember(rapidjson::Value(text.c_str(), doc.GetAllocator()),
                rapidjson::Value(text.c_str(), doc.GetAllocator()), doc.GetAllocator());
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  doc.Accept(w);
  const std::string json(buffer.GetString(), buffer.GetSize());
  EXPECT_FALSE(has_raw_control_byte(json)) << json;
  std::string key;
  EXPECT_EQ(member_read_back(json, &key), text);
  EXPECT_EQ(key, text);
}

TEST(JsonReader, RefusesRawControlBytesWhereverTheyStand) {
  using test::L;
  for (int byte = 0x01; byte < 0x20; ++byte) {
    if (byte == '\t' || byte == '\n' || byte == '\r') continue;
    for (const std::size_t offset : {0, 7, 15, 16, 17, 31}) {
      std::string value(40, 'y');
      value[offset] = static_cast<char>(byte);
      const std::string body = "{\"function_name\":\"" + value + "\"}";
      const auto at = static_cast<int>(18 + offset);
      test::expect_single_issue(test::kNavigate,
                                {"raw byte " + std::to_string(byte) + " at " + std::to_string(offset), body,
                                 L("body", at), "json_invalid"});
    }
  }
  // Between tokens only tab, line feed and carriage return are white space.
  test::expect_single_issue(test::kNavigate, {"raw 0x1F between tokens", "{\"function_name\":\"f\"\x1F}",
                                              L("body", 20), "json_invalid"});
  EXPECT_NO_THROW(json_reader::JsonBody("{\t\"a\"\r\n:\n\"b\"}"));
}

// The language server's messages go through the same reader and writer: a raw control byte is a
// parse error, and an echoed id or text with escaped ones comes back as strict JSON.
TEST(JsonWriter, LanguageServerMessagesRefuseRawBytesAndEscapeEchoedOnes) {
  std::string id;
  const std::string raw = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"0123456789abcdef\x1A\"}";
  try {
    lsp::parse_message(raw, id);
    ADD_FAILURE() << "a raw 0x1A was accepted";
  } catch (const lsp::RpcError& e) {
    EXPECT_EQ(e.code(), lsp::error_code::kParseError);
  }

  const std::string escaped = R"({"jsonrpc":"2.0","id":"0123456789abcdef\u001a\u001f","method":"m"})";
  const lsp::Message m = lsp::parse_message(escaped, id);
  const std::string answer =
      lsp::error_message(m.id, lsp::error_code::kMethodNotFound, "Unhandled method 0123456789abcdef\x1E\x1F");
  EXPECT_FALSE(has_raw_control_byte(answer)) << answer;
  const json_reader::JsonBody body(answer);
  EXPECT_EQ(json_reader::text_of(body.root()["id"]), "0123456789abcdef\x1A\x1F");
  EXPECT_EQ(json_reader::text_of(body.root()["error"]["message"]),
            "Unhandled method 0123456789abcdef\x1E\x1F");
}

}  // namespace
}  // namespace zorbel

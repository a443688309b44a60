// JSON-RPC 2.0 messages of the language server: reading one body into a request, notification
// or response, reading typed parameters, and writing answers and notifications.
//
// Thread-safe: a Message is a value owned by whoever parsed it (its params point into its own
// body); the writers are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json_reader.h"
#include "app/json_writer.h"

namespace zorbel::lsp {

using zorbel::JsonWriter;
using JsonValue = rapidjson::Value;
using WriteJson = std::function<void(JsonWriter&)>;

namespace error_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerNotInitialized = -32002;
inline constexpr int kRequestFailed = -32803;
inline constexpr int kRequestCancelled = -32800;
}  // namespace error_code

// A failure to be answered with a JSON-RPC error.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct Message {
  enum class Kind { request, notification, response };
  Kind kind = Kind::notification;
  std::string id;  // requests and responses: the id as JSON text, e.g. 7 or "a"
  std::string method;
  const JsonValue* params = nullptr;  // null when absent
  std::shared_ptr<const json_reader::JsonBody> body;
};

// The message in `body`. Throws RpcError: kParseError for text that is not JSON (or not UTF-8,
// or that repeats a key), kInvalidRequest for JSON that is not a message; `id` then holds the
// id when one could be read, else "null".
Message parse_message(std::string_view body, std::string& id);

// The JSON text of a request id (an integer or a string); nullopt for any other value.
std::optional<std::string> request_id_text(const json_reader::JsonBody& body, const JsonValue& id);

// Typed reads of a parameter object; a value of another type throws kInvalidParams naming
// the key. The `optional_*` forms give nullopt for an absent or null member.
const JsonValue* member(const JsonValue* object, std::string_view key);
const JsonValue& require_object(const JsonValue* object, std::string_view key);
std::string require_string(const JsonValue* object, std::string_view key);
std::optional<std::string> optional_string(const JsonValue* object, std::string_view key);
int64_t require_integer(const Message& message, const JsonValue* object, std::string_view key);
std::optional<int64_t> optional_integer(const Message& message, const JsonValue* object,
                                        std::string_view key);
bool optional_bool(const JsonValue* object, std::string_view key, bool fallback);

// Message texts.
std::string result_message(std::string_view id, const WriteJson& write_result);
std::string error_message(std::string_view id, int code, std::string_view text);
std::string notification_message(std::string_view method, const WriteJson& write_params);
std::string request_message(std::string_view id, std::string_view method, const WriteJson& write_params);

// Writes `text` as a JSON string.
inline void write_string(JsonWriter& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}
inline void write_key(JsonWriter& w, std::string_view key) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

}  // namespace zorbel::lsp

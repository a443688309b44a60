/*
 * Turns the text of one JSON-RPC message into a Message and builds the text of outgoing ones.
 * parse_message settles the id, checks the envelope and leaves params pointing into the parsed
 * document, which the Message keeps alive. The typed readers then look members up through member;
 * a mismatch throws kInvalidParams, except in optional_bool. The writers share one envelope and
 * take ids as ready JSON text, the form request_id_text produces.
 */
#include "app/lsp/json_rpc.h"

namespace zorbel::lsp {
namespace {

using json_reader::JsonBody;
using json_reader::Number;

std::string quoted(std::string_view text) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  write_string(w, text);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// A string id is quoted again, so the ids 7 and "7" give different texts and an answer can echo
// the type it was asked with.
std::optional<std::string> request_id_text(const JsonBody& body, const JsonValue& v) {
  if (v.IsString()) return quoted(json_reader::text_of(v));
  if (v.IsNumber()) {
    const Number& n = body.number(v);
    if (n.kind == Number::Kind::integer && n.value) return std::to_string(*n.value);
  }
  return std::nullopt;
}

namespace {

RpcError invalid_param(std::string_view key, std::string_view what) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string.
  std::string message = "'";
  message.append(key).append("' must be ").append(what);
  return RpcError(error_code::kInvalidParams, std::move(message));
}

std::string finish(rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Leaves the object open: the caller adds its members and must call EndObject itself.
void open_envelope(JsonWriter& w) {
  w.StartObject();
  write_key(w, "jsonrpc");
  write_string(w, "2.0");
}

}  // namespace

Message parse_message(std::string_view text, std::string& id) {
  // Set before anything can throw, so an error answer has a usable id even when the text does not
  // parse.
  id = "null";
  std::shared_ptr<const JsonBody> body;
  try {
    body = std::make_shared<const JsonBody>(std::string(text));
  } catch (const ValidationError& e) {
    throw RpcError(error_code::kParseError, e.what());
  }
  const JsonValue& root = body->root();
  if (!root.IsObject()) throw RpcError(error_code::kInvalidRequest, "a message must be a JSON object");
  // The id is read ahead of the version and method checks, so that their errors still carry the
  // request's own id. An explicit null id is refused here, since request_id_text yields nothing
  // for it.
  const JsonValue* id_value = member(&root, "id");
  if (id_value != nullptr) {
    const std::optional<std::string> read = request_id_text(*body, *id_value);
    if (!read) throw RpcError(error_code::kInvalidRequest, "'id' must be an integer or a string");
    id = *read;
  }
  const JsonValue* version = member(&root, "jsonrpc");
  if (version == nullptr || !version->IsString() || json_reader::text_of(*version) != "2.0") {
    throw RpcError(error_code::kInvalidRequest, "'jsonrpc' must be \"2.0\"");
  }
  Message message;
  message.body = body;
  const JsonValue* method = member(&root, "method");
  if (method == nullptr) {
    // Without a method, an id alone makes a response; whether a result or an error is present is
    // not checked.
    if (id_value == nullptr) throw RpcError(error_code::kInvalidRequest, "a message needs a method or an id");
    message.kind = Message::Kind::response;
    message.id = id;
    return message;
  }
  if (!method->IsString()) throw RpcError(error_code::kInvalidRequest, "'method' must be a string");
  message.method = std::string(json_reader::text_of(*method));
  message.kind = id_value != nullptr ? Message::Kind::request : Message::Kind::notification;
  message.id = id_value != nullptr ? id : std::string();
  message.params = member(&root, "params");
  // A null params passes as a non-null pointer to a JSON null; member finds nothing in it, as if
  // params were absent.
  if (message.params != nullptr && !message.params->IsObject() && !message.params->IsArray() &&
      !message.params->IsNull()) {
    throw RpcError(error_code::kInvalidRequest, "'params' must be an object or an array");
  }
  return message;
}

// Accepts a null or non-object parent, so lookups can be chained without a check at each level.
const JsonValue* member(const JsonValue* object, std::string_view key) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  // The key value refers to the caller's characters and carries their length: no copy is made and
  // no terminator is needed.
  const auto it = object->FindMember(JsonValue(key.data(), static_cast<rapidjson::SizeType>(key.size())));
  if (it == object->MemberEnd()) return nullptr;
  return &it->value;
}

// The reference points into the parsed document and is valid only while the Message's body lives.
const JsonValue& require_object(const JsonValue* object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || !v->IsObject()) throw invalid_param(key, "an object");
  return *v;
}

std::string require_string(const JsonValue* object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || !v->IsString()) throw invalid_param(key, "a string");
  return std::string(json_reader::text_of(*v));
}

std::optional<std::string> optional_string(const JsonValue* object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsString()) throw invalid_param(key, "a string");
  return std::string(json_reader::text_of(*v));
}

// The message must be the one that object came from, because the number's kind and value are
// looked up in its body.
std::optional<int64_t> optional_integer(const Message& message, const JsonValue* object,
                                        std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsNumber()) throw invalid_param(key, "an integer");
  const Number& n = message.body->number(*v);
  if (n.kind != Number::Kind::integer || !n.value) throw invalid_param(key, "an integer");
  return *n.value;
}

int64_t require_integer(const Message& message, const JsonValue* object, std::string_view key) {
  const std::optional<int64_t> v = optional_integer(message, object, key);
  if (!v) throw invalid_param(key, "an integer");
  return *v;
}

// Does not throw: a member of another type, such as 1 or "true", gives the fallback just as an
// absent one does.
bool optional_bool(const JsonValue* object, std::string_view key, bool fallback) {
  const JsonValue* v = member(object, key);
  return v != nullptr && v->IsBool() ? v->GetBool() : fallback;
}

std::string result_message(std::string_view id, const WriteJson& write_result) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  open_envelope(w);
  write_key(w, "id");
  // The id is JSON text already, so it goes in verbatim: "a" keeps its quotes and is not quoted
  // twice. The type argument does not alter the output, so kNumberType serves string ids too.
  w.RawValue(id.data(), id.size(), rapidjson::kNumberType);
  write_key(w, "result");
  // The callback must write exactly one value, or the object becomes malformed.
  write_result(w);
  w.EndObject();
  return finish(buffer);
}

std::string error_message(std::string_view id, int code, std::string_view text) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  open_envelope(w);
  write_key(w, "id");
  // The "null" that parse_message leaves for an unreadable id comes out here as a JSON null.
  w.RawValue(id.data(), id.size(), rapidjson::kNumberType);
  write_key(w, "error");
  w.StartObject();
  write_key(w, "code");
  w.Int(code);
  write_key(w, "message");
  write_string(w, text);
  w.EndObject();
  w.EndObject();
  return finish(buffer);
}

std::string notification_message(std::string_view method, const WriteJson& write_params) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  open_envelope(w);
  write_key(w, "method");
  write_string(w, method);
  write_key(w, "params");
  write_params(w);
  w.EndObject();
  return finish(buffer);
}

std::string request_message(std::string_view id, std::string_view method, const WriteJson& write_params) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  open_envelope(w);
  write_key(w, "id");
  w.RawValue(id.data(), id.size(), rapidjson::kNumberType);
  write_key(w, "method");
  write_string(w, method);
  write_key(w, "params");
  write_params(w);
  w.EndObject();
  return finish(buffer);
}

}  // namespace zorbel::lsp

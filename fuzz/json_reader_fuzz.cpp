// Feeds arbitrary bytes to the strict JSON reader, and aborts when it accepts a body that holds a
// raw byte below 0x20 other than tab, line feed and carriage return (never JSON), or when a body
// it accepts, written back through the JSON writer, is not read again to the same strings.
//
// Not thread-safe: libFuzzer calls the entry point from one thread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/json_reader.h"
#include "app/json_writer.h"

namespace {

using zorbel::json_reader::Value;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
  std::abort();
}

// Writes `v` (numbers as null: only strings are compared) and appends its strings in order.
void rewrite(const Value& v, zorbel::JsonWriter& w, std::string& strings) {
  if (v.IsString()) {
    const std::string_view s = zorbel::json_reader::text_of(v);
    w.String(s);
    strings.append(s).push_back('\0');
  } else if (v.IsObject()) {
    w.StartObject();
    for (const auto& m : v.GetObject()) {
      const std::string_view k = zorbel::json_reader::text_of(m.name);
      w.Key(k);
      strings.append(k).push_back('\0');
      rewrite(m.value, w, strings);
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.StartArray();
    for (const auto& item : v.GetArray()) rewrite(item, w, strings);
    w.EndArray();
  } else if (v.IsBool()) {
    w.Bool(v.GetBool());
  } else {
    w.Null();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string first;
  std::string json;
  try {
    const zorbel::json_reader::JsonBody body(text);
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') fail("accepted a raw control byte");
    }
    rapidjson::StringBuffer buffer;
    zorbel::JsonWriter w(buffer);
    rewrite(body.root(), w, first);
    json.assign(buffer.GetString(), buffer.GetSize());
  } catch (const zorbel::ValidationError&) {
    return 0;  // refused: fine, as long as nothing crashed
  }
  try {
    const zorbel::json_reader::JsonBody again(json);
    std::string second;
    rapidjson::StringBuffer buffer;
    zorbel::JsonWriter w(buffer);
    rewrite(again.root(), w, second);
    if (second != first) fail("strings differ after writing and reading again");
  } catch (const zorbel::ValidationError&) {
    fail("the writer's text was refused by the reader");
  }
  return 0;
}

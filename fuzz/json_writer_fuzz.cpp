// Feeds arbitrary bytes through the JSON string writer as a key and a value, and aborts unless
// the text is strict JSON: no raw byte below 0x20, read back by the strict reader to the input
// with every byte that does not begin a UTF-8 sequence replaced by U+FFFD.
//
// Not thread-safe: libFuzzer calls the entry point from one thread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/json_reader.h"
#include "app/json_writer.h"
#include "app/utf8.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& json) {
  std::fprintf(stderr, "json_writer_fuzz: %s: %s\n", what, json.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rapidjson::StringBuffer buffer;
  zorbel::JsonWriter w(buffer);
  w.StartObject();
  w.Key(text);
  w.String(text);
  w.EndObject();
  const std::string json(buffer.GetString(), buffer.GetSize());
  for (const char c : json) {
    if (static_cast<unsigned char>(c) < 0x20) fail("raw control byte", json);
  }
  const std::string expected = zorbel::sanitize_utf8(text);
  try {
    const zorbel::json_reader::JsonBody body(json);
    const auto& member = *body.root().MemberBegin();
    if (zorbel::json_reader::text_of(member.name) != expected) fail("key read back differs", json);
    if (zorbel::json_reader::text_of(member.value) != expected) fail("value read back differs", json);
  } catch (const zorbel::ValidationError& e) {
    fail(e.what(), json);
  }
  return 0;
}

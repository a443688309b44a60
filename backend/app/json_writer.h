// JsonWriter: RapidJSON's Writer into a StringBuffer, with strings written by one escaper that
// every JSON text leaving the program goes through.
//
// The escaper writes every byte below 0x20 as an escape (\b \f \n \r \t, else \u00XX), escapes
// '"' and '\\', and writes any byte that does not begin a well-formed UTF-8 sequence as U+FFFD,
// whatever the string's length and the byte's position, so the text is always strict JSON.
// (RapidJSON's own 16-byte SSE2 string writer leaves 0x1A-0x1F raw; it is never reached here.)
//
// Not thread-safe: one writer per thread, as RapidJSON's.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <string_view>

namespace zorbel {

// Appends `text` to `out` as a quoted JSON string.
void write_json_string(rapidjson::StringBuffer& out, std::string_view text);

// `text` as a quoted JSON string.
std::string json_quote(std::string_view text);

class JsonWriter : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using Base = rapidjson::Writer<rapidjson::StringBuffer>;
  explicit JsonWriter(rapidjson::StringBuffer& out) : Base(out) {}

  // These hide every String and Key of the base class, so a value or key written through a
  // JsonWriter (RapidJSON's Value::Accept included) always takes the escaper above.
  bool String(std::string_view text);
  bool String(const char* text, rapidjson::SizeType length, bool copy = false) {
    (void)copy;
    return String(std::string_view(text, length));
  }
  bool String(const char* text) { return String(std::string_view(text)); }
  bool String(const std::string& text) { return String(std::string_view(text)); }
  bool Key(std::string_view text) { return String(text); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy = false) {
    (void)copy;
    return String(std::string_view(text, length));
  }
  bool Key(const char* text) { return String(std::string_view(text)); }
  bool Key(const std::string& text) { return String(std::string_view(text)); }
};

}  // namespace zorbel

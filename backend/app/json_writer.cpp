#include "app/json_writer.h"

#include <cstdint>
#include <cstring>

#include "app/utf8.h"

namespace zorbel {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// True when one of the eight bytes in `word` needs more than a copy: below 0x20, '"', '\\' or
// 0x80 and above (UTF-8 to check). Exact for the word as a whole.
bool needs_care(uint64_t word) {
  const uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash | word) & kHighBits) != 0;
}

// The letter of the two-character escape of `byte` (`"` for '"', 'n' for a line feed, ...), or 0
// when it has none.
char short_escape(unsigned char byte) {
  switch (byte) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

void put(rapidjson::StringBuffer& out, std::string_view bytes) {
  std::memcpy(out.Push(bytes.size()), bytes.data(), bytes.size());
}

}  // namespace

void write_json_string(rapidjson::StringBuffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.Put('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes that are copied as they are
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_care(word)) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    put(out, text.substr(run, i - run));
    if (const char letter = short_escape(byte)) {
      const char escape[] = {'\\', letter};
      put(out, std::string_view(escape, sizeof escape));
    } else if (byte < 0x20) {
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      put(out, std::string_view(escape, sizeof escape));
    } else {
      put(out, "\xEF\xBF\xBD");  // not UTF-8: the replacement character
    }
    run = ++i;
  }
  put(out, text.substr(run));
  out.Put('"');
}

std::string json_quote(std::string_view text) {
  rapidjson::StringBuffer buffer;
  write_json_string(buffer, text);
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool JsonWriter::String(std::string_view text) {
  Prefix(rapidjson::kStringType);
  write_json_string(*os_, text);
  return EndValue(true);
}

}  // namespace zorbel

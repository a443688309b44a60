// The pieces of the binary forms of records, summaries and index names (record_binary.h,
// summary_binary.h, index_names.h): 32-bit integers and counts as LEB128 varints (signed ones
// zigzag-coded first), so that the small numbers these forms are made of take a byte or two;
// 64-bit integers fixed-width little-endian; strings as a varint length, then the bytes.
//
// ByteReader reads untrusted bytes: a read past the end, a varint longer than its width allows,
// a bool other than 0 or 1, or a count
// whose items cannot fit in the bytes left marks the reader failed, and from then on every read
// gives zero or empty, so that a caller can read a whole structure and check ok() once at the end
// without a read ever leaving the input. Counts are bounded by the bytes left before anything is
// reserved, so a forged count cannot make a reader allocate more than its input's size allows.
//
// Thread-safe as values: a reader or an output string is used by one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorbel::binary {

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// Seven bits a byte, lowest first; the high bit says that more follow. At most five bytes.
inline void put_u32(std::string& out, uint32_t v) {
  char bytes[5];
  std::size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<char>(v);
  out.append(bytes, n);
}

inline void put_u64(std::string& out, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(bytes, 8);
}

// Zigzag: 0, -1, 1, -2, ... become 0, 1, 2, 3, ..., so that -1 takes one byte too.
inline void put_i32(std::string& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  put_u32(out, (u << 1) ^ (v < 0 ? UINT32_MAX : 0));
}
inline void put_i64(std::string& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }
inline void put_bool(std::string& out, bool v) { put_u8(out, v ? 1 : 0); }

// A count of the items that follow, as a 32-bit varint: no list of a record or summary comes
// near 4 G items (texts are under 2 GiB).
inline void put_count(std::string& out, std::size_t n) {
  if (n > UINT32_MAX) throw std::length_error("binary form: more than 4 G items");
  put_u32(out, static_cast<uint32_t>(n));
}

// A varint length, then the bytes.
inline void put_string(std::string& out, std::string_view s) {
  put_count(out, s.size());
  out.append(s);
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  bool ok() const { return !failed_; }
  void fail() {
    failed_ = true;
    in_ = {};
  }
  // The bytes not read yet.
  std::string_view rest() const { return in_; }

  uint8_t u8() {
    const std::string_view b = take(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const std::string_view b = take(1);
      if (b.empty()) return 0;
      const auto byte = static_cast<uint8_t>(b[0]);
      // The fifth byte holds the top four bits only.
      if (shift == 28 && byte > 0x0F) break;
      v |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return v;
    }
    fail();
    return 0;
  }
  uint64_t u64() { return fixed64(); }
  int32_t i32() {
    const uint32_t u = u32();
    return static_cast<int32_t>((u >> 1) ^ (0U - (u & 1)));
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  bool boolean() {
    const uint8_t v = u8();
    if (v > 1) fail();
    return v == 1;
  }
  // An enumerator of an enum whose values run from 0 to `last`.
  template <typename Enum>
  Enum enumerator(Enum last) {
    const uint8_t v = u8();
    if (v > static_cast<uint8_t>(last)) fail();
    return failed_ ? Enum{} : static_cast<Enum>(v);
  }
  // A count written by put_count, of items at least `min_item_bytes` long each.
  std::size_t count(std::size_t min_item_bytes) {
    const std::size_t n = u32();
    if (min_item_bytes > 0 && n > in_.size() / min_item_bytes) fail();
    return failed_ ? 0 : n;
  }
  std::string_view string_view() { return take(count(1)); }
  std::string string() { return std::string(string_view()); }

  // The next `n` bytes; empty, and failed, when fewer are left.
  std::string_view take(std::size_t n) {
    if (n > in_.size()) {
      fail();
      return {};
    }
    const std::string_view b = in_.substr(0, n);
    in_.remove_prefix(n);
    return b;
  }

 private:
  // A little-endian 64-bit integer, read in one load; 0, and failed, when fewer bytes are left.
  uint64_t fixed64() {
    if (in_.size() < sizeof(uint64_t)) {
      fail();
      return 0;
    }
    uint64_t v = 0;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }

  std::string_view in_;
  bool failed_ = false;
};

}  // namespace zorbel::binary

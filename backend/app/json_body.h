// Reading JSON bodies strictly: one parse that refuses malformed JSON, strings and keys that are
// not UTF-8 (lone surrogate escapes included) and keys repeated within one object, and a field
// reader that checks JSON types and collects every refused field with its path from "body".
//
// Thread-safe: the free functions are pure. A FieldReader is not thread-safe: one per body read.
// Values read from a document are copied out; nothing returned refers into the document.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/models.h"
#include "app/ordered_map.h"

namespace zorbel::json_body {

using Value = rapidjson::Value;
using Loc = decltype(ValidationIssue::loc);

// At most this many issues are reported for one body; the rest are dropped.
inline constexpr std::size_t kMaxIssues = 100;

// Parses `body` (one JSON value, nothing after it but white space) into `doc`. Throws
// ValidationError when the text is not JSON ("json_invalid", loc ["body", byte offset]), when a
// string or key is not UTF-8 ("string_unicode") or when an object repeats a key ("duplicate_key",
// loc naming the repeated key). Parsing and checking are iterative: nesting depth is bounded by
// memory, never by the call stack.
void parse(std::string_view body, rapidjson::Document& doc);

// True when `v` is a number written as an integer that lies outside the int64 range.
bool is_integer_out_of_range(const Value& v);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The text of a string value (which may hold NUL bytes).
inline std::string_view text_of(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Walks a parsed body field by field, keeping the current path for the issues it records.
// Typed reads return nullopt (or false) after recording an issue when the value has another type.
class FieldReader {
 public:
  enum class Need {
    required,           // absent: "missing"; null: refused by the typed read
    required_nullable,  // absent: "missing"; null: accepted, read as absent
    optional,           // absent or null: read as absent
    optional_not_null,  // absent: read as absent; null: refused by the typed read
  };

  FieldReader() : path_{std::string("body")} {}

  // Extends the current path by one key or index for the life of the scope.
  class [[nodiscard]] Scope {
   public:
    Scope(FieldReader& reader, std::string_view key) : reader_(reader) {
      reader_.path_.emplace_back(sanitize_utf8(key));
    }
    Scope(FieldReader& reader, std::size_t index) : reader_(reader) {
      reader_.path_.emplace_back(static_cast<int64_t>(index));
    }
    ~Scope() { reader_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FieldReader& reader_;
  };

  // Records an issue at the current path.
  void fail(std::string_view type, std::string_view msg);

  // Member `name` of `object`, read with `read(FieldReader&, const Value&)` at the path extended
  // by `name`; an empty result when the member is absent, or null where `need` allows null.
  template <typename Read>
  auto get(const Value& object, std::string_view name, Need need, Read&& read)
      -> std::invoke_result_t<Read, FieldReader&, const Value&> {
    Scope scope(*this, name);
    const Value* v = member(object, name, need);
    if (v == nullptr) return {};
    return std::invoke(std::forward<Read>(read), *this, *v);
  }

  // Typed reads at the current path.
  std::optional<std::string> string(const Value& v);
  std::optional<int64_t> integer(const Value& v);
  bool record(const Value& v);  // an object read field by field ("model_attributes_type")
  bool map(const Value& v);     // an object of arbitrary keys ("dict_type")
  bool list(const Value& v);    // an array ("list_type")
  std::optional<std::vector<std::string>> string_list(const Value& v);
  std::optional<OrderedMap<std::string>> string_map(const Value& v);

  // Reads every element of the array `v` with `read`, each at its index.
  template <typename T, typename Read>
  std::optional<std::vector<T>> list_of(const Value& v, Read&& read) {
    if (!list(v)) return std::nullopt;
    std::vector<T> out;
    out.reserve(v.Size());
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      Scope scope(*this, std::size_t{i});
      if (auto item = std::invoke(read, *this, v[i])) out.push_back(std::move(*item));
    }
    return out;
  }

  // Reads every value of the object `v` with `read`, each at its key; key order is kept.
  template <typename T, typename Read>
  std::optional<OrderedMap<T>> map_of(const Value& v, Read&& read) {
    if (!map(v)) return std::nullopt;
    OrderedMap<T> out;
    for (const auto& m : v.GetObject()) {
      std::string_view key = text_of(m.name);
      Scope scope(*this, key);
      if (auto item = std::invoke(read, *this, m.value)) out.set(key, std::move(*item));
    }
    return out;
  }

  bool ok() const { return issues_.empty(); }
  // Throws ValidationError with every recorded issue, when there is one.
  void finish() const;

 private:
  const Value* member(const Value& object, std::string_view name, Need need);

  Loc path_;
  std::vector<ValidationIssue> issues_;
};

}  // namespace zorbel::json_body

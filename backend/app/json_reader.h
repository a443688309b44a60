// Reading JSON bodies strictly: one parse that refuses malformed JSON, strings and keys that are
// not UTF-8 (lone surrogate escapes included) and keys repeated within one object, and a field
// reader that checks JSON types and collects every refused field with its path from "body".
//
// Thread-safe: the free functions are pure and a ValidationError is an immutable value. A
// JsonBody and a FieldReader are not thread-safe: one of each per body read. Strings are decoded
// in place in the body's own bytes: the texts read as views (text, text_map, named_text_map)
// point into JsonBody::text(), which the caller keeps alive for as long as it holds them; every
// other value read is copied out.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/ordered_map.h"
#include "app/utf8.h"

namespace zorbel {

// The longest id, path or function name a request may hold, in UTF-8 bytes.
inline constexpr std::size_t kMaxNameBytes = 4096;

// One refused field: `loc` is its path from the body ("body", "project_context", "files", 3...).
struct ValidationIssue {
  std::string type;  // e.g. "missing", "string_type", "int_type", "json_invalid"
  std::vector<std::variant<std::string, int64_t>> loc;
  std::string msg;
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};
void PrintTo(const ValidationIssue& issue, std::ostream* os);

// Thrown by every body reader; what() names the first refused field's path, message and type.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);
  const std::vector<ValidationIssue>& issues() const { return issues_; }
  // The JSON array [{"type","loc","msg"}, ...] that becomes the 422 answer's "detail"; always
  // valid UTF-8 (bytes that are not are replaced by U+FFFD).
  std::string detail_json() const;

 private:
  std::vector<ValidationIssue> issues_;
};

namespace json_reader {

using Value = rapidjson::Value;
using Loc = decltype(ValidationIssue::loc);

// At most this many refused fields are reported for one body; the rest are dropped.
inline constexpr std::size_t kMaxIssues = 100;

// The text of a string value (which may hold NUL bytes).
inline std::string_view text_of(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// What a number literal of the body is, decided from its text alone.
struct Number {
  enum class Kind {
    integer,       // no fraction or exponent, within int64: `value` holds it
    out_of_range,  // no fraction or exponent, outside int64
    non_integer,   // a fraction or an exponent ("1.0", "2e0", "1.5")
  };
  Kind kind = Kind::integer;
  // integer: the value. non_integer: the value when it is a whole number within int64
  // ("1.0", "2e0", "1e2"), else nullopt. out_of_range: nullopt.
  std::optional<int64_t> value;
};

// Classifies one JSON number literal (the grammar's -?int frac? exp?), exactly: no rounding
// through a double. REQUIRES: `literal` is a JSON number.
Number classify_number(std::string_view literal);

// One parsed body. Parsing refuses the text (ValidationError) when it is not JSON
// ("json_invalid", loc ["body", byte offset]), when a string or key is not UTF-8
// ("string_unicode") or when an object repeats a key ("duplicate_key", loc naming the repeated
// key). Parsing and checking are iterative: nesting depth is bounded by memory, never by the
// call stack.
//
// Numbers are kept apart from everything else: in the tree a number is a placeholder that only
// number() can read, so that no reader takes a literal's rounded double for its value.
//
// The body's bytes are taken over and parsed in place: every string of the tree is a view into
// text(), so a string is neither copied nor allocated, however long.
class JsonBody {
 public:
  explicit JsonBody(std::string body);
  JsonBody(const JsonBody&) = delete;
  JsonBody& operator=(const JsonBody&) = delete;

  const Value& root() const { return doc_; }
  // The literal `v` stands for. REQUIRES: v.IsNumber() and `v` belongs to this body.
  const Number& number(const Value& v) const;
  // The decoded bytes every string of the tree points into; they outlive the body while shared.
  std::shared_ptr<const std::string> text() const { return text_; }

 private:
  std::shared_ptr<std::string> text_;  // written only while the constructor parses
  rapidjson::Document doc_;
  std::vector<Number> numbers_;  // in body order; a number value holds its index here
};

// Walks a parsed body field by field, keeping the current path for the refusals it records.
// Typed reads return nullopt (or false) after recording a refusal when the value has another type.
// The body must outlive the reader.
class FieldReader {
 public:
  enum class Need {
    required,           // absent: "missing"; null: refused by the typed read
    required_nullable,  // absent: "missing"; null: accepted, read as absent
    optional,           // absent or null: read as absent
    optional_not_null,  // absent: read as absent; null: refused by the typed read
  };

  explicit FieldReader(const JsonBody& body) : body_(body), path_{std::string("body")} {}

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

  // Records a refusal at the current path.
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
  // A string as a view into the body's text, for texts too long to copy.
  std::optional<std::string_view> text(const Value& v);
  // A JSON integer within int64: no fraction or exponent ("int_from_float"), nothing outside
  // int64 ("int_overflow"), no other type ("int_type").
  std::optional<int64_t> integer(const Value& v);
  bool record(const Value& v);  // an object read field by field ("model_attributes_type")
  bool map(const Value& v);     // an object of arbitrary keys ("dict_type")
  bool list(const Value& v);    // an array ("list_type")
  std::optional<std::vector<std::string>> string_list(const Value& v);
  std::optional<OrderedMap<std::string>> string_map(const Value& v);
  std::optional<OrderedMap<std::string_view>> text_map(const Value& v);  // values are views
  // A string that names something (an id, a path, a function): at most kMaxNameBytes bytes
  // ("string_too_long").
  std::optional<std::string> name(const Value& v);
  // A map of path -> text whose keys are names as above; the texts, views into the body, are
  // not bounded here.
  std::optional<OrderedMap<std::string_view>> named_text_map(const Value& v);

  // A lenient read that records nothing: the value of a number that is a whole number within
  // int64, written with or without a fraction or exponent ("3", "3.0", "3e0"); nullopt for
  // anything else.
  std::optional<int64_t> whole_number(const Value& v) const;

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
  // Throws ValidationError with every recorded refusal, when there is one.
  void finish() const;

 private:
  const Value* member(const Value& object, std::string_view name, Need need);

  const JsonBody& body_;
  Loc path_;
  std::vector<ValidationIssue> issues_;
};

// Parses `body`, reads its root object with `read_fields(FieldReader&, const Value&, T&)`, and
// throws every refusal found; a root that is not an object is one ("model_attributes_type").
// A record with a `body` member gets the body's text there, which keeps its views valid.
template <typename T, typename ReadFields>
T read_body(std::string body, ReadFields&& read_fields) {
  const JsonBody parsed(std::move(body));
  FieldReader r(parsed);
  T out{};
  if (r.record(parsed.root())) std::invoke(read_fields, r, parsed.root(), out);
  r.finish();
  if constexpr (requires { out.body = parsed.text(); }) out.body = parsed.text();
  return out;
}

// Moves a read value into `target` when there is one; keeps the default otherwise.
template <typename T>
void assign(T& target, std::optional<T>&& value) {
  if (value) target = std::move(*value);
}

}  // namespace json_reader
}  // namespace zorbel

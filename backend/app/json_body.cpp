/*
 * Turns the bytes of a JSON body into a rapidjson tree and then into typed fields, reporting
 * refusals as ValidationError. The parse builds the tree through a handler that marks oversized
 * integers as infinities, and a second, iterative walk then looks for bad UTF-8 and repeated keys.
 * A syntax error is thrown alone, before that walk, while the walk and the field reader each
 * gather issues up to kMaxIssues. The integer reads rely on the infinity marking, so they need a
 * document filled by parse(). A caller has to end its field reads with finish(), since a refused
 * field is only recorded until then.
 */
#include "app/json_body.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "app/parser/text.h"

namespace zorbel::json_body {
namespace {

// Open containers are kept on a heap stack instead of in recursive calls, so a long run of "["
// cannot exhaust the thread's stack. No encoding validation is requested from the reader here,
// which leaves raw non-UTF-8 bytes for EncodingChecker to find.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// Forwards the reader's events to the document, except that a number written as an integer
// outside the uint64 range (which the reader turns into a double) is stored as an infinite
// double of its sign. No other literal yields an infinity (the reader refuses numbers beyond the
// double range), so such a value reads back as "integer out of range" rather than as a float.
class NumberMarkingHandler {
 public:
  NumberMarkingHandler(rapidjson::Document& doc, const rapidjson::MemoryStream& stream)
      : doc_(doc), stream_(stream) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) {
    // 18446744073709551616 (2^64) arrives here as a double but its literal is all digits, so it is
    // stored as +infinity; 1.5 and 1e5 hold a '.' or an 'e' and keep their value.
    if (!last_number_is_integer_literal()) return doc_.Double(d);
    const double inf = std::numeric_limits<double>::infinity();
    return doc_.Double(std::signbit(d) ? -inf : inf);
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_.RawNumber(str, length, copy);
  }
  // This reader does not parse in place, so it passes `copy` as true and the document owns its
  // strings; the body's bytes may go once parse() returns.
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_.String(str, length, copy);
  }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) { return doc_.Key(str, length, copy); }
  bool EndObject(rapidjson::SizeType count) { return doc_.EndObject(count); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return doc_.EndArray(count); }

 private:
  // The reader reports a number right after consuming it; its literal is the run of number
  // characters that ends at the stream position.
  bool last_number_is_integer_literal() const {
    // For "[1.5,18446744073709551616]" the scan back from the second number stops at the comma, so
    // the '.' of the first one is not seen.
    const char* p = stream_.src_;
    while (p != stream_.begin_) {
      const char c = *(p - 1);
      if (c == '.' || c == 'e' || c == 'E') return false;
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+')) break;
      --p;
    }
    return true;
  }

  rapidjson::Document& doc_;
  // Must be the very stream the reader consumes. A copy would stay at its start, where the scan
  // finds nothing and takes every double for an integer literal.
  const rapidjson::MemoryStream& stream_;
};

ValidationIssue issue(std::string type, Loc loc, std::string msg) {
  return ValidationIssue{std::move(type), std::move(loc), std::move(msg)};
}

constexpr const char* kUnicodeMsg = "Input should be a valid string: it holds bytes that are not UTF-8";
constexpr const char* kKeyUnicodeMsg = "Key should be a valid string: it holds bytes that are not UTF-8";
constexpr const char* kDuplicateMsg = "Duplicate key: a key may appear only once in an object";

// One container on the walk's stack: the value, the next child to visit, and how the container
// is reached from its parent (a key, or an index when `key` is null).
struct Frame {
  const Value* value;
  rapidjson::SizeType next;
  const Value* key;
  rapidjson::SizeType index;
};

// Depth-first walk with an explicit stack. One object serves one check(): the issues are moved
// out, and frames stay on the stack when the issue cap ends the walk early.
class EncodingChecker {
 public:
  std::vector<ValidationIssue> check(const Value& root) {
    if (root.IsString()) {
      if (!is_valid_utf8(text_of(root))) add("string_unicode", Loc{std::string("body")}, kUnicodeMsg);
      return std::move(issues_);
    }
    if (!root.IsObject() && !root.IsArray()) return std::move(issues_);
    // The root frame's key and index are placeholders: loc_of() starts at the second frame, as
    // "body" stands for the root.
    stack_.push_back(Frame{&root, 0, nullptr, 0});
    if (root.IsObject()) check_keys(root);
    while (!stack_.empty() && issues_.size() < kMaxIssues) {
      Frame& top = stack_.back();
      const Value& container = *top.value;
      const bool is_object = container.IsObject();
      const rapidjson::SizeType count = is_object ? container.MemberCount() : container.Size();
      if (top.next == count) {
        stack_.pop_back();
        continue;
      }
      // The position is advanced before a child is pushed, so the parent resumes at the next child
      // once that frame is popped.
      const rapidjson::SizeType i = top.next++;
      const Value* key = nullptr;
      const Value* child = nullptr;
      if (is_object) {
        const auto& m = container.MemberBegin()[i];
        key = &m.name;
        child = &m.value;
      } else {
        child = &container[i];
      }
      if (child->IsString()) {
        if (!is_valid_utf8(text_of(*child))) add("string_unicode", loc_of(key, i), kUnicodeMsg);
      } else if (child->IsObject() || child->IsArray()) {
        // The push comes before check_keys() because loc_of() builds paths from the stack and
        // needs the child's own frame there.
        stack_.push_back(Frame{child, 0, key, i});  // invalidates `top`
        if (child->IsObject()) check_keys(*child);
      }
    }
    return std::move(issues_);
  }

 private:
  void add(const char* type, Loc loc, const char* msg) {
    // The cap is tested here as well as in the walk's loop, since check_keys() can add many issues
    // for one object.
    if (issues_.size() < kMaxIssues) issues_.push_back(issue(type, std::move(loc), msg));
  }

  // The path of the child reached by `key` (or `index`) from the container on top of the stack.
  Loc loc_of(const Value* key, rapidjson::SizeType index) const {
    // For {"a":[{"b":"<bad bytes>"}]} the frames after the root give "a" and 0, and the last
    // append gives "b": ["body", "a", 0, "b"].
    Loc loc{std::string("body")};
    loc.reserve(stack_.size() + 1);
    for (std::size_t f = 1; f < stack_.size(); ++f) append(loc, stack_[f].key, stack_[f].index);
    append(loc, key, index);
    return loc;
  }

  static void append(Loc& loc, const Value* key, rapidjson::SizeType index) {
    if (key != nullptr) {
      // A path may run through a key that is itself not UTF-8, so the key is cleaned before it
      // goes into an issue.
      loc.emplace_back(sanitize_utf8(text_of(*key)));
    } else {
      loc.emplace_back(static_cast<int64_t>(index));
    }
  }

  // Keys of the object on top of the stack: each valid UTF-8, none repeated.
  void check_keys(const Value& object) {
    const rapidjson::SizeType n = object.MemberCount();
    const auto members = object.MemberBegin();
    for (rapidjson::SizeType i = 0; i < n; ++i) {
      if (!is_valid_utf8(text_of(members[i].name)))
        add("string_unicode", loc_of(&members[i].name, i), kKeyUnicodeMsg);
    }
    constexpr rapidjson::SizeType kPairwiseLimit = 16;
    if (n <= kPairwiseLimit) {
      for (rapidjson::SizeType i = 1; i < n; ++i) {
        for (rapidjson::SizeType j = 0; j < i; ++j) {
          if (text_of(members[i].name) == text_of(members[j].name)) {
            add("duplicate_key", loc_of(&members[i].name, i), kDuplicateMsg);
            break;
          }
        }
      }
      return;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (rapidjson::SizeType i = 0; i < n; ++i) {
      if (!seen.insert(text_of(members[i].name)).second) {
        add("duplicate_key", loc_of(&members[i].name, i), kDuplicateMsg);
      }
    }
  }

  std::vector<Frame> stack_;
  std::vector<ValidationIssue> issues_;
};

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, 0xF5 and above would pass U+10FFFF, and 0x80 to
  // 0xBF are continuation bytes, so none of them starts a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  // The lead byte only fixes the length; the continuation bytes still have to be checked.
  return is_valid_utf8(text.substr(i, len)) ? len : 0;
}

}  // namespace

void parse(std::string_view body, rapidjson::Document& doc) {
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::ParseResult result;
  // Populate() takes over the finished root only when the generator returns true, and does not
  // hand back the parse result, so that is captured in `result`.
  auto generator = [&](rapidjson::Document& target) {
    NumberMarkingHandler handler(target, stream);
    rapidjson::Reader reader;
    result = reader.Parse<kParseFlags>(stream, handler);
    return !result.IsError();
  };
  doc.Populate(generator);
  if (result.IsError()) {
    throw ValidationError(
        {issue("json_invalid", Loc{std::string("body"), static_cast<int64_t>(result.Offset())},
               std::string("JSON decode error: ") + rapidjson::GetParseError_En(result.Code()))});
  }
  // The reader takes a NUL byte for the end of the text; whatever follows one is not JSON.
  if (stream.Tell() != body.size()) {
    // A body of "1", a NUL and "x" stops at offset 1 of 3 and is refused here.
    throw ValidationError(
        {issue("json_invalid", Loc{std::string("body"), static_cast<int64_t>(stream.Tell())},
               "JSON decode error: unexpected data after the JSON value")});
  }
  if (auto issues = EncodingChecker().check(doc); !issues.empty()) throw ValidationError(std::move(issues));
}

bool is_integer_out_of_range(const Value& v) {
  // 9223372036854775808 fits uint64 but not int64 and is caught by the second test; 2^64 was
  // stored as an infinity and is caught by this one.
  if (v.IsDouble()) return std::isinf(v.GetDouble());
  return v.IsUint64() && !v.IsInt64();
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // becomes two U+FFFD and "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// ---- FieldReader ----------------------------------------------------------------------------

void FieldReader::fail(std::string_view type, std::string_view msg) {
  // The path is copied because path_ shrinks again as each Scope ends.
  if (issues_.size() < kMaxIssues) issues_.push_back(issue(std::string(type), path_, std::string(msg)));
}

const Value* FieldReader::member(const Value& object, std::string_view name, Need need) {
  const Value key(rapidjson::StringRef(name.data(), name.size()));
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) {
    // get() has already extended the path by `name`, so the issue points at the absent field
    // itself.
    if (need == Need::required || need == Need::required_nullable) fail("missing", "Field required");
    return nullptr;
  }
  // With the other two needs the null is passed on, and the typed read refuses it as a wrong type.
  if (it->value.IsNull() && (need == Need::optional || need == Need::required_nullable)) return nullptr;
  return &it->value;
}

std::optional<std::string> FieldReader::string(const Value& v) {
  if (v.IsString()) return std::string(text_of(v));
  fail("string_type", "Input should be a valid string");
  return std::nullopt;
}

std::optional<int64_t> FieldReader::integer(const Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  // Tested before IsNumber(), which is also true for the infinity marking an oversized integer.
  // Thus 7 is returned, 7.0 gives "int_from_float" and 9223372036854775808 gives "int_overflow".
  if (is_integer_out_of_range(v)) {
    fail("int_overflow", "Input should be an integer within the 64-bit signed range");
  } else if (v.IsNumber()) {
    fail("int_from_float", "Input should be a valid integer, got a number with a fraction or an exponent");
  } else {
    fail("int_type", "Input should be a valid integer");
  }
  return std::nullopt;
}

bool FieldReader::record(const Value& v) {
  if (v.IsObject()) return true;
  fail("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
  return false;
}

bool FieldReader::map(const Value& v) {
  if (v.IsObject()) return true;
  fail("dict_type", "Input should be a valid dictionary");
  return false;
}

bool FieldReader::list(const Value& v) {
  if (v.IsArray()) return true;
  fail("list_type", "Input should be a valid list");
  return false;
}

std::optional<std::vector<std::string>> FieldReader::string_list(const Value& v) {
  // A refused element is recorded and left out while the list is still returned: ["a", 5, "b"]
  // yields "a" and "b" plus an issue at index 1. A returned value alone does not mean the input
  // was accepted.
  return list_of<std::string>(v, &FieldReader::string);
}

std::optional<OrderedMap<std::string>> FieldReader::string_map(const Value& v) {
  return map_of<std::string>(v, &FieldReader::string);
}

void FieldReader::finish() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

}  // namespace zorbel::json_body

#include "app/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <unordered_set>

#include "app/json_writer.h"

namespace zorbel {

// ---- validation errors -------------------------------------------------------------------

namespace {

std::string loc_text(const json_reader::Loc& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += '.';
    if (const auto* key = std::get_if<std::string>(&part)) {
      out += *key;
    } else {
      out += std::to_string(std::get<int64_t>(part));
    }
  }
  return out;
}

std::string describe(const std::vector<ValidationIssue>& issues) {
  if (issues.empty()) return "invalid body";
  const ValidationIssue& first = issues.front();
  std::string out = loc_text(first.loc);
  out += ": " + first.msg + " (" + first.type + ")";
  if (issues.size() > 1) out += " and " + std::to_string(issues.size() - 1) + " more";
  return sanitize_utf8(out);
}

using Writer = JsonWriter;

void write_string(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

}  // namespace

void PrintTo(const ValidationIssue& issue, std::ostream* os) {
  *os << "[" << issue.type << " at " << loc_text(issue.loc) << ": " << issue.msg << "]";
}

ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error(describe(issues)), issues_(std::move(issues)) {}

std::string ValidationError::detail_json() const {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartArray();
  for (const auto& issue : issues_) {
    w.StartObject();
    w.Key("type");
    write_string(w, sanitize_utf8(issue.type));
    w.Key("loc");
    w.StartArray();
    for (const auto& part : issue.loc) {
      if (const auto* key = std::get_if<std::string>(&part)) {
        write_string(w, sanitize_utf8(*key));
      } else {
        w.Int64(std::get<int64_t>(part));
      }
    }
    w.EndArray();
    w.Key("msg");
    write_string(w, sanitize_utf8(issue.msg));
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

namespace json_reader {
namespace {

// ---- numbers -------------------------------------------------------------------------------

// Numbers reach the handler as their literal text; nothing is converted through a double.
// Strings are decoded in place (kParseInsituFlag), so the tree points into the body's bytes.
constexpr unsigned kParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Bytes of room after the body's terminating NUL: the reader's vector scans load aligned 16-byte
// blocks, and the block holding the NUL may reach up to 15 bytes past it.
constexpr std::size_t kScanSlack = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offset of the first byte below 0x20 that JSON does not allow where it stands (only tab,
// line feed and carriage return may appear, and only between tokens), or npos. RapidJSON's
// vector scan lets 0x1A-0x1F through inside strings, so every body is checked here first.
std::size_t first_raw_control_byte(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size()) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((((word - kOnes * 0x20) & ~word) & kHighBits) == 0) {  // no byte below 0x20
        i += 8;
        continue;
      }
    }
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
    ++i;
  }
  return std::string_view::npos;
}

// The value of `literal` (a JSON number with a fraction or an exponent) when it is a whole
// number within int64. Works on the decimal digits: the value is digits * 10^scale.
std::optional<int64_t> whole_value(std::string_view literal) {
  std::size_t i = 0;
  const bool minus = literal[i] == '-';
  if (minus) ++i;
  std::string digits;
  for (; i < literal.size() && is_digit(literal[i]); ++i) digits += literal[i];
  int64_t scale = 0;
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      digits += literal[i];
      --scale;
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool exp_minus = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) exp_minus = literal[i++] == '-';
    // Saturates far beyond any scale that could still give an int64: the digit count is
    // bounded by the body size, which is far below this.
    constexpr int64_t kCap = int64_t{1} << 40;
    int64_t exp = 0;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      exp = std::min(kCap, exp * 10 + (literal[i] - '0'));
    }
    scale += exp_minus ? -exp : exp;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;  // zero, whatever the scale
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) return std::nullopt;  // a nonzero digit after the decimal point
  // int64 has at most 19 digits; anything longer is out of range.
  if (static_cast<int64_t>(digits.size()) + scale > 19) return std::nullopt;
  std::string text = minus ? "-" : "";
  text += digits;
  text.append(static_cast<std::size_t>(scale), '0');
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Builds the document from the reader's events, storing each number as the index of its
// classification in `numbers`: the only numbers in the tree are those indices.
class NumberIndexingHandler {
 public:
  NumberIndexingHandler(rapidjson::Document& doc, std::vector<Number>& numbers)
      : doc_(doc), numbers_(numbers) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  // kParseNumbersAsStringsFlag routes every number through RawNumber; these never run.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool /*copy*/) {
    numbers_.push_back(classify_number(std::string_view(str, length)));
    return doc_.Uint64(numbers_.size() - 1);
  }
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_.String(str, length, copy);
  }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) { return doc_.Key(str, length, copy); }
  bool EndObject(rapidjson::SizeType count) { return doc_.EndObject(count); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return doc_.EndArray(count); }

 private:
  rapidjson::Document& doc_;
  std::vector<Number>& numbers_;
};

// ---- encoding and repeated keys ------------------------------------------------------------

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

class EncodingChecker {
 public:
  std::vector<ValidationIssue> check(const Value& root) {
    if (root.IsString()) {
      if (!is_valid_utf8(text_of(root))) add("string_unicode", Loc{std::string("body")}, kUnicodeMsg);
      return std::move(issues_);
    }
    if (!root.IsObject() && !root.IsArray()) return std::move(issues_);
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
        stack_.push_back(Frame{child, 0, key, i});  // invalidates `top`
        if (child->IsObject()) check_keys(*child);
      }
    }
    return std::move(issues_);
  }

 private:
  void add(const char* type, Loc loc, const char* msg) {
    if (issues_.size() < kMaxIssues) issues_.push_back(issue(type, std::move(loc), msg));
  }

  // The path of the child reached by `key` (or `index`) from the container on top of the stack.
  Loc loc_of(const Value* key, rapidjson::SizeType index) const {
    Loc loc{std::string("body")};
    loc.reserve(stack_.size() + 1);
    for (std::size_t f = 1; f < stack_.size(); ++f) append(loc, stack_[f].key, stack_[f].index);
    append(loc, key, index);
    return loc;
  }

  static void append(Loc& loc, const Value* key, rapidjson::SizeType index) {
    if (key != nullptr) {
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

}  // namespace

Number classify_number(std::string_view literal) {
  if (literal.find_first_of(".eE") != std::string_view::npos) {
    // A literal beyond the double range is refused as out of range, as integers beyond int64 are.
    const std::string text(literal);
    if (std::isinf(std::strtod(text.c_str(), nullptr)))
      return Number{Number::Kind::out_of_range, std::nullopt};
    return Number{Number::Kind::non_integer, whole_value(literal)};
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc() && end == literal.data() + literal.size())
    return Number{Number::Kind::integer, value};
  return Number{Number::Kind::out_of_range, std::nullopt};
}

JsonBody::JsonBody(std::string body) {
  if (body.capacity() < body.size() + kScanSlack) body.reserve(body.size() + kScanSlack);
  const std::size_t size = body.size();
  const std::size_t control_byte = first_raw_control_byte(body);
  // Moving a string whose bytes are on the heap keeps them where they are.
  text_ = std::make_shared<std::string>(std::move(body));
  rapidjson::InsituStringStream stream(text_->data());
  rapidjson::ParseResult result;
  auto generator = [&](rapidjson::Document& target) {
    NumberIndexingHandler handler(target, numbers_);
    rapidjson::Reader reader;
    result = reader.Parse<kParseFlags>(stream, handler);
    return !result.IsError();
  };
  doc_.Populate(generator);
  // A raw control byte the reader let through sat inside a string: refused as the reader refuses
  // the control bytes it does see there.
  if (control_byte != std::string_view::npos && (!result.IsError() || result.Offset() > control_byte)) {
    result.Set(rapidjson::kParseErrorStringInvalidEncoding, control_byte);
  }
  if (result.IsError()) {
    throw ValidationError(
        {issue("json_invalid", Loc{std::string("body"), static_cast<int64_t>(result.Offset())},
               std::string("JSON decode error: ") + rapidjson::GetParseError_En(result.Code()))});
  }
  // The reader takes a NUL byte for the end of the text; whatever follows one is not JSON.
  if (stream.Tell() != size) {
    throw ValidationError(
        {issue("json_invalid", Loc{std::string("body"), static_cast<int64_t>(stream.Tell())},
               "JSON decode error: unexpected data after the JSON value")});
  }
  if (auto issues = EncodingChecker().check(doc_); !issues.empty()) throw ValidationError(std::move(issues));
}

const Number& JsonBody::number(const Value& v) const {
  return numbers_.at(static_cast<std::size_t>(v.GetUint64()));
}

// ---- FieldReader ----------------------------------------------------------------------------

void FieldReader::fail(std::string_view type, std::string_view msg) {
  if (issues_.size() < kMaxIssues) issues_.push_back(issue(std::string(type), path_, std::string(msg)));
}

const Value* FieldReader::member(const Value& object, std::string_view name, Need need) {
  const Value key(rapidjson::StringRef(name.data(), name.size()));
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) {
    if (need == Need::required || need == Need::required_nullable) fail("missing", "Field required");
    return nullptr;
  }
  if (it->value.IsNull() && (need == Need::optional || need == Need::required_nullable)) return nullptr;
  return &it->value;
}

std::optional<std::string_view> FieldReader::text(const Value& v) {
  if (v.IsString()) return text_of(v);
  fail("string_type", "Input should be a valid string");
  return std::nullopt;
}

std::optional<std::string> FieldReader::string(const Value& v) {
  if (const std::optional<std::string_view> view = text(v)) return std::string(*view);
  return std::nullopt;
}

std::optional<int64_t> FieldReader::integer(const Value& v) {
  if (!v.IsNumber()) {
    fail("int_type", "Input should be a valid integer");
    return std::nullopt;
  }
  const Number& n = body_.number(v);
  switch (n.kind) {
    case Number::Kind::integer:
      return n.value;
    case Number::Kind::out_of_range:
      fail("int_overflow", "Input should be an integer within the 64-bit signed range");
      break;
    case Number::Kind::non_integer:
      fail("int_from_float", "Input should be a valid integer, got a number with a fraction or an exponent");
      break;
  }
  return std::nullopt;
}

std::optional<int64_t> FieldReader::whole_number(const Value& v) const {
  if (!v.IsNumber()) return std::nullopt;
  return body_.number(v).value;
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
  return list_of<std::string>(v, &FieldReader::string);
}

std::optional<OrderedMap<std::string>> FieldReader::string_map(const Value& v) {
  return map_of<std::string>(v, &FieldReader::string);
}

std::optional<OrderedMap<std::string_view>> FieldReader::text_map(const Value& v) {
  return map_of<std::string_view>(v, &FieldReader::text);
}

std::optional<std::string> FieldReader::name(const Value& v) {
  std::optional<std::string> text = string(v);
  if (text && text->size() > kMaxNameBytes) {
    fail("string_too_long", "String should have at most " + std::to_string(kMaxNameBytes) + " bytes");
    return std::nullopt;
  }
  return text;
}

std::optional<OrderedMap<std::string_view>> FieldReader::named_text_map(const Value& v) {
  if (!map(v)) return std::nullopt;
  OrderedMap<std::string_view> out;
  for (const auto& m : v.GetObject()) {
    const std::string_view key = text_of(m.name);
    Scope scope(*this, key.size() > kMaxNameBytes ? key.substr(0, 64) : key);
    if (key.size() > kMaxNameBytes) {
      fail("string_too_long", "Key should have at most " + std::to_string(kMaxNameBytes) + " bytes");
      continue;
    }
    if (auto value = text(m.value)) out.set(key, *value);
  }
  return out;
}

void FieldReader::finish() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

}  // namespace json_reader
}  // namespace zorbel

// The strict JSON reader, through the request readers: what a body must be (JSON, one object,
// UTF-8, no repeated key), how numbers are told apart, how refusals are reported and bounded,
// and that any nesting depth is walked without recursion.
#include "app/json_reader.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/wire/requests.h"
#include "support/body_cases.h"

namespace zorbel {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the body-building helpers

TEST(RequestReaders, RefuseBodiesThatAreNotJsonObjects) {
  const std::vector<InvalidCase> cases = {
      {"empty body", "", L("body", 0), "json_invalid"},
      {"unclosed object", "{", L("body", 1), "json_invalid"},
      {"missing value", R"({"code": })", L("body", 9), "json_invalid"},
      {"trailing comma", R"({"code":"x",})", L("body", 12), "json_invalid"},
      {"two values", R"({} {})", L("body", 3), "json_invalid"},
      {"single quotes", R"({'code':'x'})", L("body", 1), "json_invalid"},
      {"high surrogate alone", R"({"code":"\ud800"})", L("body", 9), "json_invalid"},
      {"number beyond double range", R"({"x":1e400})", L("body", 5), "json_invalid"},
      {"NUL byte after the object", std::string(R"({"code":"x"})") + '\0' + "junk", L("body", 12),
       "json_invalid"},
      {"array", "[1,2]", L("body"), "model_attributes_type"},
      {"null", "null", L("body"), "model_attributes_type"},
      {"string", R"("code")", L("body"), "model_attributes_type"},
      {"number", "42", L("body"), "model_attributes_type"},
  };
  for (const Reader& read : {kAnalyze, kHighlight, kMultiFile, kNavigate}) {
    for (const auto& c : cases) expect_single_issue(read, c);
  }
}

TEST(RequestReaders, RefuseStringsThatAreNotUtf8AndRepeatedKeys) {
  // Checked over the whole body, in fields the record does not declare as well.
  const std::vector<InvalidCase> cases = {
      {"lone low surrogate escape", R"({"function_name":"\udc00"})", L("body", "function_name"),
       "string_unicode"},
      {"lone surrogate inside text", R"({"function_name":"ab\udfffcd"})", L("body", "function_name"),
       "string_unicode"},
      {"raw byte 0xFF", "{\"function_name\":\"a\xff\"}", L("body", "function_name"), "string_unicode"},
      {"raw encoded surrogate", "{\"function_name\":\"\xed\xa0\x80\"}", L("body", "function_name"),
       "string_unicode"},
      {"overlong encoding", "{\"function_name\":\"\xc0\xaf\"}", L("body", "function_name"), "string_unicode"},
      {"truncated sequence", "{\"function_name\":\"\xe2\x82\"}", L("body", "function_name"),
       "string_unicode"},
      {"in an undeclared field", R"({"function_name":"f","extra":{"k":["\udc00"]}})",
       L("body", "extra", "k", 0), "string_unicode"},
      {"in a key", "{\"function_name\":\"f\",\"\xff\":1}", L("body", "\xEF\xBF\xBD"), "string_unicode"},
      {"repeated key", R"({"function_name":"f","function_name":"g"})", L("body", "function_name"),
       "duplicate_key"},
      {"repeated undeclared key", R"({"function_name":"f","x":1,"x":1})", L("body", "x"), "duplicate_key"},
      {"repeated key in a nested object", R"({"function_name":"f","extra":[{},{"a":1,"b":2,"a":3}]})",
       L("body", "extra", 1, "a"), "duplicate_key"},
  };
  for (const auto& c : cases) expect_single_issue(kNavigate, c);
}

TEST(RequestReaders, RefuseRepeatedKeysInLargeObjects) {
  // Objects with many keys are checked with a hash set rather than pairwise.
  Fields files;
  for (int i = 0; i < 40; ++i) files.emplace_back("f" + std::to_string(i) + ".py", R"("")");
  files.emplace_back("f17.py", R"("again")");
  expect_single_issue(kAnalyze,
                      {"40 files and a repeat", object({{"code", R"("")"}, {"files", object(files)}}),
                       L("body", "files", "f17.py"), "duplicate_key"});
  files.pop_back();
  EXPECT_TRUE(refusal(kAnalyze, object({{"code", R"("")"}, {"files", object(files)}})).empty());
  // The same key in two different objects is no repeat.
  EXPECT_TRUE(
      refusal(kNavigate, R"({"function_name":"f","a":{"function_name":1},"b":[{"a":1},{"a":2}]})").empty());
}

TEST(RequestReaders, ReportEveryRefusedFieldInBodyOrder) {
  const auto issues = refusal(kAnalyze, R"({"target_file":1,"files":{"a":2,"b":"","c":3},"file_id":[]})");
  ASSERT_EQ(issues.size(), 5u) << issues_text(issues);
  const std::vector<std::pair<std::string, std::string>> expected = {{"missing", "body.code"},
                                                                     {"string_type", "body.file_id"},
                                                                     {"string_type", "body.files.a"},
                                                                     {"string_type", "body.files.c"},
                                                                     {"string_type", "body.target_file"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(issues[i].type, expected[i].first);
    EXPECT_EQ(loc_text(issues[i].loc), expected[i].second);
  }
  // A body with very many faults is answered with a bounded list.
  Fields files;
  for (int i = 0; i < 1000; ++i) files.emplace_back("f" + std::to_string(i), "0");
  EXPECT_EQ(refusal(kAnalyze, object({{"code", R"("")"}, {"files", object(files)}})).size(),
            json_reader::kMaxIssues);
}

TEST(RequestReaders, DetailJsonIsTheAnswerBodyListAndAlwaysUtf8) {
  try {
    read_navigate_request(R"({"current_index":"x"})");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(
        e.detail_json(),
        R"([{"type":"missing","loc":["body","function_name"],"msg":"Field required"},)"
        R"({"type":"int_type","loc":["body","current_index"],"msg":"Input should be a valid integer"}])");
    EXPECT_NE(std::string(e.what()).find("body.function_name"), std::string::npos) << e.what();
  }
  try {
    read_analyze_request("{\"code\":\"\",\"files\":{\"a\xff\xfe\":1}}");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    rapidjson::Document doc;
    const std::string detail = e.detail_json();
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(detail.data(), detail.size());
    ASSERT_FALSE(doc.HasParseError()) << detail;
    EXPECT_EQ(std::string(doc[0]["loc"][2].GetString()), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

TEST(RequestReaders, IntegersAtTheEdgesOf64Bits) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-0", 0},
      {"4294967296", int64_t{1} << 32},
      {"-1", -1},
  };
  for (const auto& [literal, value] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(read_navigate_request(R"({"function_name":"f","current_index":)" + literal + "}").current_index,
              value);
  }
}

// A literal is classified from its text: no fraction or exponent and within int64 is an
// integer; outside int64 is out of range, however large; a fraction or an exponent is not an
// integer, and carries its value only when that is exactly a whole number within int64.
TEST(JsonReader, ClassifiesNumberLiteralsFromTheirText) {
  using Kind = json_reader::Number::Kind;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string literal;
    Kind kind;
    std::optional<int64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", Kind::integer, 0},
      {"-0", Kind::integer, 0},
      {"42", Kind::integer, 42},
      {"9223372036854775807", Kind::integer, kMax},
      {"-9223372036854775808", Kind::integer, kMin},
      {"9223372036854775808", Kind::out_of_range, std::nullopt},
      {"-9223372036854775809", Kind::out_of_range, std::nullopt},
      {"123456789012345678901234567890", Kind::out_of_range, std::nullopt},
      {"1.0", Kind::non_integer, 1},
      {"2e0", Kind::non_integer, 2},
      {"1E+2", Kind::non_integer, 100},
      {"-2.50e1", Kind::non_integer, -25},
      {"1200e-2", Kind::non_integer, 12},
      {"0.0", Kind::non_integer, 0},
      {"-0e-5", Kind::non_integer, 0},
      {"0e99999999999", Kind::non_integer, 0},
      {"1.5", Kind::non_integer, std::nullopt},
      {"15e-1", Kind::non_integer, std::nullopt},
      {"1.0000000000000000001", Kind::non_integer, std::nullopt},   // 1 as a double
      {"9007199254740993.0", Kind::non_integer, 9007199254740993},  // not a double
      {"9223372036854775807.0", Kind::non_integer, kMax},
      {"-9223372036854775808e0", Kind::non_integer, kMin},
      {"9223372036854775808.0", Kind::non_integer, std::nullopt},
      {"1e19", Kind::non_integer, std::nullopt},
      {"1e99999999999", Kind::out_of_range, std::nullopt},  // beyond the double range
      {"10e308", Kind::out_of_range, std::nullopt},
      {"1e-99999999999", Kind::non_integer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const json_reader::Number n = json_reader::classify_number(c.literal);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.value, c.value);
  }
  // Every literal that is not an integer is refused as one, whole or not; beyond the double
  // range it is out of range, as an integer beyond int64 is.
  for (const char* literal : {"1.0", "2e0", "1.7976931348623157e308", "-0.0"}) {
    expect_single_issue(kNavigate,
                        {literal, std::string(R"({"function_name":"f","current_index":)") + literal + "}",
                         L("body", "current_index"), "int_from_float"});
  }
  expect_single_issue(kNavigate, {"10e308", R"({"function_name":"f","current_index":10e308})",
                                  L("body", "current_index"), "int_overflow"});
}

TEST(RequestReaders, DecodeEscapesIntoUtf8) {
  const auto r =
      read_highlight_request(R"({"code":"a\u0000b\n\"\ud83d\ude00\u00e9","function_name":"caf\u00e9"})");
  EXPECT_EQ(r.code, std::string("a\0b\n\"\xF0\x9F\x98\x80\xC3\xA9", 11));
  EXPECT_EQ(r.function_name, "caf\xC3\xA9");
  // Raw UTF-8 and a leading byte-order-free body with surrounding white space.
  EXPECT_EQ(read_highlight_request(" \n{\"code\":\"\xE2\x82\xAC\",\"function_name\":\"f\"}\t\r\n").code,
            "\xE2\x82\xAC");
}

// Texts are decoded in place and read as views: they must equal the sent text wherever escapes
// fall against the 16-byte blocks of the scan, and stay valid in every copy of the record after
// the bytes handed to the reader and the first record are gone.
TEST(RequestReaders, TextsAreDecodedInPlaceAndLiveAsLongAsTheirRecord) {
  std::vector<std::string> texts;
  for (std::size_t run = 0; run < 40; ++run) {
    std::string text;
    for (std::size_t line = 0; line < 30; ++line) {
      text += std::string(run, 'x') + "\"q\"\\\t\xC3\xA9\xF0\x9F\x98\x80\n";
    }
    texts.push_back(std::move(text));
  }
  std::string body = R"({"target_file":"f0.py","project_context":{"project_root":"/","file_paths":[],)"
                     R"("import_map":{},"symbol_table":{}},"files":{)";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rapidjson::StringBuffer encoded;
    rapidjson::Writer<rapidjson::StringBuffer> w(encoded);
    w.String(texts[i].data(), static_cast<rapidjson::SizeType>(texts[i].size()));
    body += (i ? ",\"f" : "\"f") + std::to_string(i) + ".py\":" + encoded.GetString();
  }
  body += "}}";

  std::optional<MultiFileAnalysisRequest> first = read_multi_file_request(std::string(body));
  const MultiFileAnalysisRequest copy = *first;
  first.reset();
  ASSERT_EQ(copy.files.size(), texts.size());
  std::size_t i = 0;
  for (const auto& [path, text] : copy.files) {
    EXPECT_EQ(path, "f" + std::to_string(i) + ".py");
    EXPECT_EQ(text, texts[i]) << path;
    ++i;
  }
}

// Deep nesting never touches the call stack: accepted where "any" JSON is allowed, refused
// elsewhere with the path of the bad part, never a crash.
TEST(RequestReaders, DeepNestingIsWalkedWithoutRecursion) {
  constexpr int kDepth = 100000;
  const std::string open(kDepth, '[');
  const std::string close(kDepth, ']');

  const auto h = read_highlight_request(
      R"({"code":"","function_name":"f","function_context":{"line":4,"deep":)" + open + close + "}}");
  ASSERT_TRUE(h.function_context);
  EXPECT_EQ(h.function_context->key_count, 2u);
  EXPECT_EQ(h.function_context->line, 4);

  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  EXPECT_TRUE(refusal(kNavigate, R"({"function_name":"f","extra":)" + objects + "}").empty());

  const auto bad =
      refusal(kNavigate, R"({"function_name":"f","extra":)" + open + R"("\udc00")" + close + "}");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].type, "string_unicode");
  ASSERT_EQ(bad[0].loc.size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_EQ(bad[0].loc[1], part("extra"));
  EXPECT_EQ(bad[0].loc.back(), part(0));

  expect_single_issue(kNavigate, {"deep array body", open + close, L("body"), "model_attributes_type"});
  expect_single_issue(kNavigate, {"deep array as function_name", R"({"function_name":)" + open + close + "}",
                                  L("body", "function_name"), "string_type"});
  const auto unclosed = refusal(kNavigate, R"({"function_name":"f","x":)" + open);
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].type, "json_invalid");
}

}  // namespace
}  // namespace zorbel

// One file state through long random edit sequences: every text gets the record of a fresh
// analysis, and records of broken text are cached like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/parser/block_analysis.h"
#include "app/services/analysis_service.h"
#include "support/python_fixture.h"

namespace zorbel {
namespace {

// One random edit: insert, delete or replace 1-50 bytes anywhere (inside a multi-byte
// character or between CR and LF included), with pieces that break and repair the syntax.
std::string random_edit(const std::string& text, std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"(",    ")",    ":",    "\n",   "\r\n", "\r",
                                                  "    ", "def ", "f()",  "x.y(", "é",    "€",
                                                  "\"",   "#",    "@d\n", "pass", "]"};
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  std::string insert;
  const std::size_t length = 1 + pick(49);
  while (insert.size() < length) insert += pieces[pick(pieces.size() - 1)];
  if (pick(9) == 0) insert.resize(length);  // now and then a cut character: invalid text too
  const std::size_t at = pick(text.size());
  const std::size_t erase = std::min(text.size() - at, 1 + pick(49));
  // Half of the edits keep the syntax: one letter of a name becomes another, as in typing.
  if (pick(1) == 0) {
    for (std::size_t i = at; i < text.size(); ++i) {
      if (text[i] >= 'a' && text[i] <= 'z') {
        std::string renamed = text;
        renamed[i] = static_cast<char>('a' + pick(25));
        return renamed;
      }
    }
  }
  switch (pick(2)) {
    case 0:
      return text.substr(0, at) + insert + text.substr(at);
    case 1:
      return text.substr(0, at) + text.substr(at + erase);
    default:
      return text.substr(0, at) + insert + text.substr(at + erase);
  }
}

// The spans (as line/column pairs, lines from 1) of the top-level statements of `tree` that hold
// a syntax error.
// Long random edit sequences through one file state: whatever came before, every text gets the
// record of a fresh analysis of that text alone, broken or not, and a text without syntax errors
// the record of a parse of the whole text.
TEST(EditedFileState, RandomEditSequencesGiveTheRecordOfAFreshAnalysis) {
  Settings settings;
  settings.MAX_FILE_SIZE = 10'000'000;
  std::mt19937 rng(20261215);
  PythonParser reference;
  int edits = 0;
  int with_content = 0;
  int with_errors = 0;
  const std::vector<std::pair<const char*, int>> files = {
      {"bisect.py", 700}, {"colorsys.py", 700}, {"shlex.py", 300}};
  for (const auto& [name, count] : files) {
    AnalysisService service(settings);
    const std::string original = test::read_python_fixture(name);
    std::string text = original;
    service.analyze(text, name, /*force=*/true);
    for (int i = 0; i < count; ++i, ++edits) {
      // Every twentieth edit takes the text back to the original: a repair of all that broke.
      text = i % 20 == 19 ? original : random_edit(text, rng);
      const RecordPtr edited = service.analyze(text, name, /*force=*/true);
      const std::unique_ptr<BlockedText> blocks = analyze_blocks(text, nullptr, {});
      AnalysisRecord fresh = blocks ? merge_record(*blocks, text) : AnalysisRecord{};
      normalize(fresh);
      with_content += has_content(fresh) ? 1 : 0;
      ASSERT_EQ(*edited, fresh) << name << " after edit " << i << ": the edited record differs; text:\n"
                                << text;

      const auto whole_tree = reference.get_tree(text);
      if (whole_tree && ts_node_has_error(whole_tree->root())) {
        ++with_errors;
        continue;
      }
      AnalysisRecord whole = reference.analyze_tree(whole_tree.get(), text);
      normalize(whole);
      ASSERT_EQ(*edited, whole) << name << " after edit " << i << ": differs from the whole parse; text:\n"
                                << text;
    }
  }
  EXPECT_EQ(edits, 1700);
  EXPECT_GT(with_content, 1000) << "too few edits left a text that analyses to anything";
  EXPECT_GT(with_errors, 300) << "too few edits left a text with syntax errors";
}

// A record of broken text is what any analysis of that text gives, so it is cached like any
// other: another request for the same text is answered with it.
TEST(EditedFileState, RecordsOfBrokenTextAreCached) {
  Settings settings;
  settings.CACHE_TIMEOUT = 60'000;
  AnalysisService service(settings);
  const std::string clean = "def f():\n    g()\n\ndef g():\n    pass\n";
  const std::string broken = "def f():\n    g(\n\ndef g():\n    pass\n";
  service.analyze(clean, "a.py");
  const RecordPtr kept = service.analyze(broken, "a.py");
  EXPECT_EQ(service.peek(broken).get(), kept.get());
  EXPECT_EQ(service.analyze(broken, "b.py").get(), kept.get());
}

}  // namespace
}  // namespace zorbel

/*
 * Strips the range markers from a source in one left-to-right pass and records where each marked
 * span lies in the text that remains. Line and column advance only for characters that are kept,
 * so markers do not shift positions. The lookups read the resulting map and report a bad name as a
 * test failure, not an exception.
 */
#include "support/annotations.h"

#include <gtest/gtest.h>

#include <cctype>

namespace zorbel::test {

Annotations::Annotations(const std::string& annotated) {
  struct Open {
    std::string name;
    int64_t line;
    int64_t column;
  };
  // Used as a stack, so nested ranges close innermost first: $a[[x[[y]]]] gives the unnamed range
  // columns 1 to 2, then a columns 0 to 2.
  std::vector<Open> open;
  int64_t line = 1;
  int64_t column = 0;
  for (std::size_t i = 0; i < annotated.size();) {
    if (annotated[i] == '$') {
      std::size_t j = i + 1;
      while (j < annotated.size() &&
             (std::isalnum(static_cast<unsigned char>(annotated[j])) || annotated[j] == '_'))
        ++j;
      if (j > i + 1 && annotated.compare(j, 2, "[[") == 0) {
        open.push_back({annotated.substr(i + 1, j - i - 1), line, column});
        i = j + 2;
        continue;
      }
    }
    if (annotated.compare(i, 2, "[[") == 0) {
      open.push_back({"", line, column});
      i += 2;
      continue;
    }
    // With nothing open, the brackets are ordinary source, as at the end of a[b[0]]; inside a
    // range they would close it.
    if (annotated.compare(i, 2, "]]") == 0 && !open.empty()) {
      const Open o = open.back();
      open.pop_back();
      EXPECT_EQ(o.line, line) << "a range must not span lines in:\n" << annotated;
      ranges_[o.name].push_back({o.line, o.column, column});
      i += 2;
      continue;
    }
    code_.push_back(annotated[i]);
    if (annotated[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    ++i;
  }
  EXPECT_TRUE(open.empty()) << "unclosed range in:\n" << annotated;
}

std::vector<Range> Annotations::ranges(const std::string& name) const {
  auto it = ranges_.find(name);
  if (it == ranges_.end()) {
    ADD_FAILURE() << "no range named '" << name << "' in:\n" << code_;
    return {};
  }
  return it->second;
}

std::vector<Range> Annotations::ranges_or_none(const std::string& name) const {
  auto it = ranges_.find(name);
  return it == ranges_.end() ? std::vector<Range>{} : it->second;
}

Range Annotations::range(const std::string& name) const {
  auto all = ranges(name);
  EXPECT_EQ(all.size(), 1u) << "range '" << name << "' in:\n" << code_;
  return all.empty() ? Range{} : all.front();
}

std::string to_string(const Range& r) {
  return std::to_string(r.line) + ":" + std::to_string(r.column) + "-" + std::to_string(r.end_column);
}

}  // namespace zorbel::test

// Annotated Python sources for positional tests. A fixture marks the ranges it expects:
//
//   $call[[compute]](x)      a named range "call" around `compute`
//   [[run]]                  an unnamed range (name "")
//
// The markers are removed to give the real source; ranges are reported in the analysis
// record's units: line from 1, start and end columns in UTF-8 bytes, end exclusive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorbel::test {

struct Range {
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_column = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

class Annotations {
 public:
  explicit Annotations(const std::string& annotated);

  const std::string& code() const { return code_; }
  // Every range with that name, in source order. Fails the test when there is none.
  std::vector<Range> ranges(const std::string& name = "") const;
  Range range(const std::string& name = "") const;                   // exactly one
  std::vector<Range> ranges_or_none(const std::string& name) const;  // none is no failure

 private:
  std::string code_;
  std::map<std::string, std::vector<Range>> ranges_;
};

std::string to_string(const Range& r);

}  // namespace zorbel::test

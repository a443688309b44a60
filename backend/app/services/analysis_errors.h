// The errors that analysis reports to its callers; each front maps them to its own answer.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace zorbel {

// The one error analysis reports to its caller: "File too large (max N bytes)".
class FileTooLargeError : public std::runtime_error {
 public:
  explicit FileTooLargeError(int64_t max_bytes);
  int64_t max_bytes() const { return max_bytes_; }

 private:
  int64_t max_bytes_;
};

}  // namespace zorbel

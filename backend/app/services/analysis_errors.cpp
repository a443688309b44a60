/*
 * Builds the size-limit error, keeping the limit in its message and as a number.
 */
#include "app/services/analysis_errors.h"

#include <string>

namespace zorbel {

FileTooLargeError::FileTooLargeError(int64_t max_bytes)
    : std::runtime_error("File too large (max " + std::to_string(max_bytes) + " bytes)"),
      max_bytes_(max_bytes) {}

}  // namespace zorbel

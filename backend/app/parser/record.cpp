#include "app/parser/record.h"

namespace zorbel {

void normalize(AnalysisRecord& record) {
  record.metadata.function_count = static_cast<int64_t>(record.functions.size());
  record.metadata.call_count = static_cast<int64_t>(record.calls.size());
}

}  // namespace zorbel

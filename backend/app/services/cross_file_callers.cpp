/*
 * Records one call from elsewhere in the target's record; the caller must already have matched its
 * name.
 */
#include "app/services/cross_file_callers.h"

namespace zorbel {

void add_cross_file_caller(AnalysisRecord& target, const CallView& call, std::string_view path,
                           CrossFileExtent extent) {
  // The appended call is last, so size() - 1 marks it.
  if (extent == CrossFileExtent::calls_and_callers) {
    target.calls.push_back(call);
    target.calls.mark_cross_file(target.calls.size() - 1, path);
  }
  target.callers_by_func.add(call.name(), call.line(), call.column(), call.end_column(), path);
}

}  // namespace zorbel

// NavigationService: steps through the callers of one function, one call site at a time (first,
// next, previous with wrap-around, or exit), and records each step in the per-file navigation
// session store.
//
// Thread-safe: the service keeps no per-step state; records come from a thread-safe source (the
// analysis service), and its store writes are the store's own locked operations. Two steps for
// one file running at once leave in the store whatever the later write says.
// Ownership: the service borrows `sessions`, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/parser/record.h"
#include "app/services/results.h"
#include "app/services/session_manager.h"

namespace zorbel {

// The index a step moves to among `total` callers: -1 when total is 0; floor modulo, so the
// result has the sign of `total` and never overflows, for every int64 `current_index`.
int64_t calculate_target_index(const std::string& direction, int64_t current_index, int64_t total);

// "Caller {index + 1} of {total} for '{function_name}'".
std::string build_navigation_message(const std::string& function_name, int64_t index, int64_t total);

class NavigationService {
 public:
  // The record of a text (the analysis service's record_of): never null; throws what fails.
  // Called from any thread, without any lock of this service held.
  using RecordSource = std::function<RecordPtr(std::string_view code)>;

  NavigationService(NavigationSessionManager& sessions, RecordSource records);
  NavigationService(const NavigationService&) = delete;
  NavigationService& operator=(const NavigationService&) = delete;

  // One navigation step. `direction` is "first", "next", "prev" or "exit" in any letter case;
  // anything else means "first". Any `current_index` is folded into range. Never throws for a
  // failed caller look-up (answered as "Analysis failed", store untouched).
  NavigationResult navigate(const FileId& file_id, const std::string& function_name, int64_t current_index,
                            const std::string& direction, std::string_view code);

  // The callers of `function_name` in `code`, in the order of the analysis record's
  // callers_by_func (decorator credits included); empty when it has none. Throws what the
  // record source throws.
  std::vector<CallerPosition> get_caller_context(std::string_view code, const std::string& function_name);

 private:
  NavigationSessionManager& sessions_;
  RecordSource records_;
};

}  // namespace zorbel

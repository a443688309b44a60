// The decorator scan: for each function name, the names of the decorators written directly
// above its `def` on a line of their own, found by text, not by the tree.
//
// Thread-safe: the compiled pattern is immutable and shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/ordered_map.h"

namespace zorbel {

// Function name -> decorator names, in the order found, duplicates kept.
using DecoratorMap = OrderedMap<std::vector<std::string>>;

// Finds, left to right and without overlap, every match of
//   @(?:\w+\.)*(?P<decorator>\w+)\s*\n\s*def\s+(?P<fname>\w+)
// where \w is a letter (L), a number (N) or "_", and \s one of the 29 white-space code points.
// Runs in time linear in the text (RE2). Returns an empty map when the scan fails.
DecoratorMap scan_decorators(std::string_view code);

}  // namespace zorbel

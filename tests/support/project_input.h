// A project's data owned in one place, and the resolution context that views it: what a parsed
// request body holds, for tests that build projects by hand.
//
// Not thread-safe: plain values.
#pragma once

#include <optional>
#include <string>

#include "app/ordered_map.h"
#include "app/services/cross_file_resolution.h"
#include "app/wire/requests.h"

namespace zorbel::test {

struct ProjectInput {
  SymbolTable symbol_table;
  OrderedMap<std::string> import_map;
  OrderedMap<std::string> files;
  std::optional<std::string> target_file;
  mutable TextMap file_views;  // what the last view() points at

  // Valid while this input lives and is not changed, until the next call.
  CrossFileContext view() const {
    file_views = text_views(files);
    return CrossFileContext{&symbol_table, &import_map, &file_views, target_file};
  }
};

}  // namespace zorbel::test

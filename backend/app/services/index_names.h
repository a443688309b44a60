// IndexNames: the names a file's entries are found under in the workspace index's tables, and
// their binary form, which the index cache keeps beside the content so that a restart reads the
// names alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/record.h"

namespace zorbel {

// The names a file's entries are found under in the index's tables, grouped for linking: worked
// out on the thread that made the content, so that putting a file costs the index's owner only
// its table lookups. Thread-safe as a value.
struct IndexNames {
  // aliases: the bindings that stand for another name, by the last part of that name; alias_names:
  // the same bindings by their own name; classes: the class scopes by their name; arguments:
  // the calls by the last part of each argument's dotted form (`run(self.handle)`: "handle");
  // returns: the function scopes by the last part of each value they return.
  enum Table : uint8_t {
    calls,
    functions,
    name_sites,
    bases,
    aliases,
    alias_names,
    classes,
    arguments,
    returns,
    table_count
  };
  // A name and its entries: indices[first, first + count), ascending.
  struct Run {
    uint32_t name_offset = 0;
    uint32_t name_size = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::string names;  // the runs' names, back to back
  std::vector<uint32_t> indices;
  std::array<std::vector<Run>, table_count> runs;  // by table, one run per name
  std::string_view name_of(const Run& run) const {
    return std::string_view(names).substr(run.name_offset, run.name_size);
  }
  friend bool operator==(const IndexNames&, const IndexNames&) = default;
};

// The names of `record` and `summary` (which may be null) in the index's tables.
IndexNames index_names_of(const AnalysisRecord& record, const BindingSummary* summary);

// Appends the binary form of `names` to `out`.
void write_binary(std::string& out, const IndexNames& names);

// The names at the front of `in`, which it then leaves; nullopt when they are cut off, or a run
// reaches past the names or indices they hold.
std::optional<IndexNames> read_binary_names(std::string_view& in);

}  // namespace zorbel

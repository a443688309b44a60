// The binary form of a binding summary: every field of every scope, binding, call and name
// site, exact (reading what was written gives an equal summary) and checked on reading, for
// summaries kept on disk.
//
// Layout, integers little-endian, counts and string lengths in 32 bits (binary_io.h):
//   scopes      count, per scope: kind (u8), parent (i32), start and end (line, column: i32),
//               name (string), name_start (line, column: i32), function (i32), method (u8),
//               is_property_setter (u8), self_name, returns (strings), returned, bases
//               (count + strings), bindings_begin, bindings_end (u32)
//   bindings    count, per binding: name (string), kind (u8), scope, value_scope (i32),
//               value, module (strings), level, defines (i32), on_instance (u8)
//   call_scopes count, i32 each
//   callees     count, strings
//   name_sites  count, per site: name, receiver (strings), at (line, column: i32),
//               end_column, scope (i32), store (u8)
//
// Thread-safe: pure functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/parser/binding_summary.h"

namespace zorbel {

// Appends `summary`'s binary form to `out`.
void write_binary(std::string& out, const BindingSummary& summary);

// Reads one summary from the front of `in` and moves `in` past it. Nullopt, with `in` as it was,
// when the bytes are short or break what code that indexes with the summary relies on: no
// module scope first, a parent that is not an earlier scope, a scope index (of a binding's scope,
// value_scope or defines, a call, a name site) out of range, a scope's bindings range outside the
// bindings or holding another scope's binding, call_scopes and callees of different lengths, an
// enumerator or bool out of range. A scope's `function` is only checked to be -1 or more: the
// number of functions is the record's (see fits_record). Never throws for bad bytes (only for
// want of memory).
std::optional<BindingSummary> read_binary_summary(std::string_view& in);

// True when every function index of `summary`'s scopes names one of `function_count` functions.
bool fits_record(const BindingSummary& summary, std::size_t function_count);

}  // namespace zorbel

// The binary form of an analysis record: compact, exact (reading what was written gives an
// equal record, every key and list included) and checked on reading, for records kept on disk.
//
// Layout, integers little-endian, counts and string lengths in 32 bits (binary_io.h):
//   functions   arena (string), row count, rows: name TextRef (offset u32, size u32),
//               line, end_line, start_column, end_column (i32)
//   calls       arena, row count, rows: name, full_text, receiver, caller_function, file_path
//               (TextRefs), line, column, end_column (i32), is_cross_file (u8)
//   callers     path arena, name count, per name: name (string), position count, positions:
//               line, column, end_column (i32), file_path (TextRef), confidence (u8)
//   metadata    function_count, call_count (i64)
//   imports     present (u8); when present: count, per import: kind (u8), module (string),
//               import_name and alias (present u8, then the string when present)
//   file_path   present (u8), then the string when present
// An absent optional string is TextRef::none() as stored in the row.
//
// Thread-safe: pure functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/parser/record.h"

namespace zorbel {

// Appends `record`'s binary form to `out`.
void write_binary(std::string& out, const AnalysisRecord& record);

// Reads one record from the front of `in` and moves `in` past it. Nullopt, with `in` as it was,
// when the bytes are short or not a record: a TextRef outside its arena (or an absent one where a
// string is required), an enumerator or bool out of range, a caller name given twice. Never
// throws for bad bytes (only for want of memory).
std::optional<AnalysisRecord> read_binary_record(std::string_view& in);

}  // namespace zorbel

/*
 * Turns an AnalysisRecord into bytes and back by copying its storage as it is: for functions,
 * calls and callers, first the arena's bytes, then a count, then the rows with their offsets into
 * that arena. Strings that share bytes in memory thus share them in the encoding too. Each write
 * function has a read function that must take the same fields in the same order, since nothing in
 * the bytes names a field. Readers share one ByteReader, whose failed state ends their loops, and
 * read_binary_record turns that state into an empty result.
 */
#include "app/parser/record_binary.h"

#include <utility>
#include <vector>

#include "app/parser/binary_io.h"

namespace zorbel {
namespace {

using binary::ByteReader;

// The smallest encoded size of each item, for bounding counts by the bytes left: a varint, a
// string's length, a bool and a byte each take at least one byte, a TextRef two.
constexpr std::size_t kFunctionRowBytes = 2 + 4;
// Five TextRefs, three positions and the is_cross_file bool: 14 bytes. A field added to the row
// must be counted here as well as in write_calls and read_calls.
constexpr std::size_t kCallRowBytes = 5 * 2 + 3 + 1;
constexpr std::size_t kPositionRowBytes = 3 + 2 + 1;
// The name's length and the count of its positions, both possibly 0.
constexpr std::size_t kCallerNameBytes = 1 + 1;
constexpr std::size_t kImportBytes = 1 + 1 + 1 + 1;

// The offset one up, so that TextRef::none() is a single 0 byte; then the size.
void put_ref(std::string& out, TextRef ref) {
  // Adding 1 cannot wrap, because UINT32_MAX itself is taken by none(). A ref at offset 0 of size
  // 3 is written as 1, 3, and none() as 0, 0.
  binary::put_u32(out, ref.is_none() ? 0 : ref.offset + 1);
  binary::put_u32(out, ref.size);
}

// Keeps an absent string apart from an empty one: absent is a lone false, empty is true followed
// by a string of length 0.
void put_optional(std::string& out, const std::optional<std::string>& s) {
  binary::put_bool(out, s.has_value());
  if (s) binary::put_string(out, *s);
}

void put_arena(std::string& out, const TextArena& arena) { binary::put_string(out, arena.bytes()); }

// A TextRef of an arena of `arena_size` bytes: inside it, or none() where `optional`.
TextRef read_ref(ByteReader& in, std::size_t arena_size, bool optional) {
  TextRef ref;
  const uint32_t offset = in.u32();
  ref.offset = offset == 0 ? TextRef::none().offset : offset - 1;
  ref.size = in.u32();
  // A none() is accepted only with size 0, the form put_ref gives it, and only for fields that may
  // be absent.
  if (ref.is_none()) {
    if (!optional || ref.size != 0) in.fail();
  } else if (static_cast<uint64_t>(ref.offset) + ref.size > arena_size) {
    in.fail();
  }
  // After a failure the ref may still point outside the arena, so callers must check in.ok()
  // before keeping it.
  return ref;
}

std::optional<std::string> read_optional(ByteReader& in) {
  if (!in.boolean()) return std::nullopt;
  return in.string();
}

// Fills `arena`, which must be empty, with the next string; its bytes then sit at offset 0.
void read_arena(ByteReader& in, TextArena& arena) {
  const std::string_view bytes = in.string_view();
  // An arena never reaches TextRef::none()'s offset; refusing here keeps add from throwing.
  if (bytes.size() >= UINT32_MAX) return in.fail();
  arena.add(bytes);
}

void write_functions(std::string& out, const FunctionList& functions) {
  // The arena goes first because the reader needs its size to check the refs in the rows.
  put_arena(out, functions.text());
  binary::put_count(out, functions.rows().size());
  for (const FunctionRow& row : functions.rows()) {
    put_ref(out, row.name);
    binary::put_i32(out, row.line);
    binary::put_i32(out, row.end_line);
    binary::put_i32(out, row.start_column);
    binary::put_i32(out, row.end_column);
  }
}

void read_functions(ByteReader& in, FunctionList& functions) {
  read_arena(in, functions.text());
  const std::size_t arena = functions.text().size();
  // The count is bounded before reserve, so a damaged count cannot ask for far more rows than the
  // input could hold.
  const std::size_t n = in.count(kFunctionRowBytes);
  functions.reserve(n);
  for (std::size_t i = 0; i < n && in.ok(); ++i) {
    FunctionRow row;
    row.name = read_ref(in, arena, false);
    row.line = in.i32();
    row.end_line = in.i32();
    row.start_column = in.i32();
    row.end_column = in.i32();
    // Keeps the promise push_back_row requires: a row whose refs failed their check never enters
    // the list.
    if (in.ok()) functions.push_back_row(row);
  }
}

void write_calls(std::string& out, const CallList& calls) {
  put_arena(out, calls.text());
  binary::put_count(out, calls.rows().size());
  for (const CallRow& row : calls.rows()) {
    for (const TextRef ref : {row.name, row.full_text, row.receiver, row.caller_function, row.file_path}) {
      put_ref(out, ref);
    }
    binary::put_i32(out, row.line);
    binary::put_i32(out, row.column);
    binary::put_i32(out, row.end_column);
    binary::put_bool(out, row.is_cross_file);
  }
}

void read_calls(ByteReader& in, CallList& calls) {
  read_arena(in, calls.text());
  const std::size_t arena = calls.text().size();
  const std::size_t n = in.count(kCallRowBytes);
  calls.reserve(n);
  for (std::size_t i = 0; i < n && in.ok(); ++i) {
    CallRow row;
    row.name = read_ref(in, arena, false);
    row.full_text = read_ref(in, arena, false);
    // These three may be absent; name and full_text above may not.
    row.receiver = read_ref(in, arena, true);
    row.caller_function = read_ref(in, arena, true);
    row.file_path = read_ref(in, arena, true);
    row.line = in.i32();
    row.column = in.i32();
    row.end_column = in.i32();
    row.is_cross_file = in.boolean();
    if (in.ok()) calls.push_back_row(row);
  }
}

void write_callers(std::string& out, const CallersByFunc& callers) {
  put_arena(out, callers.paths());
  binary::put_count(out, callers.size());
  // Names go out in map order, and read_callers appends them in that order, so the order of first
  // positions survives.
  for (const auto& [name, positions] : callers) {
    binary::put_string(out, name);
    binary::put_count(out, positions.rows().size());
    for (const PositionRow& row : positions.rows()) {
      binary::put_i32(out, row.line);
      binary::put_i32(out, row.column);
      binary::put_i32(out, row.end_column);
      put_ref(out, row.file_path);
      binary::put_u8(out, static_cast<uint8_t>(row.confidence));
    }
  }
}

void read_callers(ByteReader& in, CallersByFunc& callers) {
  read_arena(in, callers.paths());
  const std::size_t arena = callers.paths().size();
  const std::size_t names = in.count(kCallerNameBytes);
  for (std::size_t i = 0; i < names && in.ok(); ++i) {
    const std::string_view name = in.string_view();
    // A repeated name is refused, since set_rows would replace the list already read for it.
    if (callers.contains(name)) return in.fail();
    const std::size_t n = in.count(kPositionRowBytes);
    std::vector<PositionRow> rows;
    rows.reserve(n);
    for (std::size_t j = 0; j < n && in.ok(); ++j) {
      PositionRow row;
      row.line = in.i32();
      row.column = in.i32();
      row.end_column = in.i32();
      row.file_path = read_ref(in, arena, true);
      row.confidence = in.enumerator(CallerConfidence::possible);
      // Added without a check, unlike in the other readers: rows is local and is dropped below if
      // anything failed.
      rows.push_back(row);
    }
    if (in.ok()) callers.set_rows(name, std::move(rows));
  }
}

}  // namespace

void write_binary(std::string& out, const AnalysisRecord& record) {
  write_functions(out, record.functions);
  write_calls(out, record.calls);
  write_callers(out, record.callers_by_func);
  // The counts are stored as they stand, not derived from the lists, so a record reads back with
  // the same metadata even if it was never normalized.
  binary::put_i64(out, record.metadata.function_count);
  binary::put_i64(out, record.metadata.call_count);
  // An absent import list and an empty one stay distinct: false alone, or true and a count of 0.
  binary::put_bool(out, record.imports.has_value());
  if (record.imports) {
    binary::put_count(out, record.imports->size());
    for (const ImportRecord& import : *record.imports) {
      binary::put_u8(out, static_cast<uint8_t>(import.type));
      binary::put_string(out, import.module);
      put_optional(out, import.import_name);
      put_optional(out, import.alias);
    }
  }
  put_optional(out, record.file_path);
}

// Takes one record off the front of `in`, leaving the rest for the caller. On failure it returns
// nullopt before `in` is assigned.
std::optional<AnalysisRecord> read_binary_record(std::string_view& in) {
  ByteReader reader(in);
  AnalysisRecord record;
  read_functions(reader, record.functions);
  read_calls(reader, record.calls);
  read_callers(reader, record.callers_by_func);
  record.metadata.function_count = reader.i64();
  record.metadata.call_count = reader.i64();
  if (reader.boolean()) {
    const std::size_t n = reader.count(kImportBytes);
    record.imports.emplace();
    record.imports->reserve(n);
    for (std::size_t i = 0; i < n && reader.ok(); ++i) {
      ImportRecord import;
      import.type = reader.enumerator(ImportKind::from_import);
      import.module = reader.string();
      import.import_name = read_optional(reader);
      import.alias = read_optional(reader);
      record.imports->push_back(std::move(import));
    }
  }
  record.file_path = read_optional(reader);
  // One check is enough for all the reads above, as a partly filled record is simply discarded
  // here.
  if (!reader.ok()) return std::nullopt;
  in = reader.rest();
  return record;
}

}  // namespace zorbel

/*
 * Keeps functions, calls and caller positions as rows of 32-bit numbers whose strings are offset
 * and length references into a text arena held beside the rows. Entries and views go in through
 * the add and push_back methods, which narrow each position with stored_position, place the text
 * and append the row last, so a failure leaves no half-made row. Reading goes through views, whose
 * entry methods copy the strings out; comparisons look at the text and numbers, so two lists can
 * be equal though their arenas are laid out differently.
 */
#include "app/parser/record.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zorbel {
namespace {

// The largest arena: every offset and end stays below TextRef::none().offset.
constexpr std::size_t kMaxArenaBytes = std::numeric_limits<uint32_t>::max() - 1;

// The view borrows the bytes of `s`, so the string must outlive it; the callers here use it only
// for the length of one call.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::string> string_of(const std::optional<std::string_view>& s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// An optional view equals an optional string when both are absent or both hold the same bytes.
bool same(const std::optional<std::string_view>& a, const std::optional<std::string>& b) {
  // An absent value differs from an empty string. Presence is compared first, so `b` is read only
  // when both hold a value.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

// Throws instead of wrapping: 2147483647 passes, 2147483648 does not. Negative values down to
// -2147483648 pass as well.
int32_t stored_position(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw std::out_of_range("position " + std::to_string(value) + " does not fit in 32 bits");
  }
  return static_cast<int32_t>(value);
}

// ---- TextArena ---------------------------------------------------------------------------

TextRef TextArena::add(std::string_view text) {
  // Subtracting from the limit, rather than adding the sizes, cannot overflow, because bytes_
  // stays within the limit after each add. With 4294967290 bytes held, 4 more fit and 5 throw;
  // this is also what makes both casts below exact.
  if (text.size() > kMaxArenaBytes - bytes_.size()) throw std::length_error("record text exceeds 4 GiB");
  // The offset is taken before the append: with `abc` held, adding `de` gives offset 3 and length
  // 2.
  const TextRef ref{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(text.size())};
  bytes_.append(text);
  return ref;
}

// Looks for an equal string among the latest shared ones and reuses its bytes. recent_ is a ring
// and recent_count_ the number of strings put in it so far, so the count modulo the ring's size is
// the next slot to overwrite. A string pushed out of the ring is stored again, so equal texts may
// have different references: compare the text, not the offsets.
TextRef TextArena::add_shared(std::string_view text) {
  // Until the ring has filled once, only its first recent_count_ slots hold references.
  const std::size_t known = std::min(recent_count_, recent_.size());
  for (std::size_t i = 0; i < known; ++i) {
    // Newest first: runs of one string find it at once.
    const TextRef ref = recent_[(recent_count_ - 1 - i) % recent_.size()];
    if ((*this)[ref] == text) return ref;
  }
  // Were the ring 4 long with 6 strings put in, the search would read slots 1, 0, 3, 2 and the new
  // reference would go to slot 2, the oldest.
  const TextRef ref = add(text);
  recent_[recent_count_ % recent_.size()] = ref;
  ++recent_count_;
  return ref;
}

// ---- views -------------------------------------------------------------------------------

FunctionEntry FunctionView::entry() const {
  return FunctionEntry{std::string(name()), line(), end_line(), start_column(), end_column()};
}

bool operator==(const FunctionView& a, const FunctionView& b) {
  return a.name() == b.name() && a.line() == b.line() && a.end_line() == b.end_line() &&
         a.start_column() == b.start_column() && a.end_column() == b.end_column();
}

bool operator==(const FunctionView& a, const FunctionEntry& b) {
  return a.name() == b.name && a.line() == b.line && a.end_line() == b.end_line &&
         a.start_column() == b.start_column && a.end_column() == b.end_column;
}

CallEntry CallView::entry() const {
  return CallEntry{std::string(name()),
                   line(),
                   column(),
                   end_column(),
                   std::string(full_text()),
                   string_of(receiver()),
                   string_of(caller_function()),
                   is_cross_file(),
                   string_of(file_path())};
}

bool operator==(const CallView& a, const CallView& b) {
  return a.name() == b.name() && a.line() == b.line() && a.column() == b.column() &&
         a.end_column() == b.end_column() && a.full_text() == b.full_text() && a.receiver() == b.receiver() &&
         a.caller_function() == b.caller_function() && a.is_cross_file() == b.is_cross_file() &&
         a.file_path() == b.file_path();
}

// same() compares the optional strings in place, so no entry has to be built from the view.
bool operator==(const CallView& a, const CallEntry& b) {
  return a.name() == b.name && a.line() == b.line && a.column() == b.column &&
         a.end_column() == b.end_column && a.full_text() == b.full_text && same(a.receiver(), b.receiver) &&
         same(a.caller_function(), b.caller_function) && a.is_cross_file() == b.is_cross_file &&
         same(a.file_path(), b.file_path);
}

CallerPosition PositionView::entry() const {
  return CallerPosition{line(), column(), end_column(), string_of(file_path()), confidence()};
}

bool operator==(const PositionView& a, const PositionView& b) {
  return a.line() == b.line() && a.column() == b.column() && a.end_column() == b.end_column() &&
         a.file_path() == b.file_path() && a.confidence() == b.confidence();
}

bool operator==(const PositionView& a, const CallerPosition& b) {
  return a.line() == b.line && a.column() == b.column && a.end_column() == b.end_column &&
         same(a.file_path(), b.file_path) && a.confidence() == b.confidence;
}

// ---- FunctionList ------------------------------------------------------------------------

FunctionList::FunctionList(std::initializer_list<FunctionEntry> functions) {
  rows_.reserve(functions.size());
  for (const FunctionEntry& f : functions) push_back(f);
}

FunctionList::FunctionList(const std::vector<FunctionEntry>& functions) {
  rows_.reserve(functions.size());
  for (const FunctionEntry& f : functions) push_back(f);
}

void FunctionList::push_back(const FunctionEntry& function) {
  // The braces evaluate left to right, so the name enters the arena before the positions are
  // checked. A position out of range then throws with the rows unchanged; only the name's bytes
  // remain, with no row pointing at them.
  rows_.push_back(FunctionRow{text_.add(function.name), stored_position(function.line),
                              stored_position(function.end_line), stored_position(function.start_column),
                              stored_position(function.end_column)});
}

// ---- CallList ----------------------------------------------------------------------------

CallList::CallList(std::initializer_list<CallEntry> calls) {
  rows_.reserve(calls.size());
  for (const CallEntry& c : calls) push_back(c);
}

CallList::CallList(const std::vector<CallEntry>& calls) {
  rows_.reserve(calls.size());
  for (const CallEntry& c : calls) push_back(c);
}

void CallList::push_back(const CallEntry& c) {
  add(c.name, c.full_text, view_of(c.receiver), view_of(c.caller_function), c.is_cross_file,
      view_of(c.file_path), c.line, c.column, c.end_column);
}

void CallList::push_back(const CallView& c) {
  // A call of this very list: its strings would move as the arena grows.
  if (c.text_ == &text_) return push_back(c.entry());
  add(c.name(), c.full_text(), c.receiver(), c.caller_function(), c.is_cross_file(), c.file_path(), c.line(),
      c.column(), c.end_column());
}

// Both push_back forms end here. Positions are narrowed before any text is stored, so a bad one
// leaves arena and rows as they were.
void CallList::add(std::string_view name, std::string_view full_text,
                   const std::optional<std::string_view>& receiver,
                   const std::optional<std::string_view>& caller_function, bool is_cross_file,
                   const std::optional<std::string_view>& file_path, int64_t line, int64_t column,
                   int64_t end_column) {
  CallRow row;
  row.line = stored_position(line);
  row.column = stored_position(column);
  row.end_column = stored_position(end_column);
  row.full_text = text_.add(full_text);
  // The name is the tail of full_text and the receiver its head, as the parser makes them;
  // other strings get bytes of their own.
  if (full_text.ends_with(name)) {
    // With `a.b.c` stored at offset 10, the name `c` becomes offset 10 + 5 - 1 = 14, length 1, and
    // the receiver `a.b` offset 10, length 3, so neither takes bytes of its own.
    row.name = TextRef{static_cast<uint32_t>(row.full_text.offset + full_text.size() - name.size()),
                       static_cast<uint32_t>(name.size())};
  } else {
    row.name = text_.add(name);
  }
  // Absence is settled first: an empty receiver is a head of any text and gets a reference of
  // length 0, which must not be confused with none.
  if (!receiver) {
    row.receiver = TextRef::none();
  } else if (full_text.starts_with(*receiver)) {
    row.receiver = TextRef{row.full_text.offset, static_cast<uint32_t>(receiver->size())};
  } else {
    row.receiver = text_.add(*receiver);
  }
  // A run of calls with the same caller stores its name once; full_text above goes through the
  // plain add and is stored for each call.
  row.caller_function = caller_function ? text_.add_shared(*caller_function) : TextRef::none();
  row.is_cross_file = is_cross_file;
  row.file_path = file_path ? text_.add_shared(*file_path) : TextRef::none();
  rows_.push_back(row);
}

// `i` must be below the number of rows. The path is stored before the row is touched, so a full
// arena throws with the call still unmarked.
void CallList::mark_cross_file(std::size_t i, std::string_view file_path) {
  const TextRef path = text_.add_shared(file_path);
  rows_[i].is_cross_file = true;
  rows_[i].file_path = path;
}

// ---- CallersByFunc -----------------------------------------------------------------------

std::vector<CallerPosition> PositionList::entries() const {
  std::vector<CallerPosition> out;
  out.reserve(size());
  for (const PositionView p : *this) out.push_back(p.entry());
  return out;
}

bool operator==(const PositionList& a, const PositionList& b) {
  // Equal sizes let one index serve both lists below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

void CallersByFunc::add(std::string_view name, int64_t line, int64_t column, int64_t end_column,
                        std::optional<std::string_view> file_path, CallerConfidence confidence) {
  // The row is complete before the map is touched, so a position out of range throws without
  // leaving a new name with no positions.
  const PositionRow row{stored_position(line), stored_position(column), stored_position(end_column),
                        file_path ? paths_.add_shared(*file_path) : TextRef::none(), confidence};
  map_[name].push_back(row);
}

void CallersByFunc::add(std::string_view name, const CallerPosition& p) {
  add(name, p.line, p.column, p.end_column, view_of(p.file_path), p.confidence);
}

// The rows are built aside and handed over in one step, so a throw partway leaves the map as it
// was, though paths already stored stay in paths_.
void CallersByFunc::set(std::string_view name, const std::vector<CallerPosition>& positions) {
  std::vector<PositionRow> rows;
  rows.reserve(positions.size());
  for (const CallerPosition& p : positions) {
    rows.push_back(
        PositionRow{stored_position(p.line), stored_position(p.column), stored_position(p.end_column),
                    p.file_path ? paths_.add_shared(*p.file_path) : TextRef::none(), p.confidence});
  }
  map_.set(name, std::move(rows));
}

// nullopt means the name is unknown, which differs from a known name whose list is empty.
std::optional<PositionList> CallersByFunc::find(std::string_view name) const {
  const std::vector<PositionRow>* rows = map_.find(name);
  if (rows == nullptr) return std::nullopt;
  return PositionList(*rows, paths_);
}

std::size_t CallersByFunc::heap_bytes() const {
  // Strings with a capacity up to 15 are counted as held inside the string object, with no heap of
  // their own; a capacity of 20 counts as 21, for the terminator.
  const auto string_bytes = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  std::size_t bytes = paths_.heap_bytes();
  for (const auto& [name, rows] : map_) {
    bytes += 2 * (sizeof(std::string) + string_bytes(name)) + 64;  // the name twice, the index node
    // Capacity, not size, is counted, since the vector holds its spare rows too.
    bytes += sizeof(std::pair<std::string, std::vector<PositionRow>>) + rows.capacity() * sizeof(PositionRow);
  }
  return bytes;
}

bool operator==(const CallersByFunc& a, const CallersByFunc& b) {
  // Without this check the loop, which tests only `i`, could run `j` past the end of a shorter
  // map. Names are compared pairwise in iteration order, so the same names in another order are
  // unequal.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const auto [name_a, positions_a] = *i;
    const auto [name_b, positions_b] = *j;
    if (name_a != name_b || !(positions_a == positions_b)) return false;
  }
  return true;
}

// ---- AnalysisRecord ----------------------------------------------------------------------

void normalize(AnalysisRecord& record) {
  // The counts are copies of the list sizes and do not follow later changes, so this has to run
  // again after calls or functions are added.
  record.metadata.function_count = static_cast<int64_t>(record.functions.size());
  record.metadata.call_count = static_cast<int64_t>(record.calls.size());
}

}  // namespace zorbel

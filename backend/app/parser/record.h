// The analysis record: what one Python file defines and calls, and who calls what.
//
// Thread-safe as values: a record held by the result cache is shared as
// std::shared_ptr<const AnalysisRecord> and never changed; code that extends a record works on
// its own copy. Copies are deep and independent: no part of a record points into another
// record or into the text it was made from. Views (FunctionView, CallView, PositionView,
// PositionList) point into the list they came from and are valid while that list lives
// unchanged, like iterators.
//
// Positions: lines from 1, columns from 0 in UTF-8 bytes, end columns exclusive. They are read
// and written as int64_t and stored in 32 bits; a value outside int32_t throws std::out_of_range
// when stored (the parser refuses texts of 2 GiB or more, so its positions always fit).
//
// Layout. A list keeps its entries as fixed-size rows and their strings in one TextArena of
// its own: a row holds (offset, size) pairs into it. Strings that are parts of one another
// share bytes: a call's name is the tail of its full_text and its receiver the head, a chain of
// calls such as `x.f().g()` keeps one copy of the text that its callee texts have in common,
// and the name of the function enclosing many calls, or a file path, is stored once for a run
// of entries. The plain value types (FunctionEntry, CallEntry, CallerPosition) give one entry
// as a value of its own, for building records by hand and for comparing.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ordered_map.h"

namespace zorbel {

// ---- plain values ------------------------------------------------------------------------

struct FunctionEntry {
  std::string name;
  int64_t line = 0;
  int64_t end_line = 0;
  int64_t start_column = 0;
  int64_t end_column = 0;
  friend bool operator==(const FunctionEntry&, const FunctionEntry&) = default;
};

struct CallEntry {
  std::string name;
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_column = 0;
  std::string full_text;
  std::optional<std::string> receiver;
  std::optional<std::string> caller_function;
  // Set only by cross-file resolution; `file_path` is present exactly when this is true.
  bool is_cross_file = false;
  std::optional<std::string> file_path;
  friend bool operator==(const CallEntry&, const CallEntry&) = default;
};

// How sure resolution is that a caller position calls its function; unstated where callers are
// found by name.
enum class CallerConfidence : uint8_t { unstated, resolved, possible };
inline const char* caller_confidence_name(CallerConfidence c) {
  return c == CallerConfidence::resolved ? "resolved" : c == CallerConfidence::possible ? "possible" : "";
}

struct CallerPosition {
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_column = 0;
  // Present only on positions found in another project file.
  std::optional<std::string> file_path;
  CallerConfidence confidence = CallerConfidence::unstated;
  friend bool operator==(const CallerPosition&, const CallerPosition&) = default;
};

// ---- storage -----------------------------------------------------------------------------

// A string kept in a TextArena: `size` bytes from `offset`. TextRef::none() stands for an
// absent optional string.
struct TextRef {
  uint32_t offset = 0;
  uint32_t size = 0;
  static constexpr TextRef none() { return TextRef{UINT32_MAX, 0}; }
  bool is_none() const { return offset == UINT32_MAX; }
  friend bool operator==(TextRef, TextRef) = default;
};

// The bytes behind a list's TextRefs. It only grows, so a TextRef once handed out stays valid,
// in copies too. At most 4 GiB - 1 bytes.
class TextArena {
 public:
  // Appends `text`. Throws std::length_error when the arena would pass its limit.
  TextRef add(std::string_view text);
  // Like add, but hands back the TextRef of one of the last few strings added this way when
  // it holds the same bytes: for strings that repeat over runs of entries (paths, names).
  TextRef add_shared(std::string_view text);

  std::string_view operator[](TextRef ref) const {
    return std::string_view(bytes_).substr(ref.offset, ref.size);
  }
  std::optional<std::string_view> optional(TextRef ref) const {
    if (ref.is_none()) return std::nullopt;
    return (*this)[ref];
  }
  // `optional` of an absent string is TextRef::none(); of a present one, add(*text).
  TextRef add_optional(const std::optional<std::string_view>& text) {
    return text ? add(*text) : TextRef::none();
  }

  std::size_t size() const { return bytes_.size(); }
  // Every byte, in order: what a TextRef's offset counts from.
  std::string_view bytes() const { return bytes_; }
  std::size_t heap_bytes() const { return bytes_.capacity() > 15 ? bytes_.capacity() + 1 : 0; }
  // Gives back the room kept for growth; TextRefs stay valid.
  void shrink_to_fit() { bytes_.shrink_to_fit(); }

 private:
  std::string bytes_;
  std::array<TextRef, 8> recent_{};  // of add_shared, a ring
  std::size_t recent_count_ = 0;
};

struct FunctionRow {
  TextRef name;
  int32_t line = 0;
  int32_t end_line = 0;
  int32_t start_column = 0;
  int32_t end_column = 0;
};

struct CallRow {
  TextRef name;
  TextRef full_text;
  TextRef receiver;         // may be none()
  TextRef caller_function;  // may be none()
  TextRef file_path;        // may be none()
  int32_t line = 0;
  int32_t column = 0;
  int32_t end_column = 0;
  bool is_cross_file = false;
};

struct PositionRow {
  int32_t line = 0;
  int32_t column = 0;
  int32_t end_column = 0;
  TextRef file_path;  // may be none()
  CallerConfidence confidence = CallerConfidence::unstated;
};

// `value` as a stored position. Throws std::out_of_range outside int32_t.
int32_t stored_position(int64_t value);

// ---- views -------------------------------------------------------------------------------

class FunctionView {
 public:
  FunctionView(const TextArena& text, const FunctionRow& row) : text_(&text), row_(&row) {}
  std::string_view name() const { return (*text_)[row_->name]; }
  int64_t line() const { return row_->line; }
  int64_t end_line() const { return row_->end_line; }
  int64_t start_column() const { return row_->start_column; }
  int64_t end_column() const { return row_->end_column; }
  FunctionEntry entry() const;

  friend bool operator==(const FunctionView& a, const FunctionView& b);
  friend bool operator==(const FunctionView& a, const FunctionEntry& b);

 private:
  const TextArena* text_;
  const FunctionRow* row_;
};

class CallView {
 public:
  CallView(const TextArena& text, const CallRow& row) : text_(&text), row_(&row) {}
  std::string_view name() const { return (*text_)[row_->name]; }
  int64_t line() const { return row_->line; }
  int64_t column() const { return row_->column; }
  int64_t end_column() const { return row_->end_column; }
  std::string_view full_text() const { return (*text_)[row_->full_text]; }
  std::optional<std::string_view> receiver() const { return text_->optional(row_->receiver); }
  std::optional<std::string_view> caller_function() const { return text_->optional(row_->caller_function); }
  bool is_cross_file() const { return row_->is_cross_file; }
  std::optional<std::string_view> file_path() const { return text_->optional(row_->file_path); }
  CallEntry entry() const;

  friend bool operator==(const CallView& a, const CallView& b);
  friend bool operator==(const CallView& a, const CallEntry& b);

 private:
  friend class CallList;
  const TextArena* text_;
  const CallRow* row_;
};

class PositionView {
 public:
  PositionView(const TextArena& paths, const PositionRow& row) : paths_(&paths), row_(&row) {}
  int64_t line() const { return row_->line; }
  int64_t column() const { return row_->column; }
  int64_t end_column() const { return row_->end_column; }
  std::optional<std::string_view> file_path() const { return paths_->optional(row_->file_path); }
  CallerConfidence confidence() const { return row_->confidence; }
  CallerPosition entry() const;

  friend bool operator==(const PositionView& a, const PositionView& b);
  friend bool operator==(const PositionView& a, const CallerPosition& b);

 private:
  const TextArena* paths_;
  const PositionRow* row_;
};

// A random-access iterator over anything that hands out views by index.
template <typename List, typename View>
class ViewIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = View;

  ViewIterator() = default;
  ViewIterator(const List* list, std::size_t index) : list_(list), index_(index) {}

  View operator*() const { return (*list_)[index_]; }
  View operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }
  ViewIterator& operator++() { return ++index_, *this; }
  ViewIterator operator++(int) { return ViewIterator(list_, index_++); }
  ViewIterator& operator--() { return --index_, *this; }
  ViewIterator operator--(int) { return ViewIterator(list_, index_--); }
  ViewIterator& operator+=(difference_type n) { return index_ += static_cast<std::size_t>(n), *this; }
  ViewIterator& operator-=(difference_type n) { return index_ -= static_cast<std::size_t>(n), *this; }
  friend ViewIterator operator+(ViewIterator it, difference_type n) { return it += n; }
  friend ViewIterator operator+(difference_type n, ViewIterator it) { return it += n; }
  friend ViewIterator operator-(ViewIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const ViewIterator& a, const ViewIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const ViewIterator& a, const ViewIterator& b) { return a.index_ == b.index_; }
  friend auto operator<=>(const ViewIterator& a, const ViewIterator& b) { return a.index_ <=> b.index_; }

 private:
  const List* list_ = nullptr;
  std::size_t index_ = 0;
};

// ---- lists -------------------------------------------------------------------------------

// Rows and the arena their strings live in. Equality compares contents, never layout.
template <typename Row, typename View, typename Entry>
class RowList {
 public:
  using value_type = View;
  using const_iterator = ViewIterator<RowList, View>;
  using iterator = const_iterator;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  View operator[](std::size_t i) const { return View(text_, rows_[i]); }
  View front() const { return (*this)[0]; }
  View back() const { return (*this)[rows_.size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, rows_.size()); }

  void reserve(std::size_t n) { rows_.reserve(n); }
  void clear() { *this = RowList(); }
  // Gives back the room kept for growth, for a list that is complete and kept long.
  void shrink_to_fit() {
    rows_.shrink_to_fit();
    text_.shrink_to_fit();
  }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(rows_.size());
    for (const Row& row : rows_) out.push_back(View(text_, row).entry());
    return out;
  }
  // Heap bytes held: rows (by capacity) and arena.
  std::size_t heap_bytes() const { return rows_.capacity() * sizeof(Row) + text_.heap_bytes(); }

  const TextArena& text() const { return text_; }
  const std::vector<Row>& rows() const { return rows_; }
  // For builders that place the strings themselves (the parser). REQUIRES: every TextRef of
  // `row` lies in text() or is none().
  TextArena& text() { return text_; }
  void push_back_row(const Row& row) { rows_.push_back(row); }

  friend bool operator==(const RowList& a, const RowList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 protected:
  std::vector<Row> rows_;
  TextArena text_;
};

class FunctionList : public RowList<FunctionRow, FunctionView, FunctionEntry> {
 public:
  FunctionList() = default;
  FunctionList(std::initializer_list<FunctionEntry> functions);
  explicit FunctionList(const std::vector<FunctionEntry>& functions);
  void push_back(const FunctionEntry& function);
};

class CallList : public RowList<CallRow, CallView, CallEntry> {
 public:
  CallList() = default;
  CallList(std::initializer_list<CallEntry> calls);
  explicit CallList(const std::vector<CallEntry>& calls);
  void push_back(const CallEntry& call);
  // A copy of a call of this or another list.
  void push_back(const CallView& call);
  // Marks call `i` as found in another file, at `file_path`. REQUIRES: i < size().
  void mark_cross_file(std::size_t i, std::string_view file_path);

 private:
  void add(std::string_view name, std::string_view full_text, const std::optional<std::string_view>& receiver,
           const std::optional<std::string_view>& caller_function, bool is_cross_file,
           const std::optional<std::string_view>& file_path, int64_t line, int64_t column,
           int64_t end_column);
};

// The caller positions of one function: a view into a CallersByFunc.
class PositionList {
 public:
  using value_type = PositionView;
  using const_iterator = ViewIterator<PositionList, PositionView>;
  using iterator = const_iterator;

  PositionList(const std::vector<PositionRow>& rows, const TextArena& paths) : rows_(&rows), paths_(&paths) {}
  std::size_t size() const { return rows_->size(); }
  bool empty() const { return rows_->empty(); }
  PositionView operator[](std::size_t i) const { return PositionView(*paths_, (*rows_)[i]); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  std::vector<CallerPosition> entries() const;
  const std::vector<PositionRow>& rows() const { return *rows_; }

  friend bool operator==(const PositionList& a, const PositionList& b);

 private:
  const std::vector<PositionRow>* rows_;
  const TextArena* paths_;
};

// Function name -> the positions of its callers, names in the order of their first position.
class CallersByFunc {
 public:
  using value_type = std::pair<std::string_view, PositionList>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CallersByFunc::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(OrderedMap<std::vector<PositionRow>>::const_iterator it, const TextArena* paths)
        : it_(it), paths_(paths) {}
    value_type operator*() const { return {it_->first, PositionList(it_->second, *paths_)}; }
    const_iterator& operator++() { return ++it_, *this; }
    const_iterator operator++(int) { return const_iterator(it_++, paths_); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

   private:
    OrderedMap<std::vector<PositionRow>>::const_iterator it_;
    const TextArena* paths_ = nullptr;
  };
  using iterator = const_iterator;

  // Appends a position to `name`'s list; a new name comes last.
  void add(std::string_view name, int64_t line, int64_t column, int64_t end_column,
           std::optional<std::string_view> file_path = std::nullopt,
           CallerConfidence confidence = CallerConfidence::unstated);
  void add(std::string_view name, const CallerPosition& position);
  // Replaces `name`'s list, or appends the name when absent.
  void set(std::string_view name, const std::vector<CallerPosition>& positions);

  std::optional<PositionList> find(std::string_view name) const;
  bool contains(std::string_view name) const { return map_.contains(name); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  std::vector<std::string> keys() const { return map_.keys(); }
  const_iterator begin() const { return const_iterator(map_.begin(), &paths_); }
  const_iterator end() const { return const_iterator(map_.end(), &paths_); }

  // The bytes behind the positions' file paths.
  const TextArena& paths() const { return paths_; }
  // For builders that place the paths themselves: like set, with rows whose file paths point
  // into paths(). REQUIRES: every file_path of `rows` lies in paths() or is none().
  TextArena& paths() { return paths_; }
  void set_rows(std::string_view name, std::vector<PositionRow> rows) { map_.set(name, std::move(rows)); }

  // Heap bytes held, approximately: names (kept twice by the map) with their index nodes,
  // position rows by capacity, and the path arena.
  std::size_t heap_bytes() const;

  friend bool operator==(const CallersByFunc& a, const CallersByFunc& b);

 private:
  OrderedMap<std::vector<PositionRow>> map_;
  TextArena paths_;
};

// ---- the record --------------------------------------------------------------------------

// An import statement's module, or a from-import's name; written as "import" / "from_import".
enum class ImportKind { import_module, from_import };
inline const char* import_kind_name(ImportKind kind) {
  return kind == ImportKind::import_module ? "import" : "from_import";
}

struct ImportRecord {
  ImportKind type = ImportKind::import_module;
  std::string module;
  std::optional<std::string> import_name;  // from-imports only; written as "import"
  std::optional<std::string> alias;
  friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

struct AnalysisMetadata {
  int64_t function_count = 0;
  int64_t call_count = 0;
  friend bool operator==(const AnalysisMetadata&, const AnalysisMetadata&) = default;
};

struct AnalysisRecord {
  FunctionList functions;
  CallList calls;
  CallersByFunc callers_by_func;
  AnalysisMetadata metadata;
  // Present only in records returned by project analysis.
  std::optional<std::vector<ImportRecord>> imports;
  std::optional<std::string> file_path;
  friend bool operator==(const AnalysisRecord&, const AnalysisRecord&) = default;
};

// A record as the services share it: immutable once made, so any thread may read it.
using RecordPtr = std::shared_ptr<const AnalysisRecord>;

// The empty record: both lists and the map empty, both counts 0, no other key. One object
// for the whole process, immutable once made; any thread may read it.
inline const AnalysisRecord& empty_record() {
  static const AnalysisRecord empty{};
  return empty;
}

// True when the record holds at least one function or call, by its counts.
inline bool has_content(const AnalysisRecord& r) {
  return r.metadata.function_count > 0 || r.metadata.call_count > 0;
}

// Sets both counts to the lengths of the lists they count.
void normalize(AnalysisRecord& record);

}  // namespace zorbel

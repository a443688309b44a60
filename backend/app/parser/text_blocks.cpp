#include "app/parser/text_blocks.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>

namespace zorbel {
namespace {

enum class LineKind { other, definition, decorator };

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

// True when `word` stands at `at` and is followed by white space, a line's end or the text's.
bool keyword_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.compare(at, word.size(), word) != 0) return false;
  const std::size_t after = at + word.size();
  return after == text.size() || is_blank_byte(text[after]) || text[after] == '\n' || text[after] == '\\';
}

// What the line whose first byte that is not white space lies at `at` starts.
LineKind line_kind(std::string_view text, std::size_t at) {
  if (at >= text.size()) return LineKind::other;
  switch (text[at]) {
    case '@':
      return LineKind::decorator;
    case 'd':
      return keyword_at(text, at, "def") ? LineKind::definition : LineKind::other;
    case 'c':
      return keyword_at(text, at, "class") ? LineKind::definition : LineKind::other;
    case 'a': {
      if (!keyword_at(text, at, "async")) return LineKind::other;
      std::size_t i = at + 5;
      while (i < text.size() && is_blank_byte(text[i])) ++i;
      return keyword_at(text, i, "def") ? LineKind::definition : LineKind::other;
    }
    default:
      return LineKind::other;
  }
}

struct Indent {
  uint32_t width = 0;     // columns, tabs to the next multiple of 8, a form feed resets
  std::size_t first = 0;  // the first byte that is not white space
};

Indent indent_at(std::string_view text, std::size_t line_start) {
  Indent in;
  std::size_t i = line_start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') {
      ++in.width;
    } else if (c == '\t') {
      in.width = (in.width / 8 + 1) * 8;
    } else if (c == '\f') {
      in.width = 0;
    } else {
      break;
    }
  }
  in.first = i;
  return in;
}

std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t nl = text.find('\n', from);
  return nl == std::string_view::npos ? text.size() : nl;
}

// True when the line is empty, white space, or a comment.
bool is_blank_line(std::string_view text, std::size_t first) {
  return first >= text.size() || text[first] == '\n' || text[first] == '\r' || text[first] == '#';
}

// True when the decorator line at `line_start` (indentation `width`) is followed, past more
// decorator lines, blank lines and comments of that indentation, by a definition at the same
// indentation: the test that tells a decorator inside an open bracket from an `@` operator
// that begins a continuation line.
bool decorates_a_definition(std::string_view text, std::size_t line_start, uint32_t width) {
  std::size_t at = line_end(text, line_start);
  while (at < text.size()) {
    const std::size_t start = at + 1;
    const Indent in = indent_at(text, start);
    at = line_end(text, start);
    if (is_blank_line(text, in.first)) continue;
    if (in.width != width) return false;
    const LineKind kind = line_kind(text, in.first);
    if (kind == LineKind::definition) return true;
    if (kind != LineKind::decorator) return false;
  }
  return false;
}

// The tokenizer's state between lines.
struct Scan {
  uint32_t depth = 0;        // open brackets
  uint32_t open_indent = 0;  // indentation of the line that opened the outermost one
  char quote = 0;            // the quote of the string the line ends in, or 0
  bool triple = false;       // ...when it is a triple-quoted one
  bool continued = false;    // the last line ended in a backslash outside a string
  bool colon = false;        // the logical line holds a ":" outside brackets (not ":=")
  std::size_t statement_start = 0;
};

// True when `text` holds one of `words` at `at`, as a whole word.
template <std::size_t N>
bool keyword_among(std::string_view text, std::size_t at, const std::string_view (&words)[N]) {
  for (const std::string_view word : words) {
    if (text.compare(at, word.size(), word) != 0) continue;
    const std::size_t after = at + word.size();
    if (after == text.size()) return true;
    const auto c = static_cast<unsigned char>(text[after]);
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return true;
  }
  return false;
}

// True when the line starts with a clause that goes on the compound statement before it.
bool continues_statement(std::string_view text, std::size_t at) {
  static constexpr std::string_view kClauses[] = {"else", "elif", "except", "finally"};
  return keyword_among(text, at, kClauses);
}

// True when the line starts with the keyword of a compound statement's header, which a ":" ends.
bool starts_header(std::string_view text, std::size_t at) {
  static constexpr std::string_view kKeywords[] = {"if",  "elif",   "else",    "while", "for",   "with",
                                                   "try", "except", "finally", "def",   "class", "async"};
  return keyword_among(text, at, kKeywords);
}

// Reads the bytes of one line from `i` (its end excluded) as the tokenizer does.
void scan_line(std::string_view text, std::size_t i, std::size_t end, uint32_t indent, Scan& s) {
  s.continued = false;
  bool carried = false;  // a backslash escapes the line feed: a string goes on
  while (i < end) {
    if (s.quote != 0) {
      // Inside a string: up to its closing quote, or the line's end.
      while (i < end) {
        const char c = text[i];
        if (c == '\\') {
          if (i + 1 >= end || (i + 2 == end && text[i + 1] == '\r')) {
            carried = true;
            i = end;
            break;
          }
          i += 2;
          continue;
        }
        if (c == s.quote && (!s.triple || (i + 2 < end && text[i + 1] == c && text[i + 2] == c))) {
          i += s.triple ? 3 : 1;
          s.quote = 0;
          break;
        }
        ++i;
      }
      continue;
    }
    const char c = text[i];
    switch (c) {
      case '#':
        i = end;
        break;
      case '\'':
      case '"':
        s.quote = c;
        s.triple = i + 2 < end && text[i + 1] == c && text[i + 2] == c;
        i += s.triple ? 3 : 1;
        break;
      case ':':
        if (s.depth == 0 && !(i + 1 < end && text[i + 1] == '=')) s.colon = true;
        ++i;
        break;
      case '(':
      case '[':
      case '{':
        if (s.depth++ == 0) s.open_indent = indent;
        ++i;
        break;
      case ')':
      case ']':
      case '}':
        if (s.depth > 0) --s.depth;
        ++i;
        break;
      case '\\':
        if (i + 1 == end || (i + 2 == end && text[i + 1] == '\r')) {
          s.continued = true;
          i = end;
          break;
        }
        i += 2;
        break;
      default:
        ++i;
        break;
    }
  }
  // A single-quoted string ends at its line, unless a backslash carried it on.
  if (s.quote != 0 && !s.triple && !carried) s.quote = 0;
}

// A large class is cut into pieces too, at the definitions of its body, so that an edit in one
// method re-parses a few kilobytes, not the whole class. Smaller classes stay whole.
constexpr std::size_t kClassPieceBytes = 16 * 1024;

class Cutter {
 public:
  explicit Cutter(std::string_view text) : text_(text) { blocks_.push_back(TextBlock{}); }

  // A cut of an edited text that starts at the last block of `previous` wholly before the edit
  // and takes over the previous cut again at the first top-level block past it.
  Cutter(std::string_view text, const PreviousCut& previous) : text_(text), previous_(&previous) {
    const std::vector<TextBlock>& old = previous.blocks;
    // A block that begins a statement at the top level, on a line the edit left alone; not at
    // decorators, whose reading may look at the lines after them.
    std::size_t resume = 0;
    for (std::size_t i = old.size(); i-- > 0;) {
      if (old[i].begin >= previous.prefix) continue;
      if (old[i].header.end > old[i].header.begin || text[old[i].begin] == '@') continue;
      if (line_end(text, old[i].begin) < previous.prefix) {
        resume = i;
        break;
      }
    }
    blocks_.assign(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(resume));
    blocks_.push_back(TextBlock{old[resume].begin, 0, old[resume].row, {}, 0, {}});
    start_ = old[resume].begin;
    row_ = old[resume].row;
  }

  std::vector<TextBlock> run() {
    std::size_t start = start_;
    while (start < text_.size()) {
      const std::size_t end = line_end(text_, start);
      const Indent in = indent_at(text_, start);
      if (s_.quote == 0 && !s_.continued && !is_blank_line(text_, in.first)) {
        line(start, in);
        if (top_cut_ == start && take_over(start)) return std::move(blocks_);
        if (s_.depth == 0) {
          // A logical line starts here.
          s_.statement_start = start;
          s_.colon = false;
          header_line_ = starts_header(text_, in.first);
          header_indent_ = in.width;
          logical_open_ = true;
        }
        seen_code_ = true;
      } else if (s_.quote != 0 || s_.continued) {
        seen_code_ = true;
      }
      scan_line(text_, s_.quote != 0 || s_.continued ? start : in.first, end, in.width, s_);
      if (logical_open_ && s_.depth == 0 && s_.quote == 0 && !s_.continued) {
        // The logical line ends here: a compound statement's header without its ":" waits to see
        // whether a definition follows that it would swallow.
        logical_open_ = false;
        open_header_ = header_line_ && !s_.colon;
      }
      if (end < text_.size()) ++row_;
      start = end + 1;
    }
    blocks_.back().end = static_cast<uint32_t>(text_.size());
    end_class(text_.size());
    return std::move(blocks_);
  }

 private:
  // A class whose block is being read: where its header ends and its body begins.
  struct OpenClass {
    bool active = false;
    std::size_t first_piece = 0;  // in blocks_
    bool body_started = false;
    ByteSpan header;  // the decorators and the class statement, up to the first body line
    uint32_t header_rows = 0;
    uint32_t body_indent = 0;
    bool body_seen = false;        // a body line before the one being read
    bool decorators_open = false;  // a piece began at decorators whose definition is to come
  };

  // One line that is not blank, a comment, inside a string or a continuation.
  void line(std::size_t start, const Indent& in) {
    const LineKind kind = line_kind(text_, in.first);
    const bool is_definition =
        kind == LineKind::definition ||
        (kind == LineKind::decorator && (s_.depth == 0 || decorates_a_definition(text_, start, in.width)));
    // A header cut short (`if a == b`, `def f()`) before a definition no deeper than itself is a
    // broken statement: the definition would otherwise be read as the header's body or its rest.
    if (open_header_ && is_definition && in.width <= header_indent_) leave_out(start);
    open_header_ = false;
    const bool is_class = kind == LineKind::definition && text_[in.first] == 'c';
    if (in.width == 0 && in.first == start) {
      if (is_definition && decorators_open_) {
        // The decorators above a definition, and the definition itself, are one block.
        if (s_.depth > 0) end_bracket(start);
        if (kind == LineKind::definition) {
          decorators_open_ = false;
          if (is_class) open_class();
        }
      } else if (is_definition) {
        if (s_.depth > 0) end_bracket(start);
        end_class(start);
        if (seen_code_) cut(start, ByteSpan{}, 0);
        decorators_open_ = kind == LineKind::decorator;
        if (is_class) open_class();
      } else if (s_.depth == 0) {
        decorators_open_ = false;
        // Every other statement at the top level is a block of its own too, but for the clauses
        // that go on a compound statement (`else:`, `except:`...): typing in one re-parses it.
        if (seen_code_ && !continues_statement(text_, in.first)) {
          cut(start, ByteSpan{}, 0);
        }
        end_class(start);
      }
      return;
    }
    if (class_.active) return class_line(start, in, kind, is_definition);
    if (is_definition && s_.depth > 0 && in.width <= s_.open_indent) end_bracket(start);
  }

  void class_line(std::size_t start, const Indent& in, LineKind kind, bool is_definition) {
    OpenClass& c = class_;
    if (!c.body_started) {
      if (s_.depth > 0) return;  // still the class statement
      c.body_started = true;
      c.header = ByteSpan{blocks_.back().begin, static_cast<uint32_t>(start)};
      c.header_rows = row_ - blocks_.back().row;
      c.body_indent = in.width;
      c.body_seen = true;
      c.decorators_open = kind == LineKind::decorator;
      return;
    }
    if (in.width == c.body_indent && is_definition && (s_.depth == 0 || in.width <= s_.open_indent)) {
      if (s_.depth > 0) end_bracket(start);
      if (c.decorators_open) {
        if (kind == LineKind::definition) c.decorators_open = false;
      } else {
        cut(start, c.header, c.header_rows);
        c.decorators_open = kind == LineKind::decorator;
      }
    } else if (in.width == c.body_indent && s_.depth == 0) {
      c.decorators_open = false;
    } else if (is_definition && s_.depth > 0 && in.width <= s_.open_indent) {
      end_bracket(start);
    }
  }

  void open_class() {
    class_ = OpenClass{};
    class_.active = true;
    class_.first_piece = blocks_.size() - 1;
  }

  // The class read so far ends at byte `end`: a small one becomes one piece again.
  void end_class(std::size_t end) {
    if (!class_.active) return;
    class_.active = false;
    const std::size_t first = class_.first_piece;
    std::size_t last = first;  // the pieces with the class's header, after the first
    while (last + 1 < blocks_.size() && blocks_[last + 1].header.end > 0) ++last;
    if (last == first || end - blocks_[first].begin >= kClassPieceBytes) return;
    TextBlock& whole = blocks_[first];
    for (std::size_t i = first + 1; i <= last; ++i) {
      for (ByteSpan gap : blocks_[i].left_out) {
        const uint32_t shift = blocks_[i].begin - whole.begin;
        whole.left_out.push_back(ByteSpan{gap.begin + shift, gap.end + shift});
      }
    }
    whole.end = static_cast<uint32_t>(end);
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                  blocks_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  }

  void cut(std::size_t start, ByteSpan header, uint32_t header_rows) {
    blocks_.back().end = static_cast<uint32_t>(start);
    blocks_.push_back(TextBlock{static_cast<uint32_t>(start), 0, row_, header, header_rows, {}});
    if (header.end == header.begin) top_cut_ = start;
  }

  // At a block that begins a statement at the top level, in the part of the text that the edit
  // left as it was: when the previous cut has a block there too, the rest of the cut is the
  // previous one's, moved by what the edit added or took away. A block there starts from the
  // same state in both cuts and reads the same bytes.
  bool take_over(std::size_t start) {
    if (previous_ == nullptr || start < text_.size() - previous_->suffix) return false;
    const std::vector<TextBlock>& old = previous_->blocks;
    const std::size_t old_start = start - text_.size() + previous_->old_size;
    const auto it = std::lower_bound(old.begin(), old.end(), old_start,
                                     [](const TextBlock& b, std::size_t at) { return b.begin < at; });
    if (it == old.end() || it->begin != old_start || it->header.end > it->header.begin) return false;
    const auto bytes = static_cast<int64_t>(text_.size()) - static_cast<int64_t>(previous_->old_size);
    const auto rows = static_cast<int64_t>(row_) - static_cast<int64_t>(it->row);
    const auto move = [](uint32_t value, int64_t by) { return static_cast<uint32_t>(value + by); };
    blocks_.pop_back();
    for (auto b = it; b != old.end(); ++b) {
      TextBlock moved = *b;
      moved.begin = move(b->begin, bytes);
      moved.end = move(b->end, bytes);
      moved.row = move(b->row, rows);
      if (moved.header.end > moved.header.begin) {
        moved.header = ByteSpan{move(b->header.begin, bytes), move(b->header.end, bytes)};
      }
      blocks_.push_back(std::move(moved));
    }
    return true;
  }

  // Leaves out the broken statement that a definition line at `line_start` ends: from the start
  // of its logical line on.
  void leave_out(std::size_t line_start) {
    TextBlock& b = blocks_.back();
    if (s_.statement_start < line_start) {
      b.left_out.push_back(ByteSpan{static_cast<uint32_t>(s_.statement_start - b.begin),
                                    static_cast<uint32_t>(line_start - b.begin)});
    }
  }
  void end_bracket(std::size_t line_start) {
    leave_out(line_start);
    s_.depth = 0;
  }

  std::string_view text_;
  const PreviousCut* previous_ = nullptr;
  std::size_t start_ = 0;           // where the cut begins reading
  std::size_t top_cut_ = SIZE_MAX;  // where the last top-level block began
  std::vector<TextBlock> blocks_;
  Scan s_;
  bool decorators_open_ = false;  // the block began at decorators whose definition is to come
  bool seen_code_ = false;        // the text so far holds more than white space
  uint32_t row_ = 0;
  OpenClass class_;
  bool logical_open_ = false;  // a logical line has started and not yet ended
  bool header_line_ = false;   // ...and it starts a compound statement's header
  uint32_t header_indent_ = 0;
  bool open_header_ = false;  // the last logical line was a header without its ":"
};

}  // namespace

std::vector<TextBlock> cut_blocks(std::string_view text) {
  if (text.empty()) return {};
  return Cutter(text).run();
}

std::vector<TextBlock> cut_blocks(std::string_view text, const PreviousCut& previous) {
  if (text.empty() || previous.blocks.empty()) return cut_blocks(text);
  return Cutter(text, previous).run();
}

}  // namespace zorbel

#include "app/parser/text_blocks.h"

#include <cstddef>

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
  std::size_t statement_start = 0;
};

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

}  // namespace

std::vector<TextBlock> cut_blocks(std::string_view text) {
  std::vector<TextBlock> blocks;
  if (text.empty()) return blocks;
  blocks.push_back(TextBlock{});
  Scan s;
  bool decorators_open = false;  // the block began at decorators whose definition is still to come
  bool seen_code = false;        // the text so far holds more than white space
  uint32_t row = 0;
  // Leaves out the broken statement that a definition line at `line_start` ends.
  const auto end_bracket = [&](std::size_t line_start) {
    TextBlock& b = blocks.back();
    if (s.statement_start < line_start) {
      b.left_out.push_back(ByteSpan{static_cast<uint32_t>(s.statement_start - b.begin),
                                    static_cast<uint32_t>(line_start - b.begin)});
    }
    s.depth = 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = line_end(text, start);
    const Indent in = indent_at(text, start);
    if (s.quote == 0 && !s.continued && !is_blank_line(text, in.first)) {
      const LineKind kind = line_kind(text, in.first);
      const bool is_definition =
          kind == LineKind::definition ||
          (kind == LineKind::decorator && (s.depth == 0 || decorates_a_definition(text, start, in.width)));
      if (in.width == 0 && in.first == start) {
        if (is_definition && decorators_open) {
          // The decorators above a definition, and the definition itself, are one block.
          if (s.depth > 0) end_bracket(start);
          if (kind == LineKind::definition) decorators_open = false;
        } else if (is_definition) {
          if (s.depth > 0) end_bracket(start);
          if (seen_code) {
            blocks.back().end = static_cast<uint32_t>(start);
            blocks.push_back(TextBlock{static_cast<uint32_t>(start), 0, row, {}});
          }
          decorators_open = kind == LineKind::decorator;
        } else if (s.depth == 0) {
          decorators_open = false;
        }
      } else if (is_definition && s.depth > 0 && in.width <= s.open_indent) {
        end_bracket(start);
      }
      if (s.depth == 0) s.statement_start = start;
      seen_code = true;
    } else if (s.quote != 0 || s.continued) {
      seen_code = true;
    }
    scan_line(text, s.quote != 0 || s.continued ? start : in.first, end, in.width, s);
    if (end < text.size()) ++row;
    start = end + 1;
  }
  blocks.back().end = static_cast<uint32_t>(text.size());
  return blocks;
}

}  // namespace zorbel

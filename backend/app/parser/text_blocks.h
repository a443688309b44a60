// Text blocks: a Python text cut into top-level pieces that parse on their own, and the broken
// statements inside each piece that a parse leaves out.
//
// A block starts at each statement at the top level: a line at column 0, outside strings and
// brackets, that starts a definition (`def`, `async def`, `class`, or the first of the
// decorators above one) or any other statement but a clause of the compound statement before it
// (`else:`, `except:`...). Comments and blank lines go with the block they follow.
//
// A bracket still open at a line that starts a definition at column 0 ends there, as a Python
// programmer reads the code (and as parso's tokenizer does): the statement that opened it is a
// broken statement, left out of its block's parse. Inside a block, a definition line at an
// indentation no deeper than that of the line that opened an unclosed bracket ends the bracket
// in the same way, and so does a definition after a compound statement's header that lacks its
// colon.
//
// A class of 16 KB or more is cut further, at the definitions of its body (a method, the
// decorators above one, a nested class), into pieces that each parse behind the class's header.
//
// For a text without syntax errors no statement is left out, and each block holds whole
// top-level statements (or whole statements of one class body), so that parsing the blocks one
// by one gives the trees of the statements that a parse of the whole text gives.
//
// What a block holds depends on its own bytes (and its header's) alone: each block begins outside
// any string and bracket, so two texts that share a block's bytes cut it, and what it leaves out,
// alike.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorbel {

// Bytes [begin, end).
struct ByteSpan {
  uint32_t begin = 0;
  uint32_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

struct TextBlock {
  uint32_t begin = 0;  // of the text; always the start of a line
  uint32_t end = 0;
  uint32_t row = 0;  // the row of `begin`: line feeds before it
  // A piece of a large class after its first: the class's decorators and statement (bytes of the
  // text), parsed in front of the piece so that it parses as the class's body; and its rows.
  // Empty for a block that holds whole top-level statements.
  ByteSpan header;
  uint32_t header_rows = 0;
  // Broken statements, in the block's own byte offsets, in order and disjoint: each runs from the
  // start of the line that began the statement to the start of the line that ended its bracket.
  std::vector<ByteSpan> left_out;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

// The blocks of `text`, in order, covering every byte. The empty text has none.
// REQUIRES: text.size() < 4 GiB.
std::vector<TextBlock> cut_blocks(std::string_view text);

// The cut of a text before an edit, and what the edit left of it: the text's first `prefix` and
// last `suffix` bytes are those of the old text (of `old_size` bytes), and prefix + suffix is at
// most the length of the shorter text.
struct PreviousCut {
  const std::vector<TextBlock>& blocks;
  std::size_t old_size = 0;
  std::size_t prefix = 0;
  std::size_t suffix = 0;
};

// The same blocks as cut_blocks(text), read only from the last block of the previous cut that
// lies wholly before the edit to the first top-level block after it: the cost of an edit, not of
// the text.
std::vector<TextBlock> cut_blocks(std::string_view text, const PreviousCut& previous);

}  // namespace zorbel

// What the index keeps of a text besides its record: enough to place the record's positions and
// to convert them to an editor's columns without the text.
//
// Thread-safe as values.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/parser/record.h"

namespace zorbel {

struct TextLayout {
  std::vector<uint32_t> line_starts;  // byte offset of each line; lines end at line feeds
  std::vector<uint32_t> name_starts;  // by function entry of the record: the byte offset of its name
  uint32_t text_size = 0;
  bool ascii = false;  // the text is all ASCII: its UTF-16 columns are its byte columns
  friend bool operator==(const TextLayout&, const TextLayout&) = default;
};

// The layout of `text`, whose record is `record`.
TextLayout layout_of(std::string_view text, const AnalysisRecord& record);

// Byte offsets of the starts of the lines of `text` (line feeds end lines).
std::vector<uint32_t> line_starts_of(std::string_view text);

}  // namespace zorbel

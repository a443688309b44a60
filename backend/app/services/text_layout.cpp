/*
 * Scans a text once for its line starts, then uses them to turn each function's line and column
 * into the byte offset of its name, and records the size and whether the text is pure ASCII.
 */
#include "app/services/text_layout.h"

#include <algorithm>
#include <cstring>

namespace zorbel {

std::vector<uint32_t> line_starts_of(std::string_view text) {
  std::vector<uint32_t> starts{0};
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; at < end;) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    at = static_cast<const char*>(found) + 1;
    // The line after a line feed starts one byte past it, even at the end of the text: "a\nb\n"
    // gives 0, 2, 4.
    starts.push_back(static_cast<uint32_t>(at - begin));
  }
  starts.shrink_to_fit();
  return starts;
}

namespace {

// The byte offset of the name of each function of `record` in `text`: the first occurrence of
// the name after the "def" that its definition starts with.
std::vector<uint32_t> name_starts_of(std::string_view text, const std::vector<uint32_t>& line_starts,
                                     const AnalysisRecord& record) {
  std::vector<uint32_t> out;
  out.reserve(record.functions.size());
  for (const FunctionView fn : record.functions) {
    const auto row = static_cast<std::size_t>(std::max<int64_t>(fn.line(), 1) - 1);
    const std::size_t start =
        row < line_starts.size()
            ? std::min<std::size_t>(
                  line_starts[row] + static_cast<std::size_t>(std::max<int64_t>(fn.start_column(), 0)),
                  text.size())
            : text.size();
    std::size_t name = start;
    // The name is searched for past the keyword, so that in "def f():" the match is the f at 4,
    // not the one at 2 inside "def". When either search fails, the definition's start stands in,
    // which keeps one offset per function.
    if (const std::size_t def = text.find("def", start); def != std::string_view::npos) {
      if (const std::size_t found = text.find(fn.name(), def + 3); found != std::string_view::npos)
        name = found;
    }
    out.push_back(static_cast<uint32_t>(name));
  }
  return out;
}

}  // namespace

TextLayout layout_of(std::string_view text, const AnalysisRecord& record) {
  TextLayout out;
  out.line_starts = line_starts_of(text);
  out.name_starts = name_starts_of(text, out.line_starts, record);
  out.text_size = static_cast<uint32_t>(text.size());
  out.ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return out;
}

}  // namespace zorbel

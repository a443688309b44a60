/*
 * Applies a list of edits one after another to a copy of the text, recomputing the line tables
 * after each so that an edit's positions are read against the text its predecessors left.
 */
#include "app/lsp/text_changes.h"

#include <algorithm>
#include <span>

#include "app/parser/text.h"
#include "app/services/workspace_index.h"

namespace zorbel::lsp {

ChangedText apply_changes(std::string_view text, const std::vector<ContentChange>& changes,
                          PositionEncoding encoding) {
  ChangedText out{std::string(text)};
  // The client's positions count every line break, a lone carriage return included.
  std::vector<uint32_t> line_starts;
  std::vector<uint32_t> lsp_lines;
  const auto count_lines = [&] {
    line_starts = line_starts_of(out.text);
    lsp_lines = has_lone_carriage_return(out.text) ? lsp_line_starts(out.text) : std::vector<uint32_t>{};
  };
  count_lines();
  for (const ContentChange& change : changes) {
    if (!change.range) {
      out.text = change.text;
    } else {
      const std::span<const uint32_t> lines = lsp_lines.empty() ? line_starts : lsp_lines;
      const std::size_t start = offset_of(out.text, lines, change.range->start, encoding);
      // max turns a reversed range into an insertion: offsets 7 and 3 become 7 and 7, so nothing
      // is removed and end - start cannot wrap below zero.
      const std::size_t end = std::max(start, offset_of(out.text, lines, change.range->end, encoding));
      out.text.replace(start, end - start, change.text);
    }
    count_lines();
  }
  return out;
}

}  // namespace zorbel::lsp

#include "app/lsp/text_changes.h"

#include <algorithm>
#include <span>

#include "app/parser/text.h"
#include "app/parser/text_edit.h"
#include "app/services/workspace_index.h"

namespace zorbel::lsp {
namespace {

// The point of byte `offset`: rows count line feeds, columns count bytes.
TSPoint point_at(const std::vector<uint32_t>& line_starts, std::size_t offset) {
  const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const auto row = static_cast<uint32_t>((after - line_starts.begin()) - 1);
  return TSPoint{row, static_cast<uint32_t>(offset - line_starts[row])};
}

}  // namespace

ChangedText apply_changes(std::string_view text, const std::vector<ContentChange>& changes,
                          PositionEncoding encoding) {
  ChangedText out{std::string(text), {}};
  // Tree-sitter's points count line feeds; the client's positions count every line break.
  std::vector<uint32_t> line_starts;
  std::vector<uint32_t> lsp_lines;
  const auto count_lines = [&] {
    line_starts = line_starts_of(out.text);
    lsp_lines = has_lone_carriage_return(out.text) ? lsp_line_starts(out.text) : std::vector<uint32_t>{};
  };
  count_lines();
  for (const ContentChange& change : changes) {
    if (!change.range) {
      out.edits.push_back(minimal_edit(out.text, change.text));
      out.text = change.text;
    } else {
      const std::span<const uint32_t> lines = lsp_lines.empty() ? line_starts : lsp_lines;
      const std::size_t start = offset_of(out.text, lines, change.range->start, encoding);
      const std::size_t end = std::max(start, offset_of(out.text, lines, change.range->end, encoding));
      TSInputEdit edit{};
      edit.start_byte = static_cast<uint32_t>(start);
      edit.old_end_byte = static_cast<uint32_t>(end);
      edit.new_end_byte = static_cast<uint32_t>(start + change.text.size());
      edit.start_point = point_at(line_starts, start);
      edit.old_end_point = point_at(line_starts, end);
      const TextPoint added = end_point(change.text);
      edit.new_end_point = added.row == 0
                               ? TSPoint{edit.start_point.row, edit.start_point.column + added.column}
                               : TSPoint{edit.start_point.row + added.row, added.column};
      out.edits.push_back(edit);
      out.text.replace(start, end - start, change.text);
    }
    count_lines();
  }
  return out;
}

}  // namespace zorbel::lsp

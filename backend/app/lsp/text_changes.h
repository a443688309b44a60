// Applying a didChange's content changes to a document's text.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lsp/protocol.h"

namespace zorbel::lsp {

// One content change: `text` replaces `range`, or the whole document when there is no range.
struct ContentChange {
  std::optional<Range> range;
  std::string text;
};

struct ChangedText {
  std::string text;
};

// `text` after `changes`, applied in order. Positions beyond a line or the text are clamped
// to its end; a range whose end comes before its start is read as empty at its start.
// REQUIRES: text and every change's text are shorter than 4 GiB.
ChangedText apply_changes(std::string_view text, const std::vector<ContentChange>& changes,
                          PositionEncoding encoding);

}  // namespace zorbel::lsp

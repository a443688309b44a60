// Request texts cut from the Python standard library text (python_corpus.h) for the HTTP
// drivers: pieces that start and end at top-level `def`/`class` lines, each with its JSON
// quoting made once and the names of the functions it defines.
//
// Thread-safe: pure functions over values.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel::bench {

struct RequestText {
  std::string code;
  std::string quoted_open;             // json_quote(code) without its closing quote
  std::vector<std::string> functions;  // names of its `def`s (any indentation), in order
};

RequestText make_request_text(std::string code);

// The names of the functions `code` defines: `def NAME(` with only blanks before `def`.
std::vector<std::string> function_names(const std::string& code);

// Offsets of the corpus's top-level `def` and `class` lines, and 0.
std::vector<std::size_t> top_level_starts(const std::string& corpus);

// `count` consecutive pieces of the corpus, each from one top-level line to a later one, of
// min..max bytes: from each start, the first such line past a size drawn (seeded) from that
// range, else the last one within it. A start with no such line within `max` (one long class, a
// data table) is skipped. Throws std::runtime_error when the corpus runs out first.
std::vector<RequestText> cut_request_texts(const std::string& corpus, std::size_t min, std::size_t max,
                                           std::size_t count);

// The body of a view request over `text`: its code, with `fresh_line` (when not empty) as a last
// line that no cache has seen; for a highlight, a function of the text drawn from `rng` (else
// "main"); otherwise, on a coin drawn from `rng`, `file_id`.
std::string view_request_body(const RequestText& text, std::string_view fresh_line, bool highlight,
                              std::string_view file_id, std::mt19937& rng);

}  // namespace zorbel::bench

/*
 * Turns one long Python text into request bodies in two stages. Cutting walks the corpus once with
 * a sorted list of line offsets and does the costly work per piece, JSON quoting and the name
 * scan, up front. Building a body then only joins strings around that stored quoting, so a caller
 * can vary the last line cheaply. The functions share no state; the body builder advances the
 * caller's generator.
 */
#include "request_texts.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#include "app/json_writer.h"

namespace zorbel::bench {

std::vector<std::string> function_names(const std::string& code) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while ((pos = code.find("def ", pos)) != std::string::npos) {
    const std::size_t newline = code.rfind('\n', pos);
    const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    // Rejects "def " inside a comment or after other words, so `async def` is not counted.
    const bool indented_only = std::all_of(code.begin() + static_cast<std::ptrdiff_t>(line_start),
                                           code.begin() + static_cast<std::ptrdiff_t>(pos),
                                           [](char c) { return c == ' ' || c == '\t'; });
    pos += 4;
    std::size_t end = pos;
    while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) {
      ++end;
    }
    if (indented_only && end > pos && end < code.size() && code[end] == '(') {
      names.push_back(code.substr(pos, end - pos));
    }
  }
  return names;
}

RequestText make_request_text(std::string code) {
  RequestText t;
  // Moved first, so the steps below must read t.code, not the parameter.
  t.code = std::move(code);
  t.quoted_open = json_quote(t.code);
  t.quoted_open.pop_back();
  t.functions = function_names(t.code);
  return t;
}

std::vector<std::size_t> top_level_starts(const std::string& corpus) {
  std::vector<std::size_t> starts{0};
  // Offsets come out ascending, which the binary searches in cut_request_texts need.
  for (std::size_t at = corpus.find('\n'); at != std::string::npos; at = corpus.find('\n', at + 1)) {
    if (corpus.compare(at + 1, 4, "def ") == 0 || corpus.compare(at + 1, 6, "class ") == 0) {
      starts.push_back(at + 1);
    }
  }
  return starts;
}

std::vector<RequestText> cut_request_texts(const std::string& corpus, std::size_t min, std::size_t max,
                                           std::size_t count) {
  const std::vector<std::size_t> starts = top_level_starts(corpus);
  // The fixed seed makes runs over the same corpus and bounds repeatable.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> size(min, max);
  std::vector<RequestText> texts;
  std::size_t start = 0;
  while (texts.size() < count) {
    const std::size_t want = size(rng);
    auto next = std::lower_bound(starts.begin(), starts.end(), start + want);
    if (next == starts.end() || *next - start > max) {
      // With starts 0, 8, 15, 40 and bounds 10..20, a draw of 17 finds 40, which is too far, so
      // the piece ends at 15. From 15 nothing lies within 25..35, so cutting resumes at 40.
      next = std::upper_bound(starts.begin(), starts.end(), start + max);
      if (next != starts.begin()) --next;
      if (*next < start + min) {
        const auto after = std::upper_bound(starts.begin(), starts.end(), start + max);
        if (after == starts.end()) break;
        start = *after;
        continue;
      }
    }
    texts.push_back(make_request_text(corpus.substr(start, *next - start)));
    start = *next;
  }
  if (texts.size() < count) throw std::runtime_error("the standard library text is too short for the inputs");
  return texts;
}

std::string view_request_body(const RequestText& text, std::string_view fresh_line, bool highlight,
                              std::string_view file_id, std::mt19937& rng) {
  std::string body = "{\"code\":" + text.quoted_open;
  // Goes inside the open JSON string unquoted, so it must arrive already escaped, as must file_id
  // below.
  body += fresh_line;
  body += '"';
  if (highlight) {
    const std::string name =
        text.functions.empty()
            ? std::string("main")
            : text.functions[std::uniform_int_distribution<std::size_t>(0, text.functions.size() - 1)(rng)];
    body += ",\"function_name\":" + json_quote(name);
  } else if (std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
    body += ",\"file_id\":\"";
    body += file_id;
    body += '"';
  }
  body += '}';
  return body;
}

}  // namespace zorbel::bench

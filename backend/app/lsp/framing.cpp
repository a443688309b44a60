#include "app/lsp/framing.h"

#include <algorithm>
#include <charconv>

namespace zorbel::lsp {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A header block longer than this is not one.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Content-Length of a header block, when it has exactly one that is a decimal number.
std::optional<std::size_t> content_length(std::string_view header) {
  std::optional<std::size_t> found;
  while (!header.empty()) {
    const std::size_t eol = header.find('\n');
    const std::string_view line = header.substr(0, eol);
    header = eol == std::string_view::npos ? std::string_view() : header.substr(eol + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_case(trim(line.substr(0, colon)), "content-length")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (found || ec != std::errc() || end != value.data() + value.size() || value.empty())
      return std::nullopt;
    found = n;
  }
  return found;
}

}  // namespace

MessageReader::MessageReader(Source source, std::size_t max_body_bytes)
    : source_(std::move(source)), max_body_bytes_(max_body_bytes) {}

bool MessageReader::fill() {
  if (ended_) return false;
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  const std::size_t got = source_(buffer_.data() + old, kChunk);
  buffer_.resize(old + got);
  if (got == 0) ended_ = true;
  return got > 0;
}

ReadResult MessageReader::next() {
  // The header block ends at the first empty line ("\r\n\r\n", or "\n\n" from lax clients).
  std::size_t header_end = std::string::npos;
  std::size_t separator = 0;
  for (;;) {
    const std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
    const std::size_t crlf = pending.find("\r\n\r\n");
    const std::size_t lf = pending.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf <= lf)) {
      header_end = crlf;
      separator = 4;
      break;
    }
    if (lf != std::string_view::npos) {
      header_end = lf;
      separator = 2;
      break;
    }
    if (pending.size() > kMaxHeaderBytes) {
      start_ = buffer_.size();
      return ReadResult{ReadResult::Kind::bad_frame, {}, "header block too long"};
    }
    if (!fill()) {
      start_ = buffer_.size();
      return ReadResult{};
    }
  }
  const std::string_view header(buffer_.data() + start_, header_end);
  const std::optional<std::size_t> length = content_length(header);
  start_ += header_end + separator;
  if (!length) return ReadResult{ReadResult::Kind::bad_frame, {}, "header without a valid Content-Length"};

  if (*length > max_body_bytes_) {
    // Skip the body without keeping it.
    std::size_t left = *length;
    for (;;) {
      const std::size_t have = std::min(left, buffer_.size() - start_);
      start_ += have;
      left -= have;
      if (left == 0) break;
      if (!fill()) return ReadResult{};
    }
    return ReadResult{ReadResult::Kind::bad_frame,
                      {},
                      "message of " + std::to_string(*length) + " bytes exceeds the limit"};
  }
  while (buffer_.size() - start_ < *length) {
    if (!fill()) {
      start_ = buffer_.size();
      return ReadResult{};
    }
  }
  ReadResult result{ReadResult::Kind::message, buffer_.substr(start_, *length), {}};
  start_ += *length;
  return result;
}

std::string frame_message(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace zorbel::lsp

#include "app/lsp/framing.h"

#include <algorithm>
#include <charconv>

namespace zorbel::lsp {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A header block longer than this is not one.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::string_view kHeaderName = "content-length";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The offset of the first "Content-Length" (any letter case) in `s`; npos when there is none.
std::size_t find_header_name(std::string_view s) {
  for (std::size_t i = 0; i + kHeaderName.size() <= s.size(); ++i) {
    if (lower(s[i]) != kHeaderName[0]) continue;
    std::size_t k = 1;
    while (k < kHeaderName.size() && lower(s[i + k]) == kHeaderName[k]) ++k;
    if (k == kHeaderName.size()) return i;
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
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

bool MessageReader::skip_to_header_name(std::size_t& skipped) {
  skipped = 0;
  for (;;) {
    const std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
    const std::size_t at = find_header_name(pending);
    if (at != std::string_view::npos) {
      start_ += at;
      skipped += at;
      return true;
    }
    // Keep a tail that may be the start of the name cut by the read.
    const std::size_t keep = std::min(pending.size(), kHeaderName.size() - 1);
    skipped += pending.size() - keep;
    start_ = buffer_.size() - keep;
    if (!fill()) {
      start_ = buffer_.size();
      return false;
    }
  }
}

ReadResult MessageReader::next() {
  for (;;) {
    if (resyncing_) {
      std::size_t skipped = 0;
      if (!skip_to_header_name(skipped)) return ReadResult{};
      // Nothing lost: the bad frame ended where this header starts, so it is a frame of its own.
      if (skipped == 0) resyncing_ = false;
    }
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
      if (pending.size() > kMaxHeaderBytes) break;
      if (!fill()) {
        start_ = buffer_.size();
        return ReadResult{};
      }
    }

    std::string fault;
    std::size_t resume = start_ + 1;  // a block too long to be a header: look past its first byte
    std::optional<std::size_t> length;
    if (header_end == std::string::npos || header_end > kMaxHeaderBytes) {
      fault = "header block too long";
    } else {
      length = content_length(std::string_view(buffer_.data() + start_, header_end));
      if (!length) {
        fault = "header without a valid Content-Length";
        resume = start_ + header_end + separator;
      } else if (*length > max_body_bytes_) {
        // Never waited for: the body is dropped as resynchronisation reads past it.
        fault = "message of " + std::to_string(*length) + " bytes exceeds the limit of " +
                std::to_string(max_body_bytes_);
        resume = start_ + header_end + separator;
      }
    }
    if (fault.empty()) {
      start_ += header_end + separator;
      while (buffer_.size() - start_ < *length) {
        if (!fill()) {
          start_ = buffer_.size();
          return ReadResult{};
        }
      }
      ReadResult result{ReadResult::Kind::message, buffer_.substr(start_, *length), {}};
      start_ += *length;
      resyncing_ = false;
      return result;
    }
    if (resyncing_) {
      // A false start among the bytes being skipped: the next occurrence of the name may be
      // the real header.
      start_ += 1;
      continue;
    }
    resyncing_ = true;
    start_ = resume;
    return ReadResult{ReadResult::Kind::bad_frame, {}, std::move(fault)};
  }
}

std::string frame_message(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace zorbel::lsp

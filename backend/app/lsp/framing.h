// Base-protocol framing of the language server: messages are "Content-Length: N\r\n", other
// header lines, an empty line, then N bytes of JSON.
//
// A MessageReader is not thread-safe: one thread reads. It owns its buffer; the byte source it
// reads from must outlive it. frame_message is a pure function.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorbel::lsp {

// One step of reading: a message body, a framing fault, or the end of the input.
struct ReadResult {
  enum class Kind { message, bad_frame, end };
  Kind kind = Kind::end;
  std::string body;   // kind == message
  std::string fault;  // kind == bad_frame: what was wrong
};

class MessageReader {
 public:
  // Reads up to `size` bytes into `buffer`; returns how many, 0 at the end of the input.
  using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

  // Bodies longer than `max_body_bytes` are refused without being waited for.
  MessageReader(Source source, std::size_t max_body_bytes);

  // The next message. A header block without a usable Content-Length (none, not a decimal
  // number, over 64 bits), one over 8 KiB, or a length over the bound is reported once as
  // bad_frame; the reader then skips to the next "Content-Length" header name and goes on from
  // there, so that a lost body is never read as a header. False starts met while skipping are
  // not reported again; a bad header right after a bad frame, with nothing skipped, is.
  ReadResult next();

 private:
  bool fill();  // false at the end of the input
  // Drops the bytes before the next "Content-Length", counting them in `skipped`; false at the
  // end of the input.
  bool skip_to_header_name(std::size_t& skipped);
  Source source_;
  const std::size_t max_body_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  bool ended_ = false;
  bool resyncing_ = false;  // a bad frame was reported; bytes are skipped up to the next header
};

// `body` with its header.
std::string frame_message(std::string_view body);

}  // namespace zorbel::lsp

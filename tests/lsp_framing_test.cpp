#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/lsp/framing.h"

namespace zorbel::lsp {
namespace {

// A source that hands out `input` in pieces of the given sizes (the last size repeats).
MessageReader::Source pieces(std::string input, std::vector<std::size_t> sizes) {
  auto at = std::make_shared<std::size_t>(0);
  auto turn = std::make_shared<std::size_t>(0);
  return [input = std::move(input), sizes = std::move(sizes), at, turn](char* buffer, std::size_t size) {
    const std::size_t want = sizes[std::min(*turn, sizes.size() - 1)];
    ++*turn;
    const std::size_t n = std::min({want, size, input.size() - *at});
    std::copy_n(input.data() + *at, n, buffer);
    *at += n;
    return n;
  };
}

std::vector<ReadResult> read_all(MessageReader& reader) {
  std::vector<ReadResult> out;
  for (;;) {
    ReadResult r = reader.next();
    if (r.kind == ReadResult::Kind::end) return out;
    out.push_back(std::move(r));
  }
}

TEST(LspFraming, MessagesSurviveAnySplitAcrossReads) {
  const std::string a = R"({"jsonrpc":"2.0","method":"a","params":{"t":"é😀"}})";
  const std::string b = R"({"jsonrpc":"2.0","id":1,"method":"b"})";
  const std::string input = frame_message(a) + frame_message(b);
  // One byte at a time, a cut inside the header, a cut inside the body, everything at once.
  for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{
           {1}, {7, 3}, {30, 1000}, {input.size()}, {input.size() - 1, 1}}) {
    MessageReader reader(pieces(input, sizes), 1 << 20);
    const std::vector<ReadResult> got = read_all(reader);
    ASSERT_EQ(got.size(), 2u) << "pieces of " << sizes.front();
    EXPECT_EQ(got[0].body, a);
    EXPECT_EQ(got[1].body, b);
  }
}

TEST(LspFraming, HeaderFormsThatAreRead) {
  struct Case {
    std::string input;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 2\r\n\r\n{}", "{}"},
      {"content-length:2\r\n\r\n{}", "{}"},
      {"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Length: 2\n\n{}", "{}"},
  };
  for (const Case& c : cases) {
    MessageReader reader(pieces(c.input, {c.input.size()}), 1 << 20);
    const ReadResult r = reader.next();
    EXPECT_EQ(r.kind, ReadResult::Kind::message) << c.input;
    EXPECT_EQ(r.body, c.body) << c.input;
  }
}

TEST(LspFraming, BadFramesAreReportedAndReadingGoesOn) {
  const std::string good = frame_message("{}");
  const std::vector<std::string> bad = {
      "Content-Type: x\r\n\r\n",                         // no length
      "Content-Length: abc\r\n\r\n",                     // not a number
      "Content-Length: 2\r\nContent-Length: 2\r\n\r\n",  // two lengths
      "Content-Length: 12\r\n\r\n0123456789ab",          // over the bound below
      // The body of a frame without a usable length is skipped, not read as a header.
      "Content-Type: x\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"a\"}",
      "Content-Length: -1\r\n\r\n{\"a\":1}",
      "Content-Length: 18446744073709551616\r\n\r\n{\"a\":1}",  // 2^64
      // A length the bound refuses is not waited for: the input ends right after the good frame.
      "Content-Length: 9223372036854775808\r\n\r\n{}",
      // A header line of 1 MB, with and without a length before it.
      "Content-Length: 2\r\nX-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n{}",
      "X-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n",
      // False starts inside the skipped bytes are not reported again.
      "Content-Length: x\r\n\r\n\"content-length\": \"Content-Length: 9\"",
  };
  for (const std::string& b : bad) {
    MessageReader reader(pieces(b + good, {b.size() > 4096 ? std::size_t{4096} : std::size_t{5}}), 10);
    const std::vector<ReadResult> got = read_all(reader);
    ASSERT_EQ(got.size(), 2u) << b.substr(0, 80);
    EXPECT_EQ(got[0].kind, ReadResult::Kind::bad_frame) << b.substr(0, 80);
    EXPECT_FALSE(got[0].fault.empty());
    EXPECT_EQ(got[1].kind, ReadResult::Kind::message) << b.substr(0, 80);
    EXPECT_EQ(got[1].body, "{}");
  }
}

TEST(LspFraming, EachBadFrameIsReportedUnlessItsBytesWereSkipped) {
  struct Case {
    std::string input;
    std::vector<ReadResult::Kind> kinds;
  };
  using K = ReadResult::Kind;
  const std::vector<Case> cases = {
      // Two bad frames, the second right where the first ended: both reported.
      {"Content-Length: x\r\n\r\nContent-Length: -1\r\n\r\n" + frame_message("{}"),
       {K::bad_frame, K::bad_frame, K::message}},
      // A bad header inside the bytes skipped after a bad frame: one report.
      {"Content-Length: x\r\n\r\n{\"a\":1}Content-Length: -1\r\n\r\n" + frame_message("{}"),
       {K::bad_frame, K::message}},
  };
  for (const Case& c : cases) {
    MessageReader reader(pieces(c.input, {3}), 1 << 20);
    std::vector<K> kinds;
    for (const ReadResult& r : read_all(reader)) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.kinds) << c.input;
  }
}

TEST(LspFraming, InputEndingInsideAMessageEndsReading) {
  MessageReader reader(pieces("Content-Length: 10\r\n\r\n{\"a\"", {100}), 1 << 20);
  EXPECT_EQ(reader.next().kind, ReadResult::Kind::end);
  EXPECT_EQ(reader.next().kind, ReadResult::Kind::end);
}

}  // namespace
}  // namespace zorbel::lsp

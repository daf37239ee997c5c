// The local HTTP server's body readers: length-delimited, chunked (sizes,
// extensions, trailers), deflate-encoded over either, with a pipelined
// request behind the body.
//
// Input: selector byte, then the body bytes as sent. Checked beyond the
// sanitizers: a length-delimited body is exactly its bytes; a chunked body
// that an independent strict decoder reads whole is read the same and the
// request behind it is served; a deflate body that zlib reads whole is read
// the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FeedConnection.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict chunked decoding: sizes in hex with optional ";ext" after them,
// CR LF line ends, trailer lines, a blank line. True with the data when the
// body is whole and well-formed.
bool DecodeChunked(const std::string& in, std::string& out) {
  size_t p = 0;
  for (;;) {
    const size_t eol = in.find("\r\n", p);
    if (eol == std::string::npos) return false;
    uint64_t size = 0;
    size_t q = p;
    for (; q < eol && Hex(in[q]) >= 0; ++q) {
      if (size > (UINT64_MAX >> 8)) return false;
      size = size * 16 + static_cast<uint64_t>(Hex(in[q]));
    }
    if (q == p || (q < eol && in[q] != ';' && in[q] != ' ' && in[q] != '\t')) return false;
    if (in.find('\n', p) != eol + 1) return false;
    p = eol + 2;
    if (size == 0) {
      // Trailer lines, then the blank line that ends the body (and, in this
      // harness, the bytes sent for it).
      for (;;) {
        const size_t end = in.find("\r\n", p);
        if (end == std::string::npos || in.find('\n', p) != end + 1) return false;
        const bool blank = end == p;
        p = end + 2;
        if (blank) return p == in.size();
      }
    }
    if (size > in.size() - p || in.size() - p - size < 2) return false;
    out.append(in, p, size);
    p += size;
    if (in.compare(p, 2, "\r\n") != 0) return false;
    p += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 64);
  const std::string body(reinterpret_cast<const char*>(data), size);
  const bool chunked = (selector & 1) != 0;
  const bool deflate = (selector & 2) != 0;
  static const int kPieces[] = {1, 7, 4096, 1 << 20};
  static const int kReads[] = {1, 13, 1000, 65536};
  const int pieceSize = kPieces[(selector >> 2) & 3];
  const int readSize = kReads[(selector >> 4) & 3];

  std::string head = "POST /b HTTP/1.1\r\nHost: x\r\n";
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (deflate) head += "Content-Encoding: deflate\r\n";
  const std::string next = "POST /after HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext";
  fuzz::FeedConnection connection(head + "\r\n" + body + next, pieceSize, readSize, false);
  fuzz::ServeFeed(connection);

  std::string expected;
  bool whole = true;
  if (chunked) whole = DecodeChunked(body, expected);
  else expected = body;
  if (whole && deflate) {
    std::string inflated(expected.size() * 8 + 1024, 0);
    uLongf length = static_cast<uLongf>(inflated.size());
    uLong used = static_cast<uLong>(expected.size());
    whole = uncompress2(reinterpret_cast<Bytef*>(inflated.data()), &length,
                        reinterpret_cast<const Bytef*>(expected.data()), &used) == Z_OK &&
            used == expected.size();
    inflated.resize(length);
    expected = inflated;
  }
  // Framing lines beyond the server's limit are refused by design.
  if (whole && body.size() < 16000) {
    FUZZ_CHECK(connection.bodies.compare(0, expected.size() + 1, expected + "\n") == 0,
               "a whole body was read as something else");
    // The body ended where it should: the request behind it is served.
    FUZZ_CHECK(connection.bodies == expected + "\nnext\n", "the request behind a whole body was lost");
  }
  return 0;
}

// The local HTTP server's request loop over whatever a client sends: heads
// (request line, path decoding, headers, line ends), framing headers,
// 100-continue, keep-alive and pipelined requests, with the bytes arriving
// in pieces of a size the first byte picks.
//
// Input: selector byte, then the raw bytes of the connection. Checked
// beyond the sanitizers: handlers see a UTF-8 path and a consistent buffer,
// a body never runs past its length, every answer starts with a status line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FeedConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 64);
  static const int kPieces[] = {1, 3, 17, 1024, 16384, 70000, 1 << 20, 5};
  fuzz::FeedConnection connection(std::string(reinterpret_cast<const char*>(data), size), kPieces[selector % 8],
                                  1 + static_cast<int>(selector / 8) * 97, (selector & 1) != 0);
  fuzz::ServeFeed(connection);
  return 0;
}

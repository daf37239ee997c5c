// Test data of the storage tests and benchmarks: object bodies that differ
// from byte to byte (so that a shifted, repeated or dropped range shows in a
// comparison) and the big-endian fields of the helper server's framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testdata {

// n bytes of a linear congruential sequence; the same seed gives the same
// bytes in every run.
inline std::string PatternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// v as four bytes, most significant first.
inline std::string BigEndian32(uint32_t v) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
  return out;
}

}  // namespace testdata

// Test data of the storage tests and benchmarks: object bodies that differ
// from byte to byte (so that a shifted, repeated or dropped range shows in a
// comparison) and the big-endian fields of the helper server's framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace testdata {

// Deterministic numbers (splitmix64) for data sets of any size: the std::
// distributions differ between library versions, which would give other
// data on another machine. Fill gives bytes no compressor shrinks.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, n); n above 0.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // In [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // n bytes, eight to a number; a tail shorter than eight drops the rest of
  // its number.
  void Fill(char* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t v = Next();
      std::memcpy(out + i, &v, 8);
    }
    if (i < n) {
      const uint64_t v = Next();
      std::memcpy(out + i, &v, n - i);
    }
  }

 private:
  uint64_t state;
};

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

// Data of the block tests: a data key as the key file holds them, seeded
// random bytes (which no compressor shrinks), seeded text (which shrinks
// about three to one) and MD5 digests as 16-byte strings.
#pragma once

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/strings/CStr.h"

namespace blocktest {

using Bytes = std::vector<unsigned char>;

// Base64 text of 32 random bytes, the form of every data key.
inline const CStr& DataKey() {
  static const CStr key("q7Wm0w9yC2r5Yb1tX8eL4nH6sJ3kP0aZ+uV/dF2gR8c=");
  return key;
}

inline Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(random());
  return out;
}

inline Bytes TextBytes(size_t n, unsigned seed) {
  static const char kWords[] = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron ";
  std::mt19937 random(seed);
  Bytes out;
  out.reserve(n + 9);
  while (out.size() < n) {
    const char* w = kWords + random() % 70;
    out.insert(out.end(), w, w + 9);
  }
  out.resize(n);
  return out;
}

inline std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string MD5Of(const void* data, size_t n) {
  unsigned char d[16];
  EVP_Digest(data, n, d, nullptr, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 16);
}

}  // namespace blocktest

#include "backup/block/RabinWindow.h"

#include <cstring>

namespace gf2 {

int HighestBit(uint64 value) { return value == 0 ? 0 : 64 - __builtin_clzll(value); }

void CarrylessMultiply(uint64 a, uint64 b, uint64& high, uint64& low) {
  high = 0;
  low = 0;
  for (int i = 0; i < 64; ++i) {
    if ((b >> i) & 1) {
      low ^= a << i;
      if (i != 0) high ^= a >> (64 - i);
    }
  }
}

uint64 Reduce(uint64 high, uint64 low, uint64 divisor) {
  const int k = HighestBit(divisor) - 1;  // the degree of the divisor
  for (int bit = 127; bit >= k; --bit) {
    const bool set = bit >= 64 ? ((high >> (bit - 64)) & 1) : ((low >> bit) & 1);
    if (!set) continue;
    // divisor · x^(bit - k), split over the two words.
    const int s = bit - k;
    if (s >= 64) {
      high ^= divisor << (s - 64);
    } else {
      low ^= divisor << s;
      if (s != 0) high ^= divisor >> (64 - s);
    }
  }
  return low;
}

uint64 MultiplyModulo(uint64 a, uint64 b, uint64 divisor) {
  uint64 high = 0;
  uint64 low = 0;
  CarrylessMultiply(a, b, high, low);
  return Reduce(high, low, divisor);
}

}  // namespace gf2

RabinWindow::RabinWindow() {
  // x^63 mod P: P is of degree 63, so this is P without its top bit.
  const uint64 t1 = gf2::Reduce(0, 1ull << 63, kPolynomial);
  for (int j = 0; j < 256; ++j) {
    // Bit 63 carries j's lowest bit, so that the XOR in Append also cancels
    // the bit the shift moved into place 63.
    T[j] = gf2::MultiplyModulo(static_cast<uint64>(j), t1, kPolynomial) |
           (static_cast<uint64>(j & 1) << 63);
  }
  uint64 s = 1;
  for (int i = 0; i < kWindowSize - 1; ++i) s = Append(s, 0);  // x^1016 mod P
  for (int i = 0; i < 256; ++i) U[i] = gf2::MultiplyModulo(static_cast<uint64>(i), s, kPolynomial);
  position = -1;
  Clear();
}

void RabinWindow::Clear() {
  fingerprint = 0;
  std::memset(window, 0, sizeof(window));
}

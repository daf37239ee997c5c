// RabinWindow: the Rabin fingerprint of the last 128 bytes of a byte stream.
//
// A 64-bit word is a polynomial over GF(2) (bit i is the coefficient of
// x^i). The fingerprint is the remainder, modulo the fixed polynomial
// kPolynomial, of the 1024-bit polynomial formed by the last 128 bytes slid
// in since the last Clear: the oldest byte takes the highest place, bit 7 of
// each byte its highest coefficient, and bytes not yet slid in count as
// zero. It is always below 2^63.
//
// Every vault is de-duplicated against blocks that other installations cut,
// so the polynomial, the window size and the tables are part of the stored
// format: the same bytes must give the same fingerprints everywhere.
//
// Thread rule: one window is used by one thread at a time; the tables are
// read-only after construction. Nothing here throws.
#pragma once

#include "foundation/TamberTypes.h"

class RabinWindow {
 public:
  // Degree 63.
  static constexpr uint64 kPolynomial = 0xBFE6B8A5BF378D83ull;
  static constexpr int kWindowSize = 128;
  // Degree of the polynomial minus 8: the bits of a fingerprint that leave
  // the word when it is shifted by one byte.
  static constexpr int kShift = 55;

  // Builds the tables (a few thousand word operations) and clears the window.
  RabinWindow();

  // Slides one byte in (and the oldest one out); returns the new fingerprint.
  uint64 Slide(unsigned char byte) {
    if (++position == kWindowSize) position = 0;
    const unsigned char old = window[position];
    window[position] = byte;
    fingerprint = Append(fingerprint ^ U[old], byte);
    return fingerprint;
  }

  // Fingerprint 0 and an all-zero window; the ring position stays (with an
  // all-zero window it affects no result).
  void Clear();

  uint64 GetFingerprint() const { return fingerprint; }

  // The append step: the polynomial f·x^8 + byte reduced modulo P, where f
  // is a fingerprint (below 2^63).
  uint64 Append(uint64 f, unsigned char byte) const { return ((f << 8) | byte) ^ T[f >> kShift]; }

  // T[j] reduces the top byte j of a shifted fingerprint; U[i] removes the
  // byte i when it leaves the window (i·x^1016 mod P). Exposed so that the
  // boundary function can run the same step over its own block buffer.
  const uint64* GetReductionTable() const { return T; }
  const uint64* GetRemovalTable() const { return U; }

 private:
  uint64 T[256];
  uint64 U[256];
  unsigned char window[kWindowSize];
  int32 position;
  uint64 fingerprint;
};

// Polynomial arithmetic over GF(2) on 64-bit words, used to build the
// tables. Reentrant; never throws.
namespace gf2 {
// 1-based position of the highest set bit; 0 for 0.
int HighestBit(uint64 value);
// The 128-bit carry-less product of a and b.
void CarrylessMultiply(uint64 a, uint64 b, uint64& high, uint64& low);
// (high·x^64 + low) mod divisor by long division; divisor must not be 0.
uint64 Reduce(uint64 high, uint64 low, uint64 divisor);
// a·b mod divisor.
uint64 MultiplyModulo(uint64 a, uint64 b, uint64 divisor);
}  // namespace gf2

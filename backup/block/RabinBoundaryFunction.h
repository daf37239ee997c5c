// RabinBoundaryFunction: content-defined cutting with a Rabin fingerprint
// over the last 128 bytes, two thresholds and two divisors.
//
// A block ends after the first byte, at a length of at least the minimum,
// whose fingerprint leaves the remainder 4 modulo the main divisor. A block
// that reaches the maximum without such a byte ends at its latest
// backup-divisor match at or above the minimum (the bytes behind it start
// the next block), or at the maximum when there was none. After every cut
// the fingerprint starts again from zero. Every vault is de-duplicated
// against blocks other installations cut, so this rule and its numbers are
// part of the stored format.
//
// The object is about 1.5 MB: the block buffer lives inside it, so cutting
// allocates nothing. Build one per backup run (or per worker) and reuse it
// for every file.
//
// Thread rule: one object is used by one thread at a time. Nothing here
// throws.
#pragma once

#include "backup/block/BoundaryFunction.h"
#include "backup/block/RabinWindow.h"
#include "foundation/TamberTypes.h"

class RabinBoundaryFunction : public BoundaryFunction {
 public:
  // The size of the block buffer: no block is longer.
  static constexpr int32 kBufferSize = 1500000;

  // Base defaults (minimum 1, main divisor 1024, maximum 2048); backup
  // divisor 512 for the object's whole life.
  RabinBoundaryFunction();

  // Lowers a maximum above kBufferSize to kBufferSize, then stores the three
  // values. The backup divisor is not changed: every file is cut with 512,
  // whatever main divisor it gets, as every other installation cuts it.
  void Init(int32 minimum, int32 mainDivisor, int32 maximum) override;
  bool Scan(const unsigned char*& data, int32& remaining) override;
  const unsigned char* Take(int32& length) override;
  void Reset() override;

  const RabinWindow& GetWindow() const { return window; }
  // The fingerprint of the block being collected (0 right after a cut).
  uint64 GetFingerprint() const { return fingerprint; }
  int32 GetBackupDivisor() const { return backupDivisor; }

 private:
  // Tells whether a fingerprint leaves the remainder 4 modulo a divisor
  // without a division per byte: for d = 2^k·q (q odd), n is a multiple of
  // d exactly when rotr(n·q^-1 mod 2^64, k) <= (2^64 - 1) / d. A divisor of
  // 4 or less never leaves the remainder 4.
  class RemainderFourTest {
   public:
    void SetDivisor(uint64 divisor);
    bool Matches(uint64 fingerprint) const {
      const uint64 product = (fingerprint - 4) * inverse;
      const uint64 rotated = shift == 0 ? product : (product >> shift) | (product << (64 - shift));
      return fingerprint >= lowest && rotated <= limit;
    }

   private:
    uint64 inverse = 1;
    int shift = 0;
    uint64 limit = 0;
    // 4, or above every fingerprint when the divisor cannot leave 4.
    uint64 lowest = ~0ull;
  };

  // Moves the bytes behind the backup point to the front after a cut there.
  void Compact();
  // Fingerprints the buffer bytes [from, to), which are already in place.
  // Returns the block length at a main-divisor cut, or -1 when there was
  // none; records backup points on the way.
  int32 Roll(int32 from, int32 to);
  template <bool kWindowFull, bool kCutPossible>
  int32 RollRange(int32 from, int32 to, uint64& fp);
  void ClearFingerprint();

  // Its tables; the window's own ring is not used while cutting: the bytes
  // in the window are always the last slid bytes of the block buffer.
  RabinWindow window;
  unsigned char buffer[kBufferSize];
  int32 length;
  int32 backupDivisor;
  int32 backupPoint;
  bool carryPending;
  uint64 fingerprint;
  // Buffer index of the first byte slid into the window since the last
  // clear; -1 before the first.
  int32 slideStart;
  RemainderFourTest mainTest;
  RemainderFourTest backupTest;
};

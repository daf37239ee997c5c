#include "backup/block/RabinBoundaryFunction.h"

#include <algorithm>
#include <cstring>

void RabinBoundaryFunction::RemainderFourTest::SetDivisor(uint64 divisor) {
  if (divisor <= 4) {
    inverse = 1;
    shift = 0;
    limit = 0;
    lowest = ~0ull;
    return;
  }
  shift = __builtin_ctzll(divisor);
  const uint64 odd = divisor >> shift;
  // Newton's iteration doubles the correct low bits of the inverse; an odd
  // number is its own inverse modulo 8.
  uint64 x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  inverse = x;
  limit = ~0ull / divisor;
  lowest = 4;
}

RabinBoundaryFunction::RabinBoundaryFunction() {
  Reset();
  // Half the main divisor in force now, and never changed by Init.
  backupDivisor = mainDivisor / 2;
  carryPending = false;
  mainTest.SetDivisor(static_cast<uint64>(static_cast<int64>(mainDivisor)));
  backupTest.SetDivisor(static_cast<uint64>(static_cast<int64>(backupDivisor)));
}

void RabinBoundaryFunction::Init(int32 minimum, int32 mainDivisor, int32 maximum) {
  if (maximum > kBufferSize) maximum = kBufferSize;
  BoundaryFunction::Init(minimum, mainDivisor, maximum);
  // The remainder is taken of both values as unsigned 64-bit integers.
  mainTest.SetDivisor(static_cast<uint64>(static_cast<int64>(mainDivisor)));
}

void RabinBoundaryFunction::Reset() {
  ClearFingerprint();
  length = 0;
  backupPoint = 0;
  carryPending = false;
}

void RabinBoundaryFunction::ClearFingerprint() {
  fingerprint = 0;
  slideStart = -1;
}

void RabinBoundaryFunction::Compact() {
  const int32 kept = length - backupPoint;
  if (kept > 0) std::memmove(buffer, buffer + backupPoint, static_cast<size_t>(kept));
  length = kept;
  backupPoint = 0;
  carryPending = false;
}

bool RabinBoundaryFunction::Scan(const unsigned char*& data, int32& remaining) {
  if (carryPending) Compact();
  // The first bytes of a block can never end it, and only the last 128
  // bytes before the minimum reach its first possible cut through the
  // window: copy the rest without fingerprinting. The copy also stops at
  // the maximum, so that a minimum above the maximum cannot run past the
  // buffer.
  const int32 plainEnd = std::min(minimumSize - RabinWindow::kWindowSize, maximumSize);
  if (length < plainEnd && remaining > 0) {
    const int32 n = std::min(plainEnd - length, remaining);
    std::memcpy(buffer + length, data, static_cast<size_t>(n));
    length += n;
    data += n;
    remaining -= n;
  }
  while (remaining > 0) {
    if (length >= maximumSize) return true;
    const int32 n = std::min(remaining, maximumSize - length);
    std::memcpy(buffer + length, data, static_cast<size_t>(n));
    const int32 cut = Roll(length, length + n);
    const int32 consumed = (cut >= 0 ? cut : length + n) - length;
    length += consumed;
    data += consumed;
    remaining -= consumed;
    if (cut >= 0) return true;
  }
  return false;
}

const unsigned char* RabinBoundaryFunction::Take(int32& outLength) {
  if (carryPending) Compact();
  if (length == maximumSize && backupPoint != 0) {
    // Cut at the backup point; the bytes behind it stay for the next block
    // and are compacted by the next Scan or Take.
    outLength = backupPoint;
    carryPending = true;
  } else {
    outLength = length;
    length = 0;
    backupPoint = 0;
  }
  ClearFingerprint();
  return buffer;
}

int32 RabinBoundaryFunction::Roll(int32 from, int32 to) {
  if (slideStart < 0) slideStart = from;
  // From here on the byte leaving the window is the one 128 places back in
  // the buffer; before, the window still holds the zeros of the last clear.
  const int64 fullFrom = static_cast<int64>(slideStart) + RabinWindow::kWindowSize;
  // The first index whose byte makes the length reach the minimum.
  const int64 cutFrom = static_cast<int64>(minimumSize) - 1;
  uint64 fp = fingerprint;
  int32 i = from;
  int32 cut = -1;
  while (i < to && cut < 0) {
    const bool full = i >= fullFrom;
    const bool cutPossible = i >= cutFrom;
    int64 end = to;
    if (!full) end = std::min(end, fullFrom);
    if (!cutPossible) end = std::min(end, cutFrom);
    const int32 stop = static_cast<int32>(end);
    if (full) {
      cut = cutPossible ? RollRange<true, true>(i, stop, fp) : RollRange<true, false>(i, stop, fp);
    } else {
      cut = cutPossible ? RollRange<false, true>(i, stop, fp) : RollRange<false, false>(i, stop, fp);
    }
    i = stop;
  }
  fingerprint = fp;
  return cut;
}

// The per-byte loop. The test templates keep the two rare conditions (window
// not yet full, cut not yet possible) out of it; the step itself is one
// lookup in U, one in T, a shift and the two remainder tests.
template <bool kWindowFull, bool kCutPossible>
int32 RabinBoundaryFunction::RollRange(int32 from, int32 to, uint64& fp) {
  const uint64* const reduce = window.GetReductionTable();
  const uint64* const removal = window.GetRemovalTable();
  const unsigned char* const bytes = buffer;
  // Locals, so that the compiler keeps them in registers across the loop.
  const RemainderFourTest mainMatch = mainTest;
  const RemainderFourTest backupMatch = backupTest;
  int32 latestBackup = backupPoint;
  uint64 f = fp;
  int32 cut = -1;
  for (int32 i = from; i < to; ++i) {
    // U[0] is 0: before the window is full nothing leaves it.
    const uint64 g = kWindowFull ? f ^ removal[bytes[i - RabinWindow::kWindowSize]] : f;
    f = ((g << 8) | bytes[i]) ^ reduce[g >> RabinWindow::kShift];
    if (kCutPossible) {
      if (mainMatch.Matches(f)) {
        cut = i + 1;
        break;
      }
      if (backupMatch.Matches(f)) latestBackup = i + 1;
    }
  }
  backupPoint = latestBackup;
  fp = f;
  return cut;
}

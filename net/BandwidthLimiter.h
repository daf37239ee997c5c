// BandwidthLimiter: the rate limiter that the HTTP client applies to the
// bytes of uploads and downloads.
//
// The limiter counts bytes in a ring of 20 slots of 500 ms, a 10-second
// window. A slot is meant to carry a twentieth of the window's bytes and may
// carry up to 1.37 times that while the window still has room, so that short
// bursts are not cut. The manager owns one pair for the whole program (the
// upload limiter first, the download limiter second) and configures it from
// the "uploadLimit" and "downloadLimit" records; every storage request's HTTP
// client uses that pair.
//
// Thread rule: any thread may call every operation. One lock serialises the
// users of a limiter, and Throttle keeps it while the transfer sleeps for its
// turn, so concurrent transfers on one limiter take turns. A limiter that is
// not limiting (rate 0, or outside its daily range) answers at once without
// taking the lock. Nothing here throws.
#pragma once

#include <atomic>

#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

class ConfigRateLimit;

// Where a limiter reads the time and how it sleeps; tests put in a clock of
// their own so that the arithmetic can be checked without waiting.
class BandwidthLimiterClock {
 public:
  virtual ~BandwidthLimiterClock() = default;
  // Milliseconds of a monotonic tick counter (unsigned, wrapping).
  virtual uint32 GetTicks() = 0;
  // The local time of day as hour * 60 + minute.
  virtual int GetMinuteOfDay() = 0;
  // Sleeps the calling thread.
  virtual void Sleep(uint32 milliseconds) = 0;

  // The system's clock: the port layer's tick counter, the local time and
  // a real sleep. Shared by every limiter that is given no clock.
  static BandwidthLimiterClock* System();
};

class BandwidthLimiter {
 public:
  static constexpr int kSlotCount = 20;
  static constexpr uint32 kSlotMs = 500;
  // A pause this long since the last update makes the whole window stale.
  static constexpr uint32 kWindowMs = kSlotCount * kSlotMs;

  // Not limiting, empty slots, the slot grid starting now. clock may be null
  // (the system clock); it is not owned and must outlive the limiter.
  explicit BandwidthLimiter(BandwidthLimiterClock* clock = nullptr);
  ~BandwidthLimiter() = default;
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Applies a rate-limit record: with enableLimit on, the rate is rateLimit
  // kilobits per second (rateLimit * 1024 / 8 bytes per second) with the
  // record's daily range; otherwise the limiter stops limiting.
  void Configure(const ConfigRateLimit& config);

  // Stores the rate (bytes per second, 0 = no limit) and the daily range
  // (minutes after local midnight, both ends included; a range whose start
  // lies after its end runs over midnight), and derives the window, slot and
  // burst sizes. The counts of the window are kept, so a change of the rate
  // does not forget what has just been sent.
  void SetLimit(int32 rate, bool timeRangeEnabled, int32 startMinute, int32 endMinute);

  // True when a rate is set and, with a daily range, the local time of day
  // lies inside it.
  bool IsLimiting();

  // Moves the slot grid to now: empties the slots that have passed since the
  // last update (all of them after a pause of a whole window) and gives the
  // milliseconds to the next slot boundary.
  void Advance(uint32* outWaitMs);

  // Waits until bytes may move and counts them. With mayReduce false the
  // answer is always bytes: the call sleeps until the window has room for
  // all of them. With mayReduce true (a body not yet read) the answer may be
  // smaller: the share of the current slot that is still free, and only that
  // share is counted; the caller moves exactly the answered number of bytes.
  int32 Throttle(int32 bytes, bool mayReduce);

  // The derived sizes and the window's counts, for the configuration screens
  // and the tests.
  int32 GetRate() const { return rate.load(); }
  int32 GetWindowBytes();
  int32 GetSlotBytes();
  int32 GetBurstBytes();
  int32 GetWindowTotal();
  int32 GetSlotCount(int slot);
  int32 GetCurrentSlot();

 private:
  TFastMutex lock;
  // Read by IsLimiting without the lock, so that a transfer on a limiter
  // that is not limiting never waits for one that sleeps.
  std::atomic<int32> rate;
  int32 windowBytes;
  int32 slotBytes;
  int32 burstBytes;
  int32 slots[kSlotCount];
  int32 currentSlot;
  int32 windowTotal;
  uint32 lastTick;
  uint32 startTick;
  std::atomic<bool> timeRangeEnabled;
  std::atomic<int32> startMinute;
  std::atomic<int32> endMinute;
  BandwidthLimiterClock* clock;
};

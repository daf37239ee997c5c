#include "net/BandwidthLimiter.h"

#include <algorithm>
#include <climits>

#include "config/ConfigRecords.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/SystemTime.h"
#include "foundation/port/Threads.h"

namespace {

// The window holds rate * 10 bytes in a 32-bit counter, so the rate stops
// where that product would overflow (about 1.7 Gbit/s); a faster setting
// limits at this rate instead of wrapping into a negative window that would
// never let a byte through.
constexpr int64 kMaxRate = INT32_MAX / 10;

class SystemLimiterClock : public BandwidthLimiterClock {
 public:
  uint32 GetTicks() override { return port::GetMillisecondTicks(); }
  int GetMinuteOfDay() override {
    tm* local = GetLocalTimeStruct(GetCurrentUnixTime());
    return local != nullptr ? local->tm_hour * 60 + local->tm_min : 0;
  }
  void Sleep(uint32 milliseconds) override { port::SleepMilliseconds(static_cast<int>(milliseconds)); }
};

// Counters stay below INT32_MAX even when a transfer counts a huge block in
// one go after its limit ended.
int32 AddSaturated(int32 count, int64 bytes) {
  int64 sum = static_cast<int64>(count) + bytes;
  return static_cast<int32>(std::min<int64>(sum, INT32_MAX));
}

}  // namespace

BandwidthLimiterClock* BandwidthLimiterClock::System() {
  static SystemLimiterClock clock;
  return &clock;
}

BandwidthLimiter::BandwidthLimiter(BandwidthLimiterClock* clockIn)
    : rate(0),
      windowBytes(0),
      slotBytes(0),
      burstBytes(0),
      slots{},
      currentSlot(0),
      windowTotal(0),
      lastTick(0),
      startTick(0),
      timeRangeEnabled(false),
      startMinute(0),
      endMinute(0),
      clock(clockIn != nullptr ? clockIn : BandwidthLimiterClock::System()) {
  lastTick = startTick = clock->GetTicks();
}

void BandwidthLimiter::Configure(const ConfigRateLimit& config) {
  if (config.enableLimit.GetValue()) {
    // The record holds kilobits per second; 64-bit so that a large setting
    // cannot overflow before SetLimit bounds it.
    int64 bytesPerSecond = static_cast<int64>(config.rateLimit.GetValue()) * 1024 / 8;
    bytesPerSecond = std::clamp<int64>(bytesPerSecond, 0, kMaxRate);
    SetLimit(static_cast<int32>(bytesPerSecond), config.limitTimeRange.GetValue(), config.startTime.GetValue(),
             config.endTime.GetValue());
  } else {
    SetLimit(0, false, 0, 0);
  }
}

void BandwidthLimiter::SetLimit(int32 newRate, bool rangeEnabled, int32 newStartMinute, int32 newEndMinute) {
  TAutoLock hold(&lock);
  // A negative rate (a hand-edited setting) means no limit rather than a
  // window that never opens.
  int64 r = std::clamp<int64>(newRate, 0, kMaxRate);
  windowBytes = static_cast<int32>(r * 10);
  slotBytes = windowBytes / kSlotCount;
  // Below 2 bytes per second the share of a slot would be 0 and nothing
  // could ever pass; one byte per slot is the slowest the grid can go.
  if (r > 0 && slotBytes < 1) slotBytes = 1;
  burstBytes = static_cast<int32>(static_cast<int64>(slotBytes) * 137 / 100);
  if (burstBytes < slotBytes) burstBytes = slotBytes;
  timeRangeEnabled.store(rangeEnabled);
  startMinute.store(newStartMinute);
  endMinute.store(newEndMinute);
  rate.store(static_cast<int32>(r));
}

bool BandwidthLimiter::IsLimiting() {
  if (rate.load() <= 0) return false;
  if (!timeRangeEnabled.load()) return true;
  int m = clock->GetMinuteOfDay();
  int32 start = startMinute.load();
  int32 end = endMinute.load();
  if (start <= end) return start <= m && m <= end;
  return m >= start || m <= end;
}

void BandwidthLimiter::Advance(uint32* outWaitMs) {
  TAutoLock hold(&lock);
  uint32 now = clock->GetTicks();
  // The tick counter wrapped: restart the grid just behind now.
  if (now < startTick) startTick = now - 1000;
  if (now < lastTick) lastTick = now - 1000;

  uint32 elapsed = now - startTick;
  uint32 index = elapsed / kSlotMs;
  int32 slot = static_cast<int32>(index % kSlotCount);
  *outWaitMs = (index + 1) * kSlotMs + startTick - now;

  // The slot number of the last update on the same grid. A pause just short
  // of 10 seconds can still pass all 20 slot boundaries and land in the same
  // ring position; every count is then stale, not none.
  uint32 lastIndex = (lastTick - startTick) / kSlotMs;
  if (now - lastTick >= kWindowMs || index - lastIndex >= static_cast<uint32>(kSlotCount)) {
    std::fill(slots, slots + kSlotCount, 0);
    windowTotal = 0;
  } else if (slot != currentSlot) {
    int32 s = currentSlot;
    do {
      s = (s + 1) % kSlotCount;
      windowTotal -= slots[s];
      slots[s] = 0;
    } while (s != slot);
  }
  currentSlot = slot;
  lastTick = now;
}

int32 BandwidthLimiter::Throttle(int32 bytes, bool mayReduce) {
  if (!IsLimiting() || bytes <= 0) return bytes;

  TAutoLock hold(&lock);
  int32 remaining = bytes;
  for (;;) {
    uint32 wait = 0;
    Advance(&wait);
    if (static_cast<int64>(slots[currentSlot]) + remaining <= burstBytes &&
        static_cast<int64>(windowTotal) + remaining <= windowBytes)
      break;
    int32 take = std::min(remaining, slotBytes - slots[currentSlot]);
    if (take > 0) {
      slots[currentSlot] += take;
      windowTotal += take;
      remaining -= take;
      // The caller sends only what is answered, so only that is counted:
      // counting the whole request while sending a slot's share would hold
      // uploads far below the configured rate.
      if (mayReduce) return take;
    }
    // The lock stays held: other transfers on this limiter wait their turn.
    clock->Sleep(wait);
    if (!IsLimiting()) break;
  }
  slots[currentSlot] = AddSaturated(slots[currentSlot], remaining);
  windowTotal = AddSaturated(windowTotal, remaining);
  return bytes;
}

int32 BandwidthLimiter::GetWindowBytes() {
  TAutoLock hold(&lock);
  return windowBytes;
}

int32 BandwidthLimiter::GetSlotBytes() {
  TAutoLock hold(&lock);
  return slotBytes;
}

int32 BandwidthLimiter::GetBurstBytes() {
  TAutoLock hold(&lock);
  return burstBytes;
}

int32 BandwidthLimiter::GetWindowTotal() {
  TAutoLock hold(&lock);
  return windowTotal;
}

int32 BandwidthLimiter::GetSlotCount(int slot) {
  TAutoLock hold(&lock);
  return slot >= 0 && slot < kSlotCount ? slots[slot] : 0;
}

int32 BandwidthLimiter::GetCurrentSlot() {
  TAutoLock hold(&lock);
  return currentSlot;
}

#include "net/BandwidthLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "config/ConfigRecords.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberHTTP.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "net/tests/MemoryStorageRequest.h"

namespace {

// A clock that only moves when the limiter sleeps, so every wait the limiter
// asks for is visible as a number.
class FakeClock : public BandwidthLimiterClock {
 public:
  explicit FakeClock(uint32 start = 1000000) : ticks(start) {}
  uint32 GetTicks() override { return ticks.load(); }
  int GetMinuteOfDay() override { return minute.load(); }
  void Sleep(uint32 ms) override {
    ticks += ms;
    slept += ms;
    if (onSleep) onSleep();
  }
  void Pass(uint32 ms) { ticks += ms; }

  std::atomic<uint32> ticks;
  std::atomic<int> minute{12 * 60};
  std::atomic<uint64> slept{0};
  std::function<void()> onSleep;
};

ConfigRateLimit MakeRecord(bool enable, int kbits, bool range = false, int start = 0, int end = 0) {
  ConfigRateLimit record("uploadLimit");
  record.enableLimit.SetValue(enable);
  record.rateLimit.SetValue(kbits);
  record.limitTimeRange.SetValue(range);
  record.startTime.SetValue(start);
  record.endTime.SetValue(end);
  return ConfigRateLimit(record, false);
}

TEST(BandwidthLimiterTest, ConfigureDerivesWindowSlotAndBurst) {
  struct Case {
    bool enable;
    int kbits;
    int32 rate, window, slot, burst;
  };
  const Case kCases[] = {
      {true, 200, 25600, 256000, 12800, 17536},
      {true, 80, 10240, 102400, 5120, 7014},
      {true, 1, 128, 1280, 64, 87},
      {false, 200, 0, 0, 0, 0},
      // A hand-edited negative rate turns the limit off instead of closing
      // the window for ever.
      {true, -5, 0, 0, 0, 0},
      // 3 Gbit/s would overflow the 32-bit window; it limits at the highest
      // rate the window can count.
      {true, 3000000, 214748364, 2147483640, 107374182, 147102629},
  };
  for (const Case& c : kCases) {
    FakeClock clock;
    BandwidthLimiter limiter(&clock);
    limiter.Configure(MakeRecord(c.enable, c.kbits));
    SCOPED_TRACE(c.kbits);
    EXPECT_EQ(c.rate, limiter.GetRate());
    EXPECT_EQ(c.window, limiter.GetWindowBytes());
    EXPECT_EQ(c.slot, limiter.GetSlotBytes());
    EXPECT_EQ(c.burst, limiter.GetBurstBytes());
    EXPECT_EQ(c.rate > 0, limiter.IsLimiting());
  }
}

TEST(BandwidthLimiterTest, RateZeroAnswersAtOnceAndCountsNothing) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  EXPECT_EQ(1 << 20, limiter.Throttle(1 << 20, false));
  EXPECT_EQ(1 << 20, limiter.Throttle(1 << 20, true));
  EXPECT_EQ(0, limiter.GetWindowTotal());
  EXPECT_EQ(0u, clock.slept.load());
}

TEST(BandwidthLimiterTest, DailyRangeLimitsInsideItOnly) {
  struct Case {
    int start, end, minute;
    bool limits;
  };
  const Case kCases[] = {
      {1320, 360, 23 * 60 + 30, true},  // over midnight: 22:00 to 06:00
      {1320, 360, 5 * 60 + 59, true},
      {1320, 360, 12 * 60, false},
      {1320, 360, 1320, true},
      {1320, 360, 361, false},
      {540, 1020, 9 * 60, true},  // 09:00 to 17:00, both ends included
      {540, 1020, 17 * 60, true},
      {540, 1020, 17 * 60 + 1, false},
      {540, 1020, 8 * 60 + 59, false},
  };
  for (const Case& c : kCases) {
    FakeClock clock;
    clock.minute = c.minute;
    BandwidthLimiter limiter(&clock);
    limiter.Configure(MakeRecord(true, 200, true, c.start, c.end));
    EXPECT_EQ(c.limits, limiter.IsLimiting()) << c.start << "-" << c.end << " at " << c.minute;
    // Outside the range a transfer passes without being counted.
    limiter.Throttle(100000, false);
    EXPECT_EQ(c.limits ? 100000 : 0, limiter.GetWindowTotal()) << c.minute;
  }
}

TEST(BandwidthLimiterTest, DownloadWaitsUntilTheWholeAmountFits) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(25600, false, 0, 0);
  // 12800 bytes in each of seven slots, then the last 10400 fit the burst.
  EXPECT_EQ(100000, limiter.Throttle(100000, false));
  EXPECT_EQ(3500u, clock.slept.load());
  EXPECT_EQ(100000, limiter.GetWindowTotal());
  EXPECT_EQ(7, limiter.GetCurrentSlot());
  EXPECT_EQ(10400, limiter.GetSlotCount(7));
  for (int s = 0; s < 7; ++s) EXPECT_EQ(12800, limiter.GetSlotCount(s)) << s;
}

TEST(BandwidthLimiterTest, UploadIsAnsweredASlotShareAndCountedForWhatIsSent) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.Configure(MakeRecord(true, 80));  // 10240 B/s, slot 5120, burst 7014

  // A 16384-byte body goes out as 5120, 5120 and 6144 bytes in three slots.
  EXPECT_EQ(5120, limiter.Throttle(16384, true));
  EXPECT_EQ(0u, clock.slept.load());
  EXPECT_EQ(5120, limiter.GetWindowTotal());

  EXPECT_EQ(5120, limiter.Throttle(16384 - 5120, true));
  EXPECT_EQ(500u, clock.slept.load());
  EXPECT_EQ(10240, limiter.GetWindowTotal());

  EXPECT_EQ(6144, limiter.Throttle(6144, true));
  EXPECT_EQ(1000u, clock.slept.load());
  EXPECT_EQ(16384, limiter.GetWindowTotal());
  EXPECT_EQ(6144, limiter.GetSlotCount(2));
}

// A whole upload or download, as the HTTP callbacks drive it, keeps to the
// configured rate: 1 MiB at 10240 B/s takes about 102 seconds of the clock.
TEST(BandwidthLimiterTest, LongTransfersKeepToTheRate) {
  struct Case {
    const char* name;
    int32 chunk;
    bool mayReduce;
  };
  const Case kCases[] = {
      {"upload 64 KiB reads", 65536, true},
      {"upload 16 KiB reads", 16384, true},
      {"download 16 KiB blocks", 16384, false},
      {"download 1 KiB blocks", 1024, false},
  };
  const int64 total = 1 << 20;
  const int32 rate = 10240;
  for (const Case& c : kCases) {
    FakeClock clock;
    BandwidthLimiter limiter(&clock);
    limiter.SetLimit(rate, false, 0, 0);
    uint32 start = clock.GetTicks();
    int64 moved = 0;
    while (moved < total) {
      int32 want = static_cast<int32>(std::min<int64>(c.chunk, total - moved));
      int32 got = limiter.Throttle(want, c.mayReduce);
      ASSERT_GT(got, 0) << c.name;
      ASSERT_LE(got, want) << c.name;
      moved += got;
    }
    double seconds = (clock.GetTicks() - start) / 1000.0;
    double expected = static_cast<double>(total) / rate;
    EXPECT_NEAR(expected, seconds, expected * 0.10) << c.name;
  }
}

TEST(BandwidthLimiterTest, PauseOfAWindowEmptiesIt) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(25600, false, 0, 0);
  limiter.Throttle(12000, false);
  clock.Pass(1000);
  limiter.Throttle(12000, false);
  EXPECT_EQ(24000, limiter.GetWindowTotal());

  // Nine seconds later the ring is back at slot 0, whose count goes; slot 2
  // has not come round again and keeps its count.
  clock.Pass(9000);
  uint32 wait = 0;
  limiter.Advance(&wait);
  EXPECT_EQ(12000, limiter.GetWindowTotal());

  clock.Pass(10000);
  limiter.Advance(&wait);
  EXPECT_EQ(0, limiter.GetWindowTotal());
}

TEST(BandwidthLimiterTest, PauseJustUnderAWindowThatPassesEverySlotEmptiesIt) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(25600, false, 0, 0);
  clock.Pass(499);  // late in slot 0
  limiter.Throttle(12000, false);
  EXPECT_EQ(0, limiter.GetCurrentSlot());
  // 9502 ms later: 20 slot boundaries have passed and the ring is back at
  // slot 0, where the old count must not survive.
  clock.Pass(9502);
  uint32 wait = 0;
  limiter.Advance(&wait);
  EXPECT_EQ(0, limiter.GetCurrentSlot());
  EXPECT_EQ(0, limiter.GetWindowTotal());
  EXPECT_EQ(499u, wait);
}

TEST(BandwidthLimiterTest, WaitIsTheTimeToTheNextSlotBoundary) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  struct Case {
    uint32 pass;
    uint32 wait;
    int32 slot;
  };
  // pass is added to the clock before each step: 0, 1, 499, 500, 501, 9999
  // and 10000 ms after the grid's origin.
  const Case kCases[] = {{0, 500, 0},  {1, 499, 0},    {498, 1, 0}, {1, 500, 1},
                         {1, 499, 1}, {9498, 1, 19}, {1, 500, 0}};
  for (const Case& c : kCases) {
    clock.Pass(c.pass);
    uint32 wait = 0;
    limiter.Advance(&wait);
    EXPECT_EQ(c.wait, wait) << c.pass;
    EXPECT_EQ(c.slot, limiter.GetCurrentSlot()) << c.pass;
  }
}

TEST(BandwidthLimiterTest, TickCounterWrapDoesNotStallTransfers) {
  FakeClock clock(0xFFFFFFFFu - 700);
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(10240, false, 0, 0);
  int64 moved = 0;
  while (moved < 100000) moved += limiter.Throttle(16384, true);
  // Across the wrap the grid restarts; the rate still holds within a slot.
  double seconds = clock.slept.load() / 1000.0;
  EXPECT_GT(seconds, 100000.0 / 10240 * 0.8);
  EXPECT_LT(seconds, 100000.0 / 10240 * 1.2);
}

TEST(BandwidthLimiterTest, NewLimitKeepsTheWindowCounts) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(25600, false, 0, 0);
  limiter.Throttle(10000, false);
  limiter.SetLimit(10240, false, 0, 0);
  EXPECT_EQ(10000, limiter.GetWindowTotal());
  // The slot already holds more than the new share: the next upload waits.
  EXPECT_EQ(5120, limiter.Throttle(16384, true));
  EXPECT_EQ(500u, clock.slept.load());
  // Off: nothing counted, nothing waited, the old counts stay.
  limiter.SetLimit(0, false, 0, 0);
  EXPECT_EQ(50000, limiter.Throttle(50000, false));
  EXPECT_EQ(15120, limiter.GetWindowTotal());
}

TEST(BandwidthLimiterTest, LeavingTheDailyRangeWhileWaitingEndsTheWait) {
  FakeClock clock;
  clock.minute = 17 * 60;
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(10240, true, 9 * 60, 17 * 60);
  clock.onSleep = [&clock] { clock.minute = 17 * 60 + 1; };
  EXPECT_EQ(100000, limiter.Throttle(100000, false));
  EXPECT_EQ(500u, clock.slept.load());
  // Everything was counted: 5120 before the sleep, the rest after it.
  EXPECT_EQ(100000, limiter.GetWindowTotal());
}

// Throttle sleeps with the limiter's lock held, so a second transfer on the
// same limiter waits for the first one's turn.
TEST(BandwidthLimiterTest, TransfersOnOneLimiterTakeTurns) {
  FakeClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.SetLimit(10240, false, 0, 0);
  limiter.Throttle(5120, false);  // the current slot is full

  std::mutex m;
  std::condition_variable cv;
  bool sleeping = false, release = false;
  clock.onSleep = [&] {
    std::unique_lock<std::mutex> lock(m);
    sleeping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread first([&] { limiter.Throttle(5120, false); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return sleeping; });
  }
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    limiter.Throttle(100, false);
    secondDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondDone.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(secondDone.load());
}

// The limiter pair handed to a storage request holds its HTTP transfers to
// the rate: the download limiter counts what arrives, the upload limiter
// exactly what is sent.
TEST(BandwidthLimiterTest, StorageRequestTransfersGoThroughThePair) {
  testenv::TempDir dir;
  FolderHTTPServer server(dir.path());
  ASSERT_TRUE(server.ok()) << "python3 http.server did not start";
  const int size = 300000;
  server.Serve("bucket/object", std::string(size, 'd'));

  FakeClock clock;
  BandwidthLimiter pair[2] = {BandwidthLimiter(&clock), BandwidthLimiter(&clock)};
  pair[0].SetLimit(102400, false, 0, 0);
  pair[1].SetLimit(102400, false, 0, 0);
  MemoryStorageRequest request;
  request.SetBandwidthLimiter(pair);

  HTTPResult result;
  request.GetHTTPClient().MakeGetRequest(result, false, server.host().c_str(), "/bucket/object", nullptr, 20);
  ASSERT_EQ(200, result.status);
  EXPECT_EQ(size, pair[1].GetWindowTotal());
  EXPECT_EQ(0, pair[0].GetWindowTotal());
  // A transfer shorter than the window may use the slots' burst room.
  const double fastest = size / (102400 * 1.37) - 0.5, slowest = size / 102400.0 + 1;
  double downloadSeconds = clock.slept.load() / 1000.0;
  EXPECT_GE(downloadSeconds, fastest);
  EXPECT_LE(downloadSeconds, slowest);

  uint64 before = clock.slept.load();
  MemoryBody body{std::string(size, 'u')};
  request.GetHTTPClient().MakePutRequestFromCallback(result, false, server.host().c_str(), "/bucket/up", nullptr,
                                                     size, &MemoryBody::Read, &body, 0, 20, false, nullptr,
                                                     nullptr);
  ASSERT_EQ(200, result.status);
  EXPECT_EQ(size, pair[0].GetWindowTotal());
  double uploadSeconds = (clock.slept.load() - before) / 1000.0;
  EXPECT_GE(uploadSeconds, fastest);
  EXPECT_LE(uploadSeconds, slowest);

  // Without the pair nothing is counted or waited for.
  request.SetBandwidthLimiter(nullptr);
  before = clock.slept.load();
  request.GetHTTPClient().MakeGetRequest(result, false, server.host().c_str(), "/bucket/object", nullptr, 20);
  EXPECT_EQ(before, clock.slept.load());
  EXPECT_EQ(size, pair[1].GetWindowTotal());
}

}  // namespace

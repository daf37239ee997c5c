// What an activity panel shows for a refresh: gauge, progress line and the
// long-wait help link.
#include "monitor/app/ActivityProgress.h"

#include <gtest/gtest.h>

#include <vector>

#include "disk/OperationTypes.h"

namespace {

// Both flags together: amounts are written in byte units and the transfer rate is added to the
// line.
constexpr int kBytesRate = kOpFlagBytes | kOpFlagRate;

// Runs one report per row through ComputeActivityProgress and compares the gauge and the exact
// text, including the trailing space that stays when no estimate follows.
TEST(ActivityProgressTest, TheProgressLineForEachKindOfReport) {
  struct Case {
    const char* what;
    int elapsed;
    int64 progress;
    int64 maximum;
    int flags;
    bool pulse;
    int percent;
    const char* text;
  };
  // Some rows worked through: 1536 of 4096 is 37.5 percent, cut to 37, while 1.5 KB is written as
  // 2. At elapsed 0, 102400 bytes count as one second's work: 819200 bits, or 800 kbps. One item
  // of 507 in 5 seconds leaves 506 items at 5 seconds each, 2530 seconds, hence 42:10. Half done
  // means that the remaining time equals the elapsed time, which is how the rows with days are set
  // up.
  const Case kCases[] = {
      {"negative progress counts as none", 0, -5, 100, 1, false, 0, "0/100 (0%) "},
      {"progress past the total stops at it", 0, 150, 100, 1, false, 100, "100/100 (100%) "},
      {"2 GiB in GB", 0, 1073741824, 2147483648LL, kOpFlagBytes, false, 50, "1.0000/2.0 GB (50%) "},
      {"1 GiB total in MB", 0, 536870912, 1073741824, kOpFlagBytes, false, 50, "512.00/1024.00 MB (50%) "},
      {"1024 bytes has no unit", 0, 512, 1024, kOpFlagBytes, false, 50, "512/1024  (50%) "},
      {"KB without decimals", 0, 1536, 4096, kOpFlagBytes, false, 37, "2/4 KB (37%) "},
      {"the rate at elapsed 0 divides by one", 0, 1024 * 100, 1024 * 1000, kBytesRate, false, 10,
       "100/1000 KB (10%) transferred at 800 kbps "},
      {"no total, under two seconds", 1, 0, 0, 1, true, 0, ""},
      {"no total, a count", 1, 1234567, 0, 1, true, 0, " (1,234,567)"},
      {"no total, bytes", 1, 3 * 1048576, 0, kOpFlagBytes, true, 0, " (3 MB)"},
      {"no total, 120 s", 120, 0, 0, 1, true, 0, "120 seconds elapsed"},
      {"no total, 121 s", 121, 0, 0, 1, true, 0, "2 minutes elapsed"},
      {"elapsed 4: no estimate", 4, 10, 100, 1, false, 10, "10/100 (10%) "},
      {"elapsed 5 with nothing done: no estimate", 5, 0, 100, 1, false, 0, "0/100 (0%) "},
      {"minutes and seconds", 5, 1, 507, 1, false, 0, "1/507 (0%) 42:10 remaining"},
      {"exactly one day", 86400, 1, 2, 1, false, 50, "1/2 (50%) 1 day 00:00 remaining"},
      {"two days three hours", 2 * 86400 + 3 * 3600, 1, 2, 1, false, 50, "1/2 (50%) 2 days 3:00:00 remaining"},
      {"three days show only days", 3 * 86400, 1, 2, 1, false, 50, "1/2 (50%) 3 days remaining"},
  };
  for (const Case& c : kCases) {
    const ActivityProgress p = ComputeActivityProgress(c.elapsed, c.progress, c.maximum, false, c.flags, false);
    EXPECT_EQ(p.pulse, c.pulse) << c.what;
    // The percentage is compared only for a gauge with a known total; a pulsing one has no
    // position to check.
    if (!c.pulse) {
      EXPECT_EQ(p.percent, c.percent) << c.what;
    }
    EXPECT_EQ(p.text, c.text) << c.what;
  }
}

// The amounts the service reported for one run, revised down now and then:
// the panel's line never goes back within a phase; a new total is a new
// phase.
TEST(ActivityProgressTest, TheDoneAmountNeverGoesBackWithinAPhase) {
  struct Report {
    int64 progress;
    int64 maximum;
    int flags;
  };
  // The list shown holds one expected amount for each report, in the same order.
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::vector<int64> shown;
  };
  const int64 kMB = 1048576;
  // In the first row 1457000 and 1373000 lie below the 1552000 already shown and are held there;
  // 1600000 is above it and passes. In the unit row the total stays 1000 and only the flags
  // differ, yet 10 is shown, so the flags are part of what makes a phase.
  const Case kCases[] = {
      {"revised down", {{1552000, 8 * kMB, kOpFlagBytes}, {1457000, 8 * kMB, kOpFlagBytes},
                        {1373000, 8 * kMB, kOpFlagBytes}, {1600000, 8 * kMB, kOpFlagBytes}},
       {1552000, 1552000, 1552000, 1600000}},
      {"a new total starts again", {{900, 1000, 1}, {10, 5000, 1}, {8, 5000, 1}}, {900, 10, 10}},
      {"a new unit starts again", {{900, 1000, 1}, {10, 1000, kOpFlagBytes}}, {900, 10}},
      {"no total: the count still only grows", {{50, 0, 1}, {40, 0, 1}, {60, 0, 1}}, {50, 50, 60}},
  };
  for (const Case& c : kCases) {
    // A new object for each case, as the kept amount of one run would otherwise reach into the
    // next.
    KeptProgress kept;
    std::vector<int64> shown;
    for (const Report& r : c.reports) shown.push_back(kept.Next(r.progress, r.maximum, r.flags));
    EXPECT_EQ(c.shown, shown) << c.what;
  }
  // The line a panel shows from the kept amount.
  KeptProgress kept;
  // The result is not needed here; the call only sets the amount below which the next report may
  // not fall.
  kept.Next(3785000, 50 * kMB, kOpFlagBytes);
  const int64 done = kept.Next(3670000, 50 * kMB, kOpFlagBytes);
  // The kept 3785000 bytes are 3.61 MB, while the reported 3670000 would have read 3.50.
  EXPECT_EQ("3.61/50.00 MB (7%) ", ComputeActivityProgress(0, done, 50 * kMB, false, kOpFlagBytes, true).text);
}

// A part of a run (its uploads) gives no estimate of its own beside the
// run's row.
TEST(ActivityProgressTest, ARowWithoutItsOwnEstimateSaysNoRemainingTime) {
  // The same report twice: only the last argument differs, and its default allows the estimate.
  // Without one the remaining time is -1 and no help link can follow from it.
  EXPECT_EQ("1/507 (0%) 42:10 remaining", ComputeActivityProgress(5, 1, 507, false, 1, true).text);
  const ActivityProgress quiet = ComputeActivityProgress(5, 1, 507, false, 1, true, false);
  EXPECT_EQ("1/507 (0%) ", quiet.text);
  EXPECT_EQ(-1, quiet.remainingSeconds);
  EXPECT_FALSE(quiet.showHelpLink);
}

TEST(ActivityProgressTest, TheHelpLinkComesOnlyForLongBackupsAndCacheWrites) {
  struct Case {
    const char* what;
    int64 remaining;
    bool cacheWrite;
    bool backup;
    bool link;
  };
  // Both limits are exclusive, so each is tried at its exact value and one second beyond: 3600 and
  // 3601 for a cache write, 28800 and 28801 for a backup.
  const Case kCases[] = {
      {"an upload never", 10 * 3600, false, false, false},
      {"a cache write beyond an hour", 3601, true, false, true},
      {"a cache write of an hour", 3600, true, false, false},
      {"a backup beyond eight hours", 8 * 3600 + 1, false, true, true},
      {"a backup of eight hours", 8 * 3600, false, true, false},
  };
  for (const Case& c : kCases) {
    // Half done after the remaining time: the estimate equals it.
    const ActivityProgress p =
        ComputeActivityProgress(static_cast<int>(c.remaining), 50, 100, c.cacheWrite, kBytesRate, c.backup);
    EXPECT_EQ(p.remainingSeconds, c.remaining) << c.what;
    EXPECT_EQ(p.showHelpLink, c.link) << c.what;
  }
}

// Walks every operation type and compares both ways: a further type that gains the flag fails
// here, and so does one of these two losing it.
TEST(ActivityProgressTest, TypesWithoutCancelAreTheDatabaseSteps) {
  for (int type = 0; type < kOperationTypeCount; ++type) {
    const bool noCancel = (GetOperationTypeInfo(type).flags & kOpFlagNoCancel) != 0;
    EXPECT_EQ(noCancel, type == kOpCompressBackupDB || type == kOpVerifyDB) << type;
  }
}

}  // namespace

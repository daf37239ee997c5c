// When the periodic update check runs, on a clock of the test's own.
#include "monitor/app/UpdateCheckSchedule.h"

#include <gtest/gtest.h>

#include "config/GenericConfiguration.h"

namespace {

constexpr int64 kStart = 1'700'000'000;

TEST(UpdateCheckScheduleTest, TheFirstOnlinePassChecksThenThePeriodRules) {
  GenericConfiguration settings;
  settings.SetInt("updater.check_period", 3600);
  settings.SetInt("updater.last_check", static_cast<int>(kStart - 1800));
  UpdateCheckSchedule schedule;
  struct Pass {
    int64 at;       // seconds after kStart
    bool online;
    bool dialogShown;
    bool due;
  };
  const Pass kPasses[] = {
      {0, false, false, false},  // offline: not even the first check
      {1, true, true, false},    // the update dialog is open
      {2, true, false, true},    // the run's first check, inside the period
      {3, true, false, false},
      {3601, true, false, false},  // the period counts from the stored check
      {3602, true, false, true},
      {3603, true, false, false},
  };
  for (const Pass& p : kPasses) {
    const bool due = schedule.IsDue(settings, kStart + p.at, true, p.online, p.dialogShown);
    EXPECT_EQ(due, p.due) << "at +" << p.at;
    // The caller stores the time before it checks.
    if (due) settings.SetInt("updater.last_check", static_cast<int>(kStart + p.at));
  }
}

TEST(UpdateCheckScheduleTest, StandaloneNeverChecksAndTheDefaultPeriodIsADay) {
  GenericConfiguration settings;
  UpdateCheckSchedule standalone;
  EXPECT_FALSE(standalone.IsDue(settings, kStart, false, true, false));
  UpdateCheckSchedule schedule;
  ASSERT_TRUE(schedule.IsDue(settings, kStart, true, true, false));
  settings.SetInt("updater.last_check", static_cast<int>(kStart));
  EXPECT_FALSE(schedule.IsDue(settings, kStart + 86399, true, true, false));
  EXPECT_TRUE(schedule.IsDue(settings, kStart + 86400, true, true, false));
}

}  // namespace

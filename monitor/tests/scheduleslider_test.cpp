// What the schedule slider's positions stand for: quarter hours of a day,
// hours of a week, and the labels on the 12-hour clock.
#include "monitor/dialogs/ScheduleSlider.h"

#include <gtest/gtest.h>

namespace {

TEST(ScheduleSliderTest, PositionsAndLabels) {
  struct Case {
    int interval;
    int position;
    int day, hour, minute;
    const char* label;
  };
  const Case kCases[] = {
      {6, 0, 0, 0, 0, "Sunday 12:00 AM"},      {6, 37, 1, 13, 0, "Monday 1:00 PM"},
      {6, 167, 6, 23, 0, "Saturday 11:00 PM"}, {6, 100, 4, 4, 0, "Thursday 4:00 AM"},
      {6, 95, 3, 23, 0, "Wednesday 11:00 PM"}, {6, 36, 1, 12, 0, "Monday 12:00 PM"},
      {5, 0, 0, 0, 0, "12:00 AM"},             {5, 50, 0, 12, 30, "12:30 PM"},
      {5, 95, 0, 23, 45, "11:45 PM"},          {5, 71, 0, 17, 45, "5:45 PM"},
      {5, 4, 0, 1, 0, "1:00 AM"},              {0, 71, 0, 17, 45, "5:45 PM"},
      {3, 1, 0, 0, 15, "12:15 AM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.interval) + " at " + std::to_string(c.position));
    const ScheduleTime t = ScheduleTimeAt(c.interval, c.position);
    EXPECT_EQ(c.day, t.day);
    EXPECT_EQ(c.hour, t.hour);
    EXPECT_EQ(c.minute, t.minute);
    EXPECT_EQ(c.label, t.label);
  }
}

TEST(ScheduleSliderTest, StoredTimesRoundDownToTheSliderStep) {
  struct Case {
    int interval, day, hour, minute;
    int position;
  };
  const Case kCases[] = {
      {5, 0, 17, 55, 71},  // 5:45 PM
      {6, 3, 9, 30, 81},   // Wednesday 9:00 AM, the minutes dropped
      {2, 4, 8, 14, 32},   // other intervals count as a day
      {6, 1, 13, 0, 37},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.position, SchedulePosition(c.interval, c.day, c.hour, c.minute)) << c.interval << " " << c.hour;
  }
  EXPECT_EQ(167, ScheduleSliderMaximum(6));
  EXPECT_EQ(95, ScheduleSliderMaximum(5));
  EXPECT_EQ(95, ScheduleSliderMaximum(0));
}

}  // namespace

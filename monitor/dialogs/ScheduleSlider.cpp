/*
 * Converts between a slider position and the day, hour and minute it stands for; for positions in
 * range, ScheduleTimeAt and SchedulePosition undo each other.
 */
#include "monitor/dialogs/ScheduleSlider.h"

#include <cstdio>

namespace {

constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Hours 0 and 12 both leave a remainder of 0 and have to read as 12; 13 gives 1.
int TwelveHour(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }
const char* Meridiem(int hour) { return hour < 12 ? "AM" : "PM"; }

}  // namespace

int ScheduleSliderMaximum(int interval) { return interval == kScheduleIntervalWeek ? 167 : 95; }

ScheduleTime ScheduleTimeAt(int interval, int position) {
  ScheduleTime time;
  char text[64];
  if (interval == kScheduleIntervalWeek) {
    // Position 37 of a week gives day 1 and hour 13, labelled "Monday 1:00 PM".
    time.day = position / 24;
    time.hour = position - 24 * time.day;
    time.minute = 0;
    const char* dayName = time.day >= 0 && time.day < 7 ? kDayNames[time.day] : "";
    snprintf(text, sizeof text, "%s %d:00 %s", dayName, TwelveHour(time.hour), Meridiem(time.hour));
  } else {
    time.day = 0;
    time.hour = position / 4;
    time.minute = 15 * position - 60 * time.hour;
    snprintf(text, sizeof text, "%d:%02d %s", TwelveHour(time.hour), time.minute, Meridiem(time.hour));
  }
  time.label = text;
  return time;
}

int SchedulePosition(int interval, int day, int hour, int minute) {
  if (interval == kScheduleIntervalWeek) return hour + 24 * day;
  return minute / 15 + 4 * hour;
}

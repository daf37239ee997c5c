// What the backup schedule panel's slider stands for, apart from the
// toolkit. "Day" (interval 5): quarter hours from midnight, 0 to 95.
// "Week" (interval 6): hours from Sunday midnight, 0 to 167. Every other
// interval reads the position as "Day" does, with the time row hidden.
//
// Thread rule: none.
#pragma once

#include <string>

inline constexpr int kScheduleIntervalDay = 5;
inline constexpr int kScheduleIntervalWeek = 6;
inline constexpr int kScheduleIntervalCount = 7;

struct ScheduleTime {
  int day = 0;     // 0 Sunday to 6 Saturday
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0, 15, 30 or 45
  std::string label;
};

// The slider's maximum for interval: 167 for "Week", else 95.
int ScheduleSliderMaximum(int interval);

// The time position p stands for under interval, and its label text
// ("Monday 1:00 PM" for a week, "5:45 PM" otherwise).
ScheduleTime ScheduleTimeAt(int interval, int position);

// The position that shows day, hour and minute under interval: minutes
// are rounded down to the quarter hour, a week drops them.
int SchedulePosition(int interval, int day, int hour, int minute);

// The schedule of a backup job: an interval kind, a day of the week and a
// time of day (local time), and the arithmetic that turns it into the time of
// the next run.
//
// Times are Unix seconds (64-bit); local time is the C library's, with the
// system's time zone and daylight-saving rules (the zone is read again at
// every calculation, so a changed system zone takes effect at the next one).
//
// Thread rule: as every configuration record, used by one thread at a time.
// Nothing here throws except the XML pool's std::bad_alloc on saving.
#pragma once

#include "config/ConfigItem.h"
#include "foundation/TamberTypes.h"

// How often a job runs; the numbers are stored in the settings.
enum BackupInterval {
  kBackupIntervalNone = 0,  // as is every value outside 1 to 6
  kBackupIntervalEvery5Minutes = 1,
  kBackupIntervalEvery15Minutes = 2,
  kBackupIntervalHourly = 3,
  kBackupIntervalEvery6Hours = 4,
  kBackupIntervalDaily = 5,
  kBackupIntervalWeekly = 6,
};

// Element named by its key ("schedule" in a backup job): interval, dayOfWeek
// (0 Sunday to 6 Saturday), hourOfDay (0-23) and minOfHour (0-59). For the
// intervals of minutes and hours the time of day is the phase: runs fall on
// hourOfDay:minOfHour and every whole multiple of the interval before and
// after it.
class ConfigBackupSchedule : public ConfigAggregate {
 public:
  // Daily, Sunday, at a random start time (RandomizeStartTime).
  explicit ConfigBackupSchedule(const char* name);
  // Copies the values (flags only when keepModified); draws no new time.
  ConfigBackupSchedule(const ConfigBackupSchedule& source, bool keepModified);

  // Spreads the nightly load of the servers: hour 17 - z or 18 - z (z the
  // local zone's standard offset in hours) in the US zones (z from -8 to
  // -5), else 0 or 1; minute a multiple of 5. Uses the C library's rand(),
  // seeded at process start; sets both values through SetValue.
  void RandomizeStartTime();

  // 300, 900, 3600 or 21600 for the intervals 1 to 4; defaultValue for every
  // other interval.
  int GetIntervalSeconds(int defaultValue) const;
  // Seconds from dayStart (a local midnight) to hourOfDay:minOfHour of that
  // day, measured on the clock: on a daylight-saving day the local time is
  // kept, not the plain count of seconds.
  int64 GetStartOffset(int64 dayStart) const;
  // Local midnight of the day of t; for a weekly schedule, of the day with
  // weekday dayOfWeek in the Sunday-to-Saturday week of t.
  int64 GetScheduleDayStart(int64 t) const;
  // The first scheduled run strictly after the given time, or 0 when the
  // schedule has no runs (interval outside 1 to 6, or a day, hour or minute
  // out of range).
  int64 GetNextRunTime(int64 after) const;

  ConfigEnum<BackupInterval> interval;
  ConfigInt dayOfWeek;
  ConfigInt hourOfDay;
  ConfigInt minOfHour;
};

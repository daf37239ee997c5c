#include "config/ConfigBackupSchedule.h"

#include <cstdlib>
#include <ctime>

#include "foundation/port/SystemTime.h"

namespace {

constexpr int64 kDaySeconds = 86400;

bool ToLocal(int64 t, tm& out) {
  const time_t value = static_cast<time_t>(t);
  return localtime_r(&value, &out) != nullptr;
}

// mktime of a local calendar time whose daylight-saving state is left to the
// C library (tm_isdst -1).
int64 FromLocal(tm& local) {
  local.tm_isdst = -1;
  return static_cast<int64>(mktime(&local));
}

// Local midnight of the calendar day that lies days after the day of t.
int64 LocalMidnightAfterDays(int64 t, int days) {
  tm local{};
  if (!ToLocal(t, local)) return 0;
  local.tm_mday += days;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  return FromLocal(local);
}

// Division rounding toward minus infinity.
int64 FloorDivide(int64 a, int64 b) {
  int64 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

ConfigBackupSchedule::ConfigBackupSchedule(const char* name)
    : ConfigAggregate(name),
      interval("interval", kBackupIntervalDaily),
      dayOfWeek("dayOfWeek", 0),
      hourOfDay("hourOfDay", 0),
      minOfHour("minOfHour", 0) {
  SetChildren(&interval, &dayOfWeek, &hourOfDay, &minOfHour, nullptr);
  RandomizeStartTime();
}

ConfigBackupSchedule::ConfigBackupSchedule(const ConfigBackupSchedule& source, bool keepModified)
    : ConfigAggregate(source),
      interval(source.interval, keepModified),
      dayOfWeek(source.dayOfWeek, keepModified),
      hourOfDay(source.hourOfDay, keepModified),
      minOfHour(source.minOfHour, keepModified) {
  SetChildren(&interval, &dayOfWeek, &hourOfDay, &minOfHour, nullptr);
}

void ConfigBackupSchedule::RandomizeStartTime() {
  // Evening hours of the US zones (and the first hour after midnight
  // elsewhere) keep the jobs of many users from starting at one moment.
  const int z = GetTimeZoneOffsetHours();
  const int base = (z >= -8 && z <= -5) ? 17 - z : 0;
  hourOfDay.SetValue((base + std::rand() % 2) % 24);
  minOfHour.SetValue((std::rand() % 12) * 5);
}

int ConfigBackupSchedule::GetIntervalSeconds(int defaultValue) const {
  switch (interval.GetValue()) {
    case kBackupIntervalEvery5Minutes:
      return 300;
    case kBackupIntervalEvery15Minutes:
      return 900;
    case kBackupIntervalHourly:
      return 3600;
    case kBackupIntervalEvery6Hours:
      return 21600;
    default:
      return defaultValue;
  }
}

int64 ConfigBackupSchedule::GetStartOffset(int64 dayStart) const {
  const int hour = hourOfDay.GetValue();
  const int64 d = (static_cast<int64>(hour) * 60 + minOfHour.GetValue()) * 60;
  tm local{};
  if (!ToLocal(dayStart + d, local)) return d;
  if (local.tm_hour == hour) return d;
  // A daylight-saving change lies between midnight and that time: keep the
  // time on the clock. The date is dayStart's own: late hours of a day that
  // lost an hour would otherwise land on the next day.
  if (!ToLocal(dayStart, local)) return d;
  local.tm_hour = hour;
  local.tm_min = minOfHour.GetValue();
  local.tm_sec = 0;
  return FromLocal(local) - dayStart;
}

int64 ConfigBackupSchedule::GetScheduleDayStart(int64 t) const {
  int dow = dayOfWeek.GetValue();
  if (dow < 0 || dow > 6) dow = -1;
  tm local{};
  if (!ToLocal(t, local)) return 0;
  if (interval.GetValue() == kBackupIntervalWeekly && dow != local.tm_wday) {
    // Step whole days from 04:00, where a daylight-saving hour cannot move
    // the result onto a neighbouring date.
    local.tm_hour = 4;
    local.tm_min = 0;
    local.tm_sec = 0;
    const int64 c = FromLocal(local);
    if (!ToLocal(c - static_cast<int64>(local.tm_wday - dow) * kDaySeconds, local)) return 0;
  }
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  return FromLocal(local);
}

int64 ConfigBackupSchedule::GetNextRunTime(int64 after) const {
  const int kind = interval.GetValue();
  if (kind == kBackupIntervalWeekly && (dayOfWeek.GetValue() < 0 || dayOfWeek.GetValue() > 6))
    return 0;
  if (kind < kBackupIntervalEvery5Minutes || kind > kBackupIntervalWeekly) return 0;
  if (hourOfDay.GetValue() < 0 || hourOfDay.GetValue() > 23) return 0;
  if (minOfHour.GetValue() < 0 || minOfHour.GetValue() > 59) return 0;

  // The system's zone may have changed since the last calculation.
  tzset();

  const int64 e = GetScheduleDayStart(after);
  const int64 f = GetStartOffset(e);

  if (kind == kBackupIntervalDaily || kind == kBackupIntervalWeekly) {
    const int64 next = e + f;
    if (next > after) return next;
    // The same time of day one day (week) on, on the clock: adding a fixed
    // 86400 or 604800 seconds would run an hour early or late after a
    // daylight-saving change, and twice on the autumn day.
    const int64 nextDay = LocalMidnightAfterDays(e, kind == kBackupIntervalDaily ? 1 : 7);
    return nextDay + GetStartOffset(nextDay);
  }

  // Intervals 1 to 4: the grid base + k * g in plain seconds. The first grid
  // time after the given time, also when that lies before the day's first
  // run (rounding toward zero there would skip that run).
  const int64 g = GetIntervalSeconds(static_cast<int>(f));
  const int64 base = e + (f % g);
  return base + g * (FloorDivide(after - base, g) + 1);
}

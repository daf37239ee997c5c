#include "foundation/system/TamberTime.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/port/SystemTime.h"

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// t in UTC for the formatters: times before 1970, and times whose year no
// calendar record can hold, are written as the epoch.
struct tm BreakDownForText(int64 t) {
  struct tm parts{};
  const int64 zero = 0;
  const struct tm* p = GetGMTime(t < 0 ? &zero : &t);
  if (p == nullptr) p = GetGMTime(&zero);
  if (p != nullptr) parts = *p;
  return parts;
}

// Copies a formatted stamp into the caller's buffer of size bytes. The
// calendar fields are bounded (a year of at most 11 characters, the others
// two digits), so a stamp always fits; the copy keeps that promise checked.
char* CopyStamp(const char* stamp, char* out, size_t size) {
  const size_t length = strnlen(stamp, size - 1);
  memcpy(out, stamp, length);
  out[length] = 0;
  return out;
}

struct tm CalendarTime(int year, int month1, int day, int hour, int minute, int second) {
  struct tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month1 - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return parts;
}

}  // namespace

// ---- Time ---------------------------------------------------------------------

int64 GetTime(int64* out) {
  const int64 now = static_cast<int64>(time(nullptr));
  if (out != nullptr) *out = now;
  return now;
}

struct tm* GetGMTime(const int64* t) {
  // The C library's gmtime shares one record between all threads; each
  // thread gets its own here, as the 64-bit conversion elsewhere does.
  thread_local struct tm parts;
  if (t == nullptr) return nullptr;
  const time_t value = static_cast<time_t>(*t);
  if (static_cast<int64>(value) != *t) return nullptr;
  return gmtime_r(&value, &parts);
}

int64 GetCurrentUnixTime() { return GetTime(nullptr); }

int64 SecondsSince(int64 t) { return GetCurrentUnixTime() - t; }

char* FormatISO8601Time(int64 t, char* out) {
  const struct tm parts = BreakDownForText(t);
  char stamp[128];
  snprintf(stamp, sizeof stamp, "%d-%02d-%02dT%02d:%02d:%02d.0Z", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return CopyStamp(stamp, out, kISO8601TimeSize);
}

int64 ParseISO8601Time(const char* text) {
  if (text == nullptr) return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) < 6) return 0;
  return MakeTimeUTC(CalendarTime(year, month, day, hour, minute, second));
}

char* FormatRFC1123Date(int64 t, char* out) {
  const struct tm parts = BreakDownForText(t);
  char stamp[128];
  snprintf(stamp, sizeof stamp, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[parts.tm_wday % 7],
           parts.tm_mday, kMonthNames[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
           parts.tm_min, parts.tm_sec);
  return CopyStamp(stamp, out, kRFC1123DateSize);
}

int64 ParseRFC1123Date(const char* text) {
  if (text == nullptr) return 0;
  char dayName[4] = {0};
  char monthName[4] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (sscanf(text, "%3s, %02d %3s %d %02d:%02d:%02d GMT", dayName, &day, monthName, &year, &hour,
             &minute, &second) < 7) {
    return 0;
  }
  int month = 0;  // a name that matches none counts as January
  for (int i = 0; i < 12; ++i) {
    if (strcmp(monthName, kMonthNames[i]) == 0) {
      month = i;
      break;
    }
  }
  return MakeTimeUTC(CalendarTime(year, month + 1, day, hour, minute, second));
}

uint32 UnixTimeToUInt32(int64 t) { return static_cast<uint32>(static_cast<uint64>(t) & 0xFFFFFFFFu); }

int64 ParseUInt32Time(const char* text) {
  if (text == nullptr) return 0;
  const long long value = strtoll(text, nullptr, 10);
  return static_cast<int64>(UnixTimeToUInt32(static_cast<int64>(value)));
}

// ---- Sizes and numbers ----------------------------------------------------------

CStr FormatByteSize(int64 size, bool emptyForZero) {
  const int64 kKiB = 1024;
  const int64 kMiB = kKiB * 1024;
  const int64 kGiB = kMiB * 1024;
  const int64 kTiB = kGiB * 1024;
  if (emptyForZero && size == 0) return CStr();
  if (size > kTiB) return CStr::FromFormat("%.2f TB", static_cast<double>(size) / static_cast<double>(kTiB));
  if (size > kGiB) return CStr::FromFormat("%.2f GB", static_cast<double>(size) / static_cast<double>(kGiB));
  if (size > kMiB) return CStr::FromFormat("%d MB", static_cast<int>(size / kMiB));
  if (size > kKiB) return CStr::FromFormat("%d KB", static_cast<int>(size / kKiB));
  return CStr::FromFormat("%d bytes", static_cast<int>(size));
}

CStr FormatThousands(int64 value) {
  CStr result;
  char group[32];
  for (;;) {
    const int part = static_cast<int>(value % 1000);
    value /= 1000;
    if (value == 0) {
      snprintf(group, sizeof group, "%d", part);
      result.Prepend(group);
      return result;
    }
    snprintf(group, sizeof group, ",%03d", part);
    result.Prepend(group);
  }
}

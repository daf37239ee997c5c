#include "foundation/port/SystemTime.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// _localtime64's range: midnight 1970-01-01 to 3000-12-31 23:59:59 UTC.
constexpr int64 kLastConvertibleTime = 32535215999LL;

// The calendar years a Windows SYSTEMTIME (and so the locale date calls)
// accepts.
constexpr int kFirstFormattableYear = 1601;
constexpr int kLastFormattableYear = 30827;

// Half a year: one of two instants this far apart lies outside summer time.
constexpr time_t kHalfYearSeconds = 183 * 86400;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month0) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && IsLeapYear(year) ? 29 : kDays[month0];
}

// Days from 1970-01-01 to a proleptic Gregorian date (month0 0-11; day may
// lie outside its month and counts on linearly). The year counts from March,
// so that the leap day comes last, and whole 400-year eras carry the full
// leap rule: every fourth year, except centuries not divisible by 400.
int64 DaysFromCivil(int64 year, int month0, int64 day) {
  const int64 y = month0 < 2 ? year - 1 : year;
  const int64 era = (y >= 0 ? y : y - 399) / 400;
  const int64 yoe = y - era * 400;
  const int64 mp = (month0 + 10) % 12;
  const int64 doy = (153 * mp + 2) / 5 + day - 1;
  const int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Weekday (0 = Sunday) and day of the year of a proleptic Gregorian date,
// so that locale formats naming the weekday get it right.
void FillWeekdayAndYearDay(tm* t, int year, int month0, int day) {
  int yday = day - 1;
  for (int m = 0; m < month0; ++m) yday += DaysInMonth(year, m);
  t->tm_yday = yday;
  // 1970-01-01 was a Thursday.
  const int64 days = DaysFromCivil(year, month0, day);
  t->tm_wday = static_cast<int>(((days % 7) + 11) % 7);
}

// The environment that names the user's time locale to newlocale(""): the
// first set of LC_ALL, LC_TIME and LANG, and where locales are looked for.
std::string TimeLocaleEnvironment() {
  std::string key;
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH"}) {
    const char* value = std::getenv(name);
    key += value != nullptr ? value : "";
    key += '\0';
  }
  return key;
}

// The user's time locale of one thread, opened again only when the
// environment names another. Opening a locale reads and maps its files and
// closing it unmaps them again: once per date formatted, that was most of
// the time of a restore window's list of 20,000 files.
struct ThreadTimeLocale {
  std::string environment;
  locale_t locale = static_cast<locale_t>(0);
  ~ThreadTimeLocale() {
    if (locale != static_cast<locale_t>(0)) freelocale(locale);
  }
};

// The "C" locale's time rules, shared by every thread; never freed.
locale_t CTimeLocale() {
  static const locale_t c = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// The user's time locale, as the environment names it; "C" when that locale
// is not installed (looked for again at the next call). The locale stays
// the thread's: the caller does not free it.
locale_t UserTimeLocale() {
  thread_local ThreadTimeLocale cached;
  std::string environment = TimeLocaleEnvironment();
  if (cached.locale == static_cast<locale_t>(0) || environment != cached.environment) {
    locale_t opened = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (opened == static_cast<locale_t>(0)) return CTimeLocale();
    if (cached.locale != static_cast<locale_t>(0)) freelocale(cached.locale);
    cached.locale = opened;
    cached.environment = std::move(environment);
  }
  return cached.locale;
}

// Replaces the composite conversions by what they stand for, so that the
// seconds can be found and dropped.
std::string ExpandTimeFormat(const std::string& format, locale_t locale) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const char c = format[i + 1];
    if (c == 'T') {
      out += "%H:%M:%S";
    } else if (c == 'R') {
      out += "%H:%M";
    } else if (c == 'r') {
      const char* ampm = nl_langinfo_l(T_FMT_AMPM, locale);
      out += (ampm != nullptr && ampm[0] != 0) ? ampm : "%I:%M:%S %p";
    } else {
      out += format[i];
      out += c;
    }
    ++i;
  }
  return out;
}

// The time format without its seconds: "%H:%M:%S" becomes "%H:%M",
// "%I.%M.%S %p" becomes "%I.%M %p", "%H時%M分%S秒" becomes "%H時%M分".
std::string DropSeconds(const std::string& format) {
  size_t at = std::string::npos;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == 'S') {
      at = i;
      break;
    }
    ++i;
  }
  if (at == std::string::npos) return format;
  size_t begin = at;
  while (begin > 0 && (format[begin - 1] == ':' || format[begin - 1] == '.' || format[begin - 1] == ',')) --begin;
  size_t end = at + 2;
  if (begin == at) {
    // No separator before: the seconds carry a unit after them instead.
    while (end < format.size() && format[end] != '%' && format[end] != ' ') ++end;
  }
  return format.substr(0, begin) + format.substr(end);
}

CStr FormatWithLocale(const tm& t, bool dateItem, bool withSeconds) {
  locale_t locale = UserTimeLocale();
  if (locale == static_cast<locale_t>(0)) return CStr();
  std::string format;
  if (dateItem) {
    const char* dateFormat = nl_langinfo_l(D_FMT, locale);
    format = (dateFormat != nullptr && dateFormat[0] != 0) ? dateFormat : "%m/%d/%y";
  } else {
    const char* timeFormat = nl_langinfo_l(T_FMT, locale);
    format = ExpandTimeFormat((timeFormat != nullptr && timeFormat[0] != 0) ? timeFormat : "%H:%M:%S", locale);
    if (!withSeconds) format = DropSeconds(format);
  }
  // The locale texts were always limited to 255 bytes.
  char text[256];
  const size_t length = strftime_l(text, sizeof text, format.c_str(), &t, locale);
  if (length == 0) return CStr();
  return CStr(text);
}

// Today in local time, with the time zone read again first (readTimeZone)
// or as the caller just read it.
tm TodayLocal(bool readTimeZone = true) {
  if (readTimeZone) tzset();
  const time_t now = time(nullptr);
  tm today{};
  localtime_r(&now, &today);
  return today;
}

}  // namespace

int GetTimeZoneOffsetHours() {
  tzset();
  const time_t now = time(nullptr);
  const time_t later = now + kHalfYearSeconds;
  tm a{}, b{};
  long offset = 0;
  if (localtime_r(&now, &a) != nullptr) offset = a.tm_gmtoff;
  // Summer time always adds to the standard offset, so the smaller of two
  // offsets half a year apart is the standard one, whichever hemisphere.
  if (localtime_r(&later, &b) != nullptr && b.tm_gmtoff < offset) offset = b.tm_gmtoff;
  return static_cast<int>(offset / 3600);
}

int64 MakeTimeUTC(const tm& t) {
  // A month outside 0-11 carries into the year, as mktime does.
  int64 year = 1900 + static_cast<int64>(t.tm_year) + t.tm_mon / 12;
  int month0 = t.tm_mon % 12;
  if (month0 < 0) {
    month0 += 12;
    year -= 1;
  }
  // The full Gregorian rule: a four-year count alone would take 2100, 2200
  // and 2300 for leap years and run one day ahead from March 2100 on.
  const int64 days = DaysFromCivil(year, month0, t.tm_mday);
  const int64 seconds = days * 86400 + static_cast<int64>(t.tm_hour) * 3600 + static_cast<int64>(t.tm_min) * 60 + t.tm_sec;
  return seconds < 0 ? 0 : seconds;
}

namespace {

// FormatLocalTime and FormatLocalDate on the day today (whose time zone
// fields the locale's formats may show).
CStr FormatTimeOn(tm t, int hour, int minute, int second, bool withSeconds) {
  CStr text;
  if (hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59) {
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    text = FormatWithLocale(t, false, withSeconds);
  }
  if (text.IsEmpty()) {
    char fallback[64];
    snprintf(fallback, sizeof fallback, "%d:%02d*", hour, minute);
    text = fallback;
  }
  return text;
}

CStr FormatDateOn(tm t, int year, int month0, int day) {
  CStr text;
  if (year >= kFirstFormattableYear && year <= kLastFormattableYear && month0 >= 0 && month0 <= 11 && day >= 1 &&
      day <= DaysInMonth(year, month0)) {
    t.tm_year = year - 1900;
    t.tm_mon = month0;
    t.tm_mday = day;
    FillWeekdayAndYearDay(&t, year, month0, day);
    text = FormatWithLocale(t, true, false);
  }
  if (text.IsEmpty()) {
    char fallback[64];
    snprintf(fallback, sizeof fallback, "%d/%d/%d*", year, month0 + 1, day);
    text = fallback;
  }
  return text;
}

CStr FormatDateTimeOn(const tm& today, int year, int month0, int day, int hour, int minute, int second) {
  CStr text = FormatDateOn(today, year, month0, day);
  text += " ";
  text += FormatTimeOn(today, hour, minute, second, true);
  return text;
}

}  // namespace

CStr FormatLocalTime(int hour, int minute, int second, bool withSeconds) {
  return FormatTimeOn(TodayLocal(), hour, minute, second, withSeconds);
}

CStr FormatLocalDate(int year, int month0, int day) { return FormatDateOn(TodayLocal(), year, month0, day); }

CStr FormatLocalDateTime(int year, int month0, int day, int hour, int minute, int second) {
  return FormatDateTimeOn(TodayLocal(), year, month0, day, hour, minute, second);
}

CStr FormatLocalDateTimeFromUnix(int64 unixTime) {
  // The time zone is read once for the conversion and both formats: a
  // file list formats two times a row.
  const tm* t = GetLocalTimeStruct(unixTime);
  if (t == nullptr) return FormatLocalDateTime(1900, 0, 0, 0, 0, 0);
  const tm local = *t;
  return FormatDateTimeOn(TodayLocal(false), local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
}

tm* GetLocalTimeStruct(int64 unixTime) {
  thread_local tm result;
  if (unixTime < 0 || unixTime > kLastConvertibleTime) return nullptr;
  tzset();
  const time_t t = static_cast<time_t>(unixTime);
  return localtime_r(&t, &result);
}

bool Is24HourClock() { return FormatLocalTime(20, 0, 0, false).FirstChar() == '2'; }

// Time services of the port layer: the local time zone's standard offset,
// calendar time to Unix seconds, and dates and times written the way the
// user's locale writes them (on Linux: the LC_ALL / LC_TIME / LANG
// environment, as every desktop program reads it).
//
// Any thread. Nothing here throws except an allocation failure; the locale
// texts never fail and fall back to the "*" forms below.
#pragma once

#include <ctime>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// The local zone's standard-time offset from UTC in whole hours, east
// positive, truncated toward 0 (+1 for Central Europe, -5 for US Eastern, +5
// for UTC+5:30, -3 for UTC-3:30). Daylight saving time is not counted. The
// zone is read again on every call (TZ, else /etc/localtime).
int GetTimeZoneOffsetHours();

// Unix seconds of a calendar time taken as UTC, from t's tm_year (since
// 1900), tm_mon (0-11), tm_mday, tm_hour, tm_min and tm_sec; the other fields
// are not read; a month outside 0-11 carries into the year. Never negative:
// earlier times give 0. Gregorian leap years (2100 is none, 2400 is one).
int64 MakeTimeUTC(const tm& t);

// hour:minute[:second] of today in the user's locale. Out-of-range values
// give "%d:%02d*" of hour and minute (the '*' marks a time not formatted by
// the locale).
CStr FormatLocalTime(int hour, int minute, int second, bool withSeconds);

// The locale's short date. month0 counts from 0 (January). An impossible
// date or a year outside 1601-30827 gives "%d/%d/%d*" of year, month (from
// 1) and day.
CStr FormatLocalDate(int year, int month0, int day);

// FormatLocalDate, one blank, FormatLocalTime with seconds.
CStr FormatLocalDateTime(int year, int month0, int day, int hour, int minute, int second);

// The local date and time of a Unix time. A time that cannot be converted
// (see GetLocalTimeStruct) is written from all-zero fields, so its date is
// the fallback text "1900/1/0*".
CStr FormatLocalDateTimeFromUnix(int64 unixTime);

// The local calendar time of a Unix time, in a buffer of the calling thread
// that the next call on that thread overwrites; null for times before 1970
// or after the year 3000, the range the system has always converted.
tm* GetLocalTimeStruct(int64 unixTime);

// True when the user's locale writes 8 pm as 20 (FormatLocalTime(20, 0, 0,
// false) begins with '2').
bool Is24HourClock();

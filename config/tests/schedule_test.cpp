// Backup schedules: the random start time and the next run time of every
// interval kind, in two real time zones around both daylight-saving changes,
// checked against Python's zoneinfo.
#include "config/ConfigBackupSchedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/xml/TXMLDocument.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Runs the test body in a time zone and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : zone_("TZ", zone) { tzset(); }

 private:
  // Declared before zone_ so that the zone is reloaded after TZ is back.
  struct ReloadZoneOnExit {
    ~ReloadZoneOnExit() { tzset(); }
  } reload_;
  testenv::ScopedEnv zone_;
};

// Unix time of an unambiguous local time of the current zone.
int64 Local(int year, int month, int day, int hour, int minute, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64>(mktime(&t));
}

std::string Describe(int64 t) {
  if (t == 0) return "0";
  const time_t value = static_cast<time_t>(t);
  tm local{};
  localtime_r(&value, &local);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z %a", &local);
  return std::to_string(t) + " (" + text + ")";
}

void SetSchedule(ConfigBackupSchedule& schedule, int interval, int dayOfWeek, int hour, int minute) {
  schedule.interval.SetValue(interval);
  schedule.dayOfWeek.SetValue(dayOfWeek);
  schedule.hourOfDay.SetValue(hour);
  schedule.minOfHour.SetValue(minute);
}

// ---- Known answers -------------------------------------------------------------

TEST(ScheduleNextRun, KnownAnswersOnAnOrdinaryWeek) {
  ScopedTimeZone zone("Europe/Berlin");
  ConfigBackupSchedule schedule("schedule");
  // 2024-05-13 is a Monday, far from any clock change.
  struct Case {
    const char* name;
    int interval, dayOfWeek, hour, minute;
    int64 after;
    int64 expected;
  };
  const Case cases[] = {
      {"daily 02:30 asked 01:00", 5, 0, 2, 30, Local(2024, 5, 13, 1, 0), Local(2024, 5, 13, 2, 30)},
      {"daily 02:30 asked 02:30", 5, 0, 2, 30, Local(2024, 5, 13, 2, 30), Local(2024, 5, 14, 2, 30)},
      {"daily 02:30 asked 02:29:59", 5, 0, 2, 30, Local(2024, 5, 13, 2, 29, 59), Local(2024, 5, 13, 2, 30)},
      {"daily 02:30 asked 18:00", 5, 0, 2, 30, Local(2024, 5, 13, 18, 0), Local(2024, 5, 14, 2, 30)},
      {"weekly Wednesday asked Monday", 6, 3, 2, 30, Local(2024, 5, 13, 9, 0), Local(2024, 5, 15, 2, 30)},
      {"weekly Wednesday asked Thursday", 6, 3, 2, 30, Local(2024, 5, 16, 9, 0), Local(2024, 5, 22, 2, 30)},
      {"weekly Wednesday asked at the run", 6, 3, 2, 30, Local(2024, 5, 15, 2, 30), Local(2024, 5, 22, 2, 30)},
      {"weekly Sunday asked Saturday", 6, 0, 4, 0, Local(2024, 5, 18, 23, 0), Local(2024, 5, 19, 4, 0)},
      {"weekly Saturday asked Sunday", 6, 6, 4, 0, Local(2024, 5, 12, 1, 0), Local(2024, 5, 18, 4, 0)},
      {"hourly :15 asked 10:20", 3, 0, 10, 15, Local(2024, 5, 13, 10, 20), Local(2024, 5, 13, 11, 15)},
      {"hourly :15 asked 10:15", 3, 0, 10, 15, Local(2024, 5, 13, 10, 15), Local(2024, 5, 13, 11, 15)},
      {"hourly :15 asked 23:50", 3, 0, 10, 15, Local(2024, 5, 13, 23, 50), Local(2024, 5, 14, 0, 15)},
      {"6-hourly 05:00 asked 06:00", 4, 0, 5, 0, Local(2024, 5, 13, 6, 0), Local(2024, 5, 13, 11, 0)},
      {"6-hourly 05:00 asked 23:00", 4, 0, 5, 0, Local(2024, 5, 13, 23, 0), Local(2024, 5, 14, 5, 0)},
      // The day's first run lies ahead: it is the next run, not the one after.
      {"6-hourly 05:00 asked 03:00", 4, 0, 5, 0, Local(2024, 5, 13, 3, 0), Local(2024, 5, 13, 5, 0)},
      {"5 minutes at 00:03 asked 00:01", 1, 0, 0, 3, Local(2024, 5, 13, 0, 1), Local(2024, 5, 13, 0, 3)},
      {"5 minutes at 12:03 asked 12:04", 1, 0, 12, 3, Local(2024, 5, 13, 12, 4), Local(2024, 5, 13, 12, 8)},
      {"15 minutes at 07:10 asked 07:10", 2, 0, 7, 10, Local(2024, 5, 13, 7, 10), Local(2024, 5, 13, 7, 25)},
      {"no run: interval 0", 0, 0, 2, 30, Local(2024, 5, 13, 1, 0), 0},
      {"no run: interval 7", 7, 0, 2, 30, Local(2024, 5, 13, 1, 0), 0},
      {"no run: interval -1", -1, 0, 2, 30, Local(2024, 5, 13, 1, 0), 0},
      {"no run: weekly day 7", 6, 7, 2, 30, Local(2024, 5, 13, 1, 0), 0},
      {"no run: weekly day -1", 6, -1, 2, 30, Local(2024, 5, 13, 1, 0), 0},
      {"no run: hour 24", 5, 0, 24, 0, Local(2024, 5, 13, 1, 0), 0},
      {"no run: hour -1", 3, 0, -1, 0, Local(2024, 5, 13, 1, 0), 0},
      {"no run: minute 60", 5, 0, 2, 60, Local(2024, 5, 13, 1, 0), 0},
      {"daily ignores day 9", 5, 9, 2, 30, Local(2024, 5, 13, 1, 0), Local(2024, 5, 13, 2, 30)},
  };
  for (const Case& c : cases) {
    SetSchedule(schedule, c.interval, c.dayOfWeek, c.hour, c.minute);
    const int64 next = schedule.GetNextRunTime(c.after);
    EXPECT_EQ(next, c.expected) << c.name << ": got " << Describe(next) << ", want " << Describe(c.expected);
  }
}

TEST(ScheduleNextRun, KeepsTheClockTimeAcrossDaylightSavingChanges) {
  ScopedTimeZone zone("Europe/Berlin");
  ConfigBackupSchedule schedule("schedule");
  SetSchedule(schedule, 5, 0, 3, 0);
  struct Case {
    const char* name;
    int64 after;
    int64 expected;
  };
  // Clocks go forward on 2024-03-31 at 02:00 and back on 2024-10-27 at 03:00.
  const Case cases[] = {
      {"spring day, asked 01:00", Local(2024, 3, 31, 1, 0), Local(2024, 3, 31, 3, 0)},
      {"day before spring, asked 04:00", Local(2024, 3, 30, 4, 0), Local(2024, 3, 31, 3, 0)},
      {"day before autumn, asked 04:00", Local(2024, 10, 26, 4, 0), Local(2024, 10, 27, 3, 0)},
      {"autumn day, asked 03:00", Local(2024, 10, 27, 3, 0), Local(2024, 10, 28, 3, 0)},
  };
  for (const Case& c : cases) {
    const int64 next = schedule.GetNextRunTime(c.after);
    EXPECT_EQ(next, c.expected) << c.name << ": got " << Describe(next) << ", want " << Describe(c.expected);
  }
  // The offset of 03:00 from midnight is measured on the clock.
  EXPECT_EQ(schedule.GetStartOffset(Local(2024, 3, 31, 0, 0)), 2 * 3600);
  EXPECT_EQ(schedule.GetStartOffset(Local(2024, 10, 27, 0, 0)), 4 * 3600);
  EXPECT_EQ(schedule.GetStartOffset(Local(2024, 5, 13, 0, 0)), 3 * 3600);
}

TEST(ScheduleNextRun, DayStartAndIntervalSeconds) {
  ScopedTimeZone zone("America/New_York");
  ConfigBackupSchedule schedule("schedule");
  SetSchedule(schedule, 6, 3, 1, 0);
  // Weekly: the weekday of the same Sunday-to-Saturday week, backwards and
  // forwards, also across the spring change on Sunday 2024-03-10.
  EXPECT_EQ(schedule.GetScheduleDayStart(Local(2024, 3, 10, 12, 0)), Local(2024, 3, 13, 0, 0));
  EXPECT_EQ(schedule.GetScheduleDayStart(Local(2024, 3, 16, 23, 59)), Local(2024, 3, 13, 0, 0));
  EXPECT_EQ(schedule.GetScheduleDayStart(Local(2024, 3, 13, 0, 0)), Local(2024, 3, 13, 0, 0));
  schedule.interval.SetValue(5);
  EXPECT_EQ(schedule.GetScheduleDayStart(Local(2024, 3, 16, 23, 59)), Local(2024, 3, 16, 0, 0));

  const int seconds[] = {-5, 300, 900, 3600, 21600, -5, -5, -5};
  for (int interval = 0; interval < 8; ++interval) {
    schedule.interval.SetValue(interval);
    EXPECT_EQ(schedule.GetIntervalSeconds(-5), seconds[interval]) << "interval " << interval;
  }
}

// ---- Against zoneinfo ------------------------------------------------------------

// The next run as a user reads the schedule, on the wall clock: daily and
// weekly runs at hourOfDay:minOfHour of the run day (a time that the clock
// skips counts in the offset before the change, a time that occurs twice
// counts at its first occurrence); the shorter intervals on a grid of plain
// seconds through that day's hourOfDay:minOfHour.
const char kOracle[] = R"PY(
import sys
from datetime import datetime, timedelta
try:
    from zoneinfo import ZoneInfo
    zone = ZoneInfo(sys.argv[1])
except Exception:
    sys.exit(3)  # no zoneinfo or no such zone here: the test is skipped
SECONDS = {1: 300, 2: 900, 3: 3600, 4: 21600}

def at(day, hour, minute):
    return int(datetime(day.year, day.month, day.day, hour, minute, tzinfo=zone, fold=0).timestamp())

for line in open(sys.argv[2]):
    interval, dow, hour, minute, after = map(int, line.split())
    if interval not in (1, 2, 3, 4, 5, 6) or not 0 <= hour <= 23 or not 0 <= minute <= 59 \
            or (interval == 6 and not 0 <= dow <= 6):
        print(0)
        continue
    today = datetime.fromtimestamp(after, zone).date()
    if interval in SECONDS:
        g = SECONDS[interval]
        anchor = at(today, hour, minute)
        print(anchor + g * ((after - anchor) // g + 1))
        continue
    day, step = today, 1
    if interval == 6:
        sunday_based = (today.weekday() + 1) % 7
        day, step = today - timedelta(days=sunday_based - dow), 7
    run = at(day, hour, minute)
    if run <= after:
        run = at(day + timedelta(days=step), hour, minute)
    print(run)
)PY";

struct Schedule {
  int interval, dayOfWeek, hour, minute;
};

// Every interval kind, with times of day in and around the changed hours.
std::vector<Schedule> SchedulesToCheck() {
  std::vector<Schedule> out;
  const int times[][2] = {{0, 0}, {1, 15}, {1, 59}, {2, 0}, {2, 30}, {3, 0}, {3, 45}, {5, 5}, {23, 59}};
  for (const auto& t : times) {
    for (int interval = 1; interval <= 5; ++interval) out.push_back({interval, 0, t[0], t[1]});
    for (int dow : {0, 1, 3, 6}) out.push_back({6, dow, t[0], t[1]});
  }
  out.push_back({0, 0, 2, 0});
  out.push_back({6, 7, 2, 0});
  out.push_back({5, 0, 24, 0});
  return out;
}

// Times around a clock change: every 23 minutes from two days before to two
// days after, plus the change itself and the seconds next to it.
std::vector<int64> TimesAround(int64 change) {
  std::vector<int64> out;
  for (int64 t = change - 2 * 86400; t <= change + 2 * 86400; t += 23 * 60) out.push_back(t);
  for (int64 delta : {-3601, -3600, -1, 0, 1, 3599, 3600}) out.push_back(change + delta);
  return out;
}

void CheckAgainstZoneinfo(const char* zoneName, const std::vector<int64>& changes) {
  ScopedTimeZone zone(zoneName);
  ConfigBackupSchedule schedule("schedule");
  std::ostringstream input;
  struct Checked {
    Schedule schedule;
    int64 after;
    int64 next;
  };
  std::vector<Checked> ours;
  const std::vector<Schedule> schedules = SchedulesToCheck();
  for (int64 change : changes) {
    for (int64 after : TimesAround(change)) {
      for (const Schedule& s : schedules) {
        SetSchedule(schedule, s.interval, s.dayOfWeek, s.hour, s.minute);
        ours.push_back({s, after, schedule.GetNextRunTime(after)});
        input << s.interval << ' ' << s.dayOfWeek << ' ' << s.hour << ' ' << s.minute << ' ' << after << '\n';
      }
    }
  }

  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("oracle.py"), kOracle);
  testenv::WriteWholeFile(dir.file("cases.txt"), input.str());
  testenv::CommandResult result = testenv::RunCommand("python3 " + testenv::ShellQuote(dir.file("oracle.py")) +
                                                      " " + testenv::ShellQuote(zoneName) + " " +
                                                      testenv::ShellQuote(dir.file("cases.txt")));
  if (result.exitCode == 3) GTEST_SKIP() << "python3 with zoneinfo and " << zoneName << " is not available";
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::istringstream expected(result.output);
  int failures = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    long long want = -1;
    ASSERT_TRUE(expected >> want) << "oracle gave too few answers";
    const Checked& c = ours[i];
    if (c.next != want && ++failures <= 20)
      ADD_FAILURE() << zoneName << ": interval " << c.schedule.interval << " day " << c.schedule.dayOfWeek
                    << " at " << c.schedule.hour << ":" << c.schedule.minute << " asked " << Describe(c.after)
                    << ": got " << Describe(c.next) << ", want " << Describe(want);
  }
  if (failures > 20) ADD_FAILURE() << failures << " of " << ours.size() << " cases differ";
}

TEST(ScheduleNextRun, MatchesZoneinfoAroundBerlinClockChanges) {
  // 2024-03-31 01:00 UTC (02:00 CET -> 03:00 CEST), 2024-10-27 01:00 UTC
  // (03:00 CEST -> 02:00 CET), and the spring change of 2025.
  CheckAgainstZoneinfo("Europe/Berlin", {1711846800, 1729990800, 1743296400});
}

TEST(ScheduleNextRun, MatchesZoneinfoAroundNewYorkClockChanges) {
  // 2024-03-10 07:00 UTC (02:00 EST -> 03:00 EDT), 2024-11-03 06:00 UTC
  // (02:00 EDT -> 01:00 EST), and the autumn change of 2025.
  CheckAgainstZoneinfo("America/New_York", {1710054000, 1730613600, 1762063200});
}

// ---- Random start time and the record ---------------------------------------------

TEST(ScheduleStartTime, HoursByStandardOffsetAndMinutesOfFive) {
  struct Case {
    const char* zone;
    int hours[2];
  };
  const Case cases[] = {
      {"America/Los_Angeles", {1, 2}}, {"America/Denver", {0, 1}},  {"America/Chicago", {23, 0}},
      {"America/New_York", {22, 23}},  {"America/Anchorage", {0, 1}}, {"Europe/Berlin", {0, 1}},
      {"Asia/Kolkata", {0, 1}},        {"UTC", {0, 1}},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    std::set<int> hours;
    std::set<int> minutes;
    for (int i = 0; i < 200; ++i) {
      ConfigBackupSchedule schedule("schedule");
      hours.insert(schedule.hourOfDay.GetValue());
      minutes.insert(schedule.minOfHour.GetValue());
      EXPECT_EQ(schedule.interval.GetValue(), kBackupIntervalDaily);
      EXPECT_EQ(schedule.dayOfWeek.GetValue(), 0);
    }
    EXPECT_EQ(hours, (std::set<int>{c.hours[0], c.hours[1]})) << c.zone;
    for (int m : minutes) EXPECT_TRUE(m >= 0 && m <= 55 && m % 5 == 0) << c.zone << " minute " << m;
    EXPECT_GT(minutes.size(), 6u) << c.zone;
  }
}

TEST(ScheduleRecord, ElementNamesOrderAndCopy) {
  ConfigBackupSchedule schedule("schedule");
  SetSchedule(schedule, 6, 2, 14, 35);
  ConfigBackupSchedule copy(schedule, false);
  EXPECT_FALSE(copy.IsModified());
  EXPECT_EQ(copy.hourOfDay.GetValue(), 14) << "a copy draws no new time";
  EXPECT_EQ(copy.minOfHour.GetValue(), 35);

  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  copy.SaveToXML(root, nullptr);
  EXPECT_STREQ(document.WriteToString(),
               "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<schedule>\n<interval>6</interval>\n"
               "<dayOfWeek>2</dayOfWeek>\n<hourOfDay>14</hourOfDay>\n<minOfHour>35</minOfHour>\n"
               "</schedule>\n</document>");

  ConfigBackupSchedule loaded("schedule");
  EXPECT_EQ(loaded.LoadFromXML(root, nullptr, 0), 4);
  EXPECT_EQ(loaded.interval.GetValue(), kBackupIntervalWeekly);
  EXPECT_EQ(loaded.dayOfWeek.GetValue(), 2);
  EXPECT_EQ(loaded.hourOfDay.GetValue(), 14);
  EXPECT_EQ(loaded.minOfHour.GetValue(), 35);
  EXPECT_FALSE(loaded.IsModified());
}

}  // namespace

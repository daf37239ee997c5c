/*
 * Exercises the port layer's semaphores, recursive locks, keep-awake and wake timer, time
 * conversions and system queries against the real operating system. Results are checked against
 * fixed answers, the C library or command-line tools, and a test skips itself when a tool it needs
 * is not installed. Environment variables steer time zone, locale and program look-up, and
 * EnvScope puts them back when a scope ends. The keep-awake state and the wake timer are shared by
 * the whole process, so the tests that use them first switch keep-awake off and count firings from
 * a starting value.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/port/Power.h"
#include "foundation/port/SystemInfo.h"
#include "foundation/port/SystemTime.h"
#include "foundation/port/Threads.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/tests/support/ThreadTestSupport.h"

extern char** environ;

// The C library leaks the parsed LOCPATH on every newlocale while LOCPATH is
// set, which only the locale test does; that leak is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

using testenv::Clock;
using testenv::MillisecondsSince;
using testenv::WaitFor;

// Sets an environment variable for one test and puts the old value back; the
// C library's time-zone state follows TZ both ways.
class EnvScope {
 public:
  // tzset has to follow the change of the variable, as it reads TZ at the moment of the call.
  EnvScope(const char* name, const std::string& value) {
    env_.emplace(name, value);
    tzset();
  }
  ~EnvScope() {
    // The old value is put back here by hand because members are destroyed only after the
    // destructor's body, which would be too late for the tzset below. That is why the member is an
    // optional.
    env_.reset();
    tzset();
  }

 private:
  std::optional<testenv::ScopedEnv> env_;
};

// ---- Semaphores and critical sections ---------------------------------------------

TEST(Semaphore, TimedWaitTakesOnlyPostedUnits) {
  SemaphoreHandle s = nullptr;
  SemaphoreInit(s, 0);
  ASSERT_NE(nullptr, s);
  const auto start = Clock::now();
  EXPECT_FALSE(SemaphoreTimedWait(s, 0));
  EXPECT_LT(MillisecondsSince(start), 1000);
  EXPECT_TRUE(SemaphorePost(s, 1));
  EXPECT_TRUE(SemaphoreTimedWait(s, 0));
  EXPECT_FALSE(SemaphoreTimedWait(s, 0));

  EXPECT_TRUE(SemaphorePost(s, 3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SemaphoreTimedWait(s, 0)) << i;
  EXPECT_FALSE(SemaphoreTimedWait(s, 0));

  const auto timed = Clock::now();
  EXPECT_FALSE(SemaphoreTimedWait(s, 60));
  // The limit is a little under the 60 ms asked for, to leave room for rounding between clocks.
  EXPECT_GE(MillisecondsSince(timed), 55);

  EXPECT_FALSE(SemaphorePost(s, 0));
  EXPECT_FALSE(SemaphorePost(s, -1));
  SemaphoreDestroy(s);
  EXPECT_EQ(nullptr, s);
}

// The count starts one below INT_MAX, so the first post reaches the maximum and the second must
// fail without changing it. Taking one unit makes room for exactly one more post.
TEST(Semaphore, CountNeverPassesTheMaximum) {
  SemaphoreHandle s = nullptr;
  SemaphoreInit(s, INT_MAX - 1);
  EXPECT_TRUE(SemaphorePost(s, 1));
  EXPECT_FALSE(SemaphorePost(s, 1));
  EXPECT_TRUE(SemaphoreTimedWait(s, 0));
  EXPECT_TRUE(SemaphorePost(s, 1));
  SemaphoreDestroy(s);
}

TEST(Semaphore, NullHandleFailsWithoutWaiting) {
  SemaphoreHandle s = nullptr;
  EXPECT_FALSE(SemaphorePost(s, 1));
  EXPECT_FALSE(SemaphoreTimedWait(s, 1000));
  SemaphoreWait(s);  // returns at once
  SemaphoreDestroy(s);
}

TEST(Semaphore, WakesWaitersOnOtherThreads) {
  SemaphoreHandle s = nullptr;
  SemaphoreInit(s, 0);
  std::atomic<int> woken{0};
  std::thread a([&] {
    SemaphoreWait(s);
    woken.fetch_add(1);
  });
  std::thread b([&] {
    if (SemaphoreTimedWait(s, 20000)) woken.fetch_add(1);
  });
  // Gives both threads time to reach their waits, so that the zero below means something. The
  // single post of two units must then release both of them, and the semaphore is destroyed only
  // after both have been joined.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(0, woken.load());
  EXPECT_TRUE(SemaphorePost(s, 2));
  a.join();
  b.join();
  EXPECT_EQ(2, woken.load());
  SemaphoreDestroy(s);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CriticalSection section;
  FastMutexInit(&section);
  FastMutexLock(&section);
  FastMutexLock(&section);  // the owner enters again
  std::atomic<bool> entered{false};
  std::thread other([&] {
    FastMutexLock(&section);
    entered = true;
    FastMutexUnlock(&section);
  });
  // Two locks were taken, so this unlock lowers the depth from two to one and the other thread
  // must stay outside. Only the second unlock lets it in.
  FastMutexUnlock(&section);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());  // still held once
  FastMutexUnlock(&section);
  other.join();
  EXPECT_TRUE(entered.load());
  FastMutexDestroy(&section);
}

// ---- Keep-awake and the wake timer --------------------------------------------------

// A stand-in for systemd-inhibit on PATH: records its arguments, runs the
// command it was given (as the real one does) and records its end.
class FakeInhibitor {
 public:
  // The fake's folder is put in front of PATH, so it is found before a real systemd-inhibit while
  // the script can still find its own tools. dir_ must be declared before path_, which uses it
  // here; on destruction PATH is restored before the folder goes.
  FakeInhibitor() : path_("PATH", dir_.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")) {
    // The arguments are written before the "started" line, so a test that has seen a start can
    // read them in full. The loop drops the leading options and runs the rest, and "ended" is
    // written only once that command is over.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > " + testenv::ShellQuote(dir_.file("args")) + "\n"
        "echo started >> " + testenv::ShellQuote(dir_.file("starts")) + "\n"
        "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
        "\"$@\"\n"
        "echo ended >> " + testenv::ShellQuote(dir_.file("ends")) + "\n";
    testenv::WriteWholeFile(dir_.file("systemd-inhibit"), script);
    std::filesystem::permissions(dir_.file("systemd-inhibit"), std::filesystem::perms::owner_all);
  }
  int Starts() const { return Lines("starts"); }
  int Ends() const { return Lines("ends"); }
  std::string Args() const { return testenv::ReadWholeFile(dir_.file("args")); }

 private:
  // The script appends one line for each run, so the number of line breaks is the number of runs.
  int Lines(const char* name) const {
    const std::string text = testenv::ReadWholeFile(dir_.file(name));
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }
  testenv::TempDir dir_;
  EnvScope path_;
};

TEST(KeepAwake, HoldsAnIdleInhibitorWhileRequired) {
  SetKeepSystemAwake(false);
  FakeInhibitor fake;
  SetKeepSystemAwake(true);
  ASSERT_TRUE(WaitFor([&] { return fake.Starts() == 1; }));
  // The script records one argument to a line. The closing "cat" is the command to hold the
  // inhibitor for; it lasts until its input ends.
  EXPECT_EQ("--what=idle\n--who=OrvaneMonitor\n--why=Backup or sync in progress\n--mode=block\ncat\n", fake.Args());
  SetKeepSystemAwake(true);  // already in force: nothing new
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, fake.Starts());
  EXPECT_EQ(0, fake.Ends());

  SetKeepSystemAwake(false);
  ASSERT_TRUE(WaitFor([&] { return fake.Ends() == 1; }));
  SetKeepSystemAwake(false);
  EXPECT_EQ(1, fake.Starts());
}

TEST(KeepAwake, DoesNothingWhereNoInhibitorExists) {
  SetKeepSystemAwake(false);
  testenv::TempDir empty;
  EnvScope path("PATH", empty.path());
  SetKeepSystemAwake(true);
  SetKeepSystemAwake(false);
  SetKeepSystemAwake(true);
  SetKeepSystemAwake(false);
  // Nothing was started, and no child is left behind to reap.
  errno = 0;
  // ECHILD means that this process has no children at all, so tests that ran earlier must have
  // reaped theirs as well.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST(WakeTimer, FiresOnTheClockThisProcessMayUse) {
  SetKeepSystemAwake(false);
  FakeInhibitor fake;
  // The count covers the whole process and other tests raise it too, so only the difference from
  // this value is meaningful.
  const uint64 firedBefore = port::WakeTimerFiredCount();
  ASSERT_TRUE(ScheduleWakeUp(time(nullptr) + 1));
  const int clock = port::WakeTimerClock();
  EXPECT_TRUE(clock == CLOCK_REALTIME_ALARM || clock == CLOCK_REALTIME) << clock;
  // Set by the next test for the copy it starts. In an ordinary run the variable is absent and
  // either clock is accepted.
  const char* expected = getenv("ORVANE_EXPECT_WAKE_CLOCK");
  if (expected != nullptr && std::string(expected) == "realtime") {
    EXPECT_EQ(CLOCK_REALTIME, clock);
  }
  RecordProperty("wakeTimerClock", clock == CLOCK_REALTIME_ALARM ? "CLOCK_REALTIME_ALARM" : "CLOCK_REALTIME");
  ASSERT_TRUE(WaitFor([&] { return port::WakeTimerFiredCount() == firedBefore + 1; }));
  // The routine keeps the woken system awake for the backup.
  ASSERT_TRUE(WaitFor([&] { return fake.Starts() == 1; }));
  // Lets the inhibitor end while the fake's folder still exists, since the script writes its last
  // line there.
  SetKeepSystemAwake(false);
  ASSERT_TRUE(WaitFor([&] { return fake.Ends() == 1; }));
}

// Without the right to wake the system (CAP_WAKE_ALARM) the timer falls back
// to the plain wall clock and still fires. Runs the test above again in a
// copy of this binary started without that right.
TEST(WakeTimer, FallsBackToWallClockWithoutWakeAlarmRight) {
  if (!testenv::HaveTool("setpriv")) GTEST_SKIP() << "setpriv not installed";
  char self[4096];
  // readlink does not add a terminator, so one byte is kept free for the zero stored below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Taking the right out of the bounding set keeps the new program from gaining it on exec, even
  // as root.
  const auto child = testenv::RunCommand(
      "ORVANE_EXPECT_WAKE_CLOCK=realtime setpriv --bounding-set=-wake_alarm " + testenv::ShellQuote(self) +
      " --gtest_filter=WakeTimer.FiresOnTheClockThisProcessMayUse 2>&1");
  EXPECT_EQ(0, child.exitCode) << child.output;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran.
  EXPECT_NE(std::string::npos, child.output.find("[  PASSED  ] 1 test")) << child.output;
}

TEST(WakeTimer, PastTimeFiresAtOnceAndArmingAgainReplaces) {
  SetKeepSystemAwake(false);
  FakeInhibitor fake;  // keeps the routine's inhibitor away from the real one
  uint64 fired = port::WakeTimerFiredCount();
  ASSERT_TRUE(ScheduleWakeUp(0));
  ASSERT_TRUE(WaitFor([&] { return port::WakeTimerFiredCount() == fired + 1; }));

  fired = port::WakeTimerFiredCount();
  // The near one is two seconds off, not one: at the end of a second, one
  // second off could fire before the next line replaces it on a busy machine.
  ASSERT_TRUE(ScheduleWakeUp(time(nullptr) + 2));
  ASSERT_TRUE(ScheduleWakeUp(time(nullptr) + 3600));  // replaces the near one
  // Longer than the two seconds of the replaced timer, so a firing that was not cancelled would
  // show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(fired, port::WakeTimerFiredCount());
  // Leaves the timer armed a week ahead, where it cannot disturb the tests that follow.
  ASSERT_TRUE(ScheduleWakeUp(time(nullptr) + 7 * 86400));
  SetKeepSystemAwake(false);
}

// ---- Time --------------------------------------------------------------------------------

tm Calendar(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Takes the month as 1 to 12 and stores it as 0 to 11, without checking or normalising: month 13
  // becomes tm_mon 12. The carry cases below depend on that.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(MakeTimeUTC, KnownAnswers) {
  struct Case {
    tm t;
    int64 expected;
  };
  // Times before 1970 give 0, not a negative number. The two days in 2100 lie exactly one day
  // apart: 4107542400 - 4107456000 = 86400.
  const Case kCases[] = {
      {Calendar(1970, 1, 1), 0},
      {Calendar(2000, 3, 1), 951868800},
      {Calendar(1969, 12, 31, 23, 59, 59), 0},
      {Calendar(1900, 3, 1), 0},
      {Calendar(2021, 3, 28, 1, 0, 0), 1616893200},
      // 2100 is no leap year: its 28 February is followed by 1 March. A
      // four-year count alone would run one day ahead from here on.
      {Calendar(2100, 2, 28), 4107456000},
      {Calendar(2100, 3, 1), 4107542400},
      {Calendar(2400, 2, 29), 13574563200},  // 2400 is one
      {Calendar(2400, 3, 1), 13574649600},
      // Months outside the year carry into it, as in timegm.
      {Calendar(2023, 13, 1), 1704067200},  // 2024-01-01
      {Calendar(2024, 0, 31), 1703980800},  // 2023-12-31
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.expected, MakeTimeUTC(c.t)) << c.t.tm_year + 1900 << "-" << c.t.tm_mon + 1 << "-" << c.t.tm_mday;
}

TEST(MakeTimeUTC, AgreesWithTheCLibraryFrom1970To2500) {
  // A step of three years still visits every position of the four-year leap cycle, at a quarter of
  // the cycle's shift each time.
  for (int year = 1970; year <= 2500; year += 3)
    for (int month = 1; month <= 12; ++month)
      for (int day : {1, 15, 28}) {
        tm t = Calendar(year, month, day, 13, 45, 7);
        // timegm normalises the structure it is given, so it gets a copy and MakeTimeUTC sees the
        // original.
        tm copy = t;
        EXPECT_EQ(static_cast<int64>(timegm(&copy)), MakeTimeUTC(t)) << year << "-" << month << "-" << day;
      }
  // The century years and their leap days, where the rule has exceptions.
  for (int year : {2000, 2100, 2200, 2300, 2400})
    for (int day : {28, 29}) {
      // In 2100, 2200 and 2300 there is no 29 February; timegm carries it to 1 March and
      // MakeTimeUTC has to agree.
      tm t = Calendar(year, 2, day);
      tm copy = t;
      EXPECT_EQ(static_cast<int64>(timegm(&copy)), MakeTimeUTC(t)) << year << "-02-" << day;
    }
}

TEST(MakeTimeUTC, MatchesTheDateTool) {
  if (!testenv::HaveTool("date")) GTEST_SKIP() << "date not installed";
  struct Case {
    int year, month, day;
  };
  // Unsigned 32-bit seconds run out during 7 February 2106; the dates in 2400 and 2999 lie well
  // beyond that.
  const Case kCases[] = {{2100, 2, 28}, {2100, 3, 1}, {2400, 2, 29}, {2106, 2, 7}, {2999, 12, 31}};
  for (const Case& c : kCases) {
    char date[16];
    snprintf(date, sizeof date, "%04d-%02d-%02d", c.year, c.month, c.day);
    auto r = testenv::RunCommand("date -u -d " + std::string(date) + " +%s");
    ASSERT_EQ(0, r.exitCode) << date;
    EXPECT_EQ(std::stoll(r.output), MakeTimeUTC(Calendar(c.year, c.month, c.day))) << date;
  }
}

TEST(TimeZone, StandardOffsetOfRealZonesIgnoresSummerTime) {
  struct Case {
    const char* zone;
    int hours;
  };
  // Half hours are cut towards zero: Kolkata's +5:30 gives 5 and St John's -3:30 gives -3, not -4.
  const Case kCases[] = {
      {"Europe/Berlin", 1}, {"America/New_York", -5}, {"Asia/Kolkata", 5}, {"America/St_Johns", -3},
      {"Australia/Sydney", 10}, {"Europe/Dublin", 0}, {"UTC", 0},
  };
  for (const Case& c : kCases) {
    // The C library quietly treats an unknown zone as UTC, so missing data is reported here
    // instead of as a puzzling wrong offset.
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      ADD_FAILURE() << "time zone data missing for " << c.zone;
      continue;
    }
    EnvScope tz("TZ", c.zone);
    EXPECT_EQ(c.hours, GetTimeZoneOffsetHours()) << c.zone;
  }
}

// The rows come in pairs one second apart. In Berlin, 1616893199 is 01:59:59 and the next second
// is 03:00:00; in autumn 02:59:59 is followed by 02:00:00.
struct LocalCase {
  const char* zone;
  int64 unixTime;
  const char* text;  // in the C locale: "%m/%d/%y %H:%M:%S"
};

// Both sides of the spring and autumn changes of two real zones.
const LocalCase kLocalCases[] = {
    {"Europe/Berlin", 1616893199, "03/28/21 01:59:59"},
    {"Europe/Berlin", 1616893200, "03/28/21 03:00:00"},
    {"Europe/Berlin", 1635641999, "10/31/21 02:59:59"},
    {"Europe/Berlin", 1635642000, "10/31/21 02:00:00"},
    {"America/New_York", 1615705199, "03/14/21 01:59:59"},
    {"America/New_York", 1615705200, "03/14/21 03:00:00"},
    {"America/New_York", 1636264799, "11/07/21 01:59:59"},
    {"America/New_York", 1636264800, "11/07/21 01:00:00"},
};

TEST(LocalTimeTexts, FollowTheZoneAcrossSummerTimeChanges) {
  EnvScope locale("LC_ALL", "C");
  for (const LocalCase& c : kLocalCases) {
    EnvScope tz("TZ", c.zone);
    EXPECT_EQ(c.text, std::string(FormatLocalDateTimeFromUnix(c.unixTime))) << c.zone << " " << c.unixTime;
  }
}

TEST(LocalTimeTexts, AgreeWithTheDateTool) {
  if (!testenv::HaveTool("date")) GTEST_SKIP() << "date not installed";
  EnvScope locale("LC_ALL", "C");
  for (const LocalCase& c : kLocalCases) {
    EnvScope tz("TZ", c.zone);
    const auto tool = testenv::RunCommand("TZ=" + testenv::ShellQuote(c.zone) + " LC_ALL=C date -d @" +
                                          std::to_string(c.unixTime) + " '+%x %X'");
    ASSERT_EQ(0, tool.exitCode);
    std::string expected = tool.output;
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(expected, std::string(FormatLocalDateTimeFromUnix(c.unixTime))) << c.zone << " " << c.unixTime;
  }
}

TEST(LocalTimeTexts, CLocaleFormsAndFallbacks) {
  EnvScope locale("LC_ALL", "C");
  struct Case {
    CStr text;
    const char* expected;
  };
  // Months count from 0, so month 1 is February. Input that is refused comes back as plain numbers
  // with a star: 30 February gives "2011/2/30*". A refused time leaves out the seconds even when
  // they were asked for. For -1 the date half falls back to the values of a zeroed tm, while its
  // time half is still valid.
  const Case kCases[] = {
      {FormatLocalTime(20, 0, 0, false), "20:00"},
      {FormatLocalTime(20, 5, 9, true), "20:05:09"},
      {FormatLocalTime(7, 30, 0, false), "07:30"},
      {FormatLocalDate(2011, 1, 28), "02/28/11"},
      {FormatLocalDate(2012, 1, 29), "02/29/12"},
      {FormatLocalDate(2011, 1, 30), "2011/2/30*"},
      {FormatLocalDate(2011, 12, 1), "2011/13/1*"},
      {FormatLocalDate(1500, 0, 1), "1500/1/1*"},
      {FormatLocalTime(24, 0, 0, true), "24:00*"},
      {FormatLocalTime(9, 60, 0, false), "9:60*"},
      {FormatLocalDateTime(2011, 5, 7, 8, 9, 10), "06/07/11 08:09:10"},
      {FormatLocalDateTimeFromUnix(-1), "1900/1/0* 00:00:00"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.expected, std::string(c.text));
  EXPECT_TRUE(Is24HourClock());
}

TEST(LocalTimeTexts, LocalTimeStructRange) {
  EnvScope tz("TZ", "UTC");
  EXPECT_EQ(nullptr, GetLocalTimeStruct(-1));
  ASSERT_NE(nullptr, GetLocalTimeStruct(0));
  EXPECT_EQ(70, GetLocalTimeStruct(0)->tm_year);
  // The last second of the year 3000 in UTC; one more second is out of range and gives null.
  const tm* last = GetLocalTimeStruct(32535215999LL);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(3000 - 1900, last->tm_year);
  EXPECT_EQ(11, last->tm_mon);
  EXPECT_EQ(31, last->tm_mday);
  EXPECT_EQ(nullptr, GetLocalTimeStruct(32535216000LL));
}

// Real locales, compiled into a private folder so the test needs no system
// locale set-up.
class UserLocaleTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as compiling locales is slow; the two are built side by side. The
  // closing wait hides their exit codes, so success is judged by whether both folders exist.
  // Without localedef, made_ stays false and the test skips.
  static void SetUpTestSuite() {
    dir_ = new testenv::TempDir;
    if (!testenv::HaveTool("localedef")) return;
    const std::string d = dir_->path();
    const auto r = testenv::RunCommand("(localedef -i en_US -f UTF-8 " + testenv::ShellQuote(d + "/en_US.UTF-8") +
                                       " & localedef -i de_DE -f UTF-8 " +
                                       testenv::ShellQuote(d + "/de_DE.UTF-8") + " & wait) >/dev/null 2>&1");
    made_ = std::filesystem::exists(d + "/en_US.UTF-8") && std::filesystem::exists(d + "/de_DE.UTF-8");
    (void)r;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testenv::TempDir* dir_;
  static bool made_;
};
testenv::TempDir* UserLocaleTest::dir_ = nullptr;
bool UserLocaleTest::made_ = false;

TEST_F(UserLocaleTest, TextsFollowTheEnvironmentsLocale) {
  if (!made_) GTEST_SKIP() << "localedef or the locale sources are missing";
  // Tells the C library where to look for the compiled locales; it must stay set while the inner
  // scopes switch LC_ALL.
  EnvScope path("LOCPATH", dir_->path());
  {
    EnvScope locale("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ("08:00 PM", std::string(FormatLocalTime(20, 0, 0, false)));
    EXPECT_EQ("08:00:30 PM", std::string(FormatLocalTime(20, 0, 30, true)));
    EXPECT_EQ("02/28/2011", std::string(FormatLocalDate(2011, 1, 28)));
    EXPECT_FALSE(Is24HourClock());
  }
  {
    EnvScope locale("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ("20:00", std::string(FormatLocalTime(20, 0, 0, false)));
    EXPECT_EQ("28.02.2011", std::string(FormatLocalDate(2011, 1, 28)));
    EXPECT_EQ("28.02.2011 20:00:30", std::string(FormatLocalDateTime(2011, 1, 28, 20, 0, 30)));
    EXPECT_TRUE(Is24HourClock());
    EnvScope tz("TZ", "Europe/Berlin");
    EXPECT_EQ("28.03.2021 03:00:00", std::string(FormatLocalDateTimeFromUnix(1616893200)));
  }
  {
    // A locale that is not installed: the C library's own forms.
    EnvScope locale("LC_ALL", "xx_YY.UTF-8");
    EXPECT_EQ("20:00", std::string(FormatLocalTime(20, 0, 0, false)));
  }
  {
    // The locale a thread opened is kept only while the environment names
    // it: back to the first, and the same on another thread.
    EnvScope locale("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ("08:00 PM", std::string(FormatLocalTime(20, 0, 0, false)));
    std::string other;
    // The thread is joined within the same statement, so the text is complete before it is
    // compared.
    std::thread([&] { other = std::string(FormatLocalDateTime(2011, 1, 28, 20, 0, 30)); }).join();
    EXPECT_EQ("02/28/2011 08:00:30 PM", other);
  }
}

// ---- System information ------------------------------------------------------------

TEST(SystemInfo, CurrentSystemGeneration) { EXPECT_EQ(6, GetWindowsVersion()); }

TEST(SystemInfo, HostAddressOfLiteralsAndLocalNames) {
  // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
  char out[16] = {0};
  EXPECT_TRUE(GetHostIPAddress("127.0.0.1", out));
  EXPECT_STREQ("127.0.0.1", out);
  EXPECT_FALSE(GetHostIPAddress("0.0.0.0", out));
  memset(out, 0, sizeof out);
  EXPECT_TRUE(GetHostIPAddress("localhost", out));  // from /etc/hosts
  EXPECT_EQ(0, strncmp(out, "127.", 4)) << out;
}

TEST(SystemInfo, UnresolvableHostThrowsDnsLookupFailed) {
  // A label longer than 63 characters cannot be put in a query, so the
  // resolver gives up without asking any server.
  const std::string name = std::string(70, 'a') + ".invalid";
  char out[16];
  try {
    GetHostIPAddress(name.c_str(), out);
    FAIL() << "no exception";
  } catch (OVException& e) {
    EXPECT_EQ(2, e.GetCode());
    EXPECT_STREQ("xDNSLookupFailed", e.GetCodeString());
    EXPECT_EQ(0, strncmp("DNS Error Code: ", e.GetErrorDetails(), 16)) << e.GetErrorDetails();
    // The details must carry a real resolver error, so a code of 0 after the 16-character prefix
    // is not accepted.
    EXPECT_NE(std::string("DNS Error Code: 0"), std::string(e.GetErrorDetails()));
  }
}

TEST(SystemInfo, FindsRunningProgramsByNameWithoutRegardToCase) {
  pid_t child = -1;
  char program[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(0, posix_spawnp(&child, program, nullptr, nullptr, argv, environ));
  EXPECT_TRUE(IsProcessRunning("sleep"));
  EXPECT_TRUE(IsProcessRunning("SLEEP"));
  // The child is killed and also reaped; a leftover one would break the keep-awake test that
  // expects no children if it ran later.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(IsProcessRunning("no-such-program-orvane"));
  EXPECT_FALSE(IsProcessRunning(""));
}

}  // namespace

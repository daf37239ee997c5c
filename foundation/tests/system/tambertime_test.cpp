/*
 * Checks time formatting and parsing, size and number texts, and the file-type table against fixed
 * answers and, where the tools are installed, against date and python3. Iso and Rfc turn the
 * buffer-based formatters into functions returning std::string, so ExpectToolAgrees can take
 * either one together with its parser. SampleTimes supplies both tool comparisons; each builds one
 * command for the whole list and compares the output line by line. The time zone is process-wide
 * state, so the test that changes it runs in the LocalZone fixture, which puts the earlier value
 * back.
 */
#include "foundation/system/TamberTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/TamberStringArray.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::HaveTool;
using testenv::RunCommand;
using testenv::ShellQuote;

using testenv::ToStd;

// The conversion to std::string happens while the local buffer is still alive, so callers may keep
// the result.
std::string Iso(int64 t) {
  char out[kISO8601TimeSize];
  return FormatISO8601Time(t, out);
}

std::string Rfc(int64 t) {
  char out[kRFC1123DateSize];
  return FormatRFC1123Date(t, out);
}

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives two lines,
// while the blank line in "a\n\nb" is kept and gives three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands past the end and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The tool's output holds one line per time: each must equal format(time),
// and parse must read it back to the time.
void ExpectToolAgrees(const testenv::CommandResult& r, const std::vector<int64>& times,
                      std::string (*format)(int64), int64 (*parse)(const char*)) {
  // A failed ASSERT leaves this helper but not the test that called it, so code placed after a
  // call would still run.
  ASSERT_EQ(0, r.exitCode);
  const auto expected = Lines(r.output);
  // The sizes must match before the loop, which indexes expected by the positions in times.
  ASSERT_EQ(times.size(), expected.size());
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(expected[i], format(times[i])) << times[i];
    EXPECT_EQ(times[i], parse(expected[i].c_str())) << expected[i];
  }
}

// 2500-01-01T00:00:00Z: random sample times run up to here, across the
// century years whose leap days the calendar conversion must get right.
constexpr int64 kYear2500 = 16725225600;

// Times worth checking: the epoch, leap days, the signed 32-bit limit and
// beyond, the unsigned 32-bit limit, 2100 (no leap year) and 2400 (one), and
// random times up to 2500.
std::vector<int64> SampleTimes() {
  // Several values straddle a boundary. 951868800 is 86400 seconds after 2000-02-29, so it is 1
  // March; 4107542399 is the last second of 2100-02-28, and one second more is already 1 March
  // because 2100 has no leap day. 13574649600 is likewise the day after 2400-02-29.
  std::vector<int64> times = {0,          1,          59,         86399,      951782400 /* 2000-02-29 */,
                              951868800,  1234567890, 1709164800 /* 2024-02-29 */,
                              2147483647, 2147483648, 2208988800 /* 2040-01-01 */,
                              4107456000 /* 2100-02-28 */, 4107542399, 4107542400 /* 2100-03-01 */,
                              4294967295, 13574563200 /* 2400-02-29 */, 13574649600};
  // The fixed seed repeats the same sample on every run with a given standard library, so a
  // failing time can be reproduced.
  std::mt19937_64 rng(2038);
  // Both bounds are inclusive, hence the -1. The range starts at 0 because earlier times are
  // written as the epoch and could not be read back.
  std::uniform_int_distribution<int64> any(0, kYear2500 - 1);
  for (int i = 0; i < 40; ++i) times.push_back(any(rng));
  return times;
}

// ---- Current time ---------------------------------------------------------------

TEST(Clock, NowAgreesWithTheSystemClock) {
  // Starts at a value the clock does not return, so the equality below fails if GetTime leaves the
  // pointer's target unwritten.
  int64 stored = -1;
  // The two direct clock readings bracket the call, so the test needs no tolerance here: now must
  // lie between them, even when a second ticks over.
  const int64 before = static_cast<int64>(time(nullptr));
  const int64 now = GetTime(&stored);
  const int64 after = static_cast<int64>(time(nullptr));
  EXPECT_EQ(now, stored);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // The comparison yields 0 while at most 5 seconds have passed since now was read; the slack is
  // for a slow machine.
  EXPECT_EQ(0, GetTime(nullptr) - now > 5);
  EXPECT_LE(std::llabs(GetCurrentUnixTime() - now), 5);
  // A moment 100 seconds back must give at least 100; the upper limit again leaves 5 seconds for
  // delays.
  const int64 since = SecondsSince(now - 100);
  EXPECT_GE(since, 100);
  EXPECT_LE(since, 105);
}

TEST(Clock, GMTimeBreaksDownInUTCPerThread) {
  // This is Friday, 2009-02-13 23:31:30 UTC. The fields of tm count years from 1900 (109), months
  // from 0 (February is 1) and weekdays from Sunday as 0 (Friday is 5).
  const int64 t = 1234567890;
  const struct tm* parts = GetGMTime(&t);
  ASSERT_NE(nullptr, parts);
  EXPECT_EQ(109, parts->tm_year);
  EXPECT_EQ(1, parts->tm_mon);
  EXPECT_EQ(13, parts->tm_mday);
  EXPECT_EQ(23, parts->tm_hour);
  EXPECT_EQ(31, parts->tm_min);
  EXPECT_EQ(30, parts->tm_sec);
  EXPECT_EQ(5, parts->tm_wday);
  EXPECT_EQ(nullptr, GetGMTime(nullptr));
  // Another thread's conversion does not overwrite this thread's record.
  std::thread other([] {
    const int64 t2 = 0;
    const struct tm* p = GetGMTime(&t2);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(70, p->tm_year);
  });
  // Joining first guarantees that the other conversion has finished. The old pointer must then
  // still show 109, not the 70 that the other thread got for the epoch.
  other.join();
  EXPECT_EQ(109, parts->tm_year);
}

// ---- ISO 8601 ---------------------------------------------------------------------

TEST(ISO8601, KnownAnswers) {
  EXPECT_EQ("1970-01-01T00:00:00.0Z", Iso(0));
  EXPECT_EQ("2009-02-13T23:31:30.0Z", Iso(1234567890));
  // Negative times are clamped to the epoch's text, so they do not survive a round trip: -1 is
  // written as 1970 and reads back as 0.
  EXPECT_EQ("1970-01-01T00:00:00.0Z", Iso(-1));
  EXPECT_EQ("1970-01-01T00:00:00.0Z", Iso(INT64_MIN));
  // One second past the signed 32-bit limit: a conversion that narrowed the value to a signed
  // 32-bit number would leave 2038 here.
  EXPECT_EQ("2038-01-19T03:14:08.0Z", Iso(2147483648));
  EXPECT_EQ("2106-02-07T06:28:16.0Z", Iso(4294967296));
  // The last second that fits a four-digit year.
  EXPECT_EQ("9999-12-31T23:59:59.0Z", Iso(253402300799));
  EXPECT_EQ("1970-01-01T00:00:00.0Z", Iso(INT64_MAX));  // no calendar year holds it
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", Rfc(INT64_MAX));

  struct Case {
    const char* text;
    int64 expected;
  };
  // The result 0 stands both for the epoch and for a text that cannot be read, so a caller cannot
  // tell "1970-01-01T00:00:00.0Z" from "garbage". Fractions are dropped: 30.5 seconds give the
  // same time as 30. The closing Z may be absent, but the T and all six numbers are required.
  const Case kCases[] = {
      {"2009-02-13T23:31:30.000Z", 1234567890},
      {"2009-02-13T23:31:30Z", 1234567890},
      {"2009-02-13T23:31:30", 1234567890},
      {"2009-2-13T23:31:30.5Z", 1234567890},  // numbers need no zero padding
      {"2040-01-01T00:00:00.0Z", 2208988800},
      {"2100-02-28T00:00:00.0Z", 4107456000},
      {"1970-01-01T00:00:00.0Z", 0},
      {"1969-12-31T23:59:59.0Z", 0},          // before 1970 gives 0
      {"2009-02-13T23:31", 0},                // five numbers
      {"2009-02-13 23:31:30", 0},             // no 'T'
      {"", 0},
      {"garbage", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.expected, ParseISO8601Time(c.text)) << c.text;
  EXPECT_EQ(0, ParseISO8601Time(nullptr));
}

TEST(ISO8601, MatchesDateAndRoundTrips) {
  if (!HaveTool("date")) GTEST_SKIP() << "date not installed";
  const auto times = SampleTimes();
  std::string command = "(";
  // The ".0Z" is literal text in date's format, added so that its lines have the same form as
  // Iso's.
  for (int64 t : times) command += "date -u -d @" + std::to_string(t) + " +%Y-%m-%dT%H:%M:%S.0Z; ";
  // The group's exit code is that of its last date call alone. An earlier call that fails shows up
  // in the line count or in the comparison of the lines instead.
  command += ")";
  ExpectToolAgrees(RunCommand(command), times, Iso, ParseISO8601Time);
}

// ---- RFC 1123 ---------------------------------------------------------------------

TEST(RFC1123, KnownAnswers) {
  EXPECT_EQ("Fri, 13 Feb 2009 23:31:30 GMT", Rfc(1234567890));
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", Rfc(0));
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", Rfc(-86400));
  EXPECT_EQ("Tue, 19 Jan 2038 03:14:08 GMT", Rfc(2147483648));

  struct Case {
    const char* text;
    int64 expected;
  };
  // 1231889490 is 1234567890 less 31 days of 86400 seconds, which is the same clock time on 13
  // January. The month name is matched with its case, and an unknown one still yields a time
  // rather than 0. The day name may be wrong but not absent, since without it a field is missing.
  const Case kCases[] = {
      {"Fri, 13 Feb 2009 23:31:30 GMT", 1234567890},
      {"Xyz, 13 Feb 2009 23:31:30 GMT", 1234567890},  // the day name is not checked
      {"Fri, 13 FEB 2009 23:31:30 GMT", 1231889490},  // no month matches: January
      {"Fri, 13 Jan 2009 23:31:30 GMT", 1231889490},
      {"Sun, 01 Jan 2040 00:00:00 GMT", 2208988800},
      {"Fri, 13 Feb 2009 23:31 GMT", 0},              // six fields
      {"13 Feb 2009 23:31:30 GMT", 0},
      {"", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.expected, ParseRFC1123Date(c.text)) << c.text;
  EXPECT_EQ(0, ParseRFC1123Date(nullptr));
}

TEST(RFC1123, MatchesPythonEmailUtilsAndRoundTrips) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  const auto times = SampleTimes();
  std::string list;
  // The list ends in a comma, which Python accepts in a list literal.
  for (int64 t : times) list += std::to_string(t) + ",";
  // usegmt=True makes formatdate end its text in "GMT" instead of "-0000", the form that Rfc
  // writes. ShellQuote keeps the script's newlines and parentheses away from the shell.
  auto r = RunCommand("python3 -c " +
                      ShellQuote("import email.utils\nfor t in [" + list +
                                 "]:\n    print(email.utils.formatdate(t, usegmt=True))"));
  ExpectToolAgrees(r, times, Rfc, ParseRFC1123Date);
}

// The stamps are UTC whatever the local zone: the same instants give the
// same texts under zones with daylight saving time, on both sides of their
// changes.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag records whether the
    // variable was there at all.
    hadTZ_ = tz != nullptr;
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    if (hadTZ_) savedTZ_ = tz;
  }
  // Runs after a failed assertion too, so later tests do not inherit the zone of the last case.
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the variable is not enough: tzset makes the C library take up the restored zone.
    tzset();
  }
  bool hadTZ_ = false;
  std::string savedTZ_;
};

TEST_F(LocalZone, StampsIgnoreDaylightSavingChanges) {
  struct Case {
    const char* zone;
    int64 t;
    const char* iso;
    const char* rfc;
  };
  // The first two rows are one second apart while Berlin's clocks jump from 01:59:59 to 03:00:00;
  // the UTC texts must simply run on from 00:59:59 to 01:00:00. At the autumn changes a local hour
  // occurs twice, so a conversion that went through local time could come out an hour off.
  const Case kCases[] = {
      // Berlin: 2024-03-31 01:00 UTC clocks go forward, 2024-10-27 01:00 UTC back.
      {"Europe/Berlin", 1711846799, "2024-03-31T00:59:59.0Z", "Sun, 31 Mar 2024 00:59:59 GMT"},
      {"Europe/Berlin", 1711846800, "2024-03-31T01:00:00.0Z", "Sun, 31 Mar 2024 01:00:00 GMT"},
      {"Europe/Berlin", 1729990800, "2024-10-27T01:00:00.0Z", "Sun, 27 Oct 2024 01:00:00 GMT"},
      // New York: 2024-03-10 07:00 UTC forward, 2024-11-03 06:00 UTC back.
      {"America/New_York", 1710053999, "2024-03-10T06:59:59.0Z", "Sun, 10 Mar 2024 06:59:59 GMT"},
      {"America/New_York", 1710054000, "2024-03-10T07:00:00.0Z", "Sun, 10 Mar 2024 07:00:00 GMT"},
      {"America/New_York", 1730613600, "2024-11-03T06:00:00.0Z", "Sun, 03 Nov 2024 06:00:00 GMT"},
      // A change after 2038 (Berlin, 2040-03-25 01:00 UTC).
      {"Europe/Berlin", 2216250000, "2040-03-25T01:00:00.0Z", "Sun, 25 Mar 2040 01:00:00 GMT"},
  };
  for (const Case& c : kCases) {
    setenv("TZ", c.zone, 1);
    // Must follow setenv and precede the conversions, or they could still run under the previous
    // case's zone.
    tzset();
    EXPECT_EQ(c.iso, Iso(c.t)) << c.zone;
    EXPECT_EQ(c.rfc, Rfc(c.t)) << c.zone;
    EXPECT_EQ(c.t, ParseISO8601Time(c.iso)) << c.zone;
    EXPECT_EQ(c.t, ParseRFC1123Date(c.rfc)) << c.zone;
    // The tool is an extra check; the fixed texts above are compared with or without it.
    if (HaveTool("date")) {
      auto r = RunCommand("TZ=" + std::string(c.zone) + " date -u -d @" + std::to_string(c.t) +
                          " +%Y-%m-%dT%H:%M:%S.0Z");
      // The captured output keeps the newline that date prints, so the expected text needs one
      // too.
      EXPECT_EQ(std::string(c.iso) + "\n", r.output);
    }
  }
}

// ---- Times in 32-bit fields ---------------------------------------------------------

TEST(Time32, DatesAfter2038SurviveARoundTrip) {
  struct Case {
    int64 t;
    const char* text;  // as "%u" writes the low 32 bits
  };
  // The rows end at 4294967295, the largest number 32 bits can hold; a later time cannot come back
  // from such a field.
  const Case kCases[] = {
      {0, "0"},
      {1234567890, "1234567890"},
      {2147483647, "2147483647"},  // 2038-01-19T03:14:07Z, the last signed second
      {2147483648, "2147483648"},
      {2208988800, "2208988800"},  // 2040-01-01
      {4294967295, "4294967295"},  // 2106-02-07T06:28:15Z
  };
  for (const Case& c : kCases) {
    // The longest text is ten digits and the terminator, which fits in 16.
    char written[16];
    snprintf(written, sizeof written, "%u", UnixTimeToUInt32(c.t));
    EXPECT_STREQ(c.text, written);
    EXPECT_EQ(c.t, ParseUInt32Time(written)) << c.text;
  }
}

TEST(Time32, ReadsTheNegativeTextsOfSignedWriters) {
  // Older writers put the low 32 bits out with "%d": after 2038 that is a
  // negative number, which names the same moment.
  struct Case {
    const char* text;
    int64 expected;
  };
  // A negative number means its value plus 4294967296: -2085978496 becomes 2208988800, and -1
  // becomes 4294967295. Leading blanks and a plus sign are accepted, and a text without digits
  // gives 0.
  const Case kCases[] = {
      {"-2085978496", 2208988800},  // 2040-01-01 written signed
      {"-1", 4294967295},
      {"-2147483648", 2147483648},
      {"  1234567890", 1234567890},
      {"+42", 42},
      {"", 0},
      {"abc", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.expected, ParseUInt32Time(c.text)) << c.text;
  EXPECT_EQ(0, ParseUInt32Time(nullptr));
  // Returns instead of skipping, because the table above has already been checked and that result
  // should count.
  if (!HaveTool("python3")) return;
  // The signed text of 2040-01-01, as Python computes it independently.
  auto r = RunCommand("python3 -c " + ShellQuote("import ctypes, calendar\n"
                                                 "t = calendar.timegm((2040,1,1,0,0,0))\n"
                                                 "print(ctypes.c_int32(t).value, t)"));
  ASSERT_EQ(0, r.exitCode);
  long long signedText = 0, t = 0;
  // Both numbers must have been read before they are used; the script prints the wrapped value
  // first and the true time second.
  ASSERT_EQ(2, sscanf(r.output.c_str(), "%lld %lld", &signedText, &t));
  EXPECT_EQ(t, ParseUInt32Time(std::to_string(signedText).c_str()));
}

// ---- Sizes and numbers --------------------------------------------------------------

TEST(Sizes, ByteSizeTable) {
  struct Case {
    int64 size;
    bool emptyForZero;
    const char* expected;
  };
  // A unit is left only above 1024 of it: 1024 stays in bytes and 1025 becomes 1 KB. KB and MB
  // drop the remainder, so 2047 is still 1 KB, while GB and TB show two decimals: 1610612736 /
  // 1073741824 gives 1.50. The flag blanks the text for 0 but leaves 1 as it is.
  const Case kCases[] = {
      {0, true, ""},
      {0, false, "0 bytes"},
      {1, true, "1 bytes"},
      {1024, false, "1024 bytes"},
      {1025, false, "1 KB"},
      {2047, false, "1 KB"},
      {1048576, false, "1024 KB"},
      {1048577, false, "1 MB"},
      {1073741824, false, "1024 MB"},
      {1610612736, false, "1.50 GB"},
      {1099511627776, false, "1024.00 GB"},
      {1099511627777, false, "1.00 TB"},
      {5 * 1099511627776LL + 1099511627776LL / 4, false, "5.25 TB"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.expected, ToStd(FormatByteSize(c.size, c.emptyForZero))) << c.size;
}

TEST(Sizes, ThousandsTable) {
  struct Case {
    int64 value;
    const char* expected;
  };
  // 1001 and 1000000 show that zeros inside a group are kept; the largest int64 fills seven
  // groups.
  const Case kCases[] = {
      {0, "0"},           {7, "7"},           {999, "999"},
      {1000, "1,000"},    {1001, "1,001"},    {1234567, "1,234,567"},
      {1000000, "1,000,000"}, {9223372036854775807LL, "9,223,372,036,854,775,807"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.expected, ToStd(FormatThousands(c.value))) << c.value;
}

// ---- File types -----------------------------------------------------------------------

TEST(FileTypes, TableShape) {
  const FileTypeInfo* table = GetFileTypeTable();
  const int n = GetFileTypeTableSize();
  // The row count, the octet-stream count and kGroupSizes are all pinned. Adding a row means
  // raising 449 and its group's entry, and 316 too if its type is application/octet-stream.
  ASSERT_EQ(449, n);
  // The row with the empty extension must come first: names without an extension resolve to it.
  EXPECT_STREQ("", table[0].extension);
  EXPECT_STREQ("(No File Extension)", table[0].description);
  int octet = 0;
  int perGroup[kFileGroupCount] = {0};
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      // Strictly increasing: the binary search finds every row, and no
      // extension is listed twice.
      EXPECT_LT(CompareFileTypeEntries(&table[i - 1], &table[i]), 0)
          << table[i - 1].extension << " / " << table[i].extension;
    }
    if (strcmp(table[i].mimeType, "application/octet-stream") == 0) ++octet;
    // These two must be ASSERTs, since the group is used as an index into perGroup next.
    ASSERT_GE(table[i].group, 0);
    ASSERT_LT(table[i].group, kFileGroupCount);
    ++perGroup[table[i].group];
    EXPECT_GE(table[i].iconClass, 0);
    EXPECT_LE(table[i].iconClass, 18);
    EXPECT_NE(nullptr, table[i].description);
    EXPECT_NE(0, table[i].description[0]) << table[i].extension;
  }
  EXPECT_EQ(316, octet);
  // Rows per group, counted from the group lists.
  const int kGroupSizes[kFileGroupCount] = {8, 43, 32, 56, 11, 78, 53, 18, 17, 26, 3, 9, 3, 92};
  for (int g = 0; g < kFileGroupCount; ++g) EXPECT_EQ(kGroupSizes[g], perGroup[g]) << "group " << g;
}

TEST(FileTypes, EveryRowIsFoundInAnyCase) {
  const FileTypeInfo* table = GetFileTypeTable();
  for (int i = 0; i < GetFileTypeTableSize(); ++i) {
    // The dot in the folder name checks that the extension is taken after the last dot and not the
    // first.
    std::string lower = std::string("some.dir/file.") + table[i].extension;
    std::string upper = lower;
    // toupper is undefined for negative char values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (table[i].extension[0] == 0) {
      EXPECT_EQ(&table[0], FindFileTypeInfo("README"));
      continue;
    }
    // Compares addresses, so the lookup must return this very row and not one with equal contents.
    EXPECT_EQ(&table[i], FindFileTypeInfo(lower.c_str())) << lower;
    EXPECT_EQ(&table[i], FindFileTypeInfo(upper.c_str())) << upper;
  }
}

TEST(FileTypes, LookupsByName) {
  struct Case {
    const char* name;
    const char* mime;
    int group;
    int icon;
  };
  // Only the text after the last dot counts, in any case: "archive.tar.gz" is looked up as gz. An
  // unknown extension gets the same answers as no extension, which are application/octet-stream,
  // group 0 and icon 0.
  const Case kCases[] = {
      {"Report.PDF", "application/pdf", 13, 12},
      {"README", "application/octet-stream", 0, 0},
      {"archive.tar.gz", "application/x-gzip", 3, 11},
      {"photo.JPG", "image/jpeg", 5, 4},
      {"backup.7-zip", "application/octet-stream", 3, 11},
      {"x.7z", "application/octet-stream", 3, 11},
      {"song.mp3", "audio/mpeg", 2, 13},
      {"movie.avi", "video/x-msvideo", 1, 14},
      {"index.htm", "text/html", 11, 10},
      {"style.css", "text/css", 11, 10},
      {"data.xml", "text/xml", 13, 17},
      {"main.cpp", "text/plain", 6, 8},
      {"setup.exe", "application/octet-stream", 7, 15},
      {"disk.vmdk", "application/octet-stream", 8, 16},
      {"cd.iso", "application/octet-stream", 3, 16},
      {"pkg.deb", "application/x-debian-package", 3, 7},
      {"card.vcf", "text/x-vCard", 13, 18},
      {"sheet.ods", "application/vnd.oasis.opendocument.spreadsheet", 13, 1},
      {"talk.ppt", "application/powerpoint", 13, 5},
      {"letter.docx", "application/msword", 13, 9},
      {"notes.txt", "text/plain", 13, 6},
      {"font.ttf", "application/octet-stream", 4, 2},
      {"mail.pst", "application/octet-stream", 12, 3},
      {".DS_Store", "application/octet-stream", 0, 0},
      {"recording.dvr-ms", "application/octet-stream", 1, 14},
      {"file.unknownext", "application/octet-stream", 0, 0},
      {"trailingdot.", "application/octet-stream", 0, 0},  // empty text after the dot: row 0
      {"dir.zip/readme", "application/octet-stream", 0, 0},  // the key holds '/'
      {"C:\\dir.zip\\readme", "application/octet-stream", 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(c.mime, GetMimeTypeForName(c.name)) << c.name;
    EXPECT_EQ(c.group, GetFileGroupForName(c.name)) << c.name;
    EXPECT_EQ(c.icon, GetFileTypeCategoryForName(c.name)) << c.name;
  }
  // After the last dot this leaves "zip/readme", which no row has. The lookup itself then returns
  // null, although the three calls in the loop answered with defaults for the same name; code that
  // uses FindFileTypeInfo directly must check for null.
  EXPECT_EQ(nullptr, FindFileTypeInfo("dir.zip/readme"));
  EXPECT_NE(nullptr, FindFileTypeInfo("trailingdot."));
  EXPECT_NE(nullptr, FindFileTypeInfo(nullptr));
}

TEST(FileTypes, GroupNames) {
  // The position in this array is the group number, so the order matters.
  const char* kNames[] = {"All Other Files", "All Videos",   "All Music",         "All Archives",
                          "All Fonts",       "All Pictures", "All Source code",   "All Executables",
                          "All Virtual Machines", "All Databases", "All Config files", "All Web files",
                          "All E-Mail files", "All Documents"};
  for (int g = 0; g < kFileGroupCount; ++g) EXPECT_STREQ(kNames[g], GetFileGroupName(g));
  EXPECT_STREQ("Group: Unknown", GetFileGroupName(14));
  EXPECT_STREQ("Group: Unknown", GetFileGroupName(-1));
}

TEST(FileTypes, ExtensionsOfAGroupInTableOrder) {
  // The caller owns the returned list: the entries are copied into out before it is deleted.
  auto join = [](int group) {
    TamberStringArray* list = GetExtensionsForFileGroup(group);
    std::string out;
    for (int i = 0; i < list->GetCount(); ++i) out += ToStd(*list->GetAt(i)) + " ";
    delete list;
    return out;
  };
  EXPECT_EQ(".eml .ost .pst ", join(12));
  EXPECT_EQ(".cfg .ctt .ini ", join(10));
  // Each entry is a dot followed by the extension, so the row with the empty extension appears as
  // a lone dot.
  EXPECT_EQ(". .chm .ds_store .hlp .hsx .hxk .inf .tmp ", join(0));
  // The first three entries with their blanks take 7 + 4 + 6 = 17 characters.
  EXPECT_EQ(".7-zip .7z .7zip ", join(3).substr(0, 17));
  // An unknown group gives an empty list, not null; join relies on that when it calls GetCount.
  EXPECT_EQ("", join(14));
}

}  // namespace

// The log viewer's rows as the service's logs give them: the operation list
// newest first with its cell texts, the backup list's cells, and the days
// offered for the daily logs.
#include "monitor/app/LogViewerRows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/IOVLogger.h"

namespace {

constexpr int64 kMiB = 1024 * 1024;

// One logged operation and the three cell texts expected of it; name only labels a failing check.
struct OperationCase {
  const char* name;
  int opType;
  int64 fileSize;
  // Shows up in the size cell only for a write that sent a different amount: 10 MiB with 2 MiB
  // sent gives "10 MB (2 MB)", while the read with the same two figures gives plain "10 MB".
  int64 amountTransferred;
  // In seconds. 3725 is 1 * 3600 + 2 * 60 + 5, hence "01:02:05"; hours don't roll over into days,
  // so 360000 gives "100:00:00".
  int duration;
  const char* operation;
  const char* size;
  const char* durationText;
};

// Types 31 and 32 sit on either side of the end of the type names, and -1 lies before their start;
// a type without a name must still show its number.
const OperationCase kOperationCases[] = {
    {"a write of 10 MiB of which 2 MiB were sent", 1, 10 * kMiB, 2 * kMiB, 12, "Write", "10 MB (2 MB)", "00:00:12"},
    {"a write sent whole", 1, 10 * kMiB, 10 * kMiB, 0, "Write", "10 MB", "00:00:00"},
    {"a read whose sizes differ", 5, 10 * kMiB, 2 * kMiB, 3725, "Read", "10 MB", "01:02:05"},
    {"a size of 0", 2, 0, 0, 360000, "DeleteFile", "", "100:00:00"},
    {"a write of 5 bytes with nothing sent", 1, 5, 0, 59, "Write", "5 bytes (0 bytes)", "00:00:59"},
    {"the last type of the table", 31, 0, 0, 60, "BackupOptimization", "", "00:01:00"},
    {"a type past the table", 32, 0, 0, 3600, "Unknown (32)", "", "01:00:00"},
    {"a negative type", -1, 0, 0, 86400, "Unknown (-1)", "", "24:00:00"},
};

TEST(LogViewerRowsTest, OperationCellsFollowTheEntry) {
  for (const OperationCase& c : kOperationCases) {
    OperationRows rows;
    auto log = std::make_unique<OperationLog>();
    log->AddEntry(c.opType, "disk", "/docs/report.pdf", c.fileSize, c.amountTransferred, 1'765'000'000, c.duration,
                  "OK", c.opType == 2 ? "" : "xFailed: the details");
    // The rows take over the log here, so log is empty afterwards and each case needs a new one.
    rows.SetLog(std::move(log));
    ASSERT_EQ(rows.Count(), 1) << c.name;
    // The time cell is only checked for being there; its exact text is not pinned down.
    EXPECT_FALSE(rows.Text(0, 0).empty()) << c.name;
    EXPECT_EQ(rows.Text(0, 1), c.operation) << c.name;
    EXPECT_EQ(rows.Text(0, 2), "/docs/report.pdf") << c.name;
    EXPECT_EQ(rows.Text(0, 3), c.size) << c.name;
    EXPECT_EQ(rows.Text(0, 4), c.durationText) << c.name;
    EXPECT_EQ(rows.Text(0, 5), "OK") << c.name;
    EXPECT_EQ(rows.Text(0, 6), c.opType == 2 ? "" : "xFailed: the details") << c.name;
    // Columns 7 and -1 lie just outside the valid 0 to 6. A bad column gives this fixed text,
    // whereas a bad row gives an empty one.
    EXPECT_EQ(rows.Text(0, 7), "Unknown col") << c.name;
    EXPECT_EQ(rows.Text(0, -1), "Unknown col") << c.name;
  }
}

TEST(LogViewerRowsTest, TheLastLoggedOperationIsTheTopRow) {
  OperationRows rows;
  EXPECT_EQ(rows.Count(), 0);
  EXPECT_EQ(rows.Text(0, 2), "") << "no log: empty texts";
  rows.SetLog(std::make_unique<OperationLog>());
  EXPECT_EQ(rows.Count(), 0) << "an empty log";
  EXPECT_EQ(rows.Text(0, 1), "");

  auto log = std::make_unique<OperationLog>();
  // Entries are added oldest first and read back reversed: of three, row 0 is the third added and
  // row 2 the first.
  for (const char* path : {"/first", "/second", "/third"}) {
    log->AddEntry(1, "disk", path, 10, 10, 1'765'000'000, 1, "OK", "");
  }
  rows.SetLog(std::move(log));
  ASSERT_EQ(rows.Count(), 3);
  EXPECT_EQ(rows.Text(0, 2), "/third");
  EXPECT_EQ(rows.Text(1, 2), "/second");
  EXPECT_EQ(rows.Text(2, 2), "/first");
  EXPECT_EQ(rows.Text(3, 2), "") << "past the last row";
  EXPECT_EQ(rows.Text(-1, 2), "");
  // Passing null takes the log away again, and the count must fall back from 3 to 0.
  rows.SetLog(nullptr);
  EXPECT_EQ(rows.Count(), 0);
}

TEST(LogViewerRowsTest, BackupCellsFollowTheRun) {
  _BackupLog run;
  // No column shows this number, so 42 appears nowhere in the expected texts.
  run.backupID = 42;
  run.startTime = 1'765'000'000;
  run.duration = 3725;
  run.totalFileCount = 1200;
  run.totalBackupSize = 3 * kMiB;
  run.backupFileCount = 0;
  // A size of 0 gives an empty cell, but a file count of 0 is written as "0".
  run.backupFileSize = 0;
  run.errorCount = 2;
  std::strcpy(run.result, "Complete");
  // A job name that fills its field to the last byte.
  std::memset(run.jobName, 'j', _BackupLog::kJobNameBytes);
  // Indexed by column. The first text is a placeholder that is never compared, as the loop below
  // starts at 1. The job name must come back at exactly kJobNameBytes characters, without reading
  // on into whatever follows the field.
  const std::string expected[kBackupColumnCount] = {
      "(time)", "01:02:05", "1200", "3 MB", "0", "", "2", "Complete", std::string(_BackupLog::kJobNameBytes, 'j')};
  EXPECT_FALSE(BackupCellText(run, 0).empty());
  for (int column = 1; column < kBackupColumnCount; ++column) {
    EXPECT_EQ(BackupCellText(run, column), expected[column]) << "column " << column;
  }
  // One past the last column is empty here, not "Unknown col" as in the operation list.
  EXPECT_EQ(BackupCellText(run, kBackupColumnCount), "");
}

struct DayCase {
  const char* fileName;
  const char* day;  // null: not offered
};

// The refused names each break one rule: a date that doesn't exist, a digit too many or too few, a
// different ending, a capital letter, or dashes within the date.
const DayCase kDayCases[] = {
    {"daily-20261216.csv", "2026-12-16"},
    {"daily-00261216.csv", "0026-12-16"},  // offered, and it opens its own file
    {"daily-20240229.csv", "2024-02-29"},
    {"daily-20260229.csv", nullptr},  // no such day
    {"daily-20261301.csv", nullptr},  // no such month
    {"daily-20261200.csv", nullptr},
    {"daily-2026121.csv", nullptr},
    {"daily-202612160.csv", nullptr},
    {"daily-20261216.csv.bak", nullptr},
    {"daily-20261216.txt", nullptr},
    {"Daily-20261216.csv", nullptr},
    {"daily-2026-12-16.csv", nullptr},
    {"backuplog.csv", nullptr},
    {"backup-1765000000.csv", nullptr},
    {"", nullptr},
};

TEST(LogViewerRowsTest, OnlyDailyLogsOfRealDaysAreOffered) {
  for (const DayCase& c : kDayCases) {
    // Starts with a wrong value, so an accepted name passes only if the call really writes the
    // day.
    std::string day = "untouched";
    EXPECT_EQ(DayOfOperationLogFile(c.fileName, day), c.day != nullptr) << c.fileName;
    // The guard is needed: comparing a std::string with a null pointer is undefined.
    if (c.day != nullptr) {
      EXPECT_EQ(day, c.day) << c.fileName;
    }
  }
  std::string day;
  EXPECT_FALSE(DayOfOperationLogFile(nullptr, day));
}

struct FileCase {
  const char* day;
  const char* fileName;  // null: no file
};

// Single-digit months and days are padded, so "2026-2-3" names daily-20260203.csv; a trailing
// space or slashes refuse the whole text.
const FileCase kFileCases[] = {
    {"2026-12-16", "daily-20261216.csv"},
    {"2024-02-29", "daily-20240229.csv"},
    {"26-12-16", "daily-20261216.csv"},  // a short year counts from 2000
    {"0026-12-16", "daily-00261216.csv"},  // a year written whole stays
    {"2026-2-3", "daily-20260203.csv"},
    {"2026-02-30", nullptr},
    {"2026-12-16 ", nullptr},
    {"2026/12/16", nullptr},
    {"", nullptr},
};

TEST(LogViewerRowsTest, AChosenDayNamesItsDailyLog) {
  for (const FileCase& c : kFileCases) {
    std::string fileName;
    EXPECT_EQ(OperationLogFileOfDay(c.day, fileName), c.fileName != nullptr) << c.day;
    if (c.fileName != nullptr) {
      EXPECT_EQ(fileName, c.fileName) << c.day;
    }
  }
  // Every offered day leads back to its own file.
  for (const DayCase& c : kDayCases) {
    // The year 26 is the case at risk: were "0026-12-16" read as a short year, it would open
    // daily-20261216.csv, the file of another day.
    std::string day;
    std::string fileName;
    if (!DayOfOperationLogFile(c.fileName, day)) continue;
    ASSERT_TRUE(OperationLogFileOfDay(day.c_str(), fileName)) << day;
    EXPECT_EQ(fileName, c.fileName);
  }
}

}  // namespace

// The backup vault usage figures: compression, the pies' shares and the
// five lines.
#include "monitor/dialogs/VaultStatsFigures.h"

#include <gtest/gtest.h>

#include "backup/block/BackupStats.h"

namespace {

constexpr int64 kMB = 1024 * 1024;

TEST(VaultStatsFiguresTest, CompressionAndShares) {
  struct Case {
    int64 stored;
    int64 source;
    int percent;
  };
  const Case kCases[] = {
      {100, 300, 67},  // a third stored
      {0, 0, 0},       // an empty vault saved nothing
      {10, 0, 0},      // nothing to compare with: never negative
      {400, 300, 0},   // blocks larger than their sources
      {300, 300, 0},   {0, 300, 100}, {299, 300, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ComputeCompressionPercent(c.stored, c.source), c.percent) << c.stored << "/" << c.source;
  }

  struct Shares {
    int64 a;
    int64 b;
    ChartShares shares;
  };
  const Shares kShares[] = {
      {600 * kMB, 200 * kMB, {75, 25}}, {0, 0, {0, 0}},     {1, 2, {33, 66}},
      {5, 0, {100, 0}},                 {-5, 2, {-500, 200}},
  };
  for (const Shares& s : kShares) EXPECT_EQ(ComputeChartShares(s.a, s.b), s.shares) << s.a << "," << s.b;
}

TEST(VaultStatsFiguresTest, TheFiveLines) {
  BackupStats stats;
  stats.currentBackupFiles = 1234;
  stats.oldBackupFiles = 5;
  stats.currentBackupTotalSize = 600 * kMB;
  stats.oldBackupTotalSize = 200 * kMB;
  stats.currentBackupBlockSize = 300 * kMB;
  stats.oldBackupBlockSize = 250 * kMB;
  stats.garbageSize = 10 * kMB;
  const auto lines = VaultStatsLines(stats);
  EXPECT_EQ(lines[0], "Total size of current files: 600 MB (1,234 files)");
  EXPECT_EQ(lines[1], "Total size of deleted & updated files: 200 MB (5 files)");
  EXPECT_EQ(lines[2], "Total storage used for current files: 300 MB (50% compression)");
  EXPECT_EQ(lines[3], "Total storage used for deleted & updated files: 250 MB (0% compression)");
  EXPECT_EQ(lines[4], "Total storage used by Backup Vault: 560 MB (30% compression)");

  // A vault the service does not know: zeros.
  const auto empty = VaultStatsLines(BackupStats());
  EXPECT_EQ(empty[0], "Total size of current files: 0 bytes (0 files)");
  EXPECT_EQ(empty[4], "Total storage used by Backup Vault: 0 bytes (0% compression)");
  // A first backup: nothing deleted or updated yet, so nothing of it saved.
  stats.oldBackupFiles = 0;
  stats.oldBackupTotalSize = 0;
  stats.oldBackupBlockSize = 0;
  EXPECT_EQ(VaultStatsLines(stats)[3], "Total storage used for deleted & updated files: 0 bytes (0% compression)");
}

}  // namespace

/*
 * Formats the sizes and counts of a BackupStats as text and works out the percentages shown with
 * them. VaultStatsLines builds on ComputeCompressionPercent, while ComputeChartShares stands apart
 * for the pie. All arithmetic is on whole numbers and nothing is kept between calls.
 */
#include "monitor/dialogs/VaultStatsFigures.h"

#include <cstdio>

#include "backup/block/BackupStats.h"
#include "foundation/system/TamberTime.h"

namespace {

std::string Size(int64 size) { return static_cast<const char*>(FormatByteSize(size, false)); }
std::string Count(int64 count) { return static_cast<const char*>(FormatThousands(count < 0 ? 0 : count)); }

}  // namespace

int ComputeCompressionPercent(int64 stored, int64 source) {
  // Nothing to compress compressed nothing: "0 bytes (100% compression)"
  // for the empty part of a vault would boast of a saving never made.
  if (source <= 0) return 0;
  // Stored 150 of source 100 gives -50, which becomes 0; a negative stored size would give more
  // than 100 and is cut to 100.
  int64 c = 100 - (stored * 100 / source);
  if (c < 0) c = 0;
  if (c > 100) c = 100;
  return static_cast<int>(c);
}

ChartShares ComputeChartShares(int64 a, int64 b) {
  int64 t = a + b;
  // Avoids dividing by zero: two empty parts give 0 and 0. Truncation can leave the sum short, as
  // 1 and 2 give 33 and 66.
  if (t <= 0) t = 1;
  return ChartShares{a * 100 / t, b * 100 / t};
}

std::array<std::string, 5> VaultStatsLines(const BackupStats& stats) {
  // Garbage takes storage but has no source size, so it lowers the vault's compression: blocks of
  // 30 and 10 with 10 garbage, against a source of 100, give 50, not 60.
  const int64 vault = stats.currentBackupBlockSize + stats.oldBackupBlockSize + stats.garbageSize;
  const int64 source = stats.currentBackupTotalSize + stats.oldBackupTotalSize;
  auto percent = [](int value) { return std::to_string(value) + "%"; };
  return {
      "Total size of current files: " + Size(stats.currentBackupTotalSize) + " (" + Count(stats.currentBackupFiles) +
          " files)",
      "Total size of deleted & updated files: " + Size(stats.oldBackupTotalSize) + " (" +
          Count(stats.oldBackupFiles) + " files)",
      "Total storage used for current files: " + Size(stats.currentBackupBlockSize) + " (" +
          percent(ComputeCompressionPercent(stats.currentBackupBlockSize, stats.currentBackupTotalSize)) +
          " compression)",
      "Total storage used for deleted & updated files: " + Size(stats.oldBackupBlockSize) + " (" +
          percent(ComputeCompressionPercent(stats.oldBackupBlockSize, stats.oldBackupTotalSize)) + " compression)",
      "Total storage used by Backup Vault: " + Size(vault) + " (" +
          percent(ComputeCompressionPercent(vault, source)) + " compression)",
  };
}

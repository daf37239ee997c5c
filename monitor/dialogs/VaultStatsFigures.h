// The figures of the backup vault usage window apart from the window: the
// compression of stored against source sizes, the two shares of a pie
// chart, and the five lines of text.
//
// Thread rule: any thread. Never throws except an allocation failure.
#pragma once

#include <array>
#include <string>

#include "foundation/TamberTypes.h"

class BackupStats;

// 100 - stored * 100 / source (the division truncating), limited to
// 0..100: a third stored is 67, more than the source 0; no source (an empty
// vault, or no deleted files yet) 0.
int ComputeCompressionPercent(int64 stored, int64 source);

// The pie's two shares in percent: a * 100 / t and b * 100 / t with
// t = a + b (1 when 0 or less), truncating.
struct ChartShares {
  int64 first = 0;
  int64 second = 0;
  bool operator==(const ChartShares&) const = default;
};
ChartShares ComputeChartShares(int64 a, int64 b);

// The five lines in display order (current files, old files, current
// storage, old storage, vault storage), UTF-8, with a single "&".
std::array<std::string, 5> VaultStatsLines(const BackupStats& stats);

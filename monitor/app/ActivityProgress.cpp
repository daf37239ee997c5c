/*
 * Turns the raw counters of a running operation into what a panel shows at one refresh.
 * ComputeActivityProgress keeps no state: it limits the done amount to the total, then builds an
 * elapsed-time line when the total is unknown, or a percentage, amounts, rate and time estimate
 * when it is known. KeptProgress is the part with memory: it holds the highest amount of the
 * current phase between refreshes, so its result depends on the calls before.
 */
#include "monitor/app/ActivityProgress.h"

#include <algorithm>
#include <cstdio>

#include "disk/OperationTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/system/TamberTime.h"

namespace {

// The C library's formatting: the amounts need "%.*f" and 64-bit counts.
template <typename... Args>
std::string Printf(const char* format, Args... args) {
  // A longer result is cut to 159 characters plus the terminating null.
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// The clock part appears only below three days: 90061 gives "1 day 1:01:01 remaining", while
// 300000 gives just "3 days remaining".
std::string RemainingText(int32 secs) {
  const int days = secs / 86400;
  const int hours = (secs % 86400) / 3600;
  const int minutes = (secs % 3600) / 60;
  const int seconds = secs % 60;
  std::string text;
  if (days > 0) text += static_cast<const char*>(CStr::FromFormat("%d day%s ", days, days > 1 ? "s" : ""));
  if (days < 3 && hours > 0) text += static_cast<const char*>(CStr::FromFormat("%d:", hours));
  if (days < 3) text += static_cast<const char*>(CStr::FromFormat("%02d:%02d ", minutes, seconds));
  return text + "remaining";
}

}  // namespace

// With a total of 100, progress 40 and then 30 returns 40 both times; if the total changes to 200
// along with that 30, the result is 30.
int64 KeptProgress::Next(int64 progress, int64 maximum, int flags) {
  if (maximum != maximum_ || flags != flags_) {
    maximum_ = maximum;
    flags_ = flags;
    done_ = progress;
    return progress;
  }
  done_ = std::max(done_, progress);
  return done_;
}

ActivityProgress ComputeActivityProgress(int elapsed, int64 progress, int64 maximum, bool isCacheWrite, int flags,
                                         bool isBackupPanel, bool showRemaining) {
  ActivityProgress out;
  int64 done = std::max<int64>(progress, 0);
  if (maximum > 0 && done > maximum) done = maximum;
  if (maximum <= 0) {
    out.pulse = true;
    if (elapsed > 120) {
      out.text = static_cast<const char*>(CStr::FromFormat("%d minutes elapsed", elapsed / 60));
    } else if (elapsed >= 2) {
      out.text = static_cast<const char*>(CStr::FromFormat("%d seconds elapsed", elapsed));
    }
    if (done > 0) {
      const CStr amount = (flags & kOpFlagBytes) != 0 ? FormatByteSize(done, false) : FormatThousands(done);
      out.text += static_cast<const char*>(CStr::FromFormat(" (%s)", static_cast<const char*>(amount)));
    }
    return out;
  }
  // The division truncates, so 100 appears only once done equals the total: 999 of 1000 gives 99.
  out.percent = static_cast<int>(done * 100 / maximum);
  std::string remaining;
  // A zero done amount would divide by zero below. The estimate assumes the average speed so far:
  // 25 of 100 done in 10 seconds leaves 75 * 10 / 25 = 30 seconds.
  if (showRemaining && elapsed >= 5 && done != 0) {
    // The estimate is kept in 32 bits as the panel always has; a wait that
    // long is shown in days anyway.
    const int32 secs = static_cast<int32>((maximum - done) * elapsed / done);
    out.remainingSeconds = secs;
    remaining = RemainingText(secs);
  }
  if ((flags & kOpFlagBytes) != 0) {
    double divisor = 1;
    const char* unit = "";
    int doneDecimals = 0;
    int maxDecimals = 0;
    // The total alone picks the unit, so both amounts share it: 786432 of 1572864 bytes reads
    // "0.75/1.50 MB (50%) ".
    if (maximum > 1073741824) {
      divisor = 1073741824.0, unit = "GB", doneDecimals = 4, maxDecimals = 1;
    } else if (maximum > 1048576) {
      divisor = 1048576.0, unit = "MB", doneDecimals = 2, maxDecimals = 2;
    } else if (maximum > 1024) {
      divisor = 1024.0, unit = "KB";
    }
    out.text = Printf("%.*f/%.*f %s (%d%%) ", doneDecimals, static_cast<double>(done) / divisor, maxDecimals,
                      static_cast<double>(maximum) / divisor, unit, out.percent);
    if ((flags & kOpFlagRate) != 0) {
      // Whole KB per second times 8, averaged over the entire run: 10 MB in 5 seconds is 10240 / 5
      // * 8 = 16384. The lower bound of 1 avoids dividing by zero in the first second.
      const int64 rate = ((done >> 10) / std::max(elapsed, 1)) * 8;
      out.text += static_cast<const char*>(CStr::FromFormat("transferred at %d kbps ", static_cast<int>(rate)));
    }
  } else {
    out.text = Printf("%lld/%lld (%d%%) ", static_cast<long long>(done), static_cast<long long>(maximum), out.percent);
  }
  if (!remaining.empty()) {
    out.text += remaining;
    // Tested only when an estimate exists, so the -1 default is never compared. An estimate of
    // exactly the limit, 28800 seconds on a backup panel, shows no link.
    out.showHelpLink = (isBackupPanel || isCacheWrite) &&
                       out.remainingSeconds > static_cast<int64>(HelpLinkHours(isBackupPanel)) * 3600;
  }
  return out;
}

// What an activity panel shows for one refresh of a running operation: the
// gauge's percentage (or a pulse when the total is unknown), the progress
// line and whether the long-wait help link is due.
//
// Thread rule: pure; any thread.
#pragma once

#include <string>

#include "foundation/TamberTypes.h"

struct ActivityProgress {
  bool pulse = false;   // no total: the gauge pulses
  int percent = 0;      // 0..100 when not pulsing
  std::string text;     // the progress line
  int64 remainingSeconds = -1;  // -1: no estimate
  bool showHelpLink = false;    // the estimate is beyond the panel's limit
};

// elapsed in seconds; flags are the operation type's display flags; a
// backup panel's help limit is 8 hours, any other's 1 hour, and only backup
// panels and cache writes ever show the link. Without showRemaining the line
// carries no time estimate (a part of a run whose own row gives the run's).
ActivityProgress ComputeActivityProgress(int elapsed, int64 progress, int64 maximum, bool isCacheWrite, int flags,
                                         bool isBackupPanel, bool showRemaining = true);

// The done amount one panel shows: within one phase of its operation (the
// same total in the same unit) never less than it showed before, so that a
// count the service revises down (a part sent again) does not make the run
// look as if it went back. A new total starts a new phase.
class KeptProgress {
 public:
  int64 Next(int64 progress, int64 maximum, int flags);

 private:
  int64 maximum_ = -1;
  int flags_ = -1;
  int64 done_ = 0;
};

// The help link's limit in hours for a panel.
inline int HelpLinkHours(bool isBackupPanel) { return isBackupPanel ? 8 : 1; }

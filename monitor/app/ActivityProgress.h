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
// panels and cache writes ever show the link.
ActivityProgress ComputeActivityProgress(int elapsed, int64 progress, int64 maximum, bool isCacheWrite, int flags,
                                         bool isBackupPanel);

// The help link's limit in hours for a panel.
inline int HelpLinkHours(bool isBackupPanel) { return isBackupPanel ? 8 : 1; }

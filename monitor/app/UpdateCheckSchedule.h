// When the monitor looks for a newer program: at the first think pass of a
// run in which the service is online, whatever the period, then every
// "updater.check_period" seconds (default a day) after "updater.last_check".
//
// Thread rule: GUI thread only (the think pass). Never throws.
#pragma once

#include "foundation/TamberTypes.h"

class GenericConfiguration;

class UpdateCheckSchedule {
 public:
  // True when a periodic check is due now; it then counts as the run's
  // first check. allowed is false in standalone mode; online is the
  // service's cached online state; dialogShown when the update dialog is
  // open. The caller stores now as "updater.last_check" before it checks.
  bool IsDue(const GenericConfiguration& settings, int64 now, bool allowed, bool online, bool dialogShown);

 private:
  bool firstCheck_ = true;
};

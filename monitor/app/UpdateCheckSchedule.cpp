/*
 * Decides from stored settings whether an update check is due.
 */
#include "monitor/app/UpdateCheckSchedule.h"

#include "config/GenericConfiguration.h"

bool UpdateCheckSchedule::IsDue(const GenericConfiguration& settings, int64 now, bool allowed, bool online,
                                bool dialogShown) {
  if (!allowed || !online) return false;
  const int64 last = settings.GetInt("updater.last_check", 0);
  const int64 period = settings.GetInt("updater.check_period", 86400);
  if (dialogShown) return false;
  // With last 1000 and period 86400, due from 87400 on; the refusals above leave firstCheck_ set.
  if (!firstCheck_ && now < last + period) return false;
  firstCheck_ = false;
  return true;
}

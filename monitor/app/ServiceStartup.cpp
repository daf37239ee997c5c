/*
 * Picks the backup jobs a command line asks for and works out when to tell the user that the
 * service is down. ServiceStartWatch turns repeated looks into two times: Observe stores them and
 * Advice only compares them, so a look has to be recorded before the advice can reflect it. The
 * installed units then choose the text, and only a per-user unit leads to the offer that
 * StartUserService carries out.
 */
#include "monitor/app/ServiceStartup.h"

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/port/ServiceControl.h"

std::vector<std::pair<int, int>> BackupsToStart(GlobalConfig& config, bool startAll,
                                                const std::vector<std::string>& names) {
  std::vector<std::pair<int, int>> wanted;
  if (!startAll && names.empty()) return wanted;
  for (BucketConfig* bucket = config.buckets.GetFirst(); bucket != nullptr; bucket = config.buckets.GetNext(bucket)) {
    for (BackupJobConfig* job = bucket->backupJobs.GetFirst(); job != nullptr; job = bucket->backupJobs.GetNext(job)) {
      if (!job->enabled.GetValue()) continue;
      const std::string name = static_cast<const char*>(job->jobName.GetValue());
      const std::string guid = static_cast<const char*>(job->backupJobGUID.GetValue());
      // A flag rather than a push per match, so a job matched by two names, or by both its name
      // and its GUID, is still added once. A name that matches no enabled job is dropped without
      // notice.
      bool asked = startAll;
      for (const std::string& n : names) asked = asked || n == name || n == guid;
      if (asked) wanted.emplace_back(bucket->bucketID.GetValue(), job->backupJobID.GetValue());
    }
  }
  return wanted;
}

void ServiceStartWatch::Observe(int64 now, bool connecting, bool statusFileFound) {
  last_ = now;
  // One look that is not connecting, or that finds a status file, clears the timer, so the delay
  // must pass in an unbroken run of failed looks.
  if (!connecting || statusFileFound) {
    since_ = -1;
    return;
  }
  // Keeps the first failed look: with looks at 100, 105 and 110, since_ stays 100 and the advice
  // appears at 110.
  if (since_ < 0) since_ = now;
}

ServiceAdvice ServiceStartWatch::Advice(const InstalledUnits& units) const {
  ServiceAdvice advice;
  // Measured to the last look, not to a clock; after Restarted the difference starts again near
  // zero and the advice hides.
  if (since_ < 0 || last_ - since_ < kAdviceDelay) return advice;
  advice.show = true;
  advice.heading = "The Orvane Service is not running.";
  if (units.user) {
    // The user's own service: starting it needs no privilege.
    advice.detail = "Click Start Service to start it for your account.";
    advice.offerStart = true;
  } else if (units.system) {
    advice.detail = std::string("An administrator can start it with: sudo systemctl start ") + kSystemServiceUnit;
  } else {
    advice.detail = "No Orvane service is installed on this computer; install one and start it.";
  }
  return advice;
}

ServiceAdvice PortHeldByOtherAccountAdvice() {
  ServiceAdvice advice;
  advice.show = true;
  advice.heading = "A program of another account holds the Orvane Service's port.";
  advice.detail = "Orvane sends it nothing and connects once the Orvane Service runs again.";
  return advice;
}

CommandOutcome StartUserService() {
  CommandOutcome outcome;
  outcome.exitCode = port::StartUserServiceUnit(kUserServiceUnit, outcome.output);
  return outcome;
}

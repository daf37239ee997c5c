// The parts of the service's start-up from the monitor that need no window:
// which backup jobs the command line asked to start, and what the monitor
// tells a user whose service does not run.
//
// A service that does not run leaves no status file. After kAdviceDelay
// seconds of connecting without one, the connecting row adds "The Orvane
// Service is not running." and what to do: a per-user service
// ("orvane-user.service", under `systemctl --user`) the monitor starts
// itself at the user's click; the system service ("orvane.service") needs an
// administrator, so the row names the command instead. The monitor never
// asks for root.
//
// Thread rule: ServiceStartWatch is used by one thread (the GUI thread);
// the functions are pure except StartUserService, which blocks until
// systemctl ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/TamberTypes.h"

class GlobalConfig;

// The (bucketID, backupJobID) of every enabled job of every online disk that
// the command line asks for: all of them with startAll, else those whose
// jobName or backupJobGUID is one of names (exact, case-sensitive). In the
// configuration's order, each job once.
std::vector<std::pair<int, int>> BackupsToStart(GlobalConfig& config, bool startAll,
                                                const std::vector<std::string>& names);

// The service units installed on this computer.
struct InstalledUnits {
  bool user = false;    // orvane-user.service in a user unit folder
  bool system = false;  // orvane.service in a system unit folder
};

inline constexpr const char kUserServiceUnit[] = "orvane-user.service";
inline constexpr const char kSystemServiceUnit[] = "orvane.service";

// What the connecting row adds while the service does not run.
struct ServiceAdvice {
  bool show = false;
  std::string heading;  // "The Orvane Service is not running."
  std::string detail;   // what to do
  bool offerStart = false;  // the "Start Service" button
};

// What the connecting row says while a program of another account holds
// the service's port: the monitor sends it nothing and waits.
ServiceAdvice PortHeldByOtherAccountAdvice();

class ServiceStartWatch {
 public:
  static constexpr int64 kAdviceDelay = 10;

  // One look (now in seconds of any steady clock): whether the monitor is
  // still connecting and whether a status file is there.
  void Observe(int64 now, bool connecting, bool statusFileFound);
  // The advice at the last look, for the units installed.
  ServiceAdvice Advice(const InstalledUnits& units) const;
  // The user asked to start the service: the advice waits another delay.
  void Restarted(int64 now) { since_ = now; }

 private:
  int64 since_ = -1;  // first look without a status file; -1 none
  int64 last_ = 0;
};

// Runs `systemctl --user start orvane-user.service` (systemctl as PATH finds
// it); its exit code (-1 when it could not run) and what it wrote.
struct CommandOutcome {
  int exitCode = -1;
  std::string output;
};
CommandOutcome StartUserService();

// The desktop monitor's own command-line switches.
//
// Comparisons are exact and case-sensitive; only "--servicePort=" is a
// prefix. Arguments that match no switch are ignored, so that the process
// entry's own switches pass through unharmed.
//
// Thread rule: plain functions on the caller's data. Never throws.
#pragma once

#include <string>
#include <vector>

struct MonitorSwitches {
  // 3 after "--standalone", 5 after "--test"; -1 leaves the mode alone.
  int mode = -1;
  // The service's XML-RPC port ("--servicePort=<n>"); -1 when not given.
  int servicePort = -1;
  bool startAllBackups = false;
  // Job names or GUIDs, one per "--startbackup".
  std::vector<std::string> backupsToStart;
  // Minutes before the monitor ends by itself; 0 never.
  int exitDelayMinutes = 0;
  bool bypassInstanceCheck = false;
};

// Applies the switches of args (args[0] is the program) to switches. False
// when the monitor must end instead of starting: the help was asked for or a
// switch is wrong; errorText then holds what goes to standard error, with
// its line ends.
bool ParseMonitorCommandLine(const std::vector<std::string>& args, MonitorSwitches& switches,
                             std::string& errorText);

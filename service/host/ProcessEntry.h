// The process entry of OrvaneMonitor: prepares the process-wide libraries,
// reads the command line into ProcessOptions, runs the one mode it asks for
// and releases the libraries before the process ends.
//
// On this platform both service words run the service in the foreground as
// a daemon (systemd starts it as a unit of Type=notify): SIGTERM and SIGINT
// stop it as a stop from the service manager does, and the manager is told
// "READY=1" after the first start-up attempt and "STOPPING=1" when the stop
// begins. The service runs with umask 077: what it makes is its account's
// alone unless made with an explicit mode for others. Without a mode switch
// the program is the desktop monitor; a build without it ends such a start
// with kExitModeUnavailable.
#pragma once

// Exit codes of the process.
enum ProcessExitCode {
  kExitOK = 0,
  // The service could not run: another instance, an owner that cannot be
  // resolved, a manager that cannot be made.
  kExitServiceFailed = 1,
  // A mode this build cannot run (the desktop monitor).
  kExitModeUnavailable = 2,
};

// The desktop monitor's entry: the program registers it before
// RunOrvaneMonitor when the monitor is linked in (the host is built without
// the toolkit). Runs the monitor's event loop and returns its exit code.
using MonitorEntry = int (*)(int argc, char** argv);
void RegisterMonitorEntry(MonitorEntry entry);

// Runs the program with its command line (argv[0] is the program). Main
// thread; returns the process's exit code.
int RunOrvaneMonitor(int argc, char** argv);

// Where the desktop monitor finds the service it drives: the status file
// that a running service keeps in its run-time folder, and whether a service
// is installed at all.
//
// The per-user service keeps its files in $XDG_RUNTIME_DIR/orvane; the
// system service in /run/orvane. The user's own service wins when both run.
//
// Thread rule: plain functions; safe from any thread. Never throws.
#pragma once

#include <string>

#include "monitor/app/ServiceStartup.h"

struct ServiceStatus {
  std::string path;  // the status file read
  int code = 0;      // 1 running, 3 unconfigured, 4 could not bind, ...
  int port = 0;
};

// The status file's folders in the order they are tried.
std::string UserServiceRuntimeDirectory();   // "" without XDG_RUNTIME_DIR
std::string SystemServiceRuntimeDirectory();  // "/run/orvane"

// Reads the first complete status file; false when none is there (no
// service running, or one still writing its first status). A status file
// counts only when root or this account owns it, in a folder that no other
// account can write.
bool FindServiceStatus(ServiceStatus& status);

// True when a status file exists or systemd has a unit of the service: the
// system unit "orvane.service" or the per-user "orvane-user.service".
bool IsServiceInstalled();

// Which of the two units systemd has, from the folders it reads units from.
InstalledUnits FindInstalledServiceUnits();

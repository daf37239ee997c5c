// The manager as the service host sees it: what the host, the entry methods
// and the status snapshot of "GetEvents" ask of it, and the events sink
// through which it reports. The manager itself answers the "mgr." calls as
// a TXRCallable.
//
// Ownership: the service object holds the current manager by shared
// pointer, and so does the dispatcher's table while the manager has a
// handle; a request that is using a manager keeps it alive after the
// service has replaced it ("ClearConfig") or revoked it (shutdown).
//
// Thread rule: every operation may be called from any HTTP worker at once;
// the manager serialises its own work. Failures are OVExceptions, which
// travel to the monitor as faults.
#pragma once

#include <memory>

#include "backup/jobs/BackupJobEvents.h"
#include "config/IOVLogger.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "manager/OrvaneManagerEvents.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "rpc/TXRCallable.h"

class IOVManager : public TXRCallable {
 public:
  // ---- Life cycle (the service object) ----
  // Loads the settings file with password; true when a configuration is
  // loaded afterwards. Throws the settings errors (30, 31, 40, 75).
  virtual bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                          const char* overrideFileName) = 0;
  // Starts the online disks, jobs and drives; throws on failure.
  virtual void Startup() = 0;
  // Stops them; never throws.
  virtual void Shutdown() = 0;
  // The manager's periodic work; the service's think loop calls it.
  virtual void Think(int64 now) = 0;

  // ---- Entry methods and status ----
  virtual bool IsConfigured() = 0;
  virtual bool IsActive() = 0;
  // Whether the disks, jobs and drives are started (by the service's own
  // start or by a client's "mgr.Startup").
  virtual bool IsStarted() { return false; }
  // A new copy of the configuration in use (null when none is loaded).
  virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
  // Copies the settings file to a numbered backup copy. True when the copy
  // was made or there is no settings file to copy; false when a file exists
  // and could not be copied ("ClearConfig" then deletes nothing).
  virtual bool BackupConfig() = 0;
  // Deletes the settings file; failures are only logged.
  virtual void DeleteConfig() = 0;
  // False when a scheduled job with a next run above 0 was found (time and
  // name of the earliest); true otherwise.
  virtual bool GetNextBackupJobInfo(int64& nextTime, CStr& jobName) = 0;
  // Null when the backup log's modification time equals lastModified; else
  // stores the log's time in lastModified and returns its latest backup
  // entry (null when it has none). The caller owns the entry.
  virtual std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int64& lastModified) = 0;
  // New reports of bucketID's running and queued operations (0: those not
  // tied to an online disk).
  virtual std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) = 0;
  virtual std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) = 0;
};

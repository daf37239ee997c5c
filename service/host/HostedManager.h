// The manager as the service host sees it, and the registration through which
// the manager's code hands the host its factory.
//
// The service object owns the one manager of the process: it creates it
// through the registered factory, loads its configuration, starts it once
// the computer is online, drives its Think, and shuts it down and deletes it
// when it replaces it or stops. The entry methods ("Hello", "GetEvents",
// "ClearConfig") read its state through the same interface, and the
// dispatcher routes "mgr." calls to it as a TXRCallable.
//
// Thread rule: the manager serialises its own operations (every operation
// may be called from the think loop and from HTTP workers at once), except
// that Shutdown and destruction run only after the think loop has stopped
// calling it.
#pragma once

#include "backup/jobs/BackupJobEvents.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "rpc/TXRCallable.h"

class DeletedFileList;
class GlobalConfig;
class OVException;
class OperationReport;
struct _BackupLog;

// Where the manager sends its events: the service's event queue (the
// entry-method object) in the service, the monitor application in
// standalone mode. Called on the manager's own threads; the receiver copies
// what it keeps (except the two objects of backupFileList, which it owns).
class OrvaneManagerEvents : public BackupJobEvents {
 public:
  virtual void configurationChanged() = 0;
  virtual void debugPrint(const char* text) = 0;
  // severity: 1 warning, 2 error, other values informational. exception may
  // be null and stays the caller's.
  virtual void exception(int severity, const OVException* exception, const char* description) = 0;
  virtual void clearException(int activityId) = 0;
  virtual void mapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) = 0;
  virtual void unmapDrive(const char* path) = 0;
  virtual void fileSync(const char* path, int fse, int fso) = 0;
  virtual void refreshSyncFolderIcon(const char* path) = 0;
  virtual void moveToTrashOrDelete(const char* path) = 0;
  virtual void showConfiguration(int page) = 0;
};

// What the manager asks of its creator.
class OrvaneManagerDelegate {
 public:
  // The proxy server put into a new empty configuration ("" for none).
  virtual CStr GetDefaultServerName() = 0;

 protected:
  ~OrvaneManagerDelegate() = default;
};

// The manager's operations that the host and its entry methods use. Failures
// are OVException unless an operation says otherwise.
class IHostedManager : public TXRCallable {
 public:
  // Loads the settings file (overrideFileName null: the default one) with
  // the settings password; true when a configuration is loaded.
  virtual bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                          const char* overrideFileName) = 0;
  // A new copy of the configuration in use, or null when none is loaded.
  // The caller deletes it.
  virtual GlobalConfig* GetActiveConfiguration() = 0;
  // Starts the online disks, jobs and drives; throws on failure.
  virtual void Startup() = 0;
  // Stops everything Startup started; never throws. Safe when never started.
  virtual void Shutdown() = 0;
  // The periodic work, with the current Unix time.
  virtual void Think(int64 now) = 0;
  virtual bool IsActive() = 0;
  virtual bool IsConfigured() = 0;
  // Deletes the settings file; failures are only logged.
  virtual void DeleteConfig() = 0;
  // Copies the settings file to a numbered backup copy; failures are only
  // logged.
  virtual void BackupConfig() = 0;
  // False when a scheduled job was found (its next run and name are given),
  // true otherwise.
  virtual bool GetNextBackupJobInfo(int64& nextRun, CStr& jobName) = 0;
  // Null when the backup log's modification time equals modifiedTime;
  // otherwise stores the new time and returns the newest entry (the caller
  // deletes it).
  virtual _BackupLog* GetLastBackupLogEntry(int64& modifiedTime) = 0;
  // New reports the caller deletes; bucketID 0 for operations not tied to an
  // online disk.
  virtual OperationReport* GetActiveOperationReport(int bucketID) = 0;
  virtual OperationReport* GetPendingOperationReport(int bucketID) = 0;
};

// Creates a manager reporting to events and asking delegate (both outlive
// it). The caller owns the result. May throw OVException.
using OrvaneManagerFactory = IHostedManager* (*)(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);

// Registers the factory every later service object uses (null removes it).
// Called on the main thread before any service object is created.
void RegisterManagerFactory(OrvaneManagerFactory factory);

// The registered factory, or null.
OrvaneManagerFactory GetManagerFactory();

// Creates a manager through the registered factory; null when none is
// registered (a service without a manager still answers its entry methods).
IHostedManager* CreateHostedManager(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);

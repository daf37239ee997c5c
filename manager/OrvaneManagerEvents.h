// What the manager reports and asks of the object that created it (the
// service's events proxy and the service object). They live here, below the
// service, so that the manager can be built and tested without it; the
// service implements them.
#pragma once

#include "backup/jobs/BackupJobEvents.h"
#include "foundation/strings/CStr.h"

class OVException;

// Where the manager reports what happened. The service queues each event
// for the monitor's next poll. Called on the manager's threads; an
// implementation must not call back into the manager.
class OrvaneManagerEvents : public BackupJobEvents {
 public:
  // The configuration changed; the monitor reloads it.
  virtual void configurationChanged() = 0;
  // A line for the monitor's debug window.
  virtual void debugPrint(const char* text) = 0;
  // An error report (type 1 warning, 2 error, other informational); the
  // exception stays the caller's.
  virtual void exception(int type, const OVException* exception, const char* description) = 0;
  // The error entry with this id is resolved.
  virtual void clearException(int id) = 0;
  virtual void mapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) = 0;
  virtual void unmapDrive(const char* path) = 0;
  virtual void fileSync(const char* path, int fse, int fso) = 0;
  virtual void refreshSyncFolderIcon(const char* path) = 0;
  virtual void moveToTrashOrDelete(const char* path) = 0;
  virtual void showConfiguration(int sc) = 0;
};

// What the manager asks of its creator.
class OrvaneManagerDelegate {
 public:
  virtual ~OrvaneManagerDelegate() = default;
  // The proxy server of a new empty configuration ("" for none).
  virtual CStr GetDefaultServerName() = 0;
};

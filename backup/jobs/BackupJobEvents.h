// BackupJobEvents: where the results of a backup job's work go (the
// manager's event sink; the service sends them on to the monitor).
//
// Thread rule: called on the thread that did the work (a vault manager's
// worker, a legacy job's search thread); an implementation hands the data
// over to its own thread.
#pragma once

#include "foundation/TamberTypes.h"

class BackupThreadSearchData;
class DeletedFileList;

class BackupJobEvents {
 public:
  virtual ~BackupJobEvents() = default;
  // The result of a backup search: what a backup would store (found) and
  // what vanished since the last one (deleted). The receiver owns both from
  // the call on and deletes them by their exact types.
  virtual void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID,
                              int backupJobID, int32 notifyParameter) = 0;
};

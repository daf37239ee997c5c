// ISyncJobHost: what a sync pass needs of the sync manager that runs it.
// The sync manager of an online disk derives from it; tests give the pass a
// small host of their own that does the same work on the local disk.
//
// Thread rule: the pass calls every operation on the thread that runs it;
// the stop flag is set from any thread. Operations do not throw unless
// stated.
#pragma once

#include <atomic>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class ISyncJobHost {
 public:
  virtual ~ISyncJobHost() = default;

  // Blocks while the program is offline and no stop is requested; returns
  // true when a stop is requested (the pass must end its phase).
  virtual bool WaitUntilOnline() = 0;
  // Hands a local file or folder to the desktop monitor, which moves it to
  // the trash or deletes it. True when it was handed over.
  virtual bool MoveToTrashOrDelete(const char* localPath) = 0;
  // Tells the desktop that path (kind 1 folder, 2 file; origin 1 local)
  // changed its sync state, so that its overlay is drawn again.
  virtual void FileSync(const char* localPath, int kind, int origin) = 0;
  // Tells the disk's drive that a remote path changed (path in drive form,
  // '\' separators; secondPath "" unless a rename; kind as the event
  // actions: 1 modified, 2 removed, 3 renamed, 4 added).
  virtual void NotifyExternalFileChange(const char* path, const char* secondPath, int kind) = 0;
  // Removes the sync database of a local folder (and its companions), or
  // empties and flags it when it cannot be removed. Reports, never throws.
  virtual void DeleteSyncDatabaseFromFolder(const char* localFolder) = 0;
  // A file of localFolder changed while it was uploaded: the uploaded copy
  // may be mixed, so the pass did not record it as in step. The host queues
  // a pass of that folder (remoteFolder its place on the online disk).
  virtual void RequeueFolder(const char* localFolder, const char* remoteFolder) = 0;

  // The mount point of the file system that held localRoot at the end of its
  // last pass, "" when none was recorded. A root that is missing, or empty
  // where its file system is not mounted, is an absent volume rather than
  // a new folder. The host keeps this outside the root: the root's own
  // database is gone with its file system.
  virtual CStr GetRootVolume(const char* localRoot) = 0;
  virtual void SetRootVolume(const char* localRoot, const char* mountPoint) = 0;

  // The stop request of the sync manager (set when it shuts down or goes
  // offline); non-zero stops uploads inside their reads.
  virtual std::atomic<int>& CancelRequested() = 0;
};

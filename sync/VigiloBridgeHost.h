// What the remote change bridge needs of the program's online disks: the
// manager keeps the disks, and the sync engine sits below it, so the bridge
// reaches them through this small interface, addressed by bucketID. The
// manager implements it.
//
// Thread rule: every operation may be called from any thread, also while
// the manager's lock is held by the caller's thread. None blocks on the
// network for longer than a cache expiry takes. Failures stay inside: no
// operation throws.
#pragma once

#include "disk/FileChangeEvent.h"

class IVigiloBridgeHost {
 public:
  virtual ~IVigiloBridgeHost() = default;

  // Whether the program can reach the service (the process's online check).
  virtual bool IsProgramOnline() = 0;

  // A change reported on the disk's channel: expire what the disk's caches
  // hold of event's path and tell the disk's file-change observers. False
  // when the disk does not run (nothing done).
  virtual bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) = 0;
  // Drop what the disk's mounted drive holds in the kernel's caches.
  virtual void FlushDriveCache(int bucketID) = 0;
  // Cancel the disk's running sync pass.
  virtual void CancelSyncOperation(int bucketID) = 0;
  // Expire every sync folder's remote listing and queue every sync folder.
  virtual void ResyncAllFolders(int bucketID) = 0;

  // Register or remove an observer of the disk's file changes (context: the
  // bucketID). Registering again replaces the earlier registration; nothing
  // for a disk that does not run.
  virtual void AddFileChangeObserver(int bucketID, FileChangeObserver* observer) = 0;
  virtual void RemoveFileChangeObserver(int bucketID, FileChangeObserver* observer) = 0;
  // Removes observer from every running disk.
  virtual void RemoveFileChangeObserverFromAll(FileChangeObserver* observer) = 0;
};

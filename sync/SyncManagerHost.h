// ISyncManagerHost: what the sync manager of an online disk needs of the
// online-disk manager that owns it and of the service above. The manager
// lives in a higher layer than the sync engine, so it implements this small
// interface and hands itself to the sync manager it creates.
//
// Thread rule: every operation may be called from the sync manager's
// threads (its pass thread, its watchdog) and from the callers of the sync
// manager's own operations; implementations lock what they touch. None of
// them may call back into the sync manager's Shutdown.
#pragma once

class BucketConfig;

class ISyncManagerHost {
 public:
  // The disk's configuration record as it stands now (not owned; replaced
  // only while the sync manager is shut down). Never null.
  virtual BucketConfig* GetBucketConfig() = 0;
  // Expires the disk's cached listing of one remote folder (no trailing
  // '/'). Failures are the host's to report; nothing is thrown.
  virtual void ExpireCacheForPath(const char* remotePath) = 0;
  // Tells the disk's mounted drive that a path changed (drive form; kind as
  // FileChangeEvent's actions). Nothing is thrown.
  virtual void NotifyExternalFileChange(const char* path, const char* secondPath, int kind) = 0;
  // The service's "fileSync", "refreshSyncFolderIcon" and
  // "moveToTrashOrDelete" events for the monitor. Nothing is thrown.
  virtual void FileSync(const char* path, int fse, int fso) = 0;
  virtual void RefreshSyncFolderIcon(const char* path) = 0;
  virtual void MoveToTrashOrDelete(const char* path) = 0;

 protected:
  ~ISyncManagerHost() = default;
};

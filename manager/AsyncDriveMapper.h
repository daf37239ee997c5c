// AsyncDriveMapper: the manager's drive mapper thread ("AsyncDriveMapper").
// Mapping an online disk puts it into the local WebDAV server under a path
// prefix and, when the disk has a mount path on this platform, mounts the
// disk there: through FUSE (the disk's own drive, BucketManager::MapDrive)
// where the FUSE device opens and "useFileSystemDriver" is on, else the
// served prefix through davfs2 for the service's account; unmapping undoes
// both. Jobs run one at a time in the order they were queued, away from the
// manager's callers, who never wait for a mount helper.
//
// A job carries what the mapping needs, read from the disk's configuration
// under the manager's lock when the job was queued: the job thread never
// reads a configuration that the manager may be replacing. It also holds a
// handle of its BucketManager, so the disk outlives the job.
//
// Ownership: the manager owns the mapper and stops it before the server and
// the disks go. Thread rule: QueueMap, QueueUnmap, WaitUntilIdle and Unlock
// from any thread (the manager's, under its lock); everything else runs on
// the mapper thread. Jobs never take the manager's lock, so a caller
// holding it may wait for the mapper. Nothing here throws to its callers:
// a failed mapping is reported (severity 2) and no "mapDrive" is raised.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TBackgroundWorker.h"

class BucketManager;
class OrvaneAPI;
class OrvaneManager;

struct MapDriveJob : public TamberListLinks<MapDriveJob> {
  enum Kind { kMap = 0, kUnmap = 1 };

  std::shared_ptr<BucketManager> bucketManager;
  int kind = kMap;
  // The disk as the server serves it (the offline queue or the disk).
  OrvaneAPI* workingDisk = nullptr;
  CStr displayName;
  // This platform's mount point: the mount path; empty for none.
  CStr mountPath;
  bool driveMappingAllowed = true;
  bool uploadDsstore = false;
  bool allowOthers = false;
  bool localhostDriveMapping = false;
  int listenPort = 0;
  int bucketID = 0;
};

class AsyncDriveMapper : public TBackgroundWorker<MapDriveJob> {
 public:
  // The thread is started by the manager (StartAsyncThread).
  explicit AsyncDriveMapper(OrvaneManager* manager);
  ~AsyncDriveMapper() override;

  // Take job and queue it.
  void QueueMap(MapDriveJob* job);
  void QueueUnmap(MapDriveJob* job);

  // Waits at most kIdleWaitSeconds for the queued jobs and keeps the queue
  // lock on return: the caller calls Unlock. False on time-out.
  bool WaitUntilIdle();
  static constexpr int kIdleWaitSeconds = 60;

  // The prefix the disk of bucketID is served under, "" while not mapped.
  // Call only while the mapper is idle and locked (WaitUntilIdle), or from
  // the mapper thread.
  CStr GetMountPrefix(int bucketID) const;
  // Where the disk of bucketID is mounted through davfs2, "" when nowhere.
  // Same rule.
  CStr GetMountedPath(int bucketID) const;

  // The folder holding the davfs2 settings of mounts made by this process.
  static CStr SettingsRoot();

 protected:
  void DoWork(MapDriveJob* job) override;

 private:
  struct Mapping {
    CStr prefix;
    std::string mountedPath;
    std::string settingsDirectory;
    // Mounted by the disk's own FUSE drive rather than davfs2.
    bool throughFuse = false;
  };

  void MapDrive(MapDriveJob& job);
  void UnmapDrive(MapDriveJob& job);
  // Mounts the served prefix at the job's mount path; false (reported)
  // when no mount was made.
  bool MountThroughDavfs(MapDriveJob& job, Mapping& mapping);

  OrvaneManager* manager;
  // By bucketID; the mapper thread's own.
  std::map<int, Mapping> mappings;
};

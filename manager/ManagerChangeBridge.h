// ManagerChangeBridge: the manager's side of the remote change bridge. It
// answers what the change proxy and the remote change monitor ask of the
// running online disks (IVigiloBridgeHost), and hands each sync event the
// monitor finds to the disk it belongs to.
//
// It keeps its own list of the running disks, so that none of its calls
// waits for the manager's lock: they come from the change-notification
// client's thread and from directory caches' threads, while the manager may
// hold its lock and wait for those very threads (stopping a disk removes
// observers whose notification is under way).
//
// Ownership: holds the disks weakly; a disk is removed with RemoveDisk
// before the manager waits for the other holders of its handle.
// Thread rule: every operation from any thread. Never throws.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "sync/SyncFsEventsMonitor.h"
#include "sync/VigiloBridgeHost.h"

class BucketManager;

class ManagerChangeBridge : public IVigiloBridgeHost, public SyncFileSystemObserver {
 public:
  // The test of the online state (null: the process's online check).
  using OnlineTest = bool (*)();
  static void SetOnlineTest(OnlineTest test);

  void AddDisk(int bucketID, const std::shared_ptr<BucketManager>& bucket);
  void RemoveDisk(int bucketID);

  bool IsProgramOnline() override;
  bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) override;
  void FlushDriveCache(int bucketID) override;
  void CancelSyncOperation(int bucketID) override;
  void ResyncAllFolders(int bucketID) override;
  void AddFileChangeObserver(int bucketID, FileChangeObserver* observer) override;
  void RemoveFileChangeObserver(int bucketID, FileChangeObserver* observer) override;
  void RemoveFileChangeObserverFromAll(FileChangeObserver* observer) override;

  // A sync-folder change the remote monitor found: handed to the disk of
  // its bucketID; deleted when that disk does not run.
  void OnEvent(void* context, SyncFileSystemEvent* event) override;

 private:
  std::shared_ptr<BucketManager> Find(int bucketID);

  std::mutex lock;
  std::map<int, std::weak_ptr<BucketManager>> disks;
};

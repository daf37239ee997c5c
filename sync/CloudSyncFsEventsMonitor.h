// CloudSyncFsEventsMonitor: the remote-side change monitor of the sync
// engine. It observes the file changes of every online disk that has sync
// folders (changes made through this computer's disk layer and changes
// reported on the disk's channel) and turns each change under a sync
// folder's remote path into a SyncFileSystemEvent (side 2) for its
// observers, the manager, which hands it to the disk's sync manager.
//
// What observers receive: for a change at or below a folder's remote root
// (the root followed by the end or '/', so /sync/ab/x is not in /sync/a),
// the change with recursive set for a modified folder; a move within the
// folder as a rename with its former paths; a move into the folder as an
// addition; a move out of it as a removal of the former path. Changes to
// the engine's temporary files are dropped, and so are paths whose names
// could not be local names.
//
// Ownership: the monitor owns its watch folders; the host is not owned and
// outlives the monitor. Thread rule: see SyncFsEventsMonitor, except that
// the monitor's lock is held only over its watch list: never while a disk's
// observer list is taken (StartWatching, StopWatching, StopAll) nor while
// the observers run (OnEvent converts under it and notifies after), since a
// disk notifies OnEvent with its own list locked.
#pragma once

#include <memory>
#include <vector>

#include "disk/FileChangeEvent.h"
#include "foundation/strings/CStr.h"
#include "sync/SyncFsEventsMonitor.h"
#include "sync/VigiloBridgeHost.h"

// One watched sync folder, owned by the monitor's list.
struct CloudSyncFsEventsWatchFolder {
  int bucketID = 0;
  CStr localRoot;   // directoryName without a trailing '/'
  CStr remoteRoot;  // basePath without a trailing '/'
};

class CloudSyncFsEventsMonitor : public SyncFsEventsMonitor, public FileChangeObserver {
 public:
  // host must not be null (OVException 89 "orvaneDiskManager"). No watch
  // folders; the thread is never started.
  explicit CloudSyncFsEventsMonitor(IVigiloBridgeHost* host);
  // StopAll.
  ~CloudSyncFsEventsMonitor() override;

  // Watches the sync folders of bucket (its earlier folders are replaced)
  // and, when any folder is watched, observes the disk's file changes
  // through the host. Throws OVException 89 "bucket != NULL" for null.
  void StartWatching(BucketConfig* bucket) override;
  // Drops the folders of bucket's bucketID and stops observing that disk.
  // Throws OVException 89 "bucket != NULL" for null.
  void StopWatching(BucketConfig* bucket) override;
  // Stops observing every disk and drops every folder.
  void StopAll() override;

  // One change of disk (int)context; event is owned here and deleted.
  // Never throws but what an observer throws.
  void OnEvent(void* context, FileChangeEvent* event) override;

  // The watch folders in list order (copies). Any thread.
  std::vector<CloudSyncFsEventsWatchFolder> GetWatchFolders();

 protected:
  // Nothing: the monitor works on the notifying threads.
  int ExecuteAsyncThread() override { return 0; }

 private:
  // Appends to *found the events event gives for folder.
  void ConvertForFolder(const CloudSyncFsEventsWatchFolder& folder, const FileChangeEvent& event,
                        std::vector<SyncFileSystemEvent>* found);

  IVigiloBridgeHost* host;
  std::vector<std::unique_ptr<CloudSyncFsEventsWatchFolder>> watchFolders;
};

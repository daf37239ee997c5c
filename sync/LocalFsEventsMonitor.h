// LocalFsEventsMonitor: the local change monitor of an online disk's sync
// folders. One system notification instance (port::TreeChangeWatcher)
// serves every watched folder of the monitor, and one thread
// ("SyncFsEventsMonitor") turns what it reports into SyncFileSystemEvents
// for the observers.
//
// What observers receive: added (4), removed (2, kind 0), modified (1) and
// renamed (3, with the former paths) events for files and folders below the
// sync folders, side 1, recursive 0. Not reported: changes to the sync
// database and its companions (names beginning with ".sync.db"), to the
// engine's temporary files (".$$$syncing$$$", ".$$$restoring$$$",
// ".$$$cs-test$$$"), and attribute or time changes of folders. An entry moved
// out of a sync folder is removed, one moved in is added. When changes were
// lost (the system's queue overflowed, or a folder below a sync folder could
// not be watched) the sync folder itself comes as one folder-modified event
// with recursive set, so that its next pass looks at everything.
//
// Ownership: the monitor owns its watch folders and its watcher; observers
// are not owned. Thread rule: see SyncFsEventsMonitor; RequestStop may be
// called from any thread but the monitor's own.
#pragma once

#include <memory>
#include <vector>

#include "foundation/strings/CStr.h"
#include "sync/SyncFsEventsMonitor.h"

namespace port {
class TreeChangeWatcher;
struct TreeChange;
}  // namespace port

// One watched sync folder, owned by the monitor's list.
struct LocalFsEventsWatchFolder {
  int bucketID = 0;
  CStr localRoot;   // directoryName without a trailing '/'
  CStr remoteRoot;  // basePath without a trailing '/'
  int key = 0;      // its tree in the watcher
};

class LocalFsEventsMonitor : public SyncFsEventsMonitor {
 public:
  // No watch folders, no watcher, thread not started.
  LocalFsEventsMonitor();
  // StopAll.
  ~LocalFsEventsMonitor() override;

  // Stops the thread, appends a watch folder for every sync folder of
  // bucket, then watches all watch folders anew on a new watcher and starts
  // the thread when any is watched. A folder that cannot be watched is
  // dropped from the list with a line at debug level 2; the others are
  // watched. Throws OVException 89 for a null bucket.
  void StartWatching(BucketConfig* bucket) override;
  // Stops the thread, drops the watch folders of bucket's bucketID and
  // watches the rest anew. Throws OVException 89 for a null bucket.
  void StopWatching(BucketConfig* bucket) override;
  // Stops the thread and drops every watch folder and the watcher.
  void StopAll() override;
  // Asks the thread to stop and wakes it.
  void RequestStop() override;

  // The watch folders in list order (copies). Any thread.
  std::vector<LocalFsEventsWatchFolder> GetWatchFolders();

 protected:
  // Waits for changes and notifies the observers until stopped. A failure
  // (also an observer's OVException) is reported as "Error" and ends the
  // thread; watching resumes with the next StartWatching.
  int ExecuteAsyncThread() override;

 private:
  // With the lock held and the thread stopped.
  void OpenAndAssignWatchFolders();
  void ShutdownThreadIfRunning();
  void NotifyChange(const port::TreeChange& change);

  std::vector<std::unique_ptr<LocalFsEventsWatchFolder>> watchFolders;
  // Replaced only while the thread is stopped; the thread reads both
  // members without the lock.
  std::unique_ptr<port::TreeChangeWatcher> watcher;
  int nextKey = 1;
};

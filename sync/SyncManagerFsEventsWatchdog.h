// SyncManagerFsEventsWatchdog: notices sync folders of an online disk that
// disappear (a removable disk unplugged, a network or loop mount taken
// away) and come back. When one returns, its sync manager watches the
// disk's folders anew and queues every folder, so that what changed while
// it was away is synced; the passes that ran meanwhile failed with "not
// available" and were not retried.
//
// A folder is present when it or an ancestor lies on an existing volume, it
// is a folder, and the file system recorded for it after its last pass (when
// one other than "/" was) is mounted: an empty mount-point folder left by an
// unmounted file system is not the folder.
//
// Ownership: the sync manager owns the watchdog and outlives it.
// Thread rule: the thread ("SyncManagerFsEventsWatchdog") calls
// CheckFolders every two seconds; CheckFolders may also be called by the
// owner's tests while the thread does not run. Start and stop are the
// owner's.
#pragma once

#include <mutex>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"

class SyncManager;

class SyncManagerFsEventsWatchdog : public AsyncThread {
 public:
  static constexpr int kCheckIntervalMilliseconds = 2000;

  // Throws OVException 89 for a null manager.
  explicit SyncManagerFsEventsWatchdog(SyncManager* manager);
  ~SyncManagerFsEventsWatchdog() override;

  // Notes every folder (by position) as available.
  void NoteAllAvailable();
  // One look at every folder: a folder that is present again after being
  // missing restarts the watches and queues every folder of the disk; a
  // missing one is noted. True when folders were queued.
  bool CheckFolders();

  // Whether a folder counts as present (see above).
  static bool IsFolderPresent(const char* localRoot);

 protected:
  int ExecuteAsyncThread() override;

 private:
  SyncManager* const manager;
  std::mutex lock;  // available
  std::vector<bool> available;
};

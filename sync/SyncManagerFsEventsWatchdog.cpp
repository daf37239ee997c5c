/*
 * Polls a sync manager's folders and, when one that was missing is there again, has the manager
 * watch and queue them anew. The thread notes the folders as available, then alternates a sleep
 * with one look, in which CheckFolders compares each folder with the flag kept for its position.
 * The lock guards those flags.
 */
#include "sync/SyncManagerFsEventsWatchdog.h"

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/TamberPort.h"
#include "sync/SyncManager.h"
#include "sync/SyncManagerVolumes.h"

namespace {

std::vector<CStr> FolderNames(SyncManager* manager) {
  std::vector<CStr> names;
  BucketConfig* config = manager->GetBucketConfig();
  if (config == nullptr) return names;
  for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr;
       folder = config->syncConfig.GetNext(folder)) {
    names.push_back(folder->directoryName.GetValue());
  }
  return names;
}

}  // namespace

SyncManagerFsEventsWatchdog::SyncManagerFsEventsWatchdog(SyncManager* manager)
    : AsyncThread("SyncManagerFsEventsWatchdog"), manager(manager) {
  if (manager == nullptr) OV_THROW(xAssertFailed, "syncManager != NULL");
}

// The thread uses manager, lock and available, so it has to end here, before these members are
// destroyed and the base destructor runs.
SyncManagerFsEventsWatchdog::~SyncManagerFsEventsWatchdog() { StopAndWait(); }

bool SyncManagerFsEventsWatchdog::IsFolderPresent(const char* localRoot) {
  if (!IsPathOnExistingVolume(localRoot) || !IsDirectoryUTF8(localRoot)) return false;
  const CStr mountPoint = SyncManagerVolumes::GetRecordedSyncRootVolume(localRoot);
  if (mountPoint.IsEmpty() || mountPoint == "/") return true;
  return SyncManagerVolumes::IsMounted(mountPoint);
}

void SyncManagerFsEventsWatchdog::NoteAllAvailable() {
  const size_t count = FolderNames(manager).size();
  std::lock_guard<std::mutex> hold(lock);
  available.assign(count, true);
}

bool SyncManagerFsEventsWatchdog::CheckFolders() {
  const std::vector<CStr> names = FolderNames(manager);
  bool returned = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    // The folder list changes only while the watchdog is stopped; a longer
    // list than noted counts its new folders as available.
    if (available.size() < names.size()) available.resize(names.size(), true);
    for (size_t i = 0; i < names.size(); ++i) {
      const bool present = IsFolderPresent(names[i]);
      // Flags true, false with both folders present now set returned for the second; a folder that
      // stays or goes missing just has its flag written.
      if (present && !available[i]) returned = true;
      available[i] = present;
    }
  }
  if (!returned) return false;
  // The block above has released the lock, so these calls run without it.
  manager->RestartFolderWatches();
  manager->QueueAllFolders(false);
  return true;
}

int SyncManagerFsEventsWatchdog::ExecuteAsyncThread() {
  NoteAllAvailable();
  while (!IsStopRequested()) {
    SleepUnlessStopping(kCheckIntervalMilliseconds);
    // A stop may have been requested during the sleep; this keeps another look from starting then.
    if (IsStopRequested()) break;
    CheckFolders();
  }
  return 0;
}

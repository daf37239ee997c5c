/*
 * Keeps one system watcher and one thread on a list of local folders and passes what they report
 * on to the observers. StartWatching and StopWatching follow one order under the lock: end the
 * thread, drop the watcher, edit the list, then open everything anew and start the thread again.
 * That order matters because the running thread reads the list and the watcher without the lock.
 * The key given to a folder at each opening leads a reported change back to its folder and roots.
 */
#include "sync/LocalFsEventsMonitor.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/ChangeNotification.h"
#include "foundation/port/TamberPort.h"
#include "sync/SyncUtil.h"

namespace {

// "/data//" becomes "/data", while "/" stays as it is because the last character is never cut.
CStr WithoutTrailingSlashes(const CStr& path) {
  CStr result(path);
  while (result.Len() > 1 && result.LastChar() == '/') result.Truncate(result.Len() - 1);
  return result;
}

// A folder the system cannot open at all, as opposed to one it refuses to
// watch (out of watches or memory).
bool IsOpenFailure(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == ELOOP ||
         error == ENAMETOOLONG;
}

}  // namespace

LocalFsEventsMonitor::LocalFsEventsMonitor() = default;

// The thread has to end here, while the watcher and the list it reads still exist; the base class
// destructor would come too late.
LocalFsEventsMonitor::~LocalFsEventsMonitor() { StopAll(); }

void LocalFsEventsMonitor::StartWatching(BucketConfig* bucket) {
  OV_ASSERT(bucket != nullptr);
  TAutoLock hold(&lock);
  OV_DEBUG_PRINT(5, "Sync: Start watching sync folders");
  // The thread is joined with the lock held, so an observer running on it must not wait for this
  // lock. RequestStop takes the same lock again inside this call, which therefore has to be
  // re-entrant.
  ShutdownThreadIfRunning();
  watcher.reset();
  const int bucketID = bucket->bucketID.GetValue();
  for (BackupDirectoryConfig* folder = bucket->syncConfig.GetFirst(); folder != nullptr;
       folder = bucket->syncConfig.GetNext(folder)) {
    auto watchFolder = std::make_unique<LocalFsEventsWatchFolder>();
    watchFolder->bucketID = bucketID;
    watchFolder->localRoot = WithoutTrailingSlashes(folder->directoryName.GetValue());
    // Here "/" does shrink to "", unlike the local root, so the root of the disk is held as an
    // empty remote root.
    CStr remoteRoot(folder->basePath.GetValue());
    while (remoteRoot.LastChar() == '/') remoteRoot.Truncate(remoteRoot.Len() - 1);
    watchFolder->remoteRoot = remoteRoot;
    watchFolders.push_back(std::move(watchFolder));
  }
  OpenAndAssignWatchFolders();
  OV_DEBUG_PRINT(5, "Sync: Start watching sync folders (folders added)");
}

void LocalFsEventsMonitor::StopWatching(BucketConfig* bucket) {
  OV_ASSERT(bucket != nullptr);
  TAutoLock hold(&lock);
  OV_DEBUG_PRINT(5, "Sync: Stop watching sync folders");
  ShutdownThreadIfRunning();
  watcher.reset();
  const int bucketID = bucket->bucketID.GetValue();
  // Folders of other buckets stay in the list and are opened again below with new keys.
  std::erase_if(watchFolders, [&](const auto& folder) { return folder->bucketID == bucketID; });
  OpenAndAssignWatchFolders();
  OV_DEBUG_PRINT(5, "Sync: Stop watching sync folders (folder watch restarted)");
}

void LocalFsEventsMonitor::StopAll() {
  TAutoLock hold(&lock);
  ShutdownThreadIfRunning();
  watchFolders.clear();
  watcher.reset();
}

void LocalFsEventsMonitor::RequestStop() {
  TAutoLock hold(&lock);
  AsyncThread::RequestStop();
  // The stop flag is set before the wake, so the thread finds it when its wait returns. The lock
  // keeps the watcher from being replaced between the test and the call.
  if (watcher) watcher->Wake();
}

std::vector<LocalFsEventsWatchFolder> LocalFsEventsMonitor::GetWatchFolders() {
  TAutoLock hold(&lock);
  std::vector<LocalFsEventsWatchFolder> result;
  for (const auto& folder : watchFolders) result.push_back(*folder);
  return result;
}

void LocalFsEventsMonitor::ShutdownThreadIfRunning() {
  if (IsRunning()) RequestStop();
  // Also a thread that ended by itself after a failure is joined here.
  JoinThread();
}

// Opens a new watcher for the whole list. A folder that fails leaves the list for good, so a later
// restart does not try it again unless StartWatching adds it once more.
void LocalFsEventsMonitor::OpenAndAssignWatchFolders() {
  watcher.reset();
  if (watchFolders.empty()) return;
  auto newWatcher = std::make_unique<port::TreeChangeWatcher>();
  for (auto it = watchFolders.begin(); it != watchFolders.end();) {
    LocalFsEventsWatchFolder& folder = **it;
    // Keys are not reused between openings: two folders opened as 1 and 2 come back as 3 and 4
    // after a restart.
    folder.key = nextKey++;
    // When the watcher itself did not open, its one error counts for each folder in turn.
    const int error = newWatcher->IsOpen() ? newWatcher->AddTree(std::string(folder.localRoot), folder.key)
                                           : newWatcher->OpenError();
    if (error == 0) {
      ++it;
      continue;
    }
    // The kind of error only chooses the wording of the message; the folder is dropped either way.
    if (IsOpenFailure(error)) {
      OV_DEBUG_PRINT(2, "Sync: Could not open directory \"%s\" to watch for changes. %s (%d)",
                     static_cast<const char*>(folder.localRoot), static_cast<const char*>(GetSystemErrorText(error)),
                     error);
    } else {
      OV_DEBUG_PRINT(2, "Sync: Unable to start watching \"%s\" for changes. %s (%d)",
                     static_cast<const char*>(folder.localRoot), static_cast<const char*>(GetSystemErrorText(error)),
                     error);
    }
    // Erasing destroys the object that folder refers to, so the messages above have to come first.
    it = watchFolders.erase(it);
  }
  if (watchFolders.empty()) return;
  // The watcher must be in place before the thread starts, which asserts it and reads it without
  // the lock.
  watcher = std::move(newWatcher);
  StartAsyncThread();
}

int LocalFsEventsMonitor::ExecuteAsyncThread() {
  try {
    if (IsStopRequested()) return 0;
    OV_ASSERT(watcher != nullptr);
    std::vector<port::TreeChange> changes;
    for (;;) {
      if (IsStopRequested()) break;
      int error = 0;
      const port::TreeChangeWatcher::WaitResult result = watcher->WaitForChanges(&changes, &error);
      // Tested again after the wait: changes that arrive together with a stop request are not
      // delivered.
      if (IsStopRequested() || result == port::TreeChangeWatcher::kWoken) break;
      if (result == port::TreeChangeWatcher::kFailed) {
        OV_DEBUG_PRINT(3, "Sync: Failed to wait for file changes (%d)", error);
        break;
      }
      for (const port::TreeChange& change : changes) NotifyChange(change);
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
  return 0;
}

void LocalFsEventsMonitor::NotifyChange(const port::TreeChange& change) {
  // The list does not change while the thread runs.
  const LocalFsEventsWatchFolder* folder = nullptr;
  for (const auto& candidate : watchFolders) {
    if (candidate->key == change.tree) {
      folder = candidate.get();
      break;
    }
  }
  if (folder == nullptr) return;

  // Handled before the path filters, since a rescan concerns the whole folder and its event
  // carries the local root instead of a changed path.
  if (change.kind == port::TreeChange::kRescan) {
    SyncFileSystemEvent event(folder->bucketID, 1, fseFolder, kSyncActionModified, folder->localRoot, kSyncSideLocal,
                              folder->localRoot, folder->remoteRoot);
    NotifyObservers(event);
    return;
  }

  const char* path = change.path.c_str();
  // The engine's own files in the making and its database: its passes
  // would otherwise queue themselves again.
  if (SyncUtil::IsSyncTempFile(path) || SyncUtil::IsSyncDatabasePath(path)) return;
  int action = kSyncActionNone;
  switch (change.kind) {
    case port::TreeChange::kAdded: action = kSyncActionAdded; break;
    case port::TreeChange::kRemoved: action = kSyncActionRemoved; break;
    case port::TreeChange::kModified: action = kSyncActionModified; break;
    case port::TreeChange::kRenamed: action = kSyncActionRenamed; break;
    case port::TreeChange::kRescan: break;
  }
  // A removed entry gets fseNone even when isDirectory is set. A modified directory becomes
  // fseFolder and is dropped by the next test, while an added or renamed one passes it.
  const int fse = action == kSyncActionRemoved ? fseNone : (change.isDirectory ? fseFolder : fseFile);
  // A folder's own attributes and times are not synced; its entries report
  // their own changes.
  if (fse == fseFolder && action == kSyncActionModified) return;

  SyncFileSystemEvent event(folder->bucketID, 0, fse, action, path, kSyncSideLocal, folder->localRoot,
                            folder->remoteRoot);
  // A rename reported without a former path still goes out as a rename, with no old paths set.
  if (action == kSyncActionRenamed && !change.oldPath.empty())
    event.SetOldPaths(change.oldPath.c_str(), kSyncSideLocal, folder->localRoot, folder->remoteRoot);
  NotifyObservers(event);
}

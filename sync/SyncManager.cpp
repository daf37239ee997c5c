/*
 * Feeds a queue of folder requests and works it off on one thread. Change events enter at OnEvent,
 * are reduced to the folder they touched by ConvertEventToFolderEvent and join the queue through
 * SyncElement; whole-folder requests join it directly. ExecuteAsyncThread sleeps, then
 * RunNextRequest takes the front request and RunRequest hands it to a SyncJob or the installed
 * runner. While a request runs, activeOperation points to it, and cancelling goes through that
 * pointer and the cancelRequested flag. Restart must clear what RequestStop leaves behind before
 * the thread starts again, and Shutdown stops the watchdog and the watches before it clears the
 * queue.
 */
#include "sync/SyncManager.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberPortIcon.h"
#include "net/TamberOnlineCheck.h"
#include "sync/LocalFsEventsMonitor.h"
#include "sync/SyncDB.h"
#include "sync/SyncJob.h"
#include "sync/SyncManagerFsEventsWatchdog.h"
#include "sync/SyncManagerVolumes.h"
#include "sync/SyncUtil.h"

namespace {

// Makes roots comparable however they were typed: "/S/a//" becomes "/S/a". The length test keeps a
// lone "/" from shrinking to an empty path, and an empty path stays empty.
CStr ManagerWithoutTrailingSlash(const CStr& path) {
  CStr result(path);
  while (result.Len() > 1 && result.LastChar() == '/') result.Truncate(result.Len() - 1);
  return result;
}

// Copies of the disk's sync folders, so that nothing holds the configuration
// list's lock while requests are built or passes run.
std::vector<std::unique_ptr<BackupDirectoryConfig>> CopySyncFolders(BucketConfig* config) {
  std::vector<std::unique_ptr<BackupDirectoryConfig>> folders;
  // A null configuration counts as one without folders, which lets callers pass GetBucketConfig()
  // or a null newConfig straight in.
  if (config == nullptr) return folders;
  for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr;
       folder = config->syncConfig.GetNext(folder)) {
    folders.push_back(std::make_unique<BackupDirectoryConfig>(*folder, false));
  }
  return folders;
}

// The path of a sync database companion.
CStr DatabaseFile(const char* folder, const char* suffix) {
  CStr path = SyncDB::PathInFolder(folder);
  path += suffix;
  return path;
}

}  // namespace

// ---- Events into folder requests ------------------------------------------------------------

void ConvertEventToFolderEvent(const BackupDirectoryConfig& folder, SyncFileSystemEvent& event,
                               std::unique_ptr<SyncFileSystemEvent>* second) {
  // Cleared first, so that on every return path a non-null *second means a folder was left by this
  // very event.
  if (second != nullptr) second->reset();
  // A modified folder is already the form the queue wants. Going on would replace it by its parent
  // and sync the wrong folder.
  if (event.fse == fseFolder && event.action == kSyncActionModified) return;
  const CStr localRoot = ManagerWithoutTrailingSlash(folder.directoryName.GetValue());
  const CStr remoteRoot = ManagerWithoutTrailingSlash(folder.basePath.GetValue());

  CStr localParent;
  CStr remoteParent;
  try {
    // The root maps to itself, because its parent lies outside the sync folder. With root /S, an
    // event for /S/a/x gives /S/a, and an event for /S gives /S.
    localParent = event.localPath == localRoot ? localRoot : GetParentDirectory(event.localPath, true, '/');
    remoteParent = event.remotePath == remoteRoot ? remoteRoot : GetParentDirectory(event.remotePath, false, '/');
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  if (localParent.IsEmpty()) OV_THROW(xAssertFailed, "!localParentFolder.IsEmpty()");

  // Moving /S/a/x to /S/b/x turns event into "/S/b changed" and *second into "/S/a changed". A
  // rename within /S/a has equal parents and needs one event only.
  if (event.action == kSyncActionRenamed && second != nullptr) {
    // The old path is compared on the side that reported the move, so path, new parent and root
    // must all be taken from that same side.
    const bool local = event.side == kSyncSideLocal;
    const CStr& oldPath = local ? event.oldLocalPath : event.oldRemotePath;
    const CStr& newParent = local ? localParent : remoteParent;
    const CStr& root = local ? localRoot : remoteRoot;
    CStr oldParent;
    CStr name;
    // The folder the entry left is queued as well, when it lies in this
    // sync folder: a move out of a folder changes both.
    if (SplitAtLast(oldPath, oldParent, name, '/') && oldParent != newParent &&
        SyncUtil::IsPathUnderLocalRoot(root, oldParent, false)) {
      auto left = std::make_unique<SyncFileSystemEvent>();
      left->bucketID = event.bucketID;
      left->recursive = event.recursive;
      left->fse = fseFolder;
      left->action = kSyncActionModified;
      left->side = event.side;
      left->SetPaths(oldParent, event.side, localRoot, remoteRoot);
      *second = std::move(left);
    }
  }

  // The event is overwritten only here, since the move branch above still reads its old paths
  // through a reference.
  event.localPath = localParent;
  event.remotePath = remoteParent;
  event.oldLocalPath.Empty();
  event.oldRemotePath.Empty();
  event.fse = fseFolder;
  event.action = kSyncActionModified;
}

// ---- Construction ------------------------------------------------------------------------------

SyncManager::SyncManager(ISyncManagerHost* host, OrvaneBase* disk)
    : AsyncThread("SyncManager"), host(host), disk(disk), operationID(ActiveOperation::NextOperationID()) {
  // Both checks come before the monitor and the watchdog are made, so a throw leaves no observer
  // registered for an object that never came to be.
  if (host == nullptr) OV_THROW(xAssertFailed, "orvaneDiskManager != NULL");
  if (disk == nullptr) OV_THROW(xAssertFailed, "orvaneDisk != NULL");
  monitor = std::make_unique<LocalFsEventsMonitor>();
  monitor->AddObserver(this, nullptr);
  watchdog = std::make_unique<SyncManagerFsEventsWatchdog>(this);
}

SyncManager::~SyncManager() {
  // An exception leaving a destructor would end the program, so a failed shutdown is reported and
  // the teardown goes on.
  try {
    Shutdown();
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
  // The watchdog goes before the monitor because its step, RestartFolderWatches, uses the monitor.
  // The observer is removed while this object can still receive events.
  watchdog.reset();
  if (monitor != nullptr) monitor->RemoveObserver(this);
  monitor.reset();
}

BucketConfig* SyncManager::GetBucketConfig() const { return host->GetBucketConfig(); }

// ---- Life cycle ---------------------------------------------------------------------------------

void SyncManager::Restart() {
  BucketConfig* config = GetBucketConfig();
  GlobalConfig* global = config != nullptr ? config->GetOwner() : nullptr;
  // RequestStop leaves sync disabled and the cancel flag set. Both are reset before the thread
  // starts; otherwise its first requests would be dropped or cancelled. Without a global
  // configuration sync counts as enabled.
  syncEnabled = global != nullptr ? global->enableSync.GetValue() : true;
  cancelRequested = 0;
  {
    TAutoLock hold(&lock);
    activeOperation = nullptr;
  }
  StartAsyncThread();
  SetSyncFolderIcons(true);
  if (config != nullptr) monitor->StartWatching(config);
  watchdog->StartAsyncThread();
}

void SyncManager::Shutdown() {
  // The sources stop before the consumer: first the watchdog, which could start the watches again,
  // then the watches, then the thread. Clearing the queue earlier would let late events refill it.
  watchdog->StopAndWait();
  BucketConfig* config = GetBucketConfig();
  if (config != nullptr) monitor->StopWatching(config);
  StopAndWait();
  {
    std::lock_guard<std::mutex> hold(queueLock);
    queue.clear();
  }
  SetSyncFolderIcons(false);
  // Stopping the thread may have set the flag; it belongs to the pass that has ended and must not
  // reach a later one.
  cancelRequested = 0;
  TAutoLock hold(&lock);
  activeOperation = nullptr;
}

void SyncManager::Reconfigure(BucketConfig* oldConfig, BucketConfig* newConfig) {
  if (oldConfig == nullptr || oldConfig->GetOwner() == nullptr) OV_THROW(xAssertFailed, "oldConfig->globalConfig");
  syncEnabled = oldConfig->GetOwner()->enableSync.GetValue();
  auto oldFolders = CopySyncFolders(oldConfig);
  // A null newConfig gives an empty list, so each old folder is then treated as removed.
  auto newFolders = CopySyncFolders(newConfig);
  // Folders are matched by their local root alone, compared exactly as written.
  auto inList = [](const std::vector<std::unique_ptr<BackupDirectoryConfig>>& list, const CStr& name) {
    for (const auto& folder : list) {
      if (folder->directoryName.GetValue() == name) return true;
    }
    return false;
  };

  // Folders that went are handled before new ones are added.
  for (const auto& folder : oldFolders) {
    const CStr name = folder->directoryName.GetValue();
    if (inList(newFolders, name)) continue;
    DeleteSyncDatabaseFromFolder(name);
    SetSyncFolderIcon(name, false);
    host->FileSync(name, fseFolder, kSyncSideLocal);
    // A folder that is no longer synced must not be taken for an absent
    // volume should it be synced again later.
    SyncManagerVolumes::RecordSyncRootVolume(name, "");
    // Requests hold their own copy of the folder's configuration, so those still waiting would run
    // for the removed folder unless they are taken out here.
    std::lock_guard<std::mutex> hold(queueLock);
    for (auto it = queue.begin(); it != queue.end();) {
      if ((*it)->config->directoryName.GetValue() == name)
        it = queue.erase(it);
      else
        ++it;
    }
  }

  for (const auto& folder : newFolders) {
    const CStr name = folder->directoryName.GetValue();
    if (inList(oldFolders, name)) {
      std::lock_guard<std::mutex> hold(queueLock);
      // No event means the whole folder, and the database is kept, since its record of the last
      // pass is still valid.
      queue.push_back(MakeRequest(*folder, nullptr, false));
      continue;
    }
    const CStr remoteRoot = ManagerWithoutTrailingSlash(folder->basePath.GetValue());
    // The remote root is made before the request is queued, and outside the queue lock because it
    // may need the disk. If it throws, this folder and those after it in the list are not queued.
    if (!disk->PathExists(remoteRoot)) disk->CreateDirectoryRecursive(remoteRoot, 0);
    SetSyncFolderIcon(name, true);
    host->RefreshSyncFolderIcon(name);
    std::lock_guard<std::mutex> hold(queueLock);
    // A database left from an earlier time would turn missing entries into deletions. In
    // syncFolderLogicTable, a folder known to the database and the remote side only is entry 2 + 1
    // = 3, sfolaDeleteRemote; without the database it is entry 1, sfolaCreateLocal.
    queue.push_back(MakeRequest(*folder, nullptr, true));
  }
  if (newConfig != nullptr) OV_DEBUG_PRINT(3, "Reconfigured sync folders on bucket %s", static_cast<const char*>(newConfig->bucketName.GetValue()));
}

// ---- Requests ---------------------------------------------------------------------------------

SyncManager::Request SyncManager::MakeRequest(const BackupDirectoryConfig& folder,
                                              std::unique_ptr<SyncFileSystemEvent> event, bool resetDatabase) {
  // Ownership of the event passes to the request with release(); a null event stands for the whole
  // folder.
  return std::make_unique<QueuedSyncOperation>(folder, disk, event.release(), resetDatabase);
}

void SyncManager::QueueAllFolders(bool resetDatabase) {
  // RunRequest passes a set flag on to the request it starts, so a cancel meant for earlier work
  // must be cleared before new requests go in.
  cancelRequested = 0;
  BucketConfig* config = GetBucketConfig();
  auto folders = CopySyncFolders(config);
  {
    std::lock_guard<std::mutex> hold(queueLock);
    for (const auto& folder : folders) queue.push_back(MakeRequest(*folder, nullptr, resetDatabase));
  }
  if (config != nullptr) OV_DEBUG_PRINT(3, "Syncing bucket %s", static_cast<const char*>(config->bucketName.GetValue()));
}

void SyncManager::ResyncAll() {
  // The order matters: the old pass is cancelled first, and the listings are expired before the
  // new requests can run, so that those do not work from stale ones. QueueAllFolders then clears
  // the flag, but the running request was already told through RequestCancel.
  CancelActiveOperation();
  for (const auto& folder : CopySyncFolders(GetBucketConfig())) {
    host->ExpireCacheForPath(ManagerWithoutTrailingSlash(folder->basePath.GetValue()));
  }
  QueueAllFolders(false);
}

void SyncManager::EnableSync() {
  // Set before queueing, as RunNextRequest throws away what it takes while sync is disabled. For
  // the same reason every folder is queued anew: requests from the disabled time may be gone.
  syncEnabled = true;
  ResyncAll();
}

void SyncManager::DisableSync() {
  // Set before the cancel, so that the thread does not start the next request once the running
  // pass has ended.
  syncEnabled = false;
  CancelActiveOperation();
}

std::vector<QueuedSyncRequestInfo> SyncManager::GetQueuedRequests() {
  std::vector<QueuedSyncRequestInfo> result;
  // The running request is not in the result, because RunNextRequest removes it from the queue
  // before it starts.
  std::lock_guard<std::mutex> hold(queueLock);
  for (const Request& request : queue) {
    QueuedSyncRequestInfo info;
    info.directoryName = request->config->directoryName.GetValue();
    info.basePath = request->config->basePath.GetValue();
    info.hasEvent = request->fileSystemEvent != nullptr;
    if (info.hasEvent) info.event = *request->fileSystemEvent;
    info.resetDatabase = request->resetDatabase;
    result.push_back(std::move(info));
  }
  return result;
}

void SyncManager::RequeueFolder(const char* localFolder, const char* /*remoteFolder*/) {
  if (localFolder == nullptr) return;
  const CStr wanted = ManagerWithoutTrailingSlash(localFolder);
  for (const auto& folder : CopySyncFolders(GetBucketConfig())) {
    if (ManagerWithoutTrailingSlash(folder->directoryName.GetValue()) != wanted) continue;
    std::lock_guard<std::mutex> hold(queueLock);
    queue.push_back(MakeRequest(*folder, nullptr, false));
    return;
  }
}

// ---- Routing ---------------------------------------------------------------------------------

void SyncManager::OnEvent(void* /*context*/, SyncFileSystemEvent* rawEvent) {
  // Owning the event from the first line frees it on each early return, including when no folder
  // matches.
  std::unique_ptr<SyncFileSystemEvent> event(rawEvent);
  if (event == nullptr) return;
  // Local events are routed by their remote path too. When several folders hold the path, the
  // first in the configuration's order gets it.
  for (const auto& folder : CopySyncFolders(GetBucketConfig())) {
    // A folder holds the path when its root is followed by '/' or the end:
    // a change in /S/ab must not queue the folder of /S/a.
    if (!SyncUtil::IsPathUnderLocalRoot(ManagerWithoutTrailingSlash(folder->basePath.GetValue()), event->remotePath,
                                        false))
      continue;
    SyncElement(*folder, std::move(event));
    return;
  }
}

void SyncManager::SyncElement(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event) {
  cancelRequested = 0;
  try {
    std::unique_ptr<SyncFileSystemEvent> second;
    ConvertEventToFolderEvent(folder, *event, &second);
    if (second != nullptr && *second == *event) second.reset();

    std::lock_guard<std::mutex> hold(queueLock);
    bool keep = true;
    if (!queue.empty() && queue.back()->IsLike(event.get())) {
      keep = false;
    } else if (queue.size() > 2) {
      // From the end, p is the last request, q the one before and r the third. Whole-folder
      // requests have no event, so one among the three rules the pattern out.
      const SyncFileSystemEvent* p = queue[queue.size() - 1]->fileSystemEvent.get();
      const SyncFileSystemEvent* q = queue[queue.size() - 2]->fileSystemEvent.get();
      const SyncFileSystemEvent* r = queue[queue.size() - 3]->fileSystemEvent.get();
      // The queue ends X, Y, X and Y comes again: the last X goes, so that
      // changes alternating between two folders leave X, Y.
      if (p != nullptr && q != nullptr && r != nullptr && *event == *q && *p == *r) {
        // With X, Y, X queued and Y arriving, dropping the last X leaves Y at the end, so the new
        // Y need not be added.
        keep = false;
        queue.pop_back();
      }
    }
    // The event is moved away here and must not be read below. For a move from /S/a to /S/b, /S/b
    // is queued ahead of /S/a.
    if (keep) queue.push_back(MakeRequest(folder, std::move(event), false));
    if (second != nullptr) queue.push_back(MakeRequest(folder, std::move(second), false));
  } catch (OVException& e) {
    // Events arrive on threads of their senders, so a failure is reported here and costs this one
    // event rather than reaching them.
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

// ---- The thread ----------------------------------------------------------------------------------

void SyncManager::WaitBeforeFirstPass() {
  // A disk that is being set up gets its key file in the first delay, and a
  // pass before it would store names in plain. Under a cap the delay ends
  // early only once the disk has its keys; without them the first pass
  // waits the whole delay, as it does without a cap.
  const int capped = SyncUtil::CappedWaitMilliseconds(kStartDelayMilliseconds);
  SleepUnlessStopping(capped);
  int waited = capped;
  // Three cases end the wait here: the whole delay has passed, a stop was requested, or the keys
  // are there.
  if (waited >= kStartDelayMilliseconds || IsStopRequested() || disk->GetKeyManager().HasKeys()) return;
  OV_DEBUG_PRINT(5, "The first sync pass waits for the online disk's keys");
  while (waited < kStartDelayMilliseconds && !IsStopRequested() && !disk->GetKeyManager().HasKeys()) {
    // The last step is cut to what is left: with 29900 of 30000 ms waited it sleeps 100 ms, not
    // 250. The sum counts requested sleep, not measured time.
    const int step = std::min(kKeyRecheckMilliseconds, kStartDelayMilliseconds - waited);
    SleepUnlessStopping(step);
    waited += step;
  }
}

int SyncManager::ExecuteAsyncThread() {
  WaitBeforeFirstPass();
  while (!IsStopRequested()) {
    bool waiting;
    {
      std::lock_guard<std::mutex> hold(queueLock);
      waiting = !queue.empty();
    }
    // Adding a request does not wake the thread, so one that arrives during an idle wait may sit
    // for up to 30 seconds. With more waiting, the gap before the next pass is 5 seconds.
    SleepUnlessStopping(
        SyncUtil::CappedWaitMilliseconds(waiting ? kBusyIntervalMilliseconds : kIdleIntervalMilliseconds));
    if (IsStopRequested()) break;
    RunNextRequest();
  }
  return 0;
}

bool SyncManager::RunNextRequest() {
  Request request;
  {
    std::lock_guard<std::mutex> hold(queueLock);
    if (queue.empty()) return false;
    // The request leaves the queue before it runs and the lock is released, so events can be
    // queued during a long pass. A pass that fails is not put back.
    request = std::move(queue.front());
    queue.pop_front();
  }
  // The request is dropped unrun, yet the result is true because the queue was not empty.
  if (!syncEnabled) return true;
  RunRequest(*request);
  return true;
}

void SyncManager::RunRequest(QueuedSyncOperation& request) {
  const CStr localRoot = request.config->directoryName.GetValue();
  const CStr basePath = request.config->basePath.GetValue();
  {
    TAutoLock hold(&lock);
    // The pointer is borrowed from RunNextRequest, which keeps the request alive until this method
    // returns; it is set back to null under the same lock before that.
    activeOperation = &request;
    // A cancel or stop that came between the queue and here still counts.
    if (cancelRequested != 0) request.RequestCancel();
  }
  MarkSyncFolder(localRoot, true);
  try {
    // The runner is copied so that the lock is free during the pass and SetPassRunner does not
    // have to wait for it.
    PassRunner runner;
    {
      std::lock_guard<std::mutex> hold(seamLock);
      runner = passRunner;
    }
    if (runner) {
      runner(request, *this);
    } else {
      SyncJob job(&request, this);
      job.Run();
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // An unplugged drive is an ordinary state, not an error to report, so it only goes to the
    // debug log.
    if (e.FindCode(xDriveNotFound) != nullptr) {
      OV_DEBUG_PRINT(3, "Failed to sync between \"%s\" and \"%s\" - Parent drive or volume is not available.",
                     static_cast<const char*>(localRoot), static_cast<const char*>(basePath));
    } else {
      OV_REPORT_ERROR(2, 1, &e, "Failed to sync between \"%s\" and \"%s\"", static_cast<const char*>(localRoot), static_cast<const char*>(basePath));
    }
  }
  // Reached after success and after a caught failure alike, so the mark set before the pass does
  // not stay behind.
  MarkSyncFolder(localRoot, false);
  TAutoLock hold(&lock);
  activeOperation = nullptr;
}

void SyncManager::RequestStop() {
  {
    // Unlike CancelActiveOperationLocked, this sets the flag even when nothing runs. That catches
    // a request already taken from the queue but not yet entered as active, as RunRequest checks
    // the flag under this lock.
    TAutoLock hold(&lock);
    if (activeOperation != nullptr) activeOperation->RequestCancel();
    cancelRequested = 1;
    syncEnabled = false;
  }
  AsyncThread::RequestStop();
}

// ---- Cancel and reports -----------------------------------------------------------------------------

void SyncManager::CancelActiveOperationLocked() {
  // The caller holds lock. With nothing running the flag stays clear; set now, it would cancel the
  // next request instead.
  if (activeOperation == nullptr) return;
  activeOperation->RequestCancel();
  cancelRequested = 1;
}

void SyncManager::CancelActiveOperation() {
  TAutoLock hold(&lock);
  CancelActiveOperationLocked();
}

bool SyncManager::CancelOperation(int id) {
  TAutoLock hold(&lock);
  if (activeOperation == nullptr || (id != operationID && id != -1)) return false;
  CancelActiveOperationLocked();
  return true;
}

bool SyncManager::IsActive() {
  TAutoLock hold(&lock);
  return activeOperation != nullptr;
}

void SyncManager::GetActiveOperationReport(OperationReport& report) {
  // Held while the values are read: RunRequest needs this lock to clear the pointer, so the
  // request cannot be destroyed halfway through.
  TAutoLock hold(&lock);
  if (activeOperation == nullptr) return;
  report.AddEntry(kSyncOperationType, operationID, "", activeOperation->GetMaxProgress(),
                  static_cast<int>(activeOperation->GetElapsedTime()), activeOperation->GetTotalProgress());
}

// ---- Services of the pass ------------------------------------------------------------------------------

void SyncManager::SetPassRunner(PassRunner runner) {
  std::lock_guard<std::mutex> hold(seamLock);
  passRunner = std::move(runner);
}

void SyncManager::SetOnlineTest(OnlineTest test) {
  std::lock_guard<std::mutex> hold(seamLock);
  onlineTest = std::move(test);
}

bool SyncManager::IsOnline() {
  OnlineTest test;
  {
    std::lock_guard<std::mutex> hold(seamLock);
    test = onlineTest;
  }
  if (test) return test();
  return TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
}

bool SyncManager::WaitUntilOnline() {
  bool running;
  {
    TAutoLock hold(&lock);
    running = activeOperation != nullptr;
  }
  // Outside a request there is no pass to hold back, so the method answers at once instead of
  // waiting.
  if (!running) return cancelRequested != 0;
  // The online test comes before the first sleep, so an online program does not wait at all.
  // Otherwise four steps of 250 ms pass between two tests.
  while (cancelRequested == 0 && !IsStopRequested() && !IsOnline()) {
    // Short steps, so that a stop or a cancel ends the wait quickly.
    for (int waited = 0; waited < kOnlineRecheckMilliseconds && cancelRequested == 0 && !IsStopRequested();
         waited += 250)
      SleepUnlessStopping(250);
  }
  return cancelRequested != 0;
}

bool SyncManager::MoveToTrashOrDelete(const char* localPath) {
  host->MoveToTrashOrDelete(localPath);
  return true;
}

void SyncManager::FileSync(const char* localPath, int kind, int origin) { host->FileSync(localPath, kind, origin); }

void SyncManager::NotifyExternalFileChange(const char* path, const char* secondPath, int kind) {
  BucketConfig* config = GetBucketConfig();
  if (config == nullptr) return;
  // Only a disk shown as a drive has anyone to tell.
  if (config->networkDrive.mapDrive.GetValue().IsEmpty() && config->networkDrive.mountPath.GetValue().IsEmpty())
    return;
  host->NotifyExternalFileChange(path, secondPath, kind);
}

CStr SyncManager::GetRootVolume(const char* localRoot) {
  return SyncManagerVolumes::GetRecordedSyncRootVolume(localRoot);
}

void SyncManager::SetRootVolume(const char* localRoot, const char* mountPoint) {
  // An empty mountPoint clears the record, as Reconfigure does for a folder that is no longer
  // synced.
  SyncManagerVolumes::RecordSyncRootVolume(localRoot, mountPoint);
}

void SyncManager::DeleteSyncDatabaseFromFolder(const char* localFolder) {
  DeleteSyncDatabaseFromFolderStatic(localFolder);
}

void SyncManager::DeleteSyncDatabaseFromFolderStatic(const char* localFolder) {
  // Failures end here, so that one stubborn folder does not keep Reconfigure or
  // DeleteAllSyncDatabases from handling the rest.
  try {
    for (const char* suffix : {"-journal", "-shm", "-wal"}) UnlinkUTF8(DatabaseFile(localFolder, suffix));
    const CStr path = SyncDB::PathInFolder(localFolder);
    if (!FileExistsUTF8(path)) return;
    // ENOENT means the file vanished after the existence test, which is the wanted result too.
    // errno is read right after the failed call, before anything can change it.
    if (UnlinkUTF8(path) == 0 || errno == ENOENT) return;
    // Someone holds it (or the folder refuses the deletion): empty it and ask
    // its readers to delete it when they can.
    SyncDB db(false);
    db.Open(path);
    if (!db.IsOpen()) OV_THROW_FORMAT(xDatabaseCantOpen, "Unable to open sync database: %s", static_cast<const char*>(path));
    db.DeleteAll();
    // Written after the emptying, so that the request to delete the file cannot be removed along
    // with the old rows.
    db.AddOrUpdateMeta(SyncDB::kMetaDeleteAsap, SyncDB::kMetaDeleteAsapValue);
    db.Close();
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

void SyncManager::DeleteAllSyncDatabases(BucketConfig* config) {
  for (const auto& folder : CopySyncFolders(config)) DeleteSyncDatabaseFromFolderStatic(folder->directoryName.GetValue());
}

// ---- Folders ---------------------------------------------------------------------------------------------

void SyncManager::SetSyncFolderIcons(bool on) {
  // Works on the folders configured at this moment; one dropped from the list earlier was unmarked
  // by Reconfigure.
  for (const auto& folder : CopySyncFolders(GetBucketConfig())) {
    const CStr name = folder->directoryName.GetValue();
    SetSyncFolderIcon(name, on);
    host->RefreshSyncFolderIcon(name);
  }
}

void SyncManager::RestartFolderWatches() {
  BucketConfig* config = GetBucketConfig();
  if (config == nullptr) return;
  try {
    // If stopping throws, the watches are not started again in this call; the error is reported
    // and the caller goes on.
    monitor->StopWatching(config);
    monitor->StartWatching(config);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

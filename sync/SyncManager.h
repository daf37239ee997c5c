// SyncManager: the sync engine of one running online disk. It keeps the
// queue of sync requests for the disk's sync folders and runs them one at a
// time, as sync passes, on its own thread ("SyncManager"); turns change
// events of the local monitor and of the remote side into requests for the
// folder concerned; applies a new list of sync folders; removes the sync
// databases of folders that stop being synced; and, through its watchdog,
// requeues the disk's folders when a folder's file system comes back.
//
// The queue only ever holds folder-level requests. A request whose folder
// is already last in the queue is not added again, and when the queue ends
// X, Y, X and Y comes again, the last X goes: changes that alternate between
// two folders leave X, Y.
//
// Ownership: the host (the online-disk manager) and the online disk outlive
// this object; the queue, its requests, the local monitor and the watchdog
// are this object's. Events handed to OnEvent become this object's.
//
// Thread rule: the pass runs on the "SyncManager" thread; events come on the
// local monitor's thread and the manager's threads; every public operation
// may be called from any thread except where noted. The lock guards the
// running request and the cancel path and is never held during a pass;
// the queue has a lock of its own. Restart, Shutdown and Reconfigure are the
// owner's (never from inside a pass or an event).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "backup/jobs/ManagerTask.h"
#include "foundation/containers/TObservable.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/TamberLock.h"
#include "sync/ISyncJobHost.h"
#include "sync/QueuedSyncOperation.h"
#include "sync/SyncFileSystemEvent.h"
#include "sync/SyncFsEventsMonitor.h"
#include "sync/SyncManagerHost.h"

class BackupDirectoryConfig;
class BucketConfig;
class OrvaneBase;
class SyncManagerFsEventsWatchdog;

// What a queued request is about, for the owner's views and the tests.
struct QueuedSyncRequestInfo {
  CStr directoryName;  // the sync folder's local root
  CStr basePath;       // its folder on the online disk
  bool hasEvent = false;
  SyncFileSystemEvent event;  // the folder event; empty when none
  bool resetDatabase = false;
};

class SyncManager : public ManagerTask, public AsyncThread, public SyncFileSystemObserver, public ISyncJobHost {
 public:
  // The sync operation type of every request and report entry.
  static constexpr int kSyncOperationType = 26;
  // The thread waits this long before its first request (under the cap of
  // SyncUtil::SetWaitCapSeconds, the cap once the disk has its keys), and
  // between requests while some wait or while none does.
  static constexpr int kStartDelayMilliseconds = 30000;
  static constexpr int kBusyIntervalMilliseconds = 5000;
  static constexpr int kIdleIntervalMilliseconds = 30000;
  // WaitUntilOnline asks again this often.
  static constexpr int kOnlineRecheckMilliseconds = 1000;
  // Under a cap of the waits, the first pass looks this often whether the
  // disk has its keys yet.
  static constexpr int kKeyRecheckMilliseconds = 250;

  // Runs one pass of a request for this manager; throws what the pass
  // throws. The default builds and runs a SyncJob.
  using PassRunner = std::function<void(QueuedSyncOperation& request, SyncManager& manager)>;
  // Whether the program is online now; the default asks the process-wide
  // online check with forcing.
  using OnlineTest = std::function<bool()>;

  // Builds the queue, draws the operation id, creates the local monitor
  // (registering this object as its observer) and the watchdog; starts
  // nothing. Throws OVException 89 for a null host or disk.
  SyncManager(ISyncManagerHost* host, OrvaneBase* disk);
  // Shutdown, then the watchdog and the monitor go.
  ~SyncManager() override;
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // ---- Life cycle (the owner) -------------------------------------------------------

  // syncEnabled takes the global "enableSync"; starts the thread (when it
  // does not run), marks the folders, watches them and starts the watchdog.
  void Restart();
  // Stops the watchdog, the watches and the thread (cancelling the running
  // pass), drops every queued request and unmarks the folders.
  void Shutdown() override;
  // Applies oldConfig's replacement newConfig (both not owned): folders
  // that went lose their database and their queued requests; folders that
  // stay are queued; new folders get their remote folder and are queued
  // with a fresh database. Throws 89 "oldConfig->globalConfig" and what
  // the disk throws creating a new folder's remote path.
  void Reconfigure(BucketConfig* oldConfig, BucketConfig* newConfig);

  // ---- Requests --------------------------------------------------------------------------

  // One request per sync folder, each covering the whole folder.
  void QueueAllFolders(bool resetDatabase);
  // Cancels the running pass, expires the folders' cached remote listings,
  // queues every folder.
  void ResyncAll();
  void EnableSync();
  void DisableSync();
  bool IsSyncEnabled() const { return syncEnabled.load(); }
  // Copies of the queued requests, first first.
  std::vector<QueuedSyncRequestInfo> GetQueuedRequests();

  // Takes the first request and runs it (deleting it unrun while sync is
  // disabled); false when the queue was empty. The thread's step; for the
  // owner's tests also callable while the thread does not run.
  bool RunNextRequest();

  // Empties localFolder's sync database or, when it cannot be deleted,
  // empties it and asks its readers to delete it. Failures are reported.
  static void DeleteSyncDatabaseFromFolderStatic(const char* localFolder);
  // DeleteSyncDatabaseFromFolderStatic for every folder of config.
  static void DeleteAllSyncDatabases(BucketConfig* config);

  // The local monitor and the watchdog (owned here).
  SyncFsEventsMonitor* GetMonitor() const { return monitor.get(); }
  SyncManagerFsEventsWatchdog* GetWatchdog() const { return watchdog.get(); }
  BucketConfig* GetBucketConfig() const;
  ISyncManagerHost* GetHost() const { return host; }
  OrvaneBase* GetDisk() const { return disk; }

  // StopWatching and StartWatching of this disk's folders (the watchdog's
  // step when a folder comes back); failures are reported.
  void RestartFolderWatches();

  // Test seams: the pass and the online test (empty: the defaults).
  void SetPassRunner(PassRunner runner);
  void SetOnlineTest(OnlineTest test);

  // ---- ManagerTask ------------------------------------------------------------------------

  void CancelActiveOperation() override;
  bool IsActive() override;
  void GetActiveOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override { return operationID; }
  int GetTaskType() override { return kTaskTypeSync; }
  // Cancels the running pass when operationID is this manager's or -1.
  bool CancelOperation(int operationID);

  // ---- AsyncThread -------------------------------------------------------------------------

  // Cancels the running pass, disables sync and asks the thread to stop.
  void RequestStop() override;

  // ---- Events ------------------------------------------------------------------------------

  // Routes event (owned from the call on) to the first sync folder that
  // holds its remote path and queues that folder; an event for no folder is
  // dropped. Local monitor thread or the manager's threads.
  void OnEvent(void* context, SyncFileSystemEvent* event) override;

  // ---- ISyncJobHost (the pass, on this object's thread) ----------------------------------------

  // Checks every second, while a request runs, until online or a stop is
  // requested; true when a stop is requested. Holds no lock while it waits.
  bool WaitUntilOnline() override;
  // Forwarded to the host (the monitor's events).
  bool MoveToTrashOrDelete(const char* localPath) override;
  void FileSync(const char* localPath, int kind, int origin) override;
  // Forwarded to the host when the disk is mapped as a drive.
  void NotifyExternalFileChange(const char* path, const char* secondPath, int kind) override;
  void DeleteSyncDatabaseFromFolder(const char* localFolder) override;
  // Queues a whole-folder request for the sync folder whose local root is
  // localFolder (nothing when no folder has it).
  void RequeueFolder(const char* localFolder, const char* remoteFolder) override;
  // Kept in the key store (SyncManagerVolumes), outside the root.
  CStr GetRootVolume(const char* localRoot) override;
  void SetRootVolume(const char* localRoot, const char* mountPoint) override;
  std::atomic<int>& CancelRequested() override { return cancelRequested; }

 protected:
  int ExecuteAsyncThread() override;

 private:
  using Request = std::unique_ptr<QueuedSyncOperation>;

  Request MakeRequest(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event,
                      bool resetDatabase);
  void SyncElement(const BackupDirectoryConfig& folder, std::unique_ptr<SyncFileSystemEvent> event);
  // The delay before the thread's first request (ended early by a stop
  // request).
  void WaitBeforeFirstPass();
  void RunRequest(QueuedSyncOperation& request);
  void SetSyncFolderIcons(bool on);
  void CancelActiveOperationLocked();
  bool IsOnline();

  ISyncManagerHost* const host;
  OrvaneBase* const disk;

  TFastMutex lock;  // activeOperation and the cancel path
  QueuedSyncOperation* activeOperation = nullptr;

  std::mutex queueLock;
  std::deque<Request> queue;

  std::unique_ptr<SyncFsEventsMonitor> monitor;
  std::unique_ptr<SyncManagerFsEventsWatchdog> watchdog;

  const int operationID;
  std::atomic<int> cancelRequested{0};
  std::atomic<bool> syncEnabled{true};

  std::mutex seamLock;
  PassRunner passRunner;
  OnlineTest onlineTest;
};

// Turns event into the folder event of the folder that holds its entry (the
// entry's parent; the root for the root itself); a move between folders
// also leaves *second, the folder-changed event of the folder it left. An
// event that already names a changed folder stays as it is. Throws 14 for
// a local path without separator, 89 "!localParentFolder.IsEmpty()".
void ConvertEventToFolderEvent(const BackupDirectoryConfig& folder, SyncFileSystemEvent& event,
                               std::unique_ptr<SyncFileSystemEvent>* second);

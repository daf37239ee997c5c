// SyncJob: one sync pass between a local sync folder and its folder on an
// online disk. The sync manager builds one per queued request on its own
// thread, calls Run once and destroys it.
//
// A pass checks both roots, opens the folder's ".sync.db", scans both sides
// and plans (the searches), then carries the plan out in a fixed order:
// uploads and remote folders, downloads through the restore task, remote
// deletions, local deletions; finally it sweeps the database of rows the
// pass did not confirm.
//
// The host keeps, for every local root, the mount point of the file system
// that held it at the end of its last pass: a root whose file system is not
// mounted now is an absent volume (162), never a new empty folder. A file
// that changed while it was uploaded is not recorded as in step, and the
// host is asked to queue its folder again. Local writes and deletions run
// with the rights of the sync folder's owner when the process runs as root.
//
// Ownership: the request and the host are borrowed and outlive the job; the
// job owns its database, its lists and its search for the pass.
// Thread rule: one thread (the caller of Run); other threads reach the pass
// only through the request's cancel flag and progress and the host's stop
// flag. The restore task calls back (RestoreSyncClient) on the same thread.
//
// Failures leave Run as OVException with the locations "SyncJob::Run" or
// "SyncJob::ScanAndSync" added: 162 xDriveNotFound "Sync folder \"%s\" is
// not available" when the local root's volume is absent, 32
// xCreateDirectoryFailed "Could not create sync folder \"%s\"", 127
// xDatabaseCantOpen, 153 xLetterCaseConflict when a remote folder holds
// names that differ only by letter case and the local file system cannot
// tell them apart, 14 xInvalidDirectory, 97 xAccessDenied when the owner's
// rights cannot be taken on, and the online disk's codes. Per-entry
// failures are reported and do not end the pass.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/jobs/RestoreTask.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BackupDirectoryConfig;
class DirectoryEntry;
class DirectoryList;
class ISyncJobHost;
class OrvaneBase;
class QueuedSyncOperation;
class RestoreFileList;
class SyncDB;
class SyncSearchData;
struct BackupFile;
namespace port {
struct FileInfo;
}

class SyncJob : public RestoreSyncClient {
 public:
  // A file written less than this many seconds ago is still being written.
  static constexpr int64 kSettleSeconds = 15;
  // Files sent at once: small files spend most of their time waiting on the
  // store's answers, not on this machine.
  static constexpr int kUploadWorkers = 8;
  // Remote listings asked for at once during the scan: each costs this
  // machine almost nothing while it waits on the store's answer.
  static constexpr int kListingWorkers = 16;

  // Borrows both; does no file or network work.
  SyncJob(QueuedSyncOperation* activeOperation, ISyncJobHost* host);
  virtual ~SyncJob();
  SyncJob(const SyncJob&) = delete;
  SyncJob& operator=(const SyncJob&) = delete;

  // One pass; throws as described above.
  void Run();

  // Seams for tests that must not wait: the clock the settle wait reads
  // (Unix seconds) and its sleep (milliseconds). Empty: the real ones.
  using Clock = std::function<int64()>;
  using Sleeper = std::function<void(int milliseconds)>;
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // Called just after an upload's file was opened and read for its size
  // (test seam: a writer may change the file there). Empty: nothing.
  // Uploads run on the pass's upload workers: the seams above are called
  // from those threads, one call at a time, and the hook is not called once
  // the pass is cancelled.
  using UploadHook = std::function<void(const char* localPath)>;
  void SetUploadOpenedHook(UploadHook hook) { uploadOpenedHook_ = std::move(hook); }

  // Where the scan of the last Run spent its wall time on the pass's
  // thread, in seconds (a benchmark reads it). listingWait is the time the
  // walk waited for remote listings: the store's answers, or the disk's
  // directory cache when it answers alone. Any thread once Run returned.
  struct ScanProfile {
    double total = 0;
    double localWalk = 0;    // directory walk and stat of the local tree
    double sort = 0;         // ordering the local entries
    double listingWait = 0;
    double database = 0;     // reads and stamps of the sync database
    int listings = 0;        // remote folders listed
    int listingsAhead = 0;   // of those, fetched ahead on a worker
  };
  const ScanProfile& GetScanProfile() const { return scanProfile; }

  // RestoreSyncClient: the restore task reports on the pass's downloads.
  void MarkFileVisited(const char* target) override;
  void RecordSyncedFile(const char* target, const char* remote, int64 modifiedTime, int64 size) override;
  void MoveToConflictedPath(const char* target) override;
  void FinishFileInProgress(const char* target) override;

 private:
  friend class SyncSearchData;
  friend class SyncDirectorySearch;

  struct DeleteLocalFileInfo {
    CStr path;
    bool isDirectory = false;
  };
  struct DeletedRemoteEntry {
    CStr path;
    bool isDirectory = false;
  };

  // Run's phases.
  void InitializeUserCredentials();
  void CheckRootVolume();
  void SanityCheckBasePaths();
  void InitializeDb();
  void OpenSyncDb();
  void ScanAndSync();
  void CleanupDb(bool complete);
  void RecordRootVolume();
  void RefreshFolderIcons();
  void LogSyncTrigger();
  void DumpSyncPlan();

  // The scan: one cursor through the sorted local entries.
  bool LoadSearchAndDeleteData();
  bool SearchRemotePathForDirectories(size_t& cursor);
  bool SearchRemotePathForSyncFiles(const CStr& remoteFolder, size_t& cursor);
  DirectoryList* GetRemoteDirectory(const char* remoteFolder);
  // The listing of remoteFolder kept for the rest of the scan (the walk
  // takes it over); listed on first use. The job owns it.
  DirectoryList* HeldListing(const char* remoteFolder);
  void RemoveIgnoredEntries(DirectoryList* listing);
  void AbortIfCaseSensitiveDuplicates(DirectoryList* listing, const char* remoteFolder);
  bool FindRemoteEntry(DirectoryList* listing, BackupFile* entry, DirectoryEntry** found);
  void SetSyncFileAction(BackupFile* entry, DirectoryEntry* remote);
  void MarkNewFile(BackupFile* entry);
  bool IsSameContent(BackupFile* entry, DirectoryEntry* remote);
  bool IsHardExcluded(BackupFile* entry);
  bool CheckTrailingWhitespaceOnRestoreFilename(const char* localPath);
  void MarkTreeVisited(const char* localPath);
  void RecordExcludedEntry(const char* localPath);
  bool IsSubfolderSkipped(const char* parentPath, const char* name);
  void MoveRemoteToConflictedPath(const char* remotePath);
  bool MoveLocalToConflictedPath(const char* path);
  void ConsumeLocalEntry(const char* name, const char* remoteFolder);
  void AddDownload(const char* remotePath, const char* localPath, int64 modifiedTime, int64 size,
                   bool moveExistingToConflict);

  // The transfers. Files go up on a bounded set of workers; what a finished
  // upload changes (rows, progress, requeue, notices) is applied on the
  // pass's thread, in batches inside one database transaction.
  struct UploadTask {
    BackupFile* entry = nullptr;
    CStr localPath;
    CStr remotePath;
    int serial = 0;
    int attempt = 0;
    int64 previousAttemptBytes = 0;
  };
  struct UploadResult {
    enum Outcome { kSent, kUnreadable, kRetry, kFailed };
    UploadTask task;
    Outcome outcome = kFailed;
    int64 size = 0;
    int64 recordedTime = 0;
    int64 sizeChange = 0;  // the file's size at open less the scanned size
    bool changedWhileSent = false;
  };
  class UploadQueue;
  // Remote listings fetched ahead on worker threads: the folders a listing
  // names are asked for as soon as it is read, so the walk's waits on the
  // store overlap. It fetches only folders the walk would list anyway.
  class ListingPrefetch;
  void RunSyncAddUpdate();
  // One attempt; runs on an upload worker and touches neither the database
  // nor the host beyond its cancel flag.
  UploadResult UploadOnce(UploadTask task);
  // On the pass's thread; true when the task is to be tried again.
  bool ApplyUploadResult(UploadResult& result);
  static bool ChangedSinceOpened(const char* localPath, const port::FileInfo& opened);
  void WaitForFileToSettle(const char* localPath);
  void RecordDirectoryChain(BackupFile* entry);
  void DropPendingLocalDelete(const char* localPath);
  void DeleteRemoteFiles();
  void DeleteLocalFiles();
  bool DeleteLocalFileOrDirectory(const char* localPath, bool isDirectory);
  // Whether folder holds only what may go with it (see the definition);
  // with remove, also removes it so. True when it is (or, with remove, was)
  // such a folder.
  bool ClearSyncedTree(const char* folder, bool remove);
  // Whether the remote folder holds nothing; sets gone when it is not there.
  bool IsRemoteFolderEmpty(const char* remoteFolder, bool* gone);
  void NotifyRemoteChange(const char* remotePath);
  void MarkFileInProgress(const char* localPath);

  // Paths.
  CStr LocalPathOf(const BackupFile* entry) const;
  CStr RemotePathOf(const BackupFile* entry) const;
  bool RemoteToLocal(const char* remotePath, CStr& localPath) const;
  int64 Now() const;
  void Sleep(int milliseconds) const;
  bool IsCancelled() const;

  QueuedSyncOperation* activeOperation;
  ISyncJobHost* host;
  OrvaneBase* disk;
  BackupDirectoryConfig* config;
  std::unique_ptr<SyncDB> db;
  std::unique_ptr<RestoreFileList> downloads;
  std::unique_ptr<SyncSearchData> searchData;
  std::unique_ptr<ListingPrefetch> listings;
  std::map<std::string, std::unique_ptr<DirectoryList>> heldListings;
  std::vector<BackupFile*> entries;  // the local entries in scan order
  std::vector<DeletedRemoteEntry> remoteDeletes;
  std::vector<DeleteLocalFileInfo> localDeletes;
  bool filesInProgressChanged = false;
  bool caseSensitive = true;
  int retryCount = 3;
  CStr localRoot;       // directoryName without a trailing '/'
  CStr remoteRoot;      // basePath without a trailing '/' ("" for the disk's root)
  CStr passLocalRoot;   // where this pass starts: the roots, or an event's folder
  CStr passRemoteRoot;
  CStr ownerSID;        // whose rights local work uses; "" for the process's own
  bool recursivePass = true;
  Clock clock_;
  Sleeper sleeper_;
  mutable std::mutex seamMutex_;  // one seam call at a time across the upload workers
  UploadHook uploadOpenedHook_;
  ScanProfile scanProfile;
};

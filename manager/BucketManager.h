// BucketManager: everything that exists for one running online disk. It
// builds the disk's stack (the online-disk object of the disk's storage
// format and the offline queue above it), its backup jobs, the backup vaults
// opened on it (one BlockBackupManager each), the running vault deletions and
// file-by-file restores; gives them time from the manager's think loop
// (archive clean-up, the vault check after start, vault housekeeping);
// reports and cancels their operations; and tears the stack down in order.
//
// Every disk has its sync manager (SyncManager, owned here). The disk's
// drive, when it is mounted through FUSE, is an OVFS owned here
// (MapDrive .. UnmapDrive); change notes reach it through
// NotifyExternalFileChange and NotifyDriveOfChange.
//
// Ownership: the configuration record belongs to the manager's
// configuration; the disk objects, jobs, vault managers and tasks are this
// object's. The manager holds each BucketManager by a counted handle
// (std::shared_ptr) and deletes it only after every other holder has let go.
//
// Thread rule: StartBucket, Reconfigure, Shutdown, AddBackupJob and the
// vault and report operations run under the manager's lock; Think on the
// think thread (also under it). The IBackupVaultHost calls come from backup
// job threads; OnConsistencyCheckComplete from the offline queue's thread.
// GetDirectoryListing runs on any thread that holds a handle, without the
// manager's lock; the disk's settings change (Reconfigure,
// RestartKeyManager) only while no such listing runs. The task lists lock
// themselves.
#pragma once

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "backup/block/BlockBackupManager.h"
#include "backup/jobs/BackupJobBase.h"
#include "backup/jobs/BlockBackupJob.h"
#include "backup/jobs/ManagerTask.h"
#include "disk/BackupVaultRecords.h"
#include "disk/FileChangeEvent.h"
#include "disk/OrvaneAPI.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "sync/SyncManagerHost.h"

class BackupJobConfig;
class BackupStats;
class BandwidthLimiter;
class BandwidthReporter;
class BucketConfig;
class DeletedFileList;
class DirectoryList;
class OperationReport;
class OrvaneAsync;
class OrvaneBase;
class OrvaneBulk;
class OrvaneManager;
class OVFS;
class RemoteRequestSigner;
class RestoreFileList;
class SyncManager;
struct SyncFileSystemEvent;
class TamberLogger;

class BucketManager : public OrvaneAsyncWatcher, public IBackupVaultHost, public ISyncManagerHost {
 public:
  // A week between version-archive clean-ups; a disk whose last clean-up is
  // older cleans up this long after its start.
  static constexpr int64 kArchiveCleanupInterval = 604800;
  static constexpr int64 kLateArchiveCleanupDelay = 1800;
  static constexpr int64 kOnlineRecheckInterval = 43200;
  // The configured vault is checked this long after the start.
  static constexpr int64 kVaultCheckDelay = 10;
  // A vault opened only for browsing or restores closes after this long idle.
  static constexpr int64 kForeignVaultIdleSeconds = 1200;

  // Test seams, process-wide: the clock (null: the system clock), the
  // online test (null: the process-wide online check) and the S3 endpoint
  // host new S3 disks address ("" : the public endpoint; set by the run
  // command's host switches and by tests to the local store).
  using TimeSource = int64 (*)();
  using OnlineTest = bool (*)();
  static void SetTimeSource(TimeSource source);
  static void SetOnlineTest(OnlineTest test);
  static void SetS3EndpointHost(const char* host);
  static CStr GetS3EndpointHost();

  // config (not owned) and manager (not owned, may be null in tests) outlive
  // this object. Nothing is built until StartBucket.
  BucketManager(BucketConfig* config, OrvaneManager* manager);
  // Shuts down what is still running.
  ~BucketManager() override;
  BucketManager(const BucketManager&) = delete;
  BucketManager& operator=(const BucketManager&) = delete;

  // ---- Life cycle (the manager, under its lock) ----------------------------------

  // Builds and starts the disk's objects (format object, configuration,
  // offline queue, logger and limiters, jobs, schedules). logger and the
  // limiters (not owned) outlive the disk; signer and reporter may be null.
  // A failure undoes what was built and throws with this location added: 89
  // "orvaneDisk == NULL && orvaneDiskAsync == NULL" when started already,
  // "Invalid online disk type", the disk's codes, the jobs' codes.
  // limiterPair: the upload and the download limiter, in this order.
  void StartBucket(bool initialSync, TamberLogger* logger, BandwidthLimiter* limiterPair, RemoteRequestSigner* signer,
                   BandwidthReporter* reporter);
  // Archive clean-up, the vault check once after start, vault housekeeping.
  void Think(int64 now);
  // Takes a changed configuration record of this disk (not owned). Throws
  // 89 "NULL != orvaneDiskManager" without a manager; the disk's codes.
  void Reconfigure(BucketConfig* newConfig);
  // Stops everything in order and releases the disk objects. Throws 89
  // "NULL != orvaneDisk" when the disk was not started.
  void Shutdown();

  // ---- Reports and cancels -------------------------------------------------------

  // Throw 89 "NULL != orvaneDisk" before StartBucket.
  bool IsActive();
  bool CancelActiveOperation(int operationID);
  // New reports owned by the caller.
  std::unique_ptr<OperationReport> GetActiveOperationReport();
  std::unique_ptr<OperationReport> GetPendingOperationReport();
  // Throws 89 "NULL != orvaneDiskAsync" before StartBucket.
  void CancelQueuedOperations();
  // Queues a consistency check on the offline queue; a running sync pauses
  // until the check completes.
  void RunConsistencyCheck();
  void OnConsistencyCheckComplete() override;

  // ---- Maintenance (BucketManagerMaintenance.cpp) ---------------------------------

  // Which local caches ExpireClearCache works on.
  enum CacheType { kBothCaches = 0, kDirectoryCache = 1, kFileCache = 2 };
  // Empties the drive's local copies, then clears (clear) or expires the
  // chosen caches of the disk, the directory listings first; expiring the
  // listings writes their unsaved changes first. Each step's failure is
  // reported and the others still run; every sync folder of the disk is
  // queued afterwards. Throws 89 "NULL != orvaneDisk" before StartBucket.
  void ExpireClearCache(int cacheType, bool clear);
  // Sets the disk's keys up again from its key file or configuration.
  // Throws 89 "NULL != orvaneDisk && NULL != bucketConfig" before
  // StartBucket; what the key set-up throws.
  void RestartKeyManager();

  // ---- Backup jobs ------------------------------------------------------------------

  // Makes the job of config's type (not owned; a record of this disk's
  // "backupJobs"), schedules it and lists it. Throws 89 "Unknown
  // backupJobType", what scheduling throws (the job is deleted then).
  BackupJobBase* CreateBackupJob(BackupJobConfig* config);
  // Takes config, adds it to the disk's jobs (new "backupJobID"), creates
  // the vault a block job needs and the job; answers the id. On failure the
  // record is removed and deleted again and the failure travels on.
  int AddBackupJob(BackupJobConfig* config);
  // Removes the job and its record; nothing for an unknown id.
  void RemoveBackupJob(int backupJobID);
  // 0: every job; otherwise the first job with the id. False when no job
  // has that id (nothing was started).
  bool RunBackup(int backupJobID);
  void CancelBackupRestore(int backupJobID);
  void EnableAllBackups(bool enable);
  // False as soon as one job is not enabled.
  bool IsAllBackupsEnabled();
  bool StartBackupSearch(int backupJobID, BackupJobEvents* sink, int32 notifyParam);
  // Takes list (deleted on every path).
  bool StartBackupCleanup(DeletedFileList* list);
  // The earliest scheduled job of this disk over candidate (see the manager).
  void FindNextBackupJob(BackupJobBase*& candidate);

  // ---- Vaults -------------------------------------------------------------------

  // The disk's vaults minus those being deleted; empty for formats without
  // vaults. The caller owns the list.
  BackupVaultInfoList* GetBackupVaultList();
  // A new vault with a fresh GUID, stored as "blockBackupGUID" and saved;
  // false (nothing done) when the disk has a vault already. Throws the
  // vault's creation failure with this location added.
  bool CreateBackupVault();
  // The open manager of guid, or with create a newly opened one; null
  // without create. Throws 142 for an empty guid; the open failure (133/135
  // clear and save "blockBackupGUID" first). The manager stays owned here.
  BlockBackupManager* OpenBlockBackupManagerByGUID(const CStr& guid, bool create);
  // Closes the managers of both GUIDs and opens newGUID as this computer's
  // vault; failures are logged.
  void SwitchBackupVault(const CStr& oldGUID, const CStr& newGUID);
  // Closes guid's manager; forgets it when it is the configured vault.
  void DeleteBackupVault(const CStr& guid);
  // -1 when the vault does not open (logged) or is not open and create is
  // false; else its database status.
  int OpenBackupVaultForRestore(const CStr& guid, bool create);
  // Queues a restore of list (owned from the call on); the operation id.
  // Throws 133 "Backup Vault for requested restore not connected" when no
  // vault manager results; what opening throws.
  int StartBlockBackupRestore(const CStr& guid, RestoreFileList* list);
  // A file-by-file restore of list (owned from the call on; freed when the
  // restore does not start) from the disk itself, as a task of this disk;
  // ownerSID ("" : the process's own rights) is the account whose rights
  // every local write uses. False when it did not start.
  bool StartLegacyRestore(RestoreFileList* list, const CStr& ownerSID);
  // New lists owned by the caller; empty when no manager results.
  TamberList<BackupInfo>* GetBackupList(const CStr& guid);
  DirectoryList* GetBackupDirectoryListing(const CStr& guid, int32 backupID, const char* path,
                                           bool includeDirectories, bool includeFiles);
  void GetBackupDirectorySize(const CStr& guid, int32 backupID, const char* path, bool includeSubdirs,
                              int64* fileCount, int64* totalSize);
  // True (stats untouched) when the vault is not open.
  bool AsyncQueryBackupStats(const CStr& guid, bool startNewQuery, BackupStats* stats);
  bool StartBackupOptimization();
  bool StartBackupGarbageCollection();
  void HandleBlockBackupValidationResult(int result);

  // IBackupVaultHost (backup job threads).
  bool CheckBackupVaultOwnership() override;
  void StartBlockBackup(const CStr& vaultGUID, BackupJobConfig* jobCopy) override;
  void StartBlockBackupSearch(const CStr& vaultGUID, BackupJobConfig* jobCopy, BackupJobEvents* sink,
                              int32 notifyParameter) override;

  // ---- Sync (forwarded to the disk's sync manager; nothing before start) -----------

  void EnableSync();
  void DisableSync();
  // Cancels the running pass, expires the folders' listings, queues them all.
  void ResyncAllFolders();
  void CancelSyncOperation();
  // A change found on the remote side for one of the disk's sync folders;
  // event is taken (deleted when the disk has no sync manager).
  void PostSyncFileSystemEvent(SyncFileSystemEvent* event);
  // The disk's sync manager (owned here), null before start.
  SyncManager* GetSyncManager() const { return syncManager.get(); }

  // ISyncManagerHost (the sync manager's threads).
  BucketConfig* GetBucketConfig() override { return bucketConfig; }
  // Expires the cached listing of one remote folder; failures are logged.
  void ExpireCacheForPath(const char* path) override;
  void FileSync(const char* path, int fse, int fso) override;
  void RefreshSyncFolderIcon(const char* path) override;
  void MoveToTrashOrDelete(const char* path) override;

  // ---- Online disk ----------------------------------------------------------------

  // Forwarded to the disk's observable; 89 "NULL != orvaneDisk" before start.
  void AddObserver(FileChangeObserver* observer, void* context);
  void AddObserver(FileChangeObserver* observer);
  void RemoveObserver(FileChangeObserver* observer);
  // A change another computer reported on the disk's channel (the bridge,
  // on the change-notification client's thread): what the caches hold of
  // the path is expired, then the disk's file-change observers are told.
  // Throws 89 "NULL != orvaneDisk" before start; a cache failure is
  // reported (debug level 3) and the observers are told all the same.
  void OnRemoteFileChange(const FileChangeEvent& event);
  // The listing of path from the disk itself (caller owns). Any thread
  // that holds a handle of this disk; never waits for the manager's lock.
  DirectoryList* GetDirectoryListing(const char* path);
  void UpdateLoginTicket();
  void UpdateTamberServer();
  // "fchg-" and the MD5 hex of bucketName followed by accessKey.
  static CStr GetFileChangeChannelName(const BucketConfig& config);

  // ---- Drive (the FUSE mount of the disk) ------------------------------------------

  // The FUSE device opens and "useFileSystemDriver" is on.
  bool UsesFileSystemDriver() const;
  // Mounts the working disk at this platform's mount path of "networkDrive"
  // for the service's owner ("linuxAllowOthers" lets others read), with the
  // cache limit of "maxCacheSize". False (logged) when the driver is not
  // used, there is no mount path, a drive exists already or the mount
  // fails. Never throws. Any thread (the drive mapper's); the drive lock.
  bool MapDrive();
  // Unmounts the drive (open modified files are uploaded first) and deletes
  // it. Nothing without a drive. Never throws.
  void UnmapDrive();
  // The kernel forgets what it cached of the mount and the closed copies go
  // (unsent ones stay). Failures are logged. Never throws.
  void FlushDriveCache();
  // Tells the mounted drive that path changed: kind 1 added, 2 removed, 3
  // renamed from secondPath, 4 modified. Nothing without a mounted drive.
  // Throws 89 "false" for another kind.
  void NotifyExternalFileChange(const char* path, const char* secondPath, int kind) override;
  // A change reported from elsewhere reaches the drive: a folder's entries
  // are each announced (listed from the disk), then the path itself.
  // Failures are logged. Never throws.
  void NotifyDriveOfChange(const FileChangeEvent& event);
  // Where the drive is mounted, "" when it is not.
  CStr GetDriveMountPath();
  // The drive while mounted (owned here), else null; for tests and reports.
  OVFS* GetDrive();

  BucketConfig* GetBucketConfig() const { return bucketConfig; }
  OrvaneBulk* GetOnlineDisk() const { return onlineDisk.get(); }
  OrvaneAPI* GetWorkingDisk() const { return workingDisk; }
  int GetDiskFormat() const { return diskFormat; }
  bool IsStarted() const { return started.load(); }
  int64 GetNextArchiveCleanup() const { return nextArchiveCleanup; }
  int64 GetVaultCheckDue() const { return vaultCheckDue; }
  int GetOpenVaultCount() { return vaultManagers.GetCount(); }
  bool IsSyncPausedForCheck() const { return syncPausedForCheck.load(); }

 protected:
  // The vault manager a vault is opened with; tests shorten its waits.
  virtual BlockBackupManager* NewBlockBackupManager();

 private:
  static int64 Now();
  static bool IsOnlineNow();
  // Removes, shuts down and deletes the open manager of guid (if any).
  void CloseVault(const CStr& guid);
  BlockBackupManager* FindVault(const CStr& guid);
  BackupJobBase* FindJob(int backupJobID);
  // A new list (the caller's) of copies of the disk's job records.
  ConfigList<BackupJobConfig>* CopyJobList() const;
  // Queues a collection (an optimisation when optimise) on the disk's own
  // vault, when it is open; other vaults are never collected from here.
  bool QueueCollectionOnOwnVault(bool optimise);
  void SaveConfig();
  void ForgetConfiguredVault(bool save);

  OrvaneManager* manager;
  BucketConfig* bucketConfig;
  CStr serverMountName;
  std::atomic<bool> syncPausedForCheck{false};
  // The drive's lock guards drive: the mapper thread mounts and unmounts,
  // change notes come from other threads.
  std::recursive_mutex driveLock;
  std::unique_ptr<OVFS> drive;
  // Listings under way and a change of the disk's settings exclude each
  // other. A change (under the manager's lock) waits for the listings under
  // way, and no new listing begins while it waits: a walk's listings follow
  // one another closely and would otherwise keep it, and the manager's lock,
  // waiting for as long as the walk. A listing never waits for the manager's
  // lock, so neither waits for the other for long.
  // Locked shared for a listing (std::shared_lock) and alone for a change
  // (std::unique_lock); unlike std::shared_mutex, a change that waits holds
  // back the listings that come after it.
  class ListingGate {
   public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    int listings_ = 0;
    bool changing_ = false;
  };
  ListingGate listingGate;
  std::unique_ptr<OrvaneBulk> onlineDisk;
  std::unique_ptr<OrvaneAsync> asyncDisk;
  std::unique_ptr<SyncManager> syncManager;
  OrvaneAPI* workingDisk = nullptr;
  int64 nextArchiveCleanup = 0;
  int64 vaultCheckDue = 0;
  int64 nextOnlineCheck = 0;
  std::atomic<bool> started{false};
  int diskFormat = 2;
  TaskList<BackupJobBase> backupJobs{true};
  TaskList<ManagerTask> restores{false};
  TaskList<BlockBackupManager> vaultManagers{true};
  TaskList<ManagerTask> vaultDeletions{false};
};

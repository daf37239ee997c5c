// OrvaneManager: the one object of the service process that owns what the
// service does: the loaded configuration, one BucketManager per running
// online disk, the manager's own tasks, the request signer and bandwidth
// reporter of service-managed accounts, the bandwidth limiters and the
// backup and operation logger. It answers the monitor's "mgr." calls as a
// TXRCallable through its method table (ManagerMethodTable.h) and reports
// through the events sink it was created with.
//
// Ownership: the creator owns the manager and calls Shutdown before it
// deletes it; events and delegate are the creator's and outlive it. Records
// handed to an operation (configurations, job records, restore and deleted
// file lists) belong to the manager from the call on; records and lists an
// operation returns belong to the caller.
//
// Thread rule: every operation may be called from any thread. A recursive
// lock serialises the configuration, start, stop, think and online-disk
// operations. Network exchanges of the login and the account's disk list run
// outside it and their results are applied under it, so status calls and
// the monitor's event poll answer while the account service is slow.
// GetManagerState, IsConfigured, the platform queries, the online checks and
// GetEmptyConfiguration take no lock. A BucketManager reached through
// GetBucketManager is a counted handle: the disk is not shut down while a
// handle is held; a holder must not wait for the manager lock.
//
// Failures: OVException. Operations that need a configuration throw 89
// xAssertFailed with the failed condition ("globalConfig" and the like).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/block/BackupRecords.h"
#include "backup/jobs/ManagerTask.h"
#include "config/TamberLogger.h"
#include "disk/BackupVaultRecords.h"
#include "foundation/TamberTypes.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/strings/CStr.h"
#include "manager/ManagerMethodTable.h"
#include "manager/OrvaneManagerEvents.h"
#include "net/BandwidthLimiter.h"
#include "net/RemoteRequestSigner.h"
#include "rpc/TXRCallable.h"

class AsyncDriveMapper;
class BucketFileChangesProxy;
class CloudSyncFsEventsMonitor;
class ManagerChangeBridge;
class ManagerServerHost;
class BackupStats;
class BucketConfig;
class BackupJobConfig;
class BucketManager;
class ConfigAmazonAccount;
class ConfigProxyServer;
class FoundBucketInfoList;
class TamberStringArray;
class DeletedFileList;
class DirectoryList;
class GlobalConfig;
class OperationReport;
class OVServer;
class RestoreFileList;
struct MapDriveJob;
class S3RequestSigner;
struct _BackupLog;

enum ManagerState {
  msUnconfigured = 0,
  msStopped = 1,
  msStarted = 2,
};

class OrvaneManager : public TXRCallable, private IDebugEventReceiver {
 public:
  // The timed login comes about twice a day; a failed one is retried soon.
  static constexpr int64 kReloginSeconds = 43000;
  static constexpr int64 kReloginRetrySeconds = 60;

  // A new manager reporting to events and asking delegate (either may be
  // null in tests). It registers as the process's manager receiver of debug
  // events and leaves that slot on destruction.
  static std::unique_ptr<OrvaneManager> Create(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);
  OrvaneManager(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);
  ~OrvaneManager() override;
  OrvaneManager(const OrvaneManager&) = delete;
  OrvaneManager& operator=(const OrvaneManager&) = delete;

  // TXRCallable: looks the method up in the table and runs its handler.
  // Throws 113 "Method %s not recognized." for a name not in the table and
  // what the operation throws.
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override;

  // ---- Life cycle ------------------------------------------------------------------

  // Logs in, starts every online disk; state msStarted and
  // "configurationChanged". Only logs when started already. Throws 89
  // "globalConfig != NULL", the login's and the disks' failures.
  void Startup();
  // Drops tasks, stops disks, forgets the configuration; state msStopped.
  // Never throws.
  void Shutdown();
  // Periodic work of the service loop (now: Unix seconds). Nothing while
  // unconfigured.
  void Think(int64 now);
  int GetManagerState() const { return managerState.load(); }
  bool IsConfigured() const { return configured.load(); }
  // Configured and some task or disk is working.
  bool IsActive();

  // ---- Configuration ---------------------------------------------------------------

  // Loads the settings file (overrideConfigFilename or the default name) and
  // applies it with SetConfig; false when there is no file. Throws the
  // settings file's codes (30, 31, 40, 75).
  bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* overrideConfigFilename);
  // Takes newConfig: stops everything, holds the new configuration (state
  // msStopped). Throws 89 "newConfig != NULL" for null.
  void SetConfig(GlobalConfig* newConfig);
  // Takes newConfig and applies what is marked modified to the running
  // disks. Throws 89 "globalConfig != NULL && managerState !=
  // msUnconfigured", the disks' failures.
  void Reconfigure(GlobalConfig* newConfig);
  // Never throw; failures are reported.
  void SaveConfig(int allowUserInteraction);
  void DeleteConfig();
  // False when a settings file exists and could not be copied.
  bool BackupConfig();
  // New copies owned by the caller.
  std::unique_ptr<GlobalConfig> GetActiveConfiguration();
  std::unique_ptr<GlobalConfig> GetEmptyConfiguration();
  // Takes bucketConfig; starts it when the manager runs. The new bucketID.
  int AddBucket(BucketConfig* bucketConfig);
  void RemoveBucket(int bucketID, bool notify = true);
  // Takes jobConfig; the new backupJobID.
  int AddBackupJob(int bucketID, BackupJobConfig* jobConfig);
  void RemoveBackupJob(int bucketID, int backupJobID);
  void EnableSync(bool enable);
  bool IsSyncEnabled();
  // The key of the running configuration's protected values ("" when
  // none), with which records sent by the monitor are read.
  CStr GetConfigurationKey();
  // The number of "mgr." methods the manager answers.
  int GetMethodCount() const { return methodTable.GetCount(); }
  // The settings file's name or path.
  CStr GetSettingsFileName();
  // The account a root service serves (its cache folder may be that
  // account's); the service sets it before the first configuration. Any
  // thread.
  static void SetServiceOwner(uid_t owner);

  // ---- Login -----------------------------------------------------------------------

  // Logs in to the account service and stores the ticket; refreshes the
  // disks' account settings. Throws 89 "globalConfig", the login's failure
  // (61 when refused), 89 "loginTicketException != NULL".
  void Login(bool firstLogin);
  // Refreshes the disks' account-decided settings from the account's disk
  // list (after a login); failures leave them as they are.
  void RefreshBucketsFromAccount();
  // The account web site the billing warning points to. Any thread.
  static constexpr const char* kDefaultAccountSiteHost = "www.orvane.net";
  static void SetAccountSiteHost(const char* host);
  static CStr GetAccountSiteHost();
  // The timed login; never throws. A refusal shuts the manager down.
  void Relogin(int64 now);
  int64 GetReloginTime();
  int64 GetUsageFlags();
  S3RequestSigner* GetSigner(int accountType);
  BandwidthReporter* GetBandwidthReporter(int accountType);

  // ---- Online disks ----------------------------------------------------------------

  // A counted handle of the running disk with that bucketID, or null.
  std::shared_ptr<BucketManager> GetBucketManager(int bucketID);
  // Without the lock: a status answer while a disk is being stopped.
  int GetRunningBucketCount() const { return runningBuckets.load(); }
  // False when the disk allows neither sync nor drives. Throws 104 for a
  // second running disk of the same name; the disk's start failure.
  bool StartBucket(BucketConfig* bucketConfig, bool mapDrive, bool initialSync);
  void StartBuckets(bool startDrives);
  void ShutdownBuckets();

  // ---- Local server and drives (ManagerDrives.cpp) ---------------------------------

  // Starts the local WebDAV server on 127.0.0.1:"listenPort" (a server
  // already running is stopped first) and queues a map job for every
  // running disk. Throws 89 "globalConfig != NULL", the listener's 45 and
  // 46; a failed start leaves no server.
  void StartDrives();
  // Queues an unmap job for every running disk, waits for the drive mapper
  // (at most 60 s) and stops the server. Never throws.
  void ShutdownDrives();
  // Queues an unmap and a map job for the running disk of bucketID; nothing
  // for a disk that does not run.
  void RemapDrive(int bucketID);
  // Raises "mapDrive" again for every disk mounted now.
  void UpdateNetworkDrives();
  // No drive letters on this platform: no bit is ever set.
  static int GetAvailableDrives() { return 0; }
  // The local server while drives are started, else null. Read by the drive
  // mapper thread; changed only while the mapper is idle and held.
  OVServer* GetServer() const { return server.load(); }
  // The port the local server listens on ("listenPort" while none runs).
  int GetServerPort();
  // The account a root service serves (SetServiceOwner), else this
  // process's effective user.
  static uid_t GetServiceOwner();
  // What the drive mapper did for a disk: the prefix it is served under and
  // where it is mounted ("" for none). They wait for the mapper's queue.
  CStr GetMountPrefix(int bucketID);
  CStr GetMountedPath(int bucketID);

  // ---- Online-disk administration (ManagerBuckets.cpp) ------------------------------
  //
  // GetBucketList, CreateBucket, CheckBucketPassword and
  // CheckAmazonS3Credentials copy what they need under the lock and make
  // their requests without it, as the login does.

  // The disks the account offers and those of every own Amazon S3 account
  // (one entry per disk of a shared 2.0 bucket), without disks whose
  // deletion runs. New list owned by the caller. Throws 89 "globalConfig",
  // the account service's failures; a failing own account is reported and
  // left out.
  FoundBucketInfoList* GetBucketList();
  // Appends the disks of one own Amazon S3 account to list. Throws the
  // storage codes, with this location added.
  void GetPersonalAmazonAccountBucketList(FoundBucketInfoList* list, const ConfigAmazonAccount& account);
  // Creates a disk in storage (not in the configuration): location 1 is
  // Europe. New record owned by the caller, or null when the account
  // service names an unknown account type. Throws 89 "globalConfig" or
  // "accessKey", 1 "Unsupported account type", storage and account-service
  // codes.
  BucketConfig* CreateBucket(int bucketType, int accountType, const char* name, int location, const char* accessKey);
  // Deletes a disk in storage: an own account's disk through a deletion
  // task of the manager, other accounts through the account service. The
  // configuration is not touched. Throws as CreateBucket.
  void DeleteBucket(int accountType, const char* name, const char* accessKey);
  // Whether password opens the disk of bucketConfig (not taken); true for
  // formats without a password. Throws 89 "globalConfig", storage codes.
  bool CheckBucketPassword(const BucketConfig& bucketConfig, const char* password);
  // Changes the password of a running 2.0 disk; null texts and list mean
  // "not given" (see OrvaneAdv::SetBucketPassword). False for a wrong old
  // password. Throws 89 "globalConfig" or "bucket", storage codes.
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                            const TamberStringArray* legacyKeys);
  // The same for a 2.0 disk of an own account that does not run.
  bool ChangeBucketPasswordOnDisconnected(const char* accessKey, const char* secretKey, const char* bucketName,
                                          const char* oldPassword, const char* password, bool encryptFilenames,
                                          const TamberStringArray* legacyKeys, const ConfigProxyServer* proxy);
  // Starts the upgrade of the running 1.0 disk bucketID into the 2.0 disk
  // name (a full bucket name) as a task; nothing for a disk that does not
  // run. Throws 89 "globalConfig", storage codes; on a failed start the old
  // disk is back in the configuration.
  void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                     bool deleteOldDisk);
  // Whether Amazon S3 accepts the keys (lists the account's buckets); every
  // failure answers false. Never throws.
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey);
  // The text "mgr.GetBucketList" answers.
  static CStr SerializeBucketList(const char* elementName, FoundBucketInfoList& list);

  // ---- Backup and restore ----------------------------------------------------------

  // backupJobID 0 runs every job of the disk. Throws 89 "globalConfig", 90
  // for a disk that does not run, 29 for a job id the disk does not have.
  void RunBackup(int bucketID, int backupJobID);
  void CancelBackupRestore(int bucketID, int backupJobID);
  void EnableAllBackups(bool enable);
  bool IsAllBackupsEnabled();
  // True when no job is scheduled; else the earliest job's time and name.
  bool GetNextBackupJobInfo(int64* nextTime, CStr* jobName);
  bool StartBackupSearch(int bucketID, int backupJobID, int32 notifyParam);
  bool StartBackupCleanup(DeletedFileList* list);
  bool StartBackupGarbageCollection(int bucketID);
  bool StartBackupOptimization(int bucketID);
  // New lists owned by the caller (empty for an unknown disk).
  BackupVaultInfoList* GetBackupVaultList(int bucketID);
  TamberList<BackupInfo>* GetBackupList(int bucketID, const char* backupGUID);
  DirectoryList* GetBackupDirectoryListing(int bucketID, const char* backupGUID, int32 backupID, const char* path,
                                           bool includeDirectories, bool includeFiles);
  void GetBackupDirectorySize(int bucketID, const char* backupGUID, int32 backupID, const char* path,
                              bool includeSubdirs, int* fileCount, int64* totalSize);
  DirectoryList* GetSnapshotDirectoryListing(int bucketID, const char* path, int64 snapshotTime);
  int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent);
  // Takes list.
  void StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* list);
  // Takes list: a file-by-file restore from the disk as a task of the disk
  // (freed when there is no such disk or the restore does not start).
  // Throws 89 "globalConfig" when unconfigured.
  void StartLegacyRestore(int bucketID, RestoreFileList* list);
  void CreateBackupVault(int bucketID);
  void DeleteBackupVault(int bucketID, const char* backupGUID);
  bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats* stats);

  // ---- Reports and maintenance (ManagerReports.cpp) --------------------------------
  // Reports are new and the caller's. bucketID 0 names the manager's own
  // tasks for the active report and the cancel; any other id of no running
  // disk gives an empty report or does nothing.

  // Empty while unconfigured.
  std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID);
  std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID);
  // Asks the first task or disk operation with that id (-1: the running
  // sync pass, else every network operation of the disk) to stop; returns
  // at once. Throws 89 "globalConfig" when unconfigured.
  void CancelActiveOperation(int bucketID, int operationID);
  // The disk's offline queue ends every queued operation unrun. Throws 89
  // "globalConfig", 89 "NULL != orvaneDiskAsync".
  void CancelQueuedOperations(int bucketID);
  // cacheType 0 both, 1 directory listings, 2 files; clear true clears,
  // false expires. Throws 89 "globalConfig", 89 "NULL != orvaneDisk".
  void ExpireClearCache(int bucketID, int cacheType, bool clear);
  // Queues the disk's consistency check; sync pauses until it has run.
  // Throws 89 "globalConfig", 89 "NULL != orvaneDiskAsync".
  void RunConsistencyCheck(int bucketID);
  void FlushLogs();
  // Null when the backup history's time equals lastModified; else
  // lastModified is updated and the answer is the entry of the latest
  // ending backup run (restores and clean-ups left out; null when none).
  // Caller owns.
  std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int64& lastModified);

  // ---- Local machine and account queries (ManagerLocalQueries.cpp) -----------------

  // The disk's own listing of path (empty for no such disk). Throws 89
  // "globalConfig" and what the disk throws. The store is read without the
  // lock, so several listings run side by side; the disk is held meanwhile.
  std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path);
  // The folder queries act with the rights of the account the service
  // serves (GetServiceOwner); their paths must be absolute and UTF-8. Any
  // thread, no lock.
  // An empty path lists "/" and the mounted file systems the account may
  // read; otherwise the folders (and with includeFiles the files) of path.
  // Throws 86 for a relative path, 125 for one that is not UTF-8, 19 for a
  // folder that does not exist, 97 when the account may not list it.
  static std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles);
  // One level; false when anything exists at path or it cannot be made.
  static bool CreateLocalDirectory(const char* path);
  static bool DirectoryExistsUTF8(const char* path);
  // Whether a file can be created and removed in the folder.
  static bool IsDirectoryWriteableUTF8(const char* path);
  // "http://localhost:<port>/<prefix>/" of the disk on the local server; ""
  // for no such disk.
  CStr GetWebAccessURLByBucketID(int bucketID);
  // Nothing for no such disk. Throws what the disk's key set-up throws.
  void RestartKeyManagerForBucketByID(int bucketID);
  // Whether the storage host of the first running Nimbox disk answers
  // HTTPS under the internal-network prefix. The request runs without the
  // lock. False without such a disk or when the host does not answer.
  bool TestLorvexConnection();
  // One online check through a checker of its own with the proxy settings
  // the monitor packs as text ("" for none; the running check's state is
  // left alone): its answer, and in *lastException (the caller's) why it
  // failed. No lock: it is a network request.
  static bool RunSingleOnlineCheck(const char* packedProxy, OVException** lastException);
  // Sub-account passwords are not changed from here.
  static bool UpdateSubAccount(const char* /*password*/) { return true; }
  static bool IsSubAccountPasswordUpdatable() { return false; }

  // ---- Platform --------------------------------------------------------------------

  // 2: this program's Linux platform id.
  static int GetPlatform();
  static int GetWindowsVersion();
  static int GetMacVersion() { return 0; }
  static bool HasBackupPrivilege();

  OrvaneManagerEvents* GetEvents() const { return events; }
  // The upload (first) and download limiter every disk's requests share.
  BandwidthLimiter* GetBandwidthLimiters() { return bandwidthLimiters; }
  TamberLogger& GetLogger() { return logger; }
  std::recursive_mutex& GetLock() { return lock; }
  // The remote change monitor (from Startup on) and the change proxy (from
  // the disks' start on); null before. Owned here.
  CloudSyncFsEventsMonitor* GetChangeMonitor() const { return changeMonitor.get(); }
  BucketFileChangesProxy* GetChangesProxy() const { return changesProxy.get(); }

  // The list texts the "mgr." handlers answer.
  static CStr SerializeBackupVaultList(const char* elementName, BackupVaultInfoList& list);
  static CStr SerializeBackupList(const char* elementName, TamberList<BackupInfo>& list);

 private:
  // IDebugEventReceiver: the debug log's lines and reports go to the events
  // sink while no monitor runs in the process.
  void OnDebugPrint(const char* text) override;
  void OnException(int severity, const OVException* exception, const char* text) override;
  void OnClearException(unsigned int activityId) override;

  void RegisterMethodHandlers();
  // The login's answer, applied under the lock when generation is still the
  // configuration's; throws what Login throws for a failed login.
  void ApplyLogin(uint64 generation, int64 now, const CStr& ticket, const CStr& status, const CStr& answeredUser,
                  bool isSubAccount, const OVException* failure);
  // The running disk of bucketID, under the lock (caller holds it).
  std::shared_ptr<BucketManager> FindBucketLocked(int bucketID);
  // Removes the disk from the list, waits until no other holder has it,
  // then shuts it down. Caller holds the lock and hands over its own handle
  // (moved in: a copy kept by the caller would be waited for).
  void ShutdownBucket(std::shared_ptr<BucketManager> bucket);
  void RaiseConfigurationChanged();
  void ApplyProcessSettings();
  // Accepts a new cache folder only when it is safe to hold decrypted
  // copies; the reason in *why when not.
  bool IsAcceptableCacheDirectory(const CStr& newFolder, const CStr& oldFolder, CStr* why);
  void SetKeepAwake();
  // The local server's start and stop, under the lock.
  void StartServer();
  void StopServer();
  void MapDrives();
  // A map or unmap job for the disk, its settings read now (under the lock).
  MapDriveJob* NewMapDriveJob(const std::shared_ptr<BucketManager>& bucket);
  void QueueMapDrive(const std::shared_ptr<BucketManager>& bucket);
  void QueueUnmapDrive(const std::shared_ptr<BucketManager>& bucket);
  // Waits for the mapper's queue (logged on time-out) and releases it.
  void WaitForDriveMapper();
  // The disk joins or leaves the remote change bridge (caller holds the
  // lock). Failures are reported; StartChangeBridge answers whether the
  // disk's channel is observed.
  bool StartChangeBridge(const std::shared_ptr<BucketManager>& bucket);
  void StopChangeBridge(const std::shared_ptr<BucketManager>& bucket);

  std::recursive_mutex lock;
  ManagerMethodTable methodTable;
  CStr settingsFileName;
  int billingWarningID = 0;
  // Upload first, download second: the pair every disk's requests take.
  BandwidthLimiter bandwidthLimiters[2];
  TamberLogger logger;
  std::unique_ptr<GlobalConfig> globalConfig;
  std::unique_ptr<GlobalConfig> previousConfig;
  // Bumped whenever globalConfig is replaced, so a login whose exchange ran
  // outside the lock does not apply its answer to another configuration.
  uint64 configGeneration = 0;
  OrvaneManagerEvents* events;
  OrvaneManagerDelegate* delegate;
  std::vector<std::shared_ptr<BucketManager>> buckets;
  std::atomic<int> runningBuckets{0};
  TaskList<ManagerTask> tasks{false};
  std::atomic<int> managerState{msUnconfigured};
  std::atomic<bool> configured{false};
  int64 reloginTime = 0;
  RemoteRequestSigner signer;
  // What the local server asks of the manager; registered while it lives.
  std::unique_ptr<ManagerServerHost> serverHost;
  // Owned; set and cleared only while the mapper is idle and held.
  std::atomic<OVServer*> server{nullptr};
  // The remote change bridge: what the two below ask of the disks, the
  // monitor of remote changes to sync folders, the proxy between the disks
  // and their change channels. Declared in this order, so that the two go
  // before what they call.
  std::unique_ptr<ManagerChangeBridge> changeBridge;
  std::unique_ptr<CloudSyncFsEventsMonitor> changeMonitor;
  std::unique_ptr<BucketFileChangesProxy> changesProxy;
  // Last: its jobs use the members above until it has stopped.
  std::unique_ptr<AsyncDriveMapper> driveMapper;
};

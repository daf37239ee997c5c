// OVManagerProxy: the monitor's side of the service's manager. Every
// operation is one XML-RPC call "mgr.<name>" addressed to the manager by the
// handle that Retain obtained, performed on the process-wide transport
// (GetTransport); the reply is read back into the operation's result. The
// proxy also polls the service's events ("GetEvents") and hands them to the
// events sink on the thread that dispatches them.
//
// Failure policies. Each operation handles a failure of its call in one of
// five ways, named beside it below:
//   propagate       the exception passes as raised;
//   rethrow         this proxy's location is added and it is thrown again;
//   log             location added, reported at debug level 2 and up as
//                   "Error"; the operation returns its default;
//   transport-only  a lost connection (109 xServiceTransport, 134
//                   xGatewayTransport) is rethrown with the location; any
//                   fault of the service is only reported ("Communication
//                   error") and the operation returns;
//   quiet           reported at debug level 4 and up as "XML-RPC error"; the
//                   operation returns its default.
// Every operation may also throw what GetTransport throws (109 without a
// service address) where its policy passes failures on.
//
// Ownership: results are new objects owned by the caller. Records passed in
// by unique_ptr become the proxy's and are deleted once written into the
// call (AddBackupJob: after the call).
//
// Thread rule: any monitor thread may call any operation at once; the calls
// meet only in the transport. The handle is written by Retain alone.
// PollForEvents belongs to the service-connection thread and
// DispatchPendingEvents to the thread that owns the sink (the GUI thread).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "backup/block/BackupRecords.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "disk/BackupVaultRecords.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class BackupJobConfig;
class BackupStats;
class BucketConfig;
class DirectoryList;
class FoundBucketInfoList;
class GlobalConfig;
class OperationReport;
class OrvaneManagerEvents;
class RestoreFileList;
class TamberStringArray;
class TXMLElement;
class TXRMethodCall;
class TXRMethodResponse;
struct OVManagerMonitorData;
struct _BackupLog;

using BackupVaultInfoList = VaultRecordList<BackupVaultInfo>;
using BackupInfoList = VaultRecordList<BackupInfo>;

// One service event waiting for the dispatching thread.
struct TProxiedEvent {
  explicit TProxiedEvent(const char* eventType) : type(eventType) {}
  virtual ~TProxiedEvent() = default;

  CStr type;
  CStr text;    // debugPrint, exception's description, unmapDrive, moveToTrashOrDelete
  int number = 0;  // exception's type, clearException's id, showConfiguration's sc
  std::unique_ptr<OVException> exception;
  // mapDrive
  CStr skipPrefix;
  int port = 0;
  CStr localPath;
  bool localhostMapping = false;
  // backupFileList: handed to the sink, which owns them from then on; the
  // event deletes them only when it was never dispatched.
  std::unique_ptr<BackupThreadSearchData> searchData;
  std::unique_ptr<DeletedFileList> deletedFiles;
  int bucketID = 0;
  int backupJobID = 0;
  int notifyParam = 0;
  // fileSync
  CStr syncPath;
  int fse = 0;
  int fso = 0;
  // refreshSyncFolderIcon
  CStr folderPath;
};

class OVManagerProxy {
 public:
  // sink receives the dispatched events; not owned, must outlive the proxy.
  explicit OVManagerProxy(OrvaneManagerEvents* sink);
  // Sends "ManagerRelease" (failures only logged) and deletes the events
  // still pending.
  virtual ~OVManagerProxy();
  OVManagerProxy(const OVManagerProxy&) = delete;
  OVManagerProxy& operator=(const OVManagerProxy&) = delete;

  // "Hello" with the product's name and build and password ("" when none
  // was entered). Throws what the call throws: 75 when the service's
  // settings need a password, 120 on a product or protocol mismatch.
  static void SayHello(const char* password);

  // "ManagerRetain": takes a new handle on the manager (revoking every other
  // client's). Rethrow.
  void Retain();
  int GetObjectHandle() const { return objectHandle_.load(); }

  // ---- Configuration, online disks and life cycle ----
  bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                  const char* overrideConfigFilename);  // propagate
  void SetConfig(std::unique_ptr<GlobalConfig> config);    // transport-only
  void Reconfigure(std::unique_ptr<GlobalConfig> config);  // rethrow
  void SaveConfig(int allowUserInteraction);               // transport-only
  void DeleteConfig();                                     // transport-only
  int GetManagerState();  // 0 after a failure ("Unable to get manager state")
  int AddBucket(std::unique_ptr<BucketConfig> bucket);  // rethrow; 111 when it cannot be written
  int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job);  // quiet; 0
  void RemoveBackupJob(int bucketID, int backupJobID);  // transport-only
  void RemoveBucket(int bucketID);                      // transport-only
  void Login(bool firstLogin);                          // rethrow
  void Startup();                                       // rethrow
  void Shutdown();                                      // log
  // The manager's periodic work runs in the service: nothing to do here.
  void Think(int64 now);
  // The last failed online check's exception (no code when there was none);
  // null after a failure ("Unable to copy last exception").
  std::unique_ptr<OVException> CopyLastOnlineException();
  // The configuration as far as it could be read (propagate for the call).
  std::unique_ptr<GlobalConfig> GetActiveConfiguration();
  std::unique_ptr<GlobalConfig> GetEmptyConfiguration();  // propagate
  void FlushLogs();                                       // propagate
  // Null when the log did not change since lastModifiedTime (updated from
  // the reply). quiet; null.
  std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int& lastModifiedTime);

  // ---- Operations, backups and restores ----
  // Never null: an empty report after a failure (log).
  std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID);
  std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID);
  void CancelActiveOperation(int bucketID, int operationID);  // propagate
  void CancelQueuedOperations(int bucketID);                  // transport-only
  void ExpireClearCache(int bucketID, int cacheType, bool clear);  // transport-only
  void RunBackup(int bucketID, int backupJobID);              // transport-only
  void CancelBackupRestore(int bucketID, int backupJobID);    // transport-only
  void RunConsistencyCheck(int bucketID);                     // transport-only
  // Three attempts with time-outs of 300, 600 and 1200 s; the last failure
  // is rethrown with the location.
  std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path);
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int bucketID);  // propagate; 10 unparsable
  std::unique_ptr<BackupInfoList> GetBackupList(int bucketID, const char* backupGUID);  // propagate
  int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent);  // propagate
  std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                           const char* path, bool includeDirectories,
                                                           bool includeFiles);  // propagate, 300 s
  void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                              bool includeSubdirs, int& fileCount, int64& totalSize);  // propagate, 300 s
  std::unique_ptr<DirectoryList> GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                             int64 snapshotTime);  // as GetDirectoryListing
  void StartBlockBackupRestore(int bucketID, const char* backupGUID,
                               std::unique_ptr<RestoreFileList> files);  // transport-only
  void StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> files);  // transport-only
  bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam);  // quiet; false
  bool StartBackupCleanup(std::unique_ptr<DeletedFileList> files);         // quiet; false
  bool StartBackupGarbageCollection(int bucketID);                         // quiet; false
  bool StartBackupOptimization(int bucketID);                              // quiet; false
  // time may be null (then "time" is not read). quiet; false, outputs
  // untouched.
  bool GetNextBackupJobInfo(int64* time, CStr& name);
  void RestartKeyManagerForBucketByID(int bucketID);  // propagate

  // ---- Drives, local files and the service's computer ----
  void StartDrives();                  // propagate
  void ShutdownDrives();               // propagate
  void RemapDrive(int bucketID);       // propagate
  void EnableAllBackups(bool enable);  // transport-only
  bool IsAllBackupsEnabled();          // quiet; true
  void EnableSync(bool enable);        // transport-only
  bool IsSyncEnabled();                // quiet; true
  bool IsActive();                     // propagate
  bool IsConfigured();                 // quiet; false
  void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                     bool encryptFilenames, bool deleteOld);  // propagate
  int GetPlatform();        // log; 0, also when the reply has no "return"
  int GetWindowsVersion();  // as GetPlatform
  int GetMacVersion();      // as GetPlatform
  // Transport failures propagate; an unreadable answer gives 0 (log).
  int GetAvailableDrives();
  bool NetAddConnection(const char* path, const char* username, const char* password);  // propagate
  int NetCancelConnection(const char* path);                                           // propagate
  bool ImpersonateNetworkUser(const char* username, const char* password);             // propagate
  void RevertNetworkUserToSelf();                                                      // log
  bool DirectoryExistsUTF8(const char* path);                                          // propagate
  bool IsDirectoryWriteableUTF8(const char* path);                                     // propagate
  bool HasBackupPrivilege();                                                           // propagate
  bool TestLorvexConnection();                                                         // propagate
  std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles);  // propagate
  bool CreateLocalDirectory(const char* path);                                         // propagate
  CStr GetWebAccessURLByBucketID(int bucketID);                                        // quiet; ""

  // ---- Online checks, online disks and accounts ----
  // A failed call returns false and, when lastException is given, hands the
  // failure there instead of throwing. 89 "packedProxyString" for a null
  // string, before any call.
  bool RunSingleOnlineCheck(const char* packedProxyString, std::unique_ptr<OVException>* lastException);
  bool IsOnline(bool useCache, std::unique_ptr<OVException>* lastException);
  void UpdateNetworkDrives();                                           // log
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey);  // rethrow
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password);   // rethrow
  std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                             const char* accessKey);  // propagate
  // Null texts and list are left out of the call. propagate.
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                            const TamberStringArray* legacyKeys);
  std::unique_ptr<FoundBucketInfoList> GetBucketList();                          // propagate
  void DeleteBucket(int accountType, const char* name, const char* accessKey);  // propagate
  void DeleteBackupVault(int bucketID, const char* backupGUID);                  // propagate
  void CreateBackupVault(int bucketID);                                          // propagate
  bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                             BackupStats& stats);  // propagate
  bool UpdateSubAccount(const char* password);     // propagate
  bool IsSubAccountPasswordUpdatable();            // propagate
  void BackupConfig();                             // transport-only
  bool IsServiceConfigured();                      // propagate ("mgr.IsConfigured")

  // ---- Events ----
  // "GetEvents" with this proxy's handle and *lastLoggerModifiedTime: the
  // events are queued for dispatch and, when data is given and the reply
  // carries a status, the status is copied into it under its lock (and the
  // log time stored back). True when events are pending after the poll.
  // Throws every failure with this location: 109/134 for a lost
  // connection, 110 when another client has retained the manager, 10 for
  // an unreadable status.
  bool PollForEvents(int64* lastLoggerModifiedTime, OVManagerMonitorData* data);
  // Calls the sink for every pending event in arrival order; configuration
  // changes reach it once per pass. A pass started from inside a sink call
  // does nothing. The pending list's lock is not held during sink calls, so
  // a poll can queue events meanwhile; they wait for the next pass. Never
  // throws: a sink's exception is logged and the pass goes on.
  void DispatchPendingEvents();
  // Reads the value element of "events" into the pending list. A malformed
  // "exception" event is dropped alone; an unknown type is skipped. True
  // when events are pending afterwards. Never throws for its input.
  bool ParseServiceEvents(const TXMLElement* events);
  int PendingEventCount();

  // The failure policies, for the operations above.
  enum class Policy { kPropagate, kRethrow, kLog, kTransportOnly, kQuiet };

 protected:
  // Performs call on the process-wide transport and reads the reply with
  // read; a failure of either is handled by policy. True when both
  // succeeded. function names the operation for the location.
  bool Perform(const char* function, Policy policy, TXRMethodCall& call, int timeoutSeconds,
               const std::function<void(TXRMethodResponse&)>& read);
  // A new "mgr." call with objectHandle as first parameter.
  std::unique_ptr<TXRMethodCall> NewCall(const char* wireName);

 private:
  std::unique_ptr<DirectoryList> ListingWithRetries(const char* function, TXRMethodCall& call);
  void Dispatch(TProxiedEvent& event, bool& configurationDelivered);

  OrvaneManagerEvents* sink_;
  std::atomic<int> objectHandle_{-1};

  std::mutex pendingLock_;  // guards pending_ and dispatching_
  std::deque<std::unique_ptr<TProxiedEvent>> pending_;
  bool dispatching_ = false;
};

// Adds the location "function" to e and applies policy: returns normally when
// the policy swallows the failure, otherwise throws e. Shared with the other
// proxies of the monitor.
void HandleProxyFailure(OVException& e, const char* file, int line, const char* function,
                        OVManagerProxy::Policy policy);

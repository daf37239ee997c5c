// OrvaneBase: the common base of every concrete online disk.
//
// It carries out the operations of OrvaneAPI once for every storage format,
// on top of the directory cache (listings and entries), the file cache (file
// contents) and the network operations that each format supplies (the pure
// virtual operations below: the bulk layer and the 2.0 disk, the path-named
// disks, test formats). It also keeps the list of running operations with
// their cancellation, the access check, the operation log, the change events,
// the cache maintenance that the manager calls, and the version archive
// (policy, names, trims and clean-up; FileVersionArchive.h).
//
// Life cycle: construct; SetInitialConfiguration (the storage binding: it
// opens "cache.db" and starts both caches through OpenLocalCaches, then sets
// the keys); SetOperationLogger and SetBandwidthLimiter; operations from any
// thread; Shutdown; delete. Shutdown gives up waiting for running operations
// after 30 s, but the disk's state is not torn down under them: deleting the
// disk waits until the last call into it has returned (final classes call
// WaitUntilIdle first in their destructor, so their own members outlive the
// calls too).
//
// Ownership: the configuration record and the operation logger are the
// owner's and must outlive the disk; entries, listings and reports returned
// are new objects the caller deletes.
//
// Thread rule: every public operation may be called from any thread at once;
// the caches, the running-operation list and the archive memory lock
// themselves. FileChangeEvent observers run on the thread that made the
// change, with the observer list locked.
//
// Failures: OVException, with this class's location added on the way out.
// Codes of the operations here: 13 xInvalidFilename, 14 xInvalidDirectory,
// 16 xFileWriteFailed, 18 xFileExists, 19 xFileNotFound, 37
// xOperationAborted, 86 xInvalidPath, 93 xCreateCacheDirectoryFailed, 97
// xAccessDenied "You do not have %s access to this online disk", 114
// xNotImplemented, and what the storage, the caches and the format throw.
// Before a retryable storage failure (network codes 2, 4, 6, 43, 55, 56, 59)
// leaves, the online check is asked again so a lost connection switches the
// program offline at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "disk/ActiveOperation.h"
#include "disk/BackupVaultRecords.h"
#include "disk/FileChangeEvent.h"
#include "disk/FileVersionArchive.h"
#include "disk/IGarbageCollectionHelper.h"
#include "disk/IDirectoryProvider.h"
#include "disk/OrvaneAPI.h"
#include "disk/cache/CacheDB.h"
#include "disk/cache/DirectoryCache.h"
#include "disk/cache/FileCache.h"
#include "disk/crypto/KeyManager.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "net/HTTPResult.h"

class BackupJobConfig;
class BandwidthLimiter;
class BandwidthReporter;
class BucketConfig;
class DirectoryEntry;
class DirectoryList;
class OVException;
class OperationReport;
class RemoteRequestSigner;
class TamberLogger;

// Data callback of the vault reads: one consecutive piece. May throw.
using BackupReadCallback = void (*)(const char* data, int length, void* context);

class OrvaneBase : public OrvaneAPI, public IDirectoryProvider, public FileChangeObservable {
 public:
  // How long Shutdown cancels and waits for running operations.
  static constexpr int kShutdownWaitMilliseconds = 30000;
  // Pieces in which a cached copy is handed to a reader.
  static constexpr int kCacheReadPieceSize = 1048576;

  // Caches, database and key manager built but not started; no
  // configuration and no logger yet.
  OrvaneBase();
  // Waits until no call into the disk is running (WaitUntilIdle), then tears
  // down the archive memory, the lists, the key manager, the database and
  // the caches. Shutdown comes first.
  ~OrvaneBase() override;

  OrvaneBase(const OrvaneBase&) = delete;
  OrvaneBase& operator=(const OrvaneBase&) = delete;

  // ---- OrvaneAPI ---------------------------------------------------------------
  // CreateDirectoryW and SetFileAttributesW are the format's.

  // Serves a current cached copy (no storage request, no log line, also with
  // noCache); otherwise downloads, decrypting, and fills the file cache
  // unless noCache. Throws 97 (no read access), 16 (cache copy), 37, storage
  // codes and what onData threw.
  void ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                int logID) override;
  // Uploads through NetworkWriteFile, filling the file cache on the way
  // unless noCache (then any cached copy of path is dropped). Raises the
  // change (file; created, or changed when path existed). Throws 97, 13
  // "Path contains invalid UTF8 characters: %s", 16, 37, storage codes and
  // what getData threw.
  void WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                 bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                 BackupJobConfig* jobConfig) override;
  // From the directory cache; the root is a new directory entry dated now.
  // Null for a path without '/' or nothing there.
  DirectoryEntry* GetDirectoryEntry(const char* path) override;
  // From the directory cache (fetched through this disk when needed); a
  // missing directory gives an empty listing and *found false.
  DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
  // Equal paths: nothing at all. A directory into itself or below itself:
  // 86 xInvalidPath "Can't copy or move a folder into itself: %s". Raises
  // the copy or move change. Throws 97, 19 "CopyMovePath: %s", 18
  // "CopyMovePath file destination exists: %s", 37, storage codes.
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int logID) override;
  // A file (possibly archived first) or a whole directory tree. Throws 97,
  // 19 "Path: %s", 14 for the root, storage codes.
  void Delete(const char* path, int logID, BackupJobConfig* jobConfig) override;
  // The periodic archive clean-up (days -1: "archiveDuration"; other negative
  // values do nothing). Listed as a running operation and cancellable;
  // "lastarchivetime" is written only after a complete run. Throws 37 and
  // what the listings and deletes throw.
  void CleanupArchive(int days) override;
  // Runs RunConsistencyCheck at once and drops its counters.
  void StartConsistencyCheck() override;
  CStr& GetOperationReportXML(CStr& out) override;
  OperationReport* GetActiveOperationReport(OperationReport* report) override;
  bool HasBucketAccess(unsigned mask) override;
  // The file cache's copies of stored files.
  int64 ReleaseCachedCopies(int64 bytes) override;

  // ---- Further operations of every disk ------------------------------------------

  // Deletes the directory tree at path; stops with 37 when *cancelFlag is
  // set between entries. Throws 97, 14 "Path: %s" when path is not a
  // directory, storage codes.
  virtual void DeleteDirectory(const char* path, const std::atomic<bool>* cancelFlag, int logID,
                               BackupJobConfig* jobConfig);
  // The format's consistency check and repair.
  virtual void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) = 0;
  // Cache maintenance of the manager; failures are reported (warning, debug
  // level 3), never thrown.
  virtual void ClearFileCache();
  virtual void ClearDirectoryCache();
  // False for formats that store no attributes.
  virtual bool SupportsAttributes();
  virtual void ExpireFileCache();
  // Writes dirty directories, then expires every cached listing.
  virtual void ExpireDirectoryCache();
  // The manager's bandwidth limiter for the format's requests.
  virtual void SetBandwidthLimiter(BandwidthLimiter* limiter) = 0;
  // Cancels every running operation and waits (at most
  // kShutdownWaitMilliseconds) for them to end, then stops the file cache's
  // thread and the directory cache (final flush). Formats that run threads
  // of their own extend it.
  virtual void Shutdown();
  // Cancels the running operation with that identifier, or every one for
  // -1. Any thread.
  virtual void CancelActiveOperation(int operationID);
  // The storage binding: checks the configuration, sets up the requests,
  // opens the caches (OpenLocalCaches) and the keys. Throws 33
  // xAlreadyConfigured, 29, 90, 93 and storage codes.
  virtual void SetInitialConfiguration(BucketConfig* config, RemoteRequestSigner* signer,
                                       BandwidthReporter* reporter) = 0;
  // A replaced configuration record; returns what a key set-up returned, or 0.
  virtual int Reconfigure(BucketConfig* config) = 0;
  virtual void UpdateLoginTicket() = 0;
  virtual void UpdateTamberServer() = 0;
  // True while some operation is in the running list (read without the lock).
  virtual bool IsActive();

  // ---- Backup-vault storage: the 2.0 format's; here each throws 114 ---------------
  // Lists returned are new and owned by the caller (deleting a list deletes
  // its records). The 2.0 format (OrvaneAdv.h) tells what each does; a
  // format without vaults answers GetBackupVaultList with a new empty list.
  virtual BackupVaultInfoList* GetBackupVaultList();
  virtual BackupDatabaseInfoList* GetBackupDatabases(const char* vault);
  virtual BackupGCJournalInfoList* GetBackupGCJournals(const char* vault);
  virtual void ReadBackupDatabase(const char* vault, int backupID, bool isGC, BackupReadCallback onData,
                                  void* context, int logID);
  virtual int64 WriteBackupDatabase(const char* vault, int backupID, int previousBackupID, bool isGC,
                                    int64 totalSize, OrvaneWriteCallback getData, void* context, int logID);
  virtual void ReadChunkFile(const char* vault, int64 chunkIndex, BackupReadCallback onData, void* context,
                             int logID);
  // outMD5 (may be null) receives the MD5 of the stored bytes when the
  // store's answer vouched for it; the result says whether it did.
  virtual bool WriteChunkFile(const char* vault, int64 chunkIndex, int64 size, OrvaneWriteCallback getData,
                              void* context, int logID, unsigned char* outMD5);
  virtual void DeleteChunkFile(const char* vault, int64 chunkIndex, int logID);
  virtual void WriteBackupInfo(const char* vault, const char* configGUID, const char* machineID,
                               const char* computerName, int timeStamp, const char* oldConfigGUID,
                               const char* oldMachineID, const char* oldComputerName);
  virtual void DeleteEntireBackup(const char* vault, int logID);
  virtual void DeleteBackupDatabase(const char* vault, int backupID, int logID);
  virtual ChunkFileInfoList* GetChunkFileList(const char* vault, int maxCount);
  virtual CStr GCStart(CStr* sessionID, const char* vault, int logID);
  virtual bool GCCreateChunk(const char* sessionID, int64 chunkIndex, int logID);
  virtual void GCDownloadAndRepackChunk(const char* vault, const char* sessionID, int64 chunkIndex,
                                        const char* sortMap, int logID);
  virtual void GCUploadChunk(const char* vault, const char* sessionID, int64 chunkIndex, int logID);
  virtual void GCComplete(const char* sessionID, int logID);

  // The client-side clean-up the GC hooks fall back to when the helper
  // server cannot clean up (not owned; the backup engine sets it before the
  // first clean-up run and keeps it while the disk lives; null: none).
  void SetGarbageCollectionHelper(IGarbageCollectionHelper* helper) { gcHelper.store(helper); }
  IGarbageCollectionHelper* GetGarbageCollectionHelper() const { return gcHelper.load(); }

  // ---- The network operations of the format ------------------------------------------

  // Stores size bytes that getData (the upload callback, OnNetworkWriteFileGetData
  // over a NetworkWriteState) delivers, under path, replacing an existing
  // file (archiving its old version when ShouldArchive says so); sets the
  // cipher and crypt headers, operation is the upload's running operation.
  // *bytesSent receives the bytes sent, *etag the token the file cache keeps
  // for the new copy (the object's ETag; the 2.0 format: the new marker).
  virtual void NetworkWriteFile(const char* path, int64 size, const CStr* attributes, HTTPReadFn getData,
                                void* context, ActiveOperation* operation, int64* bytesSent, CStr* etag, int logID,
                                BackupJobConfig* jobConfig) = 0;
  // Reads the file's object, passing each block to onData and the answer's
  // headers to onHeaders (before the first block); *etag may receive the
  // token the format knows for the file. Returns the bytes read.
  virtual int64 NetworkReadFile(const char* path, OrvaneReadCallback onData, HTTPHeaderFn onHeaders,
                                void* context, CStr* etag) = 0;
  // Deletes one file's objects, archiving the version first when
  // ShouldArchive says so.
  virtual void NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) = 0;
  // Deletes a directory whose entries are already gone.
  virtual void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logID) = 0;
  // Copies or moves a directory tree; operation counts its progress and
  // carries its cancel flag.
  virtual void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                        ActiveOperation* operation, int logID) = 0;
  // Copies or moves one file (with an operation of its own).
  virtual bool NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                   int logID) = 0;
  // "x-amz-meta-" on Amazon S3, "X-Object-Meta-" on Nimbox.
  virtual const char* GetMetadataPrefix() = 0;

  // ---- Non-virtual operations ----------------------------------------------------------

  // Nothing when mask (kBucketAccessRead, kBucketAccessWrite) shares a bit
  // with "bucketAccess"; else 97 xAccessDenied "You do not have %s access to
  // this online disk" with "read" for mask 1 and "write" otherwise.
  void CheckBucketAccess(unsigned mask);
  // The operation log (not owned; null: nothing is logged).
  void SetOperationLogger(TamberLogger* logger) { operationLogger = logger; }
  TamberLogger* GetOperationLogger() const { return operationLogger; }
  // One line of the operation log for opType, when a logger is set and takes
  // that type: "OK" and "" without failure, else its x-name and message.
  // Also for work that runs the disk's operations on its own behalf (a
  // backup run's steps that fail before any disk operation starts).
  void LogOperation(int logID, int opType, const char* path, int64 size, int64 bytes, int64 startTime,
                    const OVException* failure);
  // Drops or expires what the cache holds of a change made elsewhere: a
  // directory's listing and its files' copies, or a file's copy and its
  // parent's listing. Throws what the caches and the listing throw.
  void ExpireClearCacheForFileChange(const FileChangeEvent& event);
  // Whether an upload of size bytes goes as a delta through the helper
  // server (at least 1 MiB, "deltaUpdates", a login ticket) or as a
  // resumable upload (at least 5 MiB, "uploadResume", a login ticket).
  bool ShouldUseDeltaUpload(int64 size);
  bool ShouldResumeUpload(int64 size);
  // Whether a failure says a host was not reached, or answered that it
  // cannot take anything now, rather than that it refuses the request: no
  // name resolution, no connection, a time-out or a broken transfer, and
  // the answers "busy" (408, 429) and 5xx, anywhere in the chain; a refusal
  // anywhere in the chain (another 4xx) wins. Any thread.
  static bool IsUnreachableFailure(const OVException& failure);
  // Progress callback of delta uploads and server-side copies (operation:
  // the ActiveOperation): a percent of 0 or more sets that share of the
  // maximum as progress. Throws 37 when the operation was cancelled.
  static void CopyProgress(int percent, void* operation);
  // Hands a cached copy to onData in pieces of kCacheReadPieceSize (both
  // sizes of the read context are the file's), counting progress. Throws 37
  // when operation was cancelled and what onData threw.
  static void ReadCacheFile(FILE* file, OrvaneReadCallback onData, void* context, ActiveOperation* operation);

  // Notifies every observer of a change made by this disk.
  void RaiseFileChange(const char* path, int kind, int action);
  void RaiseFileCopyMove(const char* destination, const char* source, int kind, int action);

  // Deletes one file: its objects (NetworkDeleteFile, which may archive it),
  // its cached copy and its name in the parent's cached listing. Listed as a
  // running operation and logged.
  void DeleteFileEntry(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig);
  // Deletes a directory tree depth first, entries in listing order, the
  // directory last. Stops with 37 when *cancelFlag is set; what was not yet
  // deleted stays. Throws 14 for the root.
  void DeleteDirectoryEntry(DirectoryEntry* entry, const std::atomic<bool>* cancelFlag, int logID,
                            BackupJobConfig* jobConfig);

  // ---- Version archive (policy and names in FileVersionArchive.h) ---------------------

  // Whether the version of path about to be replaced or deleted is archived.
  bool ShouldArchive(const char* path, int logID, bool isDelete, int64 size, BackupJobConfig* jobConfig);
  // The archive path and time for the version of path modified at
  // versionTime; false when nothing is to be archived. versionTag (may be
  // null) tells apart versions of one second.
  bool MakeArchiveName(const char* path, int64 versionTime, const char* versionTag, bool* paired,
                       CStr* archivePath, int64* archiveTime);
  void RememberArchivedFile(const char* path, int64 versionTime, const char* versionTag, int64 archiveTime,
                            bool paired);
  // Deletes the oldest archived versions of one file beyond "maxArchiveCount"
  // (the job's when custom). Throws what the listing and deletes throw.
  void TrimArchiveOfFile(const char* archivePath, int logID, BackupJobConfig* jobConfig);
  // The clean-up of one archive folder and its subfolders; subfolders left
  // empty are deleted. Returns the number of entries left. Throws 37 when
  // operation is cancelled.
  int CleanupArchiveDirectory(const char* folder, int64 cutoff, ActiveOperation* operation, int logID);
  // "lastarchivetime" of the cache database: 0 when absent or unreadable
  // (an error report at debug level 3); writing reports failures the same
  // way and never throws.
  int64 GetLastArchiveCleanupTime();
  void SetLastArchiveCleanupTime(int64 t);

  // The common part of a format's ArchiveFile: picks the archive path (false:
  // nothing is archived, the caller replaces or deletes the file as usual),
  // creates its folder, lets placeVersion put the version there (a copy, or
  // a new pointer to the same data), remembers it and trims the file's
  // archive (a trim failure is reported, debug level 2, and dropped).
  // Throws what the folder creation and placeVersion throw.
  using PlaceVersionFn = void (*)(OrvaneBase* disk, const CStr& archivePath, int64 archiveTime, void* context);
  bool ArchiveFileVersion(const char* path, int64 versionTime, const char* versionTag, int logID,
                          BackupJobConfig* jobConfig, PlaceVersionFn placeVersion, void* context);

  // ---- State -----------------------------------------------------------------------------

  BucketConfig* GetBucketConfig() const { return bucketConfig; }
  DirectoryCache& GetDirectoryCache() { return directoryCache; }
  FileCache& GetFileCache() { return fileCache; }
  CacheDB& GetCacheDB() { return cacheDB; }
  KeyManager& GetKeyManager() { return keyManager; }
  ActiveOperationList& GetActiveOperationList() { return activeOperations; }

  // Blocks until no call into the disk is running. Final classes call it
  // first in their destructor; the owner calls Shutdown before.
  void WaitUntilIdle();

 protected:
  // Holds a call into the disk: the disk is not torn down while one exists.
  // Public operations of formats take one as their first step.
  class CallScope {
   public:
    explicit CallScope(OrvaneBase* disk);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    OrvaneBase* disk_;
  };

  // The storage bindings' shared configuration step: checks the global
  // "cacheDirectory" (93 "Invalid cache directory in configuration."), makes
  // the disk's cache folder (93 "Unable to create cache directory; resides
  // on missing volume: %s", 93 "Failed to create cache directory: %s"),
  // opens its "cache.db", starts the directory cache ("cacheCheckInterval",
  // flush every 10 s; -1 for both when the interval is -1) and the file cache
  // ("maxCacheSize" MiB), and keeps config. Throws those and the database's
  // codes.
  void OpenLocalCaches(BucketConfig* config);
  // A configuration step that failed after OpenLocalCaches: the disk counts
  // as unconfigured again.
  void ForgetConfiguration() { bucketConfig = nullptr; }

  // Asks the online check again when failure is a transient network error.
  static void RecheckOnlineIfRetryable(const OVException& failure);
  // Both, for an operation that failed: the re-check, then the log line.
  void NoteFailedOperation(OVException& failure, int logID, int opType, const char* path, int64 size,
                           int64 bytes, int64 startTime);

  // Unix seconds of the archive names, the clean-up cut-off and its time
  // stamp; tests move it with SetTimeSource (null: the system clock).
  using TimeSource = int64 (*)();
  int64 Now() const;
  void SetTimeSource(TimeSource source) { timeSource = source; }

  BucketConfig* bucketConfig;
  DirectoryCache directoryCache;
  FileCache fileCache;
  CacheDB cacheDB;
  KeyManager keyManager;
  TamberLogger* operationLogger;
  ActiveOperationList activeOperations;
  FileVersionArchive versionArchive;
  // How long Shutdown waits; tests shorten it.
  int shutdownWaitMilliseconds;
  std::atomic<IGarbageCollectionHelper*> gcHelper{nullptr};

 private:
  void EnterCall();
  void LeaveCall();

  TimeSource timeSource;
  std::mutex callsLock;
  std::condition_variable callsDone;
  int callsInFlight;
};

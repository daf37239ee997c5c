// BlockBackupManager: the engine of one backup vault. It owns the vault's
// local database, the chunk manager that packs and uploads blocks, the
// block-backup constants in force and a queue of operations, which its
// worker thread "BlockBackupManager" runs one at a time.
//
// The vault database lives in two places: the local SQLite file
// "<vault>-backup.db" in the online disk's cache folder, which every
// operation uses, and numbered compressed copies inside the vault (the index
// of a copy is the backup id of the run that uploaded it; the empty copy 0
// is written when the vault is created). Opening picks between them: a local
// file at least as new as the newest copy is verified in the background,
// otherwise the newest copy is downloaded, decompressed and checked. A copy
// found damaged is deleted from the vault when an older one can take its
// place, and that one is downloaded instead.
//
// Thread rule: OpenBackup and CheckVaultOwnership run on the owner's thread
// before or between operations; queueing, cancelling and the report calls
// from any thread; everything else on the worker thread. activeOperation is
// touched only under operationLock, the queue only under its own lock.
//
// Ownership: the online disk is the owner's and must outlive the manager.
// Queued operations belong to the queue; Shutdown deletes those not run.
#pragma once

#include <atomic>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "backup/block/BackupDB.h"
#include "backup/block/BackupOperation.h"
#include "backup/block/BackupStats.h"
#include "backup/block/BlockBackupConstants.h"
#include "backup/block/ChunkManager.h"
#include "backup/block/GarbageCollectionHelper.h"
#include "backup/jobs/ManagerTask.h"
#include "foundation/files/BackupCallbacks.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/TamberLock.h"

class FileSnapshotManager;
class GlobalConfig;
class OrvaneBulk;
class TFoundFile;

class BlockBackupManager : public ManagerTask, public AsyncThread {
 public:
  // Backup states.
  enum BackupState {
    bsClosed = 0,
    bsIdle = 2,
    bsSearching = 3,
    bsSearchComplete = 4,
    bsFileBackup = 5,
    bsRemovingFiles = 6,
    bsRemovalComplete = 7,
  };

  // Open types of OpenBackup.
  enum OpenType {
    kOpenCreate = 0,     // create a new vault
    kOpenTakeOver = 1,   // open, taking the vault over from another computer
    kOpenOwnedOnly = 2,  // open only when this computer owns the vault
    kOpenUnchecked = 3,  // open without the ownership check
  };

  // Copies kept in the vault after each run.
  static constexpr int kKeptDatabaseCopies = 10;
  // Local databases set aside as damaged that stay beside the vault's
  // database for a look; older ones are removed.
  static constexpr int kKeptSetAsideDatabases = 3;
  // Longest wait between an upload and the last listing that may confirm it.
  static constexpr int kUploadConfirmDelayMs = 2000;
  // First pause before the listing is asked again; each next one doubles.
  static constexpr int kUploadConfirmFirstPauseMs = 100;
  // The most a downloaded database copy may expand to, whatever room the
  // cache folder has: far beyond any real vault database, far short of what
  // a few hundred bytes of bzip2 from the store can expand to.
  static constexpr int64 kMaxDatabaseExpansion = int64{256} << 30;
  // Free space an expanded copy leaves on the cache folder's volume: the
  // search database and the next copy's archive are written there too.
  static constexpr int64 kDatabaseExpansionMargin = 104857600;

  // Every member built, nothing open. The worker thread (below normal
  // priority) starts with the first queued operation.
  BlockBackupManager();
  // Shutdown, then the members.
  ~BlockBackupManager() override;

  // ---- Opening (owner's thread) -----------------------------------------------------

  // Sets the vault and its disk (not owned), then creates the vault (type
  // kOpenCreate: the empty copy 0, the name record and a new empty local
  // database) or opens it (ownership checked as the type says, then the
  // local database or the newest copy, see the file comment). On failure
  // databaseStatus is -1. Throws 89 for an empty GUID, 13 for a GUID that is
  // no plain file name, 133/135 from the ownership check, 145 when a local
  // file cannot be removed, storage codes and 83.
  void OpenBackup(OrvaneBulk* disk, const char* vaultGUID, int openType);
  // Throws 133 "The configured Backup Vault was not found" when the disk
  // does not list the vault (asked again, as for a new database copy, for
  // uploadConfirmDelayMs), 135 when another installation owns it and
  // takeOver is false; with takeOver the vault's name record is rewritten
  // for this computer. Owner's thread.
  void CheckVaultOwnership(bool takeOver);

  // ---- Queueing (any thread; the queue owns the operation; returns its id) ------------

  // Appends (or with atFront inserts at the head) op and wakes the thread.
  int QueueOperation(BackupOperation* op, bool atFront);
  // job / jobs are owned from the call on.
  int QueueBackup(BackupJobConfig* job);
  int QueueBackupSearch(BackupJobConfig* job, BackupJobEvents* receiver, int32 notifyValue);
  int QueueGarbageCollection(ConfigList<BackupJobConfig>* jobs);
  int QueueOptimization(ConfigList<BackupJobConfig>* jobs);

  // ---- ManagerTask --------------------------------------------------------------------

  void CancelActiveOperation() override;
  // True while an operation runs; queued ones do not count.
  bool IsActive() override;
  // True when no operation runs and none is queued.
  bool IsIdle();
  // Blocks until IsIdle holds, woken as each operation ends (not by
  // polling). Any thread but the manager's own.
  void WaitUntilIdle();
  void GetActiveOperationReport(OperationReport& report) override;
  void GetPendingOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override;
  // The running operation's current id or that of one of its earlier
  // phases (or its upload entry's).
  bool RunsOperation(int operationID) override;
  // Cancels the running operation, stops and joins the thread, deletes the
  // queued operations. Owner only; the manager may be deleted afterwards.
  void Shutdown() override;
  int GetTaskType() override { return kTaskTypeBackup; }

  // Also cancels the running operation's flag and wakes the thread.
  void RequestStop() override;

  // ---- State for the owner ------------------------------------------------------------

  // 0 not yet known (also after a check that did not run to its end: the
  // database is closed and the next opening checks it again), 0..99
  // percentage downloaded, 50 open and being verified, 100 usable, -1
  // opening failed (the owner discards the manager).
  int GetDatabaseStatus() const { return databaseStatus.load(); }
  // Whether the local database passed a check since it was opened (a new
  // vault's and a downloaded copy's count). Only a checked database is
  // uploaded or lets older copies go.
  bool IsDatabaseChecked() const { return databaseChecked.load(); }
  int GetBackupState() const { return backupState.load(); }
  const CStr& GetBackupGUID() const { return backupGUID; }
  int GetNewestDatabaseIndex() const { return newestDatabaseIndex.load(); }
  bool IsGarbageCollectionNeeded() const { return garbageCollectionNeeded.load(); }
  // Seconds from the last activity to now (the caller's clock, Unix
  // seconds); 0 while an operation runs.
  int64 GetIdleTime(int64 now);
  // The vault database (its own lock guards every call).
  BackupDB& GetDatabase() { return backupDB; }
  const BlockBackupConstants* GetBackupConstants() const { return backupConstants; }
  // Threads that read and cut the files of a backup run while the worker
  // thread de-duplicates their blocks and packs them in file order; 0 reads
  // and cuts on the worker thread alone, -1 (the default) takes one per core
  // up to 8. The chunks and rows stored are the same either way. Any
  // thread; the next run uses it.
  void SetCuttingWorkers(int workers) { cuttingWorkers = workers; }

  // The vault's statistics, read on a thread of their own
  // ("backupStatusQueryThread"). start true: starts a query unless one runs;
  // returns false. start false: false while a query runs; otherwise copies
  // the last result (all zero before the first, unchanged after a failed
  // query, which is reported) into *stats and returns true. Any thread.
  bool QueryBackupStatusAsync(bool start, BackupStats* stats);

  // The running operation. Worker thread (and the callbacks it triggers)
  // only; throws 89 "activeOperation != NULL" when none runs.
  BackupOperation* CurrentBackupOperation();
  BackupOperation* CurrentRestoreOperation();

  // ---- Local files (worker thread, or the owner's before operations) --------------------

  CStr GetLocalBackupDBPath() const;
  CStr GetLocalSearchDBPath() const;
  // Opens (creating when missing) the local database: rolls back backups
  // left incomplete, fixes the per-vault values and the constants. Throws 89
  // when open already or when the file outgrew every constants version, 83.
  void OpenLocalBackupDB();
  void CloseLocalBackupDB();
  // Opens the local file when it is as new as the newest copy and queues its
  // verification (a file newer than every copy is uploaded once it passed);
  // otherwise queues the newest copy's download. A local file that fails to
  // open is set aside and replaced only when its own bytes show damage, and
  // then the backups only it recorded are reported lost; any other failure
  // (no space, an I/O error, rights, descriptors, a lock) leaves the file in
  // place and is thrown (83 and the system's codes). Throws storage codes
  // (listing) and 145.
  void OpenNewestLocalBackupDB();
  // Throw 145 "Could not remove backup DB" / "Could not reset backup search
  // DB" when the file stays.
  void DeleteLocalBackupDB();
  void DeleteBackupSearchDB();
  // Sets the local database aside as "<path>.<time>-bad" (a later number
  // when that name is taken) and keeps only the newest
  // kKeptSetAsideDatabases of them.
  void MarkLocalBackupDBBad();
  // Renames path to a temporary name, then deletes it; true when no file is
  // left at path.
  static bool RemoveFileByRename(const char* path);

  // ---- Database copies (worker thread) --------------------------------------------------

  // Checks, compresses and uploads the local database as copy newIndex;
  // returns the bytes sent. The database is open again afterwards. Throws
  // 152 (the local file is missing or damaged: it is set aside, the backups
  // only it held are reported lost and the newest copy is queued for
  // download), 37 (also for a check cut short: nothing is uploaded, the
  // file stays), the check's own failure when it could not run to its end,
  // 15, 171 (the upload is not listed), storage codes.
  int64 UploadBackupDatabase(int32 newIndex, int32 backupLogID);
  // Returns as soon as the vault lists copy newIndex; otherwise lists again
  // after growing pauses, and once uploadConfirmDelayMs have passed
  // VerifyBackupDatabaseUploaded decides. Throws 171, 89, storage codes.
  void ConfirmBackupDatabaseUploaded(int32 newIndex);
  // Throws 171 when the vault lists no copy newIndex.
  void VerifyBackupDatabaseUploaded(int32 newIndex);
  // A new archive of the file at path in the constants' format; returns its
  // path. progress grows by the bytes read. Throws 114 for an unknown
  // format, the archiver's codes.
  CStr CompressBackupDatabase(const char* path, int64& progress);
  // Expands the archive at path into a new file; returns its path. The file
  // may grow to the cache folder's free space less kDatabaseExpansionMargin
  // and to databaseExpansionCeiling at most. Throws 163 for an archive that
  // is damaged or of no known kind, 49 for one that expands past the
  // ceiling (no vault database is that large), 165 "xLowDiskSpace" for one
  // that would not leave the margin free, 15, 16; no file is left then.
  CStr DecompressBackupDatabase(const char* path);
  // True when copy index may be dropped from the vault so that an older one
  // takes its place.
  bool CanRevertBackup(const char* vault, int32 index);
  // Keeps the newest kept copies: deletes every copy whose index is below
  // newestIndex - kept, when there are more than kept; nothing while the
  // local database is unchecked. Throws storage codes.
  void DeleteOldBackupDatabases(int kept, const char* vault, int32 newestIndex, int32 backupLogID);
  // Checks, analyses, reindexes, vacuums and fully checks the open database;
  // progress 0..100. Stores constants version 2. Throws 152, 168, 167.
  void OptimizeBackupDB(std::atomic<int64>& progress);

 protected:
  int ExecuteAsyncThread() override;

  // Executors of the internal operations.
  void ExecuteDownloadAndOpenDatabase(BackupOperationDownloadBackupDB* op);
  void ExecuteVerifyDatabase(BackupOperationVerifiyBackupDB* op);
  // Executors of the vault's work, each in a file of its own. Each never
  // throws: a failure is reported and ends the operation.

  // ---- Backup search (BlockBackupSearch.cpp) ----------------------------------------------
 public:
  // Whether a file whose version was stored with previousTime and is found
  // with foundTime has changed. With ignoreTZChanges a difference of 1 to 12
  // whole hours is taken for a time-zone or daylight-saving shift of the
  // file system, not a change. Any thread.
  static bool IsFileChanged(int64 previousTime, int64 foundTime, bool ignoreTZChanges);
  // The type bits a version of the entry is stored with: 4 a symbolic link
  // (never also a folder), else 1 for a folder and 2 for another reparse point.
  static int GetFileTypeBits(const TFoundFile& entry);
  // A file's stream shorter than this, with no block of its own, is kept in
  // its version's row instead of a block; file data shorter than this
  // shares its block with the metadata, longer data starts a block of its
  // own.
  static constexpr int32 kInlineLimit = 100;
  // Search row status of a file whose data is as stored and whose metadata
  // changed since: the run stores its metadata anew beside the stored data
  // (BackUpFileMetadata). The other statuses: 1 new, 2 missing, 4 changed.
  static constexpr int kStatusMetadataOnly = 8;

 protected:
  // Never throws: a failure is reported ("Backup search failed", not for a
  // cancel); the found and missing lists go to the operation's receiver,
  // which owns them from then on.
  virtual void ExecuteBackupSearch(BackupOperationRunBackupSearch* op);
  // The search step of the running run or search: fills the search
  // database's rows in one transaction. Requires bsIdle (89 "backupState ==
  // bsIdle"); ends in bsSearchComplete with the search database attached.
  // On failure the transaction is rolled back, the search database detached
  // and the state bsIdle again. Throws 37 when cancelled, 83.
  void RunBackupSearch();
  // Adds to the operation's copy of job one wildcard per online disk of
  // configuration mounted on this computer, so the search never walks into
  // the program's own drives.
  void ExcludeOwnDrives(GlobalConfig* configuration, BackupJobConfig* job);
  // IsFileChanged with the running operation's ignoreTZChanges.
  bool IsFileChanged(int64 previousTime, int64 foundTime);
  // Detaches the search database; a failure only writes failureLine to the
  // debug log at level.
  void DetachSearchDatabase(const char* failureLine, int level);
  // The running operation as a run (a search is one too); 89 otherwise.
  BackupOperationRunBackup* CurrentRunOperation();
  friend class BlockBackupSearchData;
  // ---- end of backup search ---------------------------------------------------------------

  // ---- Backup run (BlockBackupRun.cpp) ----------------------------------------------------
  // The run: search, new and changed files cut into blocks, new blocks into
  // chunks, old versions retired and the backup completed in one
  // transaction, the database copy uploaded, the run logged and reported.
  // Never throws: a failure rolls the backup back and is reported ("Backup
  // failed"), a cancel ends as "CANCELED" without a report.
  virtual void ExecuteBackup(BackupOperationRunBackup* op);
  // Steps of the run; each adds its location to what it passes on.
  // Stores the search's new and changed files under a new backup row.
  // Requires bsSearchComplete. Throws 37, the chunk upload's failure, 83.
  void RunFileBackup();
  // Stores one file as a new version (not yet retiring the old one). Throws
  // 19 when it vanished, 15/76 when it cannot be read, 37, 83.
  void BackupFile(FileSnapshotManager& snapshots, const char* directory, const char* fileName, int64 sizeFound);
  // Stores row's new version (search status kStatusMetadataOnly) from the
  // file's metadata, read anew, and the stored version's data blocks, so
  // the data is not read again: only its first block, which proves that
  // the stored blocks after the metadata's are the data's. False, with
  // nothing stored, when that cannot be shown or the file's time, size or
  // kind differ from the stored version's: the caller stores the file
  // whole. Throws as BackupFile does.
  bool BackUpFileMetadata(FileSnapshotManager& snapshots, const BackupSearchFile& row);
  // Whether the first block the file's data is cut into (with the
  // boundary parameters set for it) has digest. Throws 15, 76.
  bool FirstDataBlockMatches(FileSnapshotManager& snapshots, const CStr& path, const uint8_t digest[16]);
  // Counts and reports a file of the run that failed (progress back to
  // keptProgress; its row dropped, so its stored version stays current);
  // passes a cancel on, or the upload's failure behind it.
  void FileBackupFailed(const BackupSearchFile& row, OVException& e, int64 keptProgress);
  // Ends the block being collected: inline for a short last block of a file
  // without blocks, else de-duplicated by MD5 or handed to the chunks.
  // False when the boundary function held no block.
  bool FinalizeBlock(bool last);
  // Cuts stream bytes at block boundaries; remaining is for the chunk fill
  // check.
  void FeedStream(const unsigned char* data, int32 length, int64 remaining);
  // Retires the versions the search found changed or missing. Requires
  // bsFileBackup.
  void RemoveOldFiles();
  // Requires bsFileBackup or bsRemovalComplete; marks the backup complete.
  void CompleteBackup();
  // Drops what the chunk manager holds and rolls the backup row back.
  void AbortBackup();
  // Throws 165 when the cache folder's volume has too little room for the
  // database's temporary files.
  void VerifyFreeDiskSpace();
  void CheckGarbageCollectionDue();
  // Cutting parameters of the vault's constants for the file's extension.
  void SetBoundaryParametersForFile(const char* fileName);
  // kKeepForeverCleanupIndex for days -1, else the cleanup week days after t.
  int64 GetCleanupIndex(int64 t, int days) const;

  // The face the file layer pushes a file's bytes into; acts on the running
  // run.
  class BackupCallbackAdapter : public IBackupCallback {
   public:
    explicit BackupCallbackAdapter(BlockBackupManager* owner) : owner(owner) {}
    void BeginMetadata(int reserved) override;
    void WriteMetadata(const char* data, int count) override;
    void BeginFileData() override;
    void WriteFileData(const char* data, int count, int64 remaining) override;
    void SetAttribute(const char* name, const char* value) override;

   private:
    BlockBackupManager* owner;
  };
  BackupCallbackAdapter backupCallback{this};
  // Free bytes of the cache folder's volume (-1 unknown); tests lower it.
  virtual int64 GetCacheFreeSpace();
  // The online disk's name, for the logs.
  const char* BucketName() const;
  // Size the search found for the file being stored.
  int64 fileSizeFound = 0;
  // RunFileBackup's loop over the files with their reading and cutting on
  // workers threads (BlockBackupRun.cpp): a file read there, and the worker
  // thread's side that stores the blocks and the files in order.
  class CutFile;
  class CutFileStore;
  void BackUpFilesOnWorkers(FileSnapshotManager& snapshots, bool& impersonated, int workers);
  // Throws 37 when op is cancelled, or the chunk manager's upload failure.
  void StopOnCancelOrUploadFailure(BackupOperationRunBackup* op);
  std::atomic<int> cuttingWorkers{-1};
  // The account whose rights the running backup, search or restore reads
  // and writes the user's files with (GetServedAccountSID, taken as each
  // begins): a root service never reads or writes more for its owner than
  // the owner may. "" for the program's own rights. Worker thread only.
  CStr fileAccount;
  // ---- end of backup run ------------------------------------------------------------------

  // ---- Restore and listings (BlockBackupRestore.cpp) ----------------------------------------
  // A restore writes the entries of a RestoreFileList back to local folders
  // from the backups they name. Every local path is built below the list
  // entry's local folder: names and folder paths read from the vault
  // database that are not plain names ("", ".", "..", a '/', a '\' or a NUL)
  // are refused, and so is a folder chain that leads through a symbolic
  // link; a refused or missing item is reported and counted, and the restore
  // goes on ("RESTORE COMPLETE WITH ERRORS"). A restored file replaces an
  // existing one only once its data is complete.
 public:
  // Queues a restore of list (owned from the call on; not null). Any thread.
  int QueueRestore(RestoreFileList* list);
  // The complete backups, newest first; the caller deletes the list and its
  // items. Throws 138 when the database is not open (its download or check
  // is queued; while a run's upload holds it closed nothing is queued: the
  // run reopens it), 83. Any thread.
  TamberList<BackupInfo>* GetBackupList();
  // The folders below path and the files (and junctions) visible in backup
  // backupID, sorted by name; empty for a folder the vault does not know.
  // The caller deletes the list. Throws 138 while a run's upload holds the
  // database closed, 89 when it is not open otherwise, 83. Any thread.
  DirectoryList* GetBackupDirectoryListing(int32 backupID, const char* path, bool withDirectories,
                                           bool withFiles);
  // The number and data bytes of the files of path visible in backupID,
  // with recursive those of every folder below too; zeros for an unknown
  // folder. Throws as GetBackupDirectoryListing. Any thread.
  void GetBackupDirectorySize(int32 backupID, const char* path, bool recursive, int64* count, int64* size);
  // The data bytes of the files the entries of list name (as the folder
  // sizes count them), and in *fileCount (when not null) their number. Any
  // thread (83).
  int64 GetRestoreSize(RestoreFileList* list, int32* fileCount = nullptr);

 private:
  // Throws 138 while a run's upload holds the database closed.
  void ThrowWhileUploadHoldsDatabase() const;

 protected:
  virtual void ExecuteRestore(BackupOperationRestore* op);
  // The steps of a restore; worker thread, each adding its location to what
  // it passes on. One entry that cannot be restored (missing with
  // reportMissing, a refused or too long name, a damaged record, a missing
  // or damaged chunk, a file that cannot be written) is reported, counted
  // and skipped, as is a folder row linked under another folder than its
  // path names (its files are restored where the path puts them). Passed
  // on: 37 when cancelled, a connection failure, the fatal codes, 14 for
  // folders nested 100 deep. True when the entry was written (not missing,
  // refused, failed, skipped or made a hard link).
  bool RestoreOneFileByPath(int32 backupID, const CStr& remoteDirectory, const CStr& remoteName,
                            const CStr& localDirectory, const CStr& localName, bool overwrite, bool reportMissing);
  void RestoreOneDirectoryByPath(int32 backupID, const CStr& remoteDirectory, const CStr& localDirectory,
                                 bool overwrite, bool reportMissing);
  void RestoreOneDirectory(int32 backupID, int64 directoryID, const CStr& baseRemotePath, const CStr& baseLocalPath,
                           const CStr& currentRemotePath, int depth, bool overwrite);
  bool RestoreOneFile(int32 backupID, const ActiveFile& file, const CStr& localDirectory, const CStr& localName,
                      bool overwrite);
  // Writing a folder's contents changes its times: its entry is applied
  // once more when they are done.
  void ReapplyFolderEntry(const ActiveFile& folder, const CStr& path);
  // Writes the version to workPath through the file-system layer (which
  // writes a file under a temporary name beside it and renames it into
  // place when complete), retrying that one file without metadata when the
  // system refuses its metadata. replacesFile: the written file will take
  // an existing file's place, so its data is flushed before that rename.
  // Throws 103 xDatabaseCorrupt when the blocks hold more bytes than the
  // recorded size, and what the file-system layer throws.
  void RestoreFileFromChunks(const ActiveFile& file, const CStr& workPath, TamberList<FileReassemblyInfo>& blocks,
                             bool replacesFile);
  // Restores, where their paths put them, the folders below remoteDirectory
  // that the walk by parent rows did not reach; each whose row names
  // another parent than the folder of its path is reported and counted.
  void RestoreUnlinkedFolders(int32 backupID, const CStr& remoteDirectory, const CStr& localDirectory,
                              bool overwrite);

  // The running restore's IRestoreCallback face toward the file-system
  // layer (defined in BlockBackupRestore.cpp).
  class RestoreCallback;
  friend class RestoreCallback;
  // ---- end of restore ---------------------------------------------------------------------

  // ---- Garbage collection (BlockGarbageCollection.cpp) --------------------------------------
  // Brings the cleanup indexes up to date, repacks the chunks that carry
  // enough garbage, expires old rows, uploads the database and only then
  // deletes the emptied chunk objects; "lastgcindex" advances after that.
  // A cancelled or failed collection leaves every block where the database
  // says it is: block locations change only after every repacking step has
  // succeeded, and no chunk object goes before a database that no longer
  // needs it has been uploaded.
  virtual void ExecuteGarbageCollection(BackupOperationGarbageCollection* op);

  // A chunk is repacked when at least this share of its bytes is garbage.
  static constexpr int kRepackGarbagePercent = 25;
  // A block that would take a new chunk past this size closes the chunk.
  static constexpr int32 kRepackedChunkLimit = 1048576;
  // Blocks expiring more than this many weeks ahead, current ones and those
  // kept forever share one group.
  static constexpr int kLastRepackGroupWeeks = 53;
  // Retention of current versions whose job has no row at all.
  static constexpr int kMissingJobRetentionDays = 60;
  // Database copies a collection keeps in the vault.
  static constexpr int kKeptDatabaseCopiesAfterCollection = 5;

  // One transaction: blocks no version uses become garbage, the versions of
  // jobs that are gone and of jobs whose retention changed get their cleanup
  // indexes, and every chunk its garbage size for currentWeek. Rolls back
  // and throws 83, 89 on failure.
  void IdentifyDeleteableData(ConfigList<BackupJobConfig>* jobs, int64 currentWeek, int32 collectionID);
  // Retires the current versions of jobs without a row (kept
  // kMissingJobRetentionDays) and of rows no configured job names (kept for
  // the row's stored days), and deletes those rows. Inside the caller's
  // transaction. Throws 83.
  void RemoveDeletedBackupJobsFromDatabase(int32 collectionID, ConfigList<BackupJobConfig>* jobs);
  // Applies a configured retention that differs from the stored one to the
  // job's old versions and stores it. Inside the caller's transaction.
  // Throws 83, 89 (negative days other than -1).
  void UpdateCleanupIndexesForBackupJobs(ConfigList<BackupJobConfig>* jobs);
  // Writes the repacking plan into the attached search database, one
  // transaction; returns the id of its last instruction (0: none). Throws 83.
  int32 GenerateRepackingInstructions(int64 currentWeek);
  // Has the disk carry out the plan in one session, completed on every
  // path, then moves the blocks to their new chunks and flags the old ones
  // in one transaction. Throws 37 when cancelled (nothing applied), the
  // disk's and the session's failures, 83.
  void PerformRepackingInstructions(BackupOperationGarbageCollection* op);
  // Deletes the objects of the chunks flagged for deletion, then their rows;
  // the report counts them. Throws 37, storage codes, 83.
  void DeleteFlaggedChunkObjects(BackupOperationGarbageCollection* op);
  // Gives disk the manager's client-side repacking session, unless a
  // session of another one is running on it; the disk the manager used
  // before gets its slot back. Owner's or worker thread.
  void AttachGarbageCollectionHelper(OrvaneBulk* disk);
  // Takes the session away from the manager's disk when it is still there.
  void DetachGarbageCollectionHelper();

  // The client-side repacking session the manager's disk falls back to
  // when the helper server does not clean up.
  GarbageCollectionHelper gcHelper;
  // ---- end of garbage collection ----------------------------------------------------------

  // Rolls back a backup left in state 0 (the rows it added, the blocks it
  // retired) and makes a garbage collection due. Throws 83.
  void RollbackFailedBackup(int32 backupID);
  // (now + gcOffset) / one week.
  int64 GetCurrentCleanupWeek() const;

  // Longest wait between an upload and the listing that confirms it: a
  // store may list a new object only a moment after it was written. 0 lists
  // once, at once.
  int uploadConfirmDelayMs = kUploadConfirmDelayMs;
  // DecompressBackupDatabase's ceiling; tests lower it to keep a bomb quick.
  int64 databaseExpansionCeiling = kMaxDatabaseExpansion;

 private:
  GlobalConfig* Global() const;
  // Whether the vault lists copy newIndex (a missing listing: no).
  bool IsBackupDatabaseListed(int32 newIndex);
  // Asks listed() at once and again after growing pauses: true as soon as
  // it answers true, false once uploadConfirmDelayMs have passed (the
  // caller's own last listing then decides).
  bool ListedWithinConfirmWait(const std::function<bool()>& listed);
  // The disk's cache folder, ending in '/'.
  CStr CachePath() const;
  void RaiseNewestIndex(int32 index);
  // Removes the rollback journal beside a database (a leftover is harmless).
  static void RemoveJournalFiles(const CStr& databasePath);
  // Checks the downloaded file now at the database path; reverts as the
  // caller would. Throws 152.
  void VerifyUncompressedBackupDB(BackupOperationDownloadBackupDB* op);
  // Drops copy index from the vault and opens the newest copy left.
  void RevertToPreviousCopy(int32 index);
  // Reports (reportText, cause) and the backups only the damaged local file
  // recorded above copyIndex, sets the file aside and queues the download
  // of copyIndex at the head, its report entry naming what was lost.
  void SetAsideDamagedLocalBackupDB(OVException* cause, const char* reportText, int32 copyIndex);
  // Reports the complete backups above copyIndex that the damaged local
  // file records (or that it cannot be read); returns the text, "" when
  // nothing is lost.
  CStr ReportBackupsOnlyLocalKnew(int32 copyIndex);
  // Closes the local database unchecked; status 0.
  void LeaveLocalBackupDBUnchecked();
  // Uploads the open, checked local database when it is newer than the
  // vault's newest copy; a failure is reported, never thrown.
  void UploadNewerLocalBackupDB();
  // Removes the compressed, downloaded and expanded database files a killed
  // process left beside the database. Only while opening the vault.
  void RemoveStaleTransferFiles();
  // Keeps the newest kKeptSetAsideDatabases set-aside files.
  void RemoveOldSetAsideDatabases();
  static int StatusQueryMain(void* self);
  // Joins a finished query thread. Under statusQueryLock.
  void JoinStatusQuery();
  static void OnBackupDatabaseData(const char* data, int length, void* context);
  static bool OnReadBackupDatabase(char* buffer, int* length, int capacity, void* context);

  CStr backupGUID;
  BackupOperation* activeOperation = nullptr;
  TFastMutex operationLock;
  // Signalled after each operation ends, for WaitUntilIdle.
  std::mutex idleLock;
  std::condition_variable idleChanged;
  OrvaneBulk* orvaneDisk = nullptr;
  int bucketID = 0;
  std::atomic<int> newestDatabaseIndex{-1};
  std::atomic<int> backupState{bsClosed};
  BackupDB backupDB;
  ChunkManager chunkManager;
  std::atomic<bool> garbageCollectionNeeded{false};
  int lastGCIndex = 0;
  int gcOffset = 0;
  std::atomic<int> databaseStatus{0};
  std::atomic<bool> databaseChecked{false};
  // Set while the worker's upload of a copy has the database closed (check,
  // compression, upload, confirmation) and will reopen it itself: a listing
  // on a caller's thread then only reports the database unavailable.
  std::atomic<bool> uploadHoldsDatabase{false};
  BlockBackupConstantsV1 backupConstantsV1;
  BlockBackupConstantsV2 backupConstantsV2;
  BlockBackupConstantsV3 backupConstantsV3;
  const BlockBackupConstants* backupConstants;
  std::atomic<int64> lastActivityTime;
  BackupStats backupStats;
  TFastMutex statusQueryLock;
  ThreadHandle statusQueryThread{};
  bool statusQueryJoinable = false;
  std::atomic<bool> statusQueryRunning{false};
  // Progress of the running operation's database phases (verify, compress,
  // upload): members, so the report never reads a counter that is gone.
  std::atomic<int64> databaseProgress{0};
  std::atomic<int64> databaseProgressMax{0};
  TamberList<BackupOperation, TFastMutex> operationQueue;
  SemaphoreHandle operationSemaphore = nullptr;
  // Taken by the first queued operation (which starts the worker) or by
  // RequestStop (after which none starts).
  std::once_flag workerStart;
};

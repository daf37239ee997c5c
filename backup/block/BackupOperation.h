// BackupOperation: one unit of work queued on a vault's BlockBackupManager
// (a backup run, a search, a restore, a garbage collection, or the manager's
// own download or verification of the vault database), and the records each
// kind carries.
//
// The type is an operation type of disk/OperationTypes.h; it picks the
// manager's executor and is what the operation report shows. An executor
// may change it while it works (SetType) so the report shows each phase as
// a new entry with a new id.
//
// Thread rule: the manager's worker thread owns a running operation and is
// the only writer of its fields. Other threads (the monitor's report, a
// cancel) call Cancel, AddToReport and the progress getters under the
// manager's operation lock; the cancel flag and the progress counters are
// atomic for them. A queued operation belongs to the manager's queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/block/BackupRecords.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/port/RestoreWorkRecord.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/CStr.h"

class BaseDB;
class BackupJobConfig;
class BackupJobEvents;
class BlockBackupManager;
class ChunkManager;
class RestoreBlockPipeline;
class GarbageCollectionHelper;
class RestoreFileList;
struct ActiveFile;
struct FileReassemblyInfo;
class OperationReport;
class RabinBoundaryFunction;
template <class T>
class ConfigList;

class BackupOperation : public TamberListLinks<BackupOperation> {
 public:
  // The path of the report entry that stands for a transfer waiting for the
  // connection to come back.
  static constexpr const char* kWaitingForConnection = "Waiting for the Internet connection";

  // Draws an operation id; startTime now; not cancelled; no progress.
  explicit BackupOperation(int type);
  virtual ~BackupOperation() = default;
  BackupOperation(const BackupOperation&) = delete;
  BackupOperation& operator=(const BackupOperation&) = delete;

  // Sets cancelled; the executor fails with 37 at its next check. Any thread.
  virtual void Cancel();
  // One entry (type, id, path, progress) appended to report.
  virtual void AddToReport(OperationReport& report);
  // The value behind maxProgress, or 0 without one.
  virtual int64 GetMaxProgress();
  // The value behind totalProgress, never below 0 nor above a set maximum;
  // 0 without one.
  virtual int64 GetProgress();
  // Seconds since the operation (or its current phase) started.
  virtual int GetElapsedTime();
  // What the report shows as the operation's path; "" here.
  virtual CStr GetPath();

  // A new phase: the type, a new id and a new start time. Worker thread.
  void SetType(int newType);
  // Counters the report reads (not owned; null for none). They must outlive
  // the operation or be cleared first. Worker thread.
  void SetProgressCounters(std::atomic<int64>* current, std::atomic<int64>* max);

  int GetType() const { return type; }
  int GetOperationID() const { return operationID; }
  // Whether the operation has shown itself under id: its current id or
  // that of an earlier phase. Any thread.
  virtual bool HasShownID(int id) const;
  bool IsCancelled() const { return cancelled.load(); }
  // Sets the flag without the subclass's further effects (a stop request).
  void SetCancelledFlag() { cancelled = true; }

 protected:
  std::atomic<int> type;
  std::atomic<int> operationID;
  std::atomic<bool> cancelled;
  std::atomic<int64> startTime;
  std::atomic<std::atomic<int64>*> maxProgress;
  std::atomic<std::atomic<int64>*> totalProgress;

 private:
  mutable std::mutex earlierIDsLock;
  std::vector<int> earlierIDs;  // the ids of the phases before this one
};

// A backup run of one job into the vault. The run's executor fills the
// counters; the report subtracts bytes read but not yet uploaded.
class BackupOperationRunBackup : public BackupOperation {
 public:
  // Takes ownership of job (not null). Draws a second id for the upload entry.
  explicit BackupOperationRunBackup(BackupJobConfig* job);
  ~BackupOperationRunBackup() override;

  // Also aborts the chunk manager's uploads.
  void Cancel() override;
  // The run's entry, then a "BlockBackupUpload" entry while chunks are sent.
  void AddToReport(OperationReport& report) override;
  // The upload entry's id too: its row cancels the run.
  bool HasShownID(int id) const override;
  int64 GetProgress() override;
  // "(<job name>)".
  CStr GetPath() override;

  BackupJobConfig* GetJobConfig() const { return jobConfig.get(); }
  int GetUploadOperationID() const { return uploadOperationID; }
  // Set by the executor when the run starts (not owned).
  void SetChunkManager(ChunkManager* manager) { chunkManager = manager; }
  // Files done and to do, for the report entries (0 of 0 while not known).
  void SetFileProgressCounters(std::atomic<int32>* done, std::atomic<int32>* total) {
    filesDoneCounter = done;
    filesTotalCounter = total;
  }
  // Both kinds of progress counters cleared, before they go out of scope.
  void ClearProgressCounters() {
    SetProgressCounters(nullptr, nullptr);
    SetFileProgressCounters(nullptr, nullptr);
  }
  // The run's boundary function (about 1.5 MB), made on first use. Worker
  // thread.
  RabinBoundaryFunction& GetBoundaryFunction();

  int32 backupLogID = 0;
  // Counters the report reads while the worker thread writes them.
  std::atomic<int32> filesFound{0};
  std::atomic<int64> bytesFound{0};
  std::atomic<int32> filesBackedUp{0};
  std::atomic<int32> filesToBackUp{0};
  int32 filesRemoved = 0;
  int32 errorCount = 0;
  // Entries the search had to pass over (unreadable or too deep folders).
  int32 entriesSkipped = 0;
  int64 bytesStoredForFile = 0;
  std::atomic<int64> bytesProcessed{0};
  std::atomic<int64> bytesToBackUp{0};
  std::atomic<int64> bytesToUpload{0};
  int32 backupID = -1;
  int32 backupJobID = -1;
  // The version being written (worker thread).
  ActiveFile activeFile;
  // Handed to the backup report, which waits on them between attempts: a
  // cancel posts the semaphore and sets the flag.
  SemaphoreHandle reportSemaphore = nullptr;
  std::atomic<int> cancelledForReport{0};

 protected:
  // For the search, which carries everything of a run.
  BackupOperationRunBackup(int type, BackupJobConfig* job);

 private:
  std::unique_ptr<BackupJobConfig> jobConfig;
  std::atomic<ChunkManager*> chunkManager{nullptr};
  std::unique_ptr<RabinBoundaryFunction> boundaryFunction;
  std::atomic<std::atomic<int32>*> filesDoneCounter{nullptr};
  std::atomic<std::atomic<int32>*> filesTotalCounter{nullptr};
  int uploadOperationID;
};

// A backup search; its result goes to receiver with notifyValue.
class BackupOperationRunBackupSearch : public BackupOperationRunBackup {
 public:
  // Takes ownership of job; receiver is not owned.
  BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* receiver, int32 notifyValue);

  BackupJobEvents* GetReceiver() const { return receiver; }
  int32 GetNotifyValue() const { return notifyValue; }

 private:
  BackupJobEvents* receiver;
  int32 notifyValue;
};

// A restore from the vault. It owns the list of what to restore, and while
// a file is written it holds that version's read state: the version, its
// blocks in stream order and where the stream's reader stands. The stream
// of a version is its inline bytes (a short file's whole stream) followed by
// the plain bytes of its blocks: a two-byte header {length, platform} and
// the metadata up to dataoffset, then the data (see BlockBackupManager.h).
class BackupOperationRestore : public BackupOperation {
 public:
  // Takes ownership of list (may be null: the executor refuses to run it).
  explicit BackupOperationRestore(RestoreFileList* list = nullptr);
  ~BackupOperationRestore() override;

  // Also aborts the chunk manager's downloads.
  void Cancel() override;
  // The bytes fetched for the files done plus what the chunk manager has
  // downloaded since, never above the maximum.
  int64 GetProgress() override;
  // The base entry, with the files done of the files to restore.
  void AddToReport(OperationReport& report) override;

  // Set by the executor when the restore starts (not owned).
  void SetChunkManager(ChunkManager* manager) { chunkManager = manager; }
  RestoreFileList* GetRestoreList() const { return itemsToRestore.get(); }
  // The pipeline that fetches blocks ahead (not owned; null: none) and the
  // ticket of the version read next (-1: its blocks are not queued there,
  // they are read from the chunk manager's local files). Worker thread.
  void SetBlockPipeline(RestoreBlockPipeline* blocks) { pipeline = blocks; }
  RestoreBlockPipeline* GetBlockPipeline() const { return pipeline; }
  void SetPipelineTicket(int64 ticket) { pipelineTicket = ticket; }

  // ---- Read state of the version being written (worker thread) ----------------------------
  // The version (kept by the caller until the next StartReading) and its
  // block list (the caller's) from the start of the stream; loads the first
  // block. Throws what LoadBlock throws.
  void StartReading(ChunkManager* manager, const ActiveFile* file, TamberList<FileReassemblyInfo>* blocks);
  // Makes entry (null: none) the current block and reads its plain bytes.
  // Throws the chunk manager's codes, 161 for a block that does not match
  // its digest.
  void LoadBlock(FileReassemblyInfo* entry);
  // Up to length next bytes of the stream, never across the end of the
  // inline bytes or of a block; 0 at the end.
  int ReadStreamBytes(char* buffer, int length);
  // Passes over count bytes (moving the stream position only when asked,
  // as a skip of bytes the reader has already taken does not). Throws 89
  // "skip == 0" when the stream ends first.
  void AdvanceReadProgress(int64 count, bool movePosition);

  // ---- The stream as the file-system layer pulls it ---------------------------------------
  // The stored header's platform and the length of the metadata after it;
  // both 0 for a version without a header. Throws 103 xDatabaseCorrupt when
  // the header's length does not fit the version's data offset.
  void GetMetadataInfo(int& platform, uint64& metadataLength);
  // Metadata bytes, never past dataoffset; 0 at its end.
  int ReadMetadata(char* buffer, int capacity);
  // size - dataoffset (0 for a record that claims less).
  uint64 GetDataLength() const;
  // Skips metadata not yet read, then data bytes; 0 at the end. Throws 37
  // when cancelled.
  int ReadFileData(char* buffer, int capacity);
  // Skips metadata not yet read, then writes the data into fd from its
  // start with positioned writes (none at or past length): the bytes already
  // read on this thread, the rest of the blocks through the pipeline's
  // threads as they are decoded. delivered is the bytes the data held; the
  // stream is at its end afterwards. False, with nothing written, when the
  // blocks after the current one are not next in the pipeline. Throws 37
  // when cancelled, what LoadBlock and the pipeline throw, 16 when a write
  // fails.
  bool WriteFileDataInto(int fd, uint64 length, uint64& delivered);
  // The value of a name/value pair of the version's metadata record, or "".
  CStr GetAttribute(const char* name) const;

  int32 restoreLogID = 0;
  int32 filesRestored = 0;
  // Files (not folders) of the list handled so far, written or not, of the
  // files the list names; for the report.
  std::atomic<int32> filesDone{0};
  std::atomic<int32> filesToRestore{0};
  int64 bytesRestored = 0;
  int32 errorCount = 0;
  std::atomic<int64> progressCurrent{0};
  std::atomic<int64> progressMax{0};
  // The last result text ("RESTORE COMPLETE", "RESTORE FAILED", ...).
  CStr result;
  // The folder that every restored entry must stay under: the local folder
  // of the list entry being restored.
  CStr targetFolder;
  // When the restore started (Unix nanoseconds): a temporary of ours last
  // changed before then is left from an earlier restore that was killed.
  int64 startedNanos = 0;
  // Local folders already cleared of such temporaries by this restore; each
  // is cleared once, before this restore writes its first entry into it.
  std::unordered_set<std::string> sweptFolders;
  // The same folders, kept outside the process while the restore runs: a
  // killed restore's work files there are cleared at the service's next
  // start.
  port::RestoreWorkRecord workRecord;
  // The folder rows walked by the folder restore under way, and those it
  // reported as not linked where their path puts them.
  std::unordered_set<int64> foldersWalked;
  std::unordered_set<int64> foldersReported;
  // Versions whose blocks are queued in the pipeline ahead of their turn:
  // version id to ticket.
  std::unordered_map<int64, int64> plannedTickets;
  // Queues the blocks of the next files of the folder restore under way,
  // in the order it takes them (empty: none is under way).
  std::function<void()> planAhead;

 protected:
  // The plain bytes of one block, checked against its digest.
  virtual CStr FetchBlock(const FileReassemblyInfo& entry);

 private:
  std::unique_ptr<RestoreFileList> itemsToRestore;
  std::atomic<ChunkManager*> chunkManager{nullptr};
  const ActiveFile* currentFile = nullptr;
  int64 position = 0;
  TamberList<FileReassemblyInfo>* reassembly = nullptr;
  FileReassemblyInfo* currentBlock = nullptr;
  int64 offsetInBlock = 0;
  CStr blockData;
  RestoreBlockPipeline* pipeline = nullptr;
  int64 pipelineTicket = -1;
  // Position in the reassembly list of the block FetchBlock is asked for.
  size_t fetchIndex = 0;
  size_t nextBlockIndex = 0;
};

// A garbage collection, or with optimize an optimisation, of the vault. The
// report shows the repacking instructions done of those planned, 0 to 100
// while the database is optimised, then the emptied chunk objects deleted of
// those to delete.
class BackupOperationGarbageCollection : public BackupOperation {
 public:
  // Takes ownership of jobs (the vault's backup jobs; may be null).
  BackupOperationGarbageCollection(ConfigList<BackupJobConfig>* jobs, bool optimize);
  ~BackupOperationGarbageCollection() override;

  // Also stops the transfer of the client-side repacking session at once.
  void Cancel() override;

  ConfigList<BackupJobConfig>* GetJobs() const { return jobs; }
  bool IsOptimization() const { return optimize; }
  // The client-side session the collection may run on (not owned; null:
  // none). Set by the executor for the collection's span.
  void SetRepackingSession(GarbageCollectionHelper* helper) { session = helper; }

  int32 logID = 0;
  int32 collectionBackupID = -1;  // its backups row; -1 until it exists
  std::atomic<int64> progressCount{0};
  std::atomic<int64> progressMax{0};

 private:
  ConfigList<BackupJobConfig>* jobs;
  bool optimize;
  std::atomic<GarbageCollectionHelper*> session{nullptr};
};

// Downloads the vault database copy of index and opens it.
class BackupOperationDownloadBackupDB : public BackupOperation {
 public:
  // note (may be null) is what the report shows as the path: why the copy
  // replaces the local database, when the user must know it.
  explicit BackupOperationDownloadBackupDB(int32 index, const char* note = nullptr);
  int32 GetIndex() const { return index; }
  CStr GetPath() override { return note; }

  // Progress of the database block object being received.
  std::atomic<int64> received{0};
  std::atomic<int64> objectSize{0};

 private:
  int32 index;
  // Set once at construction, so the report's threads may read it.
  const CStr note;
};

// Verifies the open local database; the local file should match copy index.
class BackupOperationVerifiyBackupDB : public BackupOperation {
 public:
  explicit BackupOperationVerifiyBackupDB(int32 index);
  int32 GetIndex() const { return index; }

  // Also interrupts the check running on the database under verification.
  void Cancel() override;
  // The database the check runs on (not owned; null when none). Set by the
  // executor under the manager's operation lock, as Cancel reads it.
  void SetDatabase(BaseDB* db) { database = db; }

 private:
  int32 index;
  std::atomic<BaseDB*> database{nullptr};
};

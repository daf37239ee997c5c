// RestoreTask: restores the entries of a RestoreFileList from an online disk
// itself, file by file (not from a backup vault): to local folders, or to
// another place on the same disk.
//
// Two ways in:
// - StartRestore: a background restore of an online disk on the task's own
//   thread "RestoreTask" (which downloads up to kParallelDownloads files at
//   a time), with progress reports, cancelling by operation id and a line
//   in the backup history ("RESTORE COMPLETE" or "RESTORE CANCELED"). The
//   disk's owner keeps the task in its restore list.
// - RestoreFiles: the same work on the caller's thread, with the caller's
//   progress record; the sync engine's downloads run this way. Entries of a
//   sync pass carry their job (RestoreSyncClient), which hears of each file.
//
// A local target is replaced in one step: the data goes to a temporary file
// beside it (".<name>.$$$restoring$$$", created exclusively and never
// through a link), which is flushed, gets its time and then takes the
// target's name with one rename. A reader, a killed process or a failed
// move leaves the old file or the new one, never neither.
//
// A service that runs as root writes every local file as the account it
// serves (SetFileOwner): folders, temporary files and renames run with that
// account's file rights, so a link or folder planted by someone else cannot
// make the service write where the account may not. When those rights
// cannot be taken on, the run writes nothing.
//
// Ownership: the disk is not owned and must outlive the task; a list handed
// to StartRestore or RestoreFiles is the task's and is deleted at the end of
// the run. Thread rule: StartRestore, Shutdown and the ManagerTask queries
// from any thread (the queries read single atomic values); one run at a time.
// Nothing here throws: failures of single files are logged and the run goes
// on, as the history line and the debug log tell.
#pragma once

#include <atomic>
#include <mutex>

#include "backup/jobs/ManagerTask.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/CStr.h"

class OrvaneBase;
class OVException;
class RestoreFileList;
struct RestoreFileInfo;

// What the sync job that asked for a download hears of it; implemented by
// the sync engine. Called on the thread that runs RestoreFiles.
class RestoreSyncClient {
 public:
  // The download of target failed; the job must not take the file as gone.
  virtual void MarkFileVisited(const char* target) = 0;
  // target now holds remote as of modifiedTime, size bytes.
  virtual void RecordSyncedFile(const char* target, const char* remote, int64 modifiedTime, int64 size) = 0;
  // An existing target is about to be replaced: keep it under a conflict
  // name (entries with moveExistingToConflict).
  virtual void MoveToConflictedPath(const char* target) = 0;
  // target is complete.
  virtual void FinishFileInProgress(const char* target) = 0;

 protected:
  ~RestoreSyncClient() = default;
};

// The caller's progress record of a synchronous run: a cancel flag the
// caller sets from any thread, and a byte counter under its own lock.
class RestoreProgressObserver {
 public:
  void Cancel() { cancelled.store(true); }
  bool IsCancelled() const { return cancelled.load(); }
  void AddBytes(int64 count) {
    std::lock_guard<std::mutex> guard(lock);
    bytes += count;
  }
  int64 GetBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return bytes;
  }

 private:
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  int64 bytes = 0;
};

class RestoreTask : public ManagerTask {
 public:
  // Operation types of the task's report: idle and a background restore.
  static constexpr int kOperationNone = 16;
  static constexpr int kOperationRestore = 20;

  // onlineDisk (not owned) outlives the task.
  explicit RestoreTask(OrvaneBase* onlineDisk);
  // Shuts down a run still going.
  ~RestoreTask() override;
  RestoreTask(const RestoreTask&) = delete;
  RestoreTask& operator=(const RestoreTask&) = delete;

  // The account (SID text) whose file rights every local write of the next
  // runs uses; "" (the default): the process's own rights. Before a run.
  void SetFileOwner(const char* ownerSID) { fileOwner = ownerSID != nullptr ? ownerSID : ""; }

  // Starts a background restore of fileList. False, with the list left to
  // the caller, when there is no disk, the disk is not configured or a
  // restore runs; otherwise the task owns the list and the thread runs.
  bool StartRestore(RestoreFileList* fileList);
  // Restores fileList (taken and deleted) on the calling thread; observer
  // (may be null) is asked for cancelling and told the bytes written. No
  // operation is reported and no history line is written.
  virtual void RestoreFiles(RestoreFileList* fileList, RestoreProgressObserver* observer);

  // ManagerTask.
  void CancelActiveOperation() override { cancelFlag.store(1); }
  bool IsActive() override { return operationType.load() != kOperationNone; }
  void GetActiveOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override { return operationID.load(); }
  // Cancels, then waits until the thread has ended.
  void Shutdown() override;
  int GetTaskType() override { return kTaskTypeRestore; }

  // Test seam, process-wide: called with the target when its finished
  // temporary file is about to take the target's name (null: nothing), so
  // that a crash test can kill the process at the one step that replaces.
  using ReplaceHook = void (*)(const char* target);
  static void SetReplaceHook(ReplaceHook hook);
  // Test seam, process-wide: whether the program is online, asked before
  // every entry (null: the process-wide online check's known state). The
  // local store answers no online check of its own.
  using OnlineTest = bool (*)();
  static void SetOnlineTest(OnlineTest test);

  // Progress of the run, any thread.
  int64 GetMaxBytes() const { return maxBytes.load(); }
  int64 GetDoneBytes() const { return doneBytes.load(); }
  int GetFileCount() const { return fileCount.load(); }

 private:
  struct LocalCopy;
  struct EntryQueue;

  // Files a background restore downloads at a time.
  static constexpr size_t kParallelDownloads = 4;

  static int RestoreThread(void* data);
  void RunRestore(RestoreFileList* list);
  void ReadSizesAndTimes(RestoreFileList& list, int retryCount);
  // The second pass: every entry restored, on kParallelDownloads threads
  // for a background restore, on the calling thread otherwise.
  void RestoreEntries(RestoreFileList& list, int retryCount);
  static int RestoreWorker(void* data);
  void RestoreEntry(RestoreFileList& list, RestoreFileInfo& entry, int retryCount, CStr& ensuredDirectory);
  void RestoreLocalEntry(RestoreFileList& list, RestoreFileInfo& entry, int exceptionID, int retryCount);
  bool RestoreLocalFile(const CStr& target, const CStr& remote, RestoreFileInfo& entry, int64 modifiedTime,
                        bool counted, int exceptionID, int retryCount);
  bool CopyRemote(const CStr& target, const CStr& remote, int64 size, bool counted, int exceptionID, int retryCount);
  void SetLocalTime(const CStr& target, const CStr& remote, RestoreFileInfo& entry);
  static void OnRestoreData(const char* data, int length, const struct NetworkReadContext* readContext,
                            void* context);
  // The cancel test; with wait, also waits (1 s at a time) while the
  // program is offline and the run is not cancelled.
  bool IsCancelled(bool wait);
  void SetOperationType(int type);

  OrvaneBase* onlineDisk;
  CStr fileOwner;
  ThreadHandle thread{};
  bool threadStarted = false;
  // The account's rights could not be taken on: the run writes no more.
  std::atomic<bool> ownerRefused{false};
  std::mutex startLock;
  RestoreFileList* pendingList = nullptr;
  int logID = 0;
  std::atomic<int> operationType{kOperationNone};
  std::atomic<int> cancelFlag{0};
  std::atomic<int> operationID{0};
  RestoreProgressObserver* progressObserver = nullptr;
  std::atomic<int64> maxBytes{0};
  std::atomic<int64> doneBytes{0};
  std::atomic<int> fileCount{0};
  std::atomic<int64> startTime{0};
};

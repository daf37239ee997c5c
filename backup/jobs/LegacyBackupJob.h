// LegacyBackupJob: the file-by-file backup job. Every selected file is kept
// as an ordinary file on the online disk, below the remote base path of its
// backup folder, and the remote tree is kept in step with the local one:
// new and changed files are uploaded with their attributes, and remote
// files and folders that are gone locally are deleted (archived first when
// the disk archives), at the end of a run with "autoCleanup" or on request.
//
// Its work runs on its own detached threads, one activity at a time:
// "LegacyBackupJob: Backup" (a whole run: search, uploads, clean-up),
// "LegacyBackupJob: Search" (only the search, whose result goes to the
// events sink) and "LegacyBackupJob: Cleanup" (deleting a given list of
// remote files).
//
// The clean-up removes only what the search saw as gone: a remote file or
// folder whose local counterpart the search passed over (a folder it could
// not read, a name it could not store, a path too deep) is kept, as is what
// another legacy job of the same disk backs up.
//
// Thread rule: any thread may start, cancel and query; the Run...
// operations run on the activity's own thread. Failures of single files and
// folders are counted and logged, never thrown; an OVException that leaves
// an activity is logged by its thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "backup/jobs/BackupJobBase.h"
#include "foundation/port/Threads.h"

class BackupThreadSearchData;
class DirectoryEntry;
class DirectoryList;
class FileSnapshotManager;
class OVException;
struct BackupFile;

class LegacyBackupJob : public BackupJobBase {
 public:
  // Activity codes; each is also the operation type of the job's report
  // entry.
  static constexpr int kActivityIdle = 16;
  static constexpr int kActivitySearch = 17;  // caBackupSearch
  static constexpr int kActivityBackup = 18;
  static constexpr int kActivityCleanup = 19;
  // Cancel codes.
  static constexpr int kRunning = 0;
  static constexpr int kCancelled = 1;
  static constexpr int kTimeLimitExceeded = 3;
  // Pause between looks at the online state while offline, and before a
  // failed listing is tried again.
  static constexpr int kOfflinePollMilliseconds = 1000;
  static constexpr int kListingRetryMilliseconds = 5000;

  // disk and config are not owned and must outlive the job. config belongs
  // to the disk's BucketConfig (its owner), whose settings and other jobs a
  // run reads.
  LegacyBackupJob(OrvaneBase* disk, BackupJobConfig* config);
  // Waits until no activity thread uses the job any more.
  ~LegacyBackupJob() override;

  void CancelActiveOperation() override;
  bool IsActive() override;
  // One entry for the running activity (type = the activity code): a
  // clean-up counts entries, a search or backup bytes of the search result,
  // and the uploads also the files dealt with and to send.
  void GetActiveOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override;
  // Cancels, wakes a report that waits to be sent again, then waits (10 ms
  // polls) until the job is idle and no report is being sent.
  void Shutdown() override;

  // Each starts its activity's thread when the job is idle and its disk is
  // configured; false when another activity runs or the thread cannot
  // start. A backup also needs write access to the disk (else false, and
  // the debug log says so).
  bool StartThreadedBackupSearch(BackupJobEvents* sink, int32 notifyParameter) override;
  bool StartThreadedBackup() override;
  // list (remote paths) is owned from the call on; deleted when the cleanup
  // cannot start.
  bool StartThreadedCleanup(DeletedFileList* list) override;
  // The base behaviour under the activity lock.
  void Enable(bool on) override;
  // Not offered by file-by-file backups: throws OVException 89
  // (xAssertFailed).
  bool StartThreadedGarbageCollection();

  int GetActivity() const { return activity.load(); }
  int GetCancelCode() const { return cancelCode.load(); }
  // Summary reports of finished runs still being sent (Shutdown waits for
  // them).
  int GetPendingReportCount() const { return pendingReports.load(); }

  // The totals of a run as its history line and report carry them.
  struct RunTotals {
    int32 totalFiles = 0;
    int64 totalBytes = 0;
    int32 newFiles = 0;
    int64 newBytes = 0;
    int32 errors = 0;
  };

 protected:
  // The work of each activity, on its thread; the activity returns to idle
  // when it returns. A class that overrides them calls Shutdown in its own
  // destructor, so no thread is still in its code while it is taken apart.
  virtual void RunBackupThread();
  virtual void RunBackupSearch();
  virtual void RunCleanupThread();

  BackupJobEvents* GetEventsSink() const { return eventsSink; }
  int32 GetNotifyParameter() const { return notifyParameter; }
  // Hands the cleanup list to the caller (who then owns it).
  DeletedFileList* TakeDeletedFileList();

 private:
  // A finished run's report, sent after the job went idle.
  struct PendingReport;

  // Stores code and takes a new operation id; with idleOnly, refuses (false)
  // when both code and the current activity are not idle.
  bool SetActivity(int code, bool idleOnly);
  bool StartActivityThread(const char* threadName);
  static int ActivityThread(void* data);
  bool IsDiskConfigured() const;

  // While offline (as the online check keeps it) and not cancelled, sleeps;
  // true when the run is cancelled.
  bool WaitUntilOnline();

  // The search (into searchData) and the merge with the remote tree (into
  // deletedFiles). False when cancelled; both are then gone.
  bool LoadSearchAndDeleteData(RunTotals& totals);
  bool RunLocalSearch(bool& ignoreTimeZoneChanges);
  void SortFoundFiles();
  void CompareRemoteDirectory(const char* remoteFolder, BackupFile*& cursor, bool ignoreTimeZoneChanges,
                              RunTotals& totals);
  DirectoryList* ListRemoteDirectory(const char* remoteFolder, RunTotals& totals);
  // A remote folder, or file, with no local counterpart: listed for deletion
  // unless the search passed over something at or below it.
  void AddExtraRemoteDirectory(const char* remoteFolder);
  void AddExtraRemoteFile(const char* remotePath);
  void ClassifyNewFile(BackupFile* file);
  void ClassifyExistingFile(BackupFile* file, DirectoryEntry* entry, bool ignoreTimeZoneChanges);
  int64 GetRemoteModifiedTime(BackupFile* file, DirectoryEntry* entry);
  void RemoveOverlappingPathsFromDeleteList();

  void RunFileUploads(RunTotals& totals);
  // One file's attempts; true when it was stored, with bytesSent and size.
  bool UploadFile(BackupFile* file, FileSnapshotManager& files, int retryCount, int exceptionSerial,
                  RunTotals& totals, int64& bytesSent, int64& size);
  bool EnsureRemoteFolder(BackupFile* file, int retryCount, RunTotals& totals);

  void RunCleanup(RunTotals& totals);
  void LogRunResult(int64 start, const RunTotals& totals, const char* result, int32 totalFiles);
  void SubmitPendingReport(const PendingReport& report);

  void LogOperationFailure(int opType, const char* path, int64 size, int64 start, const OVException& e);
  void DeleteSearchData();
  int32 GetBucketID() const;

  DeletedFileList* deletedFiles = nullptr;  // owned
  BackupThreadSearchData* searchData = nullptr;  // owned; guarded by activityLock
  BackupJobEvents* eventsSink = nullptr;
  std::recursive_mutex activityLock;
  std::atomic<int> activity{kActivityIdle};
  std::atomic<int> cancelCode{kRunning};
  std::atomic<int32> operationID{0};
  int32 notifyParameter = 0;
  SemaphoreHandle stopSemaphore = nullptr;
  std::atomic<int> pendingReports{0};
  std::unique_ptr<PendingReport> pendingReport;  // set by a run, sent by its thread
  int32 backupLogID = 0;
  // Files of the upload phase: to send (new or changed) and dealt with.
  std::atomic<int64> uploadFilesTotal{0};
  std::atomic<int64> uploadFilesDone{0};
  std::atomic<int> cleanupEntries{0};
  std::atomic<int> cleanupDone{0};
  std::atomic<int64> cleanupStart{0};
};

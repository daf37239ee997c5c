// LegacyBackupJob: the file-by-file backup job. Its work runs on its own
// detached threads, one activity at a time: "LegacyBackupJob: Backup" (a
// whole run), "LegacyBackupJob: Search" (only the search, for the monitor)
// and "LegacyBackupJob: Cleanup" (deleting a given list of remote files).
//
// This class keeps the activity, the cancel code and the threads; the work
// of each activity is its Run... operation, which the file-by-file engine
// overrides. Until that engine is in, a run records its start and reports in
// the debug log that nothing was copied.
//
// Thread rule: any thread may start, cancel and query; the Run...
// operations run on the activity's own thread.
#pragma once

#include <atomic>
#include <mutex>

#include "backup/jobs/BackupJobBase.h"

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

  // disk and config are not owned and must outlive the job.
  LegacyBackupJob(OrvaneBase* disk, BackupJobConfig* config);
  // Waits until no activity thread uses the job any more.
  ~LegacyBackupJob() override;

  void CancelActiveOperation() override;
  bool IsActive() override;
  // One entry for the running activity (type = the activity code).
  void GetActiveOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override;
  // Cancels, then waits (10 ms polls) until the job is idle.
  void Shutdown() override;

  // Each starts its activity's thread when the job is idle; false when
  // another activity runs or the thread cannot start.
  bool StartThreadedBackupSearch(BackupJobEvents* sink, int32 notifyParameter) override;
  bool StartThreadedBackup() override;
  // list is owned from the call on; deleted when the cleanup cannot start.
  bool StartThreadedCleanup(DeletedFileList* list) override;
  // The base behaviour under the activity lock.
  void Enable(bool on) override;
  // Not offered by file-by-file backups: throws OVException 89
  // (xAssertFailed).
  bool StartThreadedGarbageCollection();

  int GetActivity() const { return activity.load(); }
  int GetCancelCode() const { return cancelCode.load(); }

 protected:
  // The work of each activity, on its thread; the activity returns to idle
  // when it returns. An OVException that escapes is logged by the thread.
  // A class that overrides them calls Shutdown in its own destructor, so no
  // thread is still in its code while it is taken apart.
  virtual void RunBackupThread();
  virtual void RunBackupSearch();
  virtual void RunCleanupThread();

  BackupJobEvents* GetEventsSink() const { return eventsSink; }
  int32 GetNotifyParameter() const { return notifyParameter; }
  // Hands the cleanup list to the caller (who then owns it).
  DeletedFileList* TakeDeletedFileList();

 private:
  // Stores code and takes a new operation id; with idleOnly, refuses (false)
  // when both code and the current activity are not idle.
  bool SetActivity(int code, bool idleOnly);
  bool StartActivityThread(const char* threadName);
  static int ActivityThread(void* data);

  DeletedFileList* deletedFiles = nullptr;  // owned
  BackupJobEvents* eventsSink = nullptr;
  std::recursive_mutex activityLock;
  std::atomic<int> activity{kActivityIdle};
  std::atomic<int> cancelCode{kRunning};
  std::atomic<int32> operationID{0};
  int32 notifyParameter = 0;
};

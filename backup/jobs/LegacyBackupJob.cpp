#include "backup/jobs/LegacyBackupJob.h"

#include "backup/selection/DeletedFileList.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Threads.h"
#include "foundation/threads/AsyncThread.h"

LegacyBackupJob::LegacyBackupJob(OrvaneBase* disk, BackupJobConfig* config) : BackupJobBase(disk, config) {}

LegacyBackupJob::~LegacyBackupJob() {
  // The activity threads are detached and use the job until they end.
  Shutdown();
  delete deletedFiles;
}

void LegacyBackupJob::CancelActiveOperation() { cancelCode.store(kCancelled); }

bool LegacyBackupJob::IsActive() { return activity.load() != kActivityIdle; }

void LegacyBackupJob::GetActiveOperationReport(OperationReport& report) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  const int code = activity.load();
  if (code == kActivityIdle) return;
  report.AddEntry(code, operationID.load(), "", 0, 0, 0);
}

int LegacyBackupJob::GetActiveOperationID() { return operationID.load(); }

void LegacyBackupJob::Shutdown() {
  CancelActiveOperation();
  while (IsActive()) port::SleepMilliseconds(10);
}

void LegacyBackupJob::Enable(bool on) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  BackupJobBase::Enable(on);
}

bool LegacyBackupJob::StartThreadedGarbageCollection() { OV_THROW(xAssertFailed, "false"); }

bool LegacyBackupJob::SetActivity(int code, bool idleOnly) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (idleOnly && code != kActivityIdle && activity.load() != kActivityIdle) return false;
  activity.store(code);
  operationID.store(ActiveOperation::NextOperationID());
  return true;
}

bool LegacyBackupJob::StartActivityThread(const char* threadName) {
  ThreadHandle handle;
  if (StartThreadHelper(threadName, &handle, nullptr, ActivityThread, this) != 0) {
    activity.store(kActivityIdle);
    return false;
  }
  port::DetachThread(handle);
  return true;
}

int LegacyBackupJob::ActivityThread(void* data) {
  LegacyBackupJob* job = static_cast<LegacyBackupJob*>(data);
  try {
    switch (job->activity.load()) {
      case kActivityBackup:
        job->RunBackupThread();
        break;
      case kActivitySearch:
        job->RunBackupSearch();
        break;
      case kActivityCleanup:
        job->RunCleanupThread();
        break;
      default:
        break;
    }
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "LegacyBackupJob activity failed");
  }
  // The last touch of the job, a plain store without the lock: Shutdown may
  // delete the job as soon as it sees idle.
  job->activity.store(kActivityIdle);
  return 0;
}

bool LegacyBackupJob::StartThreadedBackup() {
  if (!SetActivity(kActivityBackup, true)) return false;
  return StartActivityThread("LegacyBackupJob: Backup");
}

bool LegacyBackupJob::StartThreadedBackupSearch(BackupJobEvents* sink, int32 parameter) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (!SetActivity(kActivitySearch, true)) return false;
  eventsSink = sink;
  notifyParameter = parameter;
  return StartActivityThread("LegacyBackupJob: Search");
}

bool LegacyBackupJob::StartThreadedCleanup(DeletedFileList* list) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (!SetActivity(kActivityCleanup, true)) {
    delete list;
    return false;
  }
  delete deletedFiles;
  deletedFiles = list;
  if (StartActivityThread("LegacyBackupJob: Cleanup")) return true;
  delete TakeDeletedFileList();
  return false;
}

DeletedFileList* LegacyBackupJob::TakeDeletedFileList() {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  DeletedFileList* list = deletedFiles;
  deletedFiles = nullptr;
  return list;
}

void LegacyBackupJob::RunBackupThread() {
  cancelCode.store(kRunning);
  SetLastStart(CurrentTime());
  OV_DEBUG_PRINT(2, "Backup job \"%s\": file-by-file backup is not available; nothing was copied.",
                 static_cast<const char*>(GetJobName()));
}

void LegacyBackupJob::RunBackupSearch() {
  cancelCode.store(kRunning);
  OV_DEBUG_PRINT(2, "Backup job \"%s\": file-by-file backup search is not available.",
                 static_cast<const char*>(GetJobName()));
}

void LegacyBackupJob::RunCleanupThread() {
  cancelCode.store(kRunning);
  delete TakeDeletedFileList();
  OV_DEBUG_PRINT(2, "Backup job \"%s\": file-by-file backup cleanup is not available.",
                 static_cast<const char*>(GetJobName()));
}

// The activities of a legacy job: starting and ending them, cancelling,
// the report entry, the run's outer steps with its history line and summary
// report, and the clean-up. The search with its merge and the uploads are
// in LegacyBackupRun.cpp.
#include "backup/jobs/LegacyBackupJob.h"

#include <new>

#include "backup/jobs/BackupJobEvents.h"
#include "backup/jobs/BackupUtil.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/port/Threads.h"
#include "foundation/threads/AsyncThread.h"

namespace {

constexpr int kShutdownPollMilliseconds = 10;
// A clean-up gives up on an entry after this many failed attempts more than
// the disk's "retryCount".
constexpr int kExtraDeleteAttempts = 2;

// A stop code outranks the error count: code 3 with 2 errors gives "TIME LIMIT EXCEEDED", while
// code 0 with 2 errors gives "COMPLETE WITH ERRORS".
const char* BackupResultText(int cancelCode, int errors) {
  if (cancelCode == LegacyBackupJob::kCancelled) return "CANCELED";
  if (cancelCode == LegacyBackupJob::kTimeLimitExceeded) return "TIME LIMIT EXCEEDED";
  return errors > 0 ? "COMPLETE WITH ERRORS" : "COMPLETE";
}

}  // namespace

// What the summary report of a finished run carries; the global settings
// are read when the run ends, so a report sent later does not read a
// configuration the manager may be replacing.
struct LegacyBackupJob::PendingReport {
  CStr bucketName;
  CStr jobName;
  CStr cacheDirectory;
  CStr loginTicket;
  CStr computerName;
  CStr result;
  const ConfigProxyServer* proxy = nullptr;
  bool attachLog = false;
  int32 backupLogID = 0;
  int64 start = 0;
  int32 duration = 0;
  RunTotals totals;
};

LegacyBackupJob::LegacyBackupJob(OrvaneBase* disk, BackupJobConfig* config) : BackupJobBase(disk, config) {
  SemaphoreInit(stopSemaphore, 0);
}

LegacyBackupJob::~LegacyBackupJob() {
  // The activity threads are detached and use the job until they end.
  Shutdown();
  // These can be freed without the lock because Shutdown has returned, so no activity thread is
  // left to use them.
  delete deletedFiles;
  delete searchData;
  SemaphoreDestroy(stopSemaphore);
}

// Only sets a flag and returns at once. The activity thread stops when it next looks at the code,
// for example in WaitUntilOnline.
void LegacyBackupJob::CancelActiveOperation() { cancelCode.store(kCancelled); }

bool LegacyBackupJob::IsActive() { return activity.load() != kActivityIdle; }

void LegacyBackupJob::GetActiveOperationReport(OperationReport& report) {
  // Held for the whole report, because DeleteSearchData and the hand-over in RunBackupSearch take
  // searchData away under the same lock; without it the object could vanish between the null check
  // and the reads.
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  const int code = activity.load();
  if (code == kActivityIdle) return;
  const int64 now = CurrentTime();
  if (code == kActivityCleanup) {
    // A clean-up has no byte counts, so entries stand in for both size and progress: 4 of 10 files
    // deleted reports a size of 10 and a progress of 4.
    OperationReportEntry* entry = report.AddEntry(code, operationID.load(), "", cleanupEntries.load(),
                                                  static_cast<int>(now - cleanupStart.load()), cleanupDone.load());
    entry->filesDone = cleanupDone.load();
    entry->filesTotal = cleanupEntries.load();
  } else if (searchData != nullptr) {
    OperationReportEntry* entry = report.AddEntry(code, operationID.load(), "", searchData->totalBackupSize,
                                                  static_cast<int>(now - searchData->startTime), searchData->progress);
    if (code == kActivityBackup) {
      entry->filesDone = uploadFilesDone.load();
      entry->filesTotal = uploadFilesTotal.load();
    }
  } else {
    // The activity has begun but there is no search result yet, or it was already handed over. The
    // entry still shows the job as busy, with zero figures.
    report.AddEntry(code, operationID.load(), "", 0, 0, 0);
  }
}

int LegacyBackupJob::GetActiveOperationID() { return operationID.load(); }

void LegacyBackupJob::Shutdown() {
  CancelActiveOperation();
  // Wakes a report that is waiting on this semaphore. Setting the cancel code alone would not end
  // such a wait early.
  SemaphorePost(stopSemaphore, 1);
  while (IsActive() || pendingReports.load() > 0) port::SleepMilliseconds(kShutdownPollMilliseconds);
}

void LegacyBackupJob::Enable(bool on) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  BackupJobBase::Enable(on);
}

bool LegacyBackupJob::StartThreadedGarbageCollection() { OV_THROW(xAssertFailed, "false"); }

bool LegacyBackupJob::IsDiskConfigured() const { return GetDisk()->GetBucketConfig() != nullptr; }

int32 LegacyBackupJob::GetBucketID() const {
  const BucketConfig* bucket = GetDisk()->GetBucketConfig();
  return bucket != nullptr ? bucket->bucketID.GetValue() : 0;
}

// The idle check and the store happen under one lock, so of two simultaneous starts only one gets
// the job. Phase changes inside a run pass idleOnly as false, since the job is already busy with
// that very run. Each change takes a new operation id: a run that goes backup, search, backup,
// clean-up (18, 17, 18, 19) shows four ids.
bool LegacyBackupJob::SetActivity(int code, bool idleOnly) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (idleOnly && code != kActivityIdle && activity.load() != kActivityIdle) return false;
  activity.store(code);
  operationID.store(ActiveOperation::NextOperationID());
  return true;
}

// Expects the activity to be set already, because the new thread picks its work from that code.
// Whatever the thread reads, such as the sink or the clean-up list, must also be stored before
// this call.
bool LegacyBackupJob::StartActivityThread(const char* threadName) {
  ThreadHandle handle;
  if (StartThreadHelper(threadName, &handle, nullptr, ActivityThread, this) != 0) {
    // Back to idle, or the job would refuse every later start and Shutdown would poll without end.
    activity.store(kActivityIdle);
    return false;
  }
  // Nobody joins the thread; Shutdown learns of its end from the activity code and the pending
  // report count.
  port::DetachThread(handle);
  return true;
}

int LegacyBackupJob::ActivityThread(void* data) {
  LegacyBackupJob* job = static_cast<LegacyBackupJob*>(data);
  try {
    // The code is read once, at thread start. A backup run changes it later for its search and
    // clean-up phases without leaving RunBackupThread.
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
  } catch (const std::bad_alloc&) {
    // A search result or deleted-file list too large for memory: the run
    // ends, the thread must not take the process with it.
    OV_REPORT_ERROR(2, 2, nullptr, "LegacyBackupJob activity failed: out of memory");
  }
  // The run's report goes out after the job is idle (the user may start
  // the next run meanwhile); the pending count, raised by the run, keeps
  // Shutdown waiting until it is sent.
  std::unique_ptr<PendingReport> report = std::move(job->pendingReport);
  // Without a report this is the last touch of the job, a plain store
  // without the lock: Shutdown may delete the job as soon as it sees idle.
  job->activity.store(kActivityIdle);
  if (report != nullptr) {
    // Works on the local copy, so a run started in the meantime can fill pendingReport again
    // without disturbing this one.
    job->SubmitPendingReport(*report);
    // fetch_sub returns the count before the decrement, so a value below 1 means that no report
    // was registered. This is the thread's last use of the job, since Shutdown may return once the
    // count is 0.
    if (job->pendingReports.fetch_sub(1) < 1) {
      OV_DEBUG_PRINT(2, "Assertion failed: totalPendingReports > -1");
    }
  }
  return 0;
}

bool LegacyBackupJob::StartThreadedBackup() {
  if (!IsDiskConfigured()) return false;
  if (!GetDisk()->HasBucketAccess(kBucketAccessWrite)) {
    if (g_debugLevel >= 3) {
      const OVException denied(xAccessDenied, __FILE__, __LINE__, OV_FUNCTION, "xAccessDenied");
      TDebugLogLock lock;
      ReportError(2, &denied, "Unable to start backup; you do not have write access to this bucket.");
    }
    return false;
  }
  // The mutex is recursive because SetActivity, DeleteSearchData and TakeDeletedFileList lock it
  // again inside this scope.
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (!SetActivity(kActivityBackup, true)) return false;
  // Results left from earlier work are dropped only once the job is ours. With searchData null,
  // the run makes a fresh search instead of uploading from an old one.
  DeleteSearchData();
  delete TakeDeletedFileList();
  return StartActivityThread("LegacyBackupJob: Backup");
}

bool LegacyBackupJob::StartThreadedBackupSearch(BackupJobEvents* sink, int32 parameter) {
  if (!IsDiskConfigured()) return false;
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (!SetActivity(kActivitySearch, true)) return false;
  // Stored after SetActivity succeeded, so a refused start cannot redirect the result of a search
  // that is still running, and before the thread starts, so the thread finds its own sink.
  eventsSink = sink;
  notifyParameter = parameter;
  return StartActivityThread("LegacyBackupJob: Search");
}

bool LegacyBackupJob::StartThreadedCleanup(DeletedFileList* list) {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  if (!IsDiskConfigured() || !SetActivity(kActivityCleanup, true)) {
    delete list;
    return false;
  }
  delete deletedFiles;
  deletedFiles = list;
  if (StartActivityThread("LegacyBackupJob: Cleanup")) return true;
  // The list was already stored in the job, so it is taken back out before deletion. This leaves
  // deletedFiles null rather than pointing at freed memory.
  delete TakeDeletedFileList();
  return false;
}

// Reading and clearing the pointer under one lock gives the list exactly one owner. Returns null
// when there is no list, which the callers can pass straight to delete.
DeletedFileList* LegacyBackupJob::TakeDeletedFileList() {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  DeletedFileList* list = deletedFiles;
  deletedFiles = nullptr;
  return list;
}

void LegacyBackupJob::DeleteSearchData() {
  std::lock_guard<std::recursive_mutex> guard(activityLock);
  delete searchData;
  searchData = nullptr;
}

// Returns at once when online. Any code other than kRunning ends the wait and gives true, so an
// exceeded time limit stops the callers' work just as a cancel does.
bool LegacyBackupJob::WaitUntilOnline() {
  while (cancelCode.load() == kRunning && !IsOnlineNow()) port::SleepMilliseconds(kOfflinePollMilliseconds);
  return cancelCode.load() != kRunning;
}

void LegacyBackupJob::LogOperationFailure(int opType, const char* path, int64 size, int64 start,
                                          const OVException& e) {
  GetDisk()->LogOperation(backupLogID, opType, path, size, 0, start, &e);
}

// ---- The run ------------------------------------------------------------------------

void LegacyBackupJob::RunBackupThread() {
  // Clears the code left by an earlier cancel; otherwise WaitUntilOnline would report this run as
  // stopped from the beginning.
  cancelCode.store(kRunning);
  const int64 start = CurrentTime();
  EnableBackupPrivileges();
  SetLastStart(start);
  TamberLogger* logger = GetDisk()->GetOperationLogger();
  // Id 0 stands for a disk without a logger. Later operations and the history line pass this id
  // on, so it is taken before any work starts.
  backupLogID = logger != nullptr ? logger->StartBackupLog() : 0;
  RunTotals totals;

  bool searched = true;
  bool haveSearch;
  {
    std::lock_guard<std::recursive_mutex> guard(activityLock);
    haveSearch = searchData != nullptr;
  }
  if (!haveSearch) {
    SetActivity(kActivitySearch, false);
    // False means the search was cancelled. Uploads and clean-up are then skipped, but the run
    // still goes on to write its history line.
    searched = LoadSearchAndDeleteData(totals);
    // A failed search leaves the job busy until this thread ends, so no
    // other activity starts while the run still writes its history line.
    if (searched) SetActivity(kActivityBackup, false);
  }
  if (searched) {
    RunFileUploads(totals);
    // Clean-up comes after the uploads and only if nothing has stopped the run. With autoCleanup
    // off, the list found by the search is deleted unused further down.
    if (GetConfiguration()->autoCleanup.GetValue() && !WaitUntilOnline()) {
      SetActivity(kActivityCleanup, false);
      RunCleanup(totals);
    }
  }

  const char* result = BackupResultText(cancelCode.load(), totals.errors);
  // Must come before backupLogID is reset, because LogRunResult reads the member. The report gets
  // the id through usedLogID instead.
  LogRunResult(start, totals, result, totals.totalFiles);
  const int32 usedLogID = backupLogID;
  backupLogID = 0;
  delete TakeDeletedFileList();
  DeleteSearchData();

  // A cancelled run sends no summary, but one that ended with errors or at its time limit does.
  if (cancelCode.load() == kCancelled || !GetConfiguration()->reportSummaries.GetValue()) return;
  const BucketConfig* bucket = GetDisk()->GetBucketConfig();
  const GlobalConfig* global = bucket->GetOwner();
  auto report = std::make_unique<PendingReport>();
  report->bucketName = bucket->bucketName.GetValue();
  report->jobName = GetJobName();
  report->result = result;
  report->backupLogID = usedLogID;
  report->start = start;
  report->duration = static_cast<int32>(CurrentTime() - start);
  report->totals = totals;
  // A run whose stored bytes cannot be told is reported with this mark.
  if (report->totals.newBytes < 0) report->totals.newBytes = -3;
  // Without an owner the report keeps its defaults: empty texts, no proxy and no attached log.
  if (global != nullptr) {
    report->cacheDirectory = global->cacheDirectory.GetValue();
    report->loginTicket = global->loginTicket.GetValue();
    report->computerName = global->computerName.GetValue();
    report->proxy = &global->proxyServer;
    // A log is attached only if the job asks for it and the global settings keep logs at all; a
    // logDuration of 0 turns it off.
    report->attachLog = GetConfiguration()->reportLogs.GetValue() && global->logDuration.GetValue() > 0;
  }
  // Raised while the job is still busy. Shutdown looks at the activity first and the count second,
  // so it cannot find the job idle and miss a report that is about to be sent.
  pendingReports.fetch_add(1);
  pendingReport = std::move(report);
}

// Runs after the job went idle, outside the catch blocks of ActivityThread, so a failed submission
// is caught and logged here. The count of pending reports is then still lowered by the caller.
void LegacyBackupJob::SubmitPendingReport(const PendingReport& report) {
  try {
    const RunTotals& totals = report.totals;
    BackupUtil::PrepareAndSubmitReport(report.bucketName, report.jobName, report.cacheDirectory, report.loginTicket,
                                       report.proxy, report.attachLog, report.backupLogID, report.start,
                                       report.duration, totals.totalFiles, totals.totalBytes, totals.newFiles,
                                       totals.newBytes, totals.errors, report.result, stopSemaphore, cancelCode,
                                       report.computerName);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Failed to send the backup report");
  }
}

// The duration is taken at the moment of the call. totalFiles is a separate argument because a
// clean-up passes its processed entries there rather than a count from totals.
void LegacyBackupJob::LogRunResult(int64 start, const RunTotals& totals, const char* result, int32 totalFiles) {
  TamberLogger* logger = GetDisk()->GetOperationLogger();
  if (logger == nullptr) return;
  const BucketConfig* bucket = GetDisk()->GetBucketConfig();
  logger->LogBackupResult(backupLogID, start, static_cast<int>(CurrentTime() - start), bucket->bucketName.GetValue(),
                          totalFiles, totals.totalBytes, totals.newFiles, totals.newBytes, totals.errors, result,
                          GetJobName());
}

void LegacyBackupJob::RunBackupSearch() {
  cancelCode.store(kRunning);
  if (activity.load() != kActivitySearch) OV_THROW(xAssertFailed, "activity == caBackupSearch");
  EnableBackupPrivileges();
  RunTotals totals;
  // On a cancelled search the sink is not called at all.
  if (!LoadSearchAndDeleteData(totals)) return;
  BackupThreadSearchData* found;
  DeletedFileList* deleted;
  {
    // Both results leave the job in one locked step, so a concurrent report sees either the full
    // search data or none.
    std::lock_guard<std::recursive_mutex> guard(activityLock);
    found = searchData;
    searchData = nullptr;
    deleted = TakeDeletedFileList();
  }
  BackupJobEvents* sink = GetEventsSink();
  if (sink == nullptr) {
    delete found;
    delete deleted;
    return;
  }
  // The job has given up both objects and does not delete them after this call. It still counts as
  // busy until the sink returns, so the sink cannot start another activity of this job from inside
  // the call.
  sink->backupFileList(found, deleted, GetBucketID(), GetConfiguration()->backupJobID.GetValue(),
                       GetNotifyParameter());
}

// ---- Clean-up ---------------------------------------------------------------------------

void LegacyBackupJob::RunCleanup(RunTotals& totals) {
  // The job keeps owning the list during the walk; the callers delete it afterwards. No list means
  // nothing to do, and the counters stay untouched.
  DeletedFileList* list = deletedFiles;
  if (list == nullptr) return;
  cleanupEntries.store(list->files.GetCount());
  cleanupDone.store(0);
  cleanupStart.store(CurrentTime());
  // A retryCount of 3 gives 5 attempts: four failures are retried, the fifth is logged and counted
  // as one error.
  const int attempts = GetDisk()->GetBucketConfig()->retryCount.GetValue() + kExtraDeleteAttempts;
  for (DeletedFileInfo* entry = list->files.GetFirst(); entry != nullptr; entry = list->files.GetNext(entry)) {
    // Checked before each entry, so a lost connection pauses the walk instead of using up the
    // attempts of the remaining entries.
    if (WaitUntilOnline()) break;
    OV_DEBUG_PRINT(4, "Backup: Start Delete of: %s", entry->path);
    for (int failed = 0;;) {
      try {
        GetDisk()->Delete(entry->path, backupLogID, GetConfiguration());
        break;
      } catch (OVException& e) {
        // A file that is already gone is the wanted outcome, so it is neither retried nor counted
        // as an error.
        if (e.FindCode(xFileNotFound) != nullptr) break;
        // A cancel is not a failure of the entry; the walk stops above.
        if (e.FindCode(xOperationAborted) != nullptr) break;
        if (++failed >= attempts) {
          OV_REPORT_ERROR(3, 2, &e, "Backup Cleanup: Failed to delete file: %s", entry->path);
          ++totals.errors;
          break;
        }
      }
    }
    // Counts entries dealt with, including those given up on, so the progress reaches the total
    // when the walk is not cut short.
    cleanupDone.fetch_add(1);
  }
}

void LegacyBackupJob::RunCleanupThread() {
  cancelCode.store(kRunning);
  if (deletedFiles == nullptr) return;
  TamberLogger* logger = GetDisk()->GetOperationLogger();
  backupLogID = logger != nullptr ? logger->StartBackupLog() : 0;
  RunTotals totals;
  RunCleanup(totals);
  if (logger != nullptr) {
    const int64 start = cleanupStart.load();
    // A clean-up transfers nothing, so its history line carries only the errors and zeros
    // elsewhere. The file count is what was dealt with: a cancel after 4 of 10 entries logs 4 with
    // "CLEANUP CANCELED".
    RunTotals line;
    line.errors = totals.errors;
    LogRunResult(start, line, cancelCode.load() == kCancelled ? "CLEANUP CANCELED" : "CLEANUP COMPLETE",
                 cleanupDone.load());
  }
  backupLogID = 0;
  delete TakeDeletedFileList();
}

#include "backup/block/BackupOperation.h"

#include <algorithm>

#include "backup/block/ChunkManager.h"
#include "config/BackupJobConfig.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/cache/BaseDB.h"
#include "foundation/system/TamberTime.h"

// ---- BackupOperation ------------------------------------------------------------------------

BackupOperation::BackupOperation(int operationType)
    : type(operationType),
      operationID(ActiveOperation::NextOperationID()),
      cancelled(false),
      startTime(GetCurrentUnixTime()),
      maxProgress(nullptr),
      totalProgress(nullptr) {}

void BackupOperation::Cancel() { cancelled = true; }

void BackupOperation::AddToReport(OperationReport& report) {
  report.AddEntry(type, operationID, GetPath(), GetMaxProgress(), GetElapsedTime(), GetProgress());
}

int64 BackupOperation::GetMaxProgress() {
  std::atomic<int64>* max = maxProgress.load();
  return max != nullptr ? max->load() : 0;
}

int64 BackupOperation::GetProgress() {
  std::atomic<int64>* current = totalProgress.load();
  if (current == nullptr) return 0;
  int64 value = current->load();
  std::atomic<int64>* max = maxProgress.load();
  if (max != nullptr) value = std::min(value, max->load());
  return std::max<int64>(value, 0);
}

int BackupOperation::GetElapsedTime() { return static_cast<int>(GetCurrentUnixTime() - startTime.load()); }

CStr BackupOperation::GetPath() { return CStr(); }

void BackupOperation::SetType(int newType) {
  type = newType;
  operationID = ActiveOperation::NextOperationID();
  startTime = GetCurrentUnixTime();
}

void BackupOperation::SetProgressCounters(std::atomic<int64>* current, std::atomic<int64>* max) {
  totalProgress = current;
  maxProgress = max;
}

// ---- BackupOperationRunBackup ---------------------------------------------------------------

BackupOperationRunBackup::BackupOperationRunBackup(BackupJobConfig* job)
    : BackupOperationRunBackup(kOpBlockBackup, job) {}

BackupOperationRunBackup::BackupOperationRunBackup(int operationType, BackupJobConfig* job)
    : BackupOperation(operationType), jobConfig(job), uploadOperationID(ActiveOperation::NextOperationID()) {}

BackupOperationRunBackup::~BackupOperationRunBackup() = default;

void BackupOperationRunBackup::Cancel() {
  BackupOperation::Cancel();
  ChunkManager* chunks = chunkManager.load();
  if (chunks != nullptr) chunks->Abort();
}

void BackupOperationRunBackup::AddToReport(OperationReport& report) {
  BackupOperation::AddToReport(report);
  ChunkManager* chunks = chunkManager.load();
  if (chunks == nullptr) return;
  const int64 uploaded = chunks->GetBytesUploaded();
  const int64 toUpload = bytesToUpload.load();
  if (uploaded > 0 && toUpload > 0)
    report.AddEntry(kOpBlockBackupUpload, uploadOperationID, "", toUpload, GetElapsedTime(), uploaded);
}

int64 BackupOperationRunBackup::GetProgress() {
  std::atomic<int64>* current = totalProgress.load();
  if (current == nullptr) return 0;
  ChunkManager* chunks = chunkManager.load();
  // Bytes read but still waiting for their chunk's upload do not count yet.
  if (type == kOpBlockBackup && chunks != nullptr)
    return current->load() + chunks->GetBytesUploaded() - chunks->GetBytesAdded();
  return current->load();
}

CStr BackupOperationRunBackup::GetPath() {
  return CStr::FromFormat("(%s)", jobConfig != nullptr ? static_cast<const char*>(jobConfig->jobName.GetValue()) : "");
}

BackupOperationRunBackupSearch::BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* resultReceiver,
                                                               int32 notify)
    : BackupOperationRunBackup(kOpBackupSearch, job), receiver(resultReceiver), notifyValue(notify) {}

// ---- BackupOperationRestore -----------------------------------------------------------------

BackupOperationRestore::BackupOperationRestore() : BackupOperation(kOpRestore) {}

void BackupOperationRestore::Cancel() {
  BackupOperation::Cancel();
  ChunkManager* chunks = chunkManager.load();
  if (chunks != nullptr) chunks->Abort();
}

int64 BackupOperationRestore::GetProgress() {
  std::atomic<int64>* current = totalProgress.load();
  if (current == nullptr) return 0;
  ChunkManager* chunks = chunkManager.load();
  if (chunks == nullptr) return current->load();
  return current->load() + chunks->GetBytesDownloaded();
}

// ---- The other kinds ------------------------------------------------------------------------

BackupOperationGarbageCollection::BackupOperationGarbageCollection(ConfigList<BackupJobConfig>* jobList,
                                                                   bool optimizeOnly)
    : BackupOperation(kOpBackupCleanup), jobs(jobList), optimize(optimizeOnly) {}

BackupOperationGarbageCollection::~BackupOperationGarbageCollection() { delete jobs; }

BackupOperationDownloadBackupDB::BackupOperationDownloadBackupDB(int32 copyIndex)
    : BackupOperation(kOpOpenBackupDB), index(copyIndex) {}

BackupOperationVerifiyBackupDB::BackupOperationVerifiyBackupDB(int32 copyIndex)
    : BackupOperation(kOpVerifyDB), index(copyIndex) {}

void BackupOperationVerifiyBackupDB::Cancel() {
  BackupOperation::Cancel();
  BaseDB* db = database.load();
  if (db != nullptr) db->Interrupt();
}

// What the monitor shows of the service's work and what it may do about it:
// the running and waiting operations of one disk or of the manager's own
// tasks, cancelling by operation id, clearing a disk's offline queue, the
// cache and consistency maintenance of a disk, and the backup history's
// newest entry.
//
// Bucket id 0 names the manager's own tasks only where a report or a cancel
// of running work is asked for. Any other id that no running disk has makes
// the call do nothing: a disk that went away must not turn a cancel into one
// of a manager task that happens to share the operation id.
#include <cstring>
#include <memory>

#include "config/IOVLogger.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"

namespace {

// Restores and archive clean-ups write history lines too; the monitor's
// "last backup" is the newest line of a backup run.
bool IsBackupRunResult(const char* result) {
  return std::strncmp(result, "RESTORE", 7) != 0 && std::strncmp(result, "CLEANUP", 7) != 0;
}

int64 EndTime(const _BackupLog& entry) {
  return static_cast<int64>(entry.startTime) + static_cast<int64>(entry.duration);
}

}  // namespace

#define REQUIRE_CONFIGURATION() \
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig")

std::unique_ptr<OperationReport> OrvaneManager::GetActiveOperationReport(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return std::make_unique<OperationReport>();
  if (bucketID == 0) {
    auto report = std::make_unique<OperationReport>();
    tasks.GetActiveOperationReport(*report);
    return report;
  }
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) return bucket->GetActiveOperationReport();
  return std::make_unique<OperationReport>();
}

std::unique_ptr<OperationReport> OrvaneManager::GetPendingOperationReport(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return std::make_unique<OperationReport>();
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) return bucket->GetPendingOperationReport();
  return std::make_unique<OperationReport>();
}

void OrvaneManager::CancelActiveOperation(int bucketID, int operationID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  if (bucketID == 0) {
    tasks.CancelActiveOperation(operationID);
    return;
  }
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->CancelActiveOperation(operationID);
}

void OrvaneManager::CancelQueuedOperations(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->CancelQueuedOperations();
}

void OrvaneManager::ExpireClearCache(int bucketID, int cacheType, bool clear) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->ExpireClearCache(cacheType, clear);
}

void OrvaneManager::RunConsistencyCheck(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->RunConsistencyCheck();
}

void OrvaneManager::FlushLogs() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  logger.FlushAll();
}

std::unique_ptr<_BackupLog> OrvaneManager::GetLastBackupLogEntry(int64& lastModified) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  // A history line still in the writer's buffer would give the file a time
  // that a later flush changes again: the monitor would be told twice.
  FlushLogs();
  const int64 modified = logger.GetLastModifiedTime();
  if (modified == lastModified) return nullptr;
  lastModified = modified;
  std::unique_ptr<BackupLogList> entries(logger.LoadBackupLog());
  if (entries == nullptr) return nullptr;
  _BackupLog* newest = nullptr;
  for (_BackupLog* entry = entries->GetFirst(); entry != nullptr; entry = entries->GetNext(entry)) {
    if (!IsBackupRunResult(entry->result)) continue;
    // Strictly later only: of two runs that ended together the earlier line stays.
    if (newest == nullptr || EndTime(*entry) > EndTime(*newest)) newest = entry;
  }
  if (newest == nullptr) return nullptr;
  entries->Remove(newest);
  return std::unique_ptr<_BackupLog>(newest);
}

// The file is compiled in a group with others: its macros end here.
#undef REQUIRE_CONFIGURATION

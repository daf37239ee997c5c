// The garbage collection of a vault: cleanup indexes brought up to date,
// the repacking plan, its execution by the disk (helper server or the
// client-side session), the expiry of old rows, the database upload and,
// last, the deletion of the chunk objects nothing needs any more.
#include "backup/block/BlockBackupManager.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBulk.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberList.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"

namespace {

// States of the collection's backups row.
constexpr int kStateComplete = 3;
constexpr int kStateFailed = 5;
constexpr int kStateCancelled = 6;
constexpr int kStateDeletingChunks = 7;

// Actions of a repacking instruction.
constexpr int kActionCreate = 0;
constexpr int kActionRepack = 1;
constexpr int kActionUpload = 2;

// A new chunk being planned: the blocks of one expiry group go into it
// until the next would take it past the size limit.
struct RemappingChunk : TamberListLinks<RemappingChunk> {
  int32 group = 0;
  int64 chunkID = 0;
  int32 total = 0;  // bytes planned into it so far
  int32 GetKey() const { return group; }
};

unsigned int HashGroup(int32 group, unsigned int buckets) { return static_cast<uint32>(group) % buckets; }
int CompareGroup(int32 a, int32 b) { return a == b ? 0 : 1; }

// The new chunks of a plan: open ones by group, full ones waiting for their
// upload instruction. Deletes what it still holds.
class RemappingPlan {
 public:
  RemappingPlan() : open(HashGroup, CompareGroup) {}
  ~RemappingPlan() {
    open.RemoveAll(true);
    full.RemoveAll(true);
  }
  RemappingPlan(const RemappingPlan&) = delete;
  RemappingPlan& operator=(const RemappingPlan&) = delete;

  TamberHash<RemappingChunk, int32, int32, 100> open;
  TamberList<RemappingChunk> full;
};

void ThrowIfCancelled(const BackupOperation* op) {
  if (op->IsCancelled()) OV_THROW(xOperationAborted, "The backup cleanup was cancelled");
}

// The retention a job carries in the vault database: its "archiveDuration".
int32 CleanupDaysOf(BackupJobConfig* job) { return job->archiveCleanupConfig.archiveDuration.GetValue(); }

// The configured job with the GUID, or null.
BackupJobConfig* FindJob(ConfigList<BackupJobConfig>* jobs, const CStr& guid) {
  for (BackupJobConfig* job = jobs->GetFirst(); job != nullptr; job = jobs->GetNext(job)) {
    if (job->backupJobGUID.GetValue() == guid) {
      jobs->EndIteration();
      return job;
    }
  }
  return nullptr;
}

// The vault's backupjobs rows, deleted with the holder.
struct JobRows {
  explicit JobRows(BackupDB& db) : list(db.GetBackupJobs()) {}
  ~JobRows() { list->RemoveAll(true); }
  JobRows(const JobRows&) = delete;
  JobRows& operator=(const JobRows&) = delete;
  std::unique_ptr<TamberList<BackupJob>> list;
};

// The blocks of the job's versions take the cleanup index of the latest
// version that uses them.
void RecomputeBlocksOfJob(BackupDB& db, int32 jobID) {
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForBackupJobID(jobID);
  db.FinishFileBlockCleanup();
}

}  // namespace

// ---- The collection ------------------------------------------------------------------------

void BlockBackupManager::ExecuteGarbageCollection(BackupOperationGarbageCollection* op) {
  OV_DEBUG_PRINT(1, "Initiating Cleanup Operation for Backups");
  const int64 week = GetCurrentCleanupWeek();
  const int64 started = GetCurrentUnixTime();

  TamberLogger* logger = orvaneDisk != nullptr ? orvaneDisk->GetOperationLogger() : nullptr;
  bool logging = false;
  if (logger != nullptr) {
    // Without a run log of its own (logging off) the collection's transfers
    // go to the daily log.
    const int id = logger->StartBackupLog();
    logging = id > 0;
    op->logID = logging ? id : 0;
  }
  chunkManager.SetBackupLogID(op->logID);
  chunkManager.ClearBytesUploaded();
  chunkManager.ClearBytesAdded();
  op->SetProgressCounters(&op->progressCount, &op->progressMax);
  op->SetRepackingSession(&gcHelper);

  const char* result = "CLEANUP";
  bool failed = false;
  try {
    OV_ASSERT(orvaneDisk != NULL);
    DeleteBackupSearchDB();
    chunkManager.ResetState();
    if (op->GetJobs() == nullptr) {
      throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                        static_cast<const OVException*>(nullptr), "op->backupJobList != NULL");
    }
    bool attached = false;
    try {
      backupDB.AttachBackupSearchDB(GetLocalSearchDBPath());
      attached = true;
      op->collectionBackupID = backupDB.AddBackupGarbageCollectionEntry();
      ThrowIfCancelled(op);
      IdentifyDeleteableData(op->GetJobs(), week, op->collectionBackupID);
      ThrowIfCancelled(op);
      op->progressCount = 0;
      op->progressMax = GenerateRepackingInstructions(week);
      backupDB.SetJournalMode(BaseDB::kJournalTruncate);
      PerformRepackingInstructions(op);
    } catch (OVException& e) {
      if (attached) {
        try {
          backupDB.DetachBackupSearchDB();
        } catch (OVException& detach) {
          OV_REPORT_ERROR(2, 1, &detach, "Error");
        }
      }
      OV_RETHROW(e);
    }
    backupDB.DetachBackupSearchDB();

    backupDB.DeleteExpiredFiles(week);
    backupDB.DeleteExpiredBackups(week);
    backupDB.DeleteUnusedDirectories();

    if (op->IsOptimization()) {
      op->SetType(kOpBackupOptimization);
      op->progressCount = 0;
      op->progressMax = 100;
      OptimizeBackupDB(op->progressCount);
      op->SetType(kOpBackupCleanup);
    }

    // The journal tells a later opening that copies older than this one
    // name chunks the collection is about to delete.
    orvaneDisk->WriteBackupDatabase(backupGUID, op->collectionBackupID, 0, true, 0, nullptr, nullptr, op->logID);
    backupDB.UpdateBackupState(op->collectionBackupID, kStateComplete);
    UploadBackupDatabase(op->collectionBackupID, op->logID);

    // Only now, with a copy in the vault that no longer names them, may the
    // emptied chunks go.
    op->SetType(kOpBackupCleanup);
    op->SetProgressCounters(&op->progressCount, &op->progressMax);
    backupDB.UpdateBackupState(op->collectionBackupID, kStateDeletingChunks);
    DeleteFlaggedChunkObjects(op);

    lastGCIndex = static_cast<int>(week);
    backupDB.SetIntKeyValue("lastgcindex", week);
    DeleteOldBackupDatabases(kKeptDatabaseCopiesAfterCollection, backupGUID, op->collectionBackupID, op->logID);
    backupDB.UpdateBackupState(op->collectionBackupID, kStateComplete);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    failed = true;
    int state = kStateFailed;
    if (e.FindCode(xOperationAborted) != nullptr) {
      result = "CLEANUP CANCELED";
      state = kStateCancelled;
    } else {
      OV_REPORT_ERROR(3, 2, &e, "Backup Cleanup Process failed");
      result = "CLEANUP FAILED";
    }
    if (op->collectionBackupID >= 0) {
      try {
        backupDB.UpdateBackupState(op->collectionBackupID, state);
      } catch (OVException& update) {
        OV_REPORT_ERROR(2, 1, &update, "Error");
      }
    }
  }
  op->SetRepackingSession(nullptr);
  if (logging) {
    const char* bucket = orvaneDisk->GetBucketConfig() != nullptr
                             ? static_cast<const char*>(orvaneDisk->GetBucketConfig()->bucketName.GetValue())
                             : "";
    logger->LogBackupResult(op->logID, started, static_cast<int>(GetCurrentUnixTime() - started), bucket, 0, 0, 0,
                            0, failed ? 1 : 0, result, "");
  }
  try {
    DeleteBackupSearchDB();
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 1, &e, "Error");
  }
}

// ---- Cleanup indexes -----------------------------------------------------------------------

void BlockBackupManager::IdentifyDeleteableData(ConfigList<BackupJobConfig>* jobs, int64 currentWeek,
                                                int32 collectionID) {
  TAutoLock hold(&backupDB);
  backupDB.BeginTransaction();
  try {
    backupDB.FileBlockCleanupForOrphanedBlocks();
    RemoveDeletedBackupJobsFromDatabase(collectionID, jobs);
    UpdateCleanupIndexesForBackupJobs(jobs);
    backupDB.UpdateChunksGarbageSize(currentWeek);
    backupDB.CommitTransaction();
  } catch (OVException& e) {
    backupDB.RollbackTransaction();
    OV_RETHROW(e);
  }
}

void BlockBackupManager::RemoveDeletedBackupJobsFromDatabase(int32 collectionID, ConfigList<BackupJobConfig>* jobs) {
  try {
    const int64 now = GetCurrentUnixTime();
    backupDB.UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(
        collectionID - 1, GetCleanupIndex(now, kMissingJobRetentionDays));
    backupDB.StartFileBlockCleanup();
    backupDB.FileBlockCleanupForMissingBackupJobs();
    backupDB.FinishFileBlockCleanup();

    JobRows rows(backupDB);
    for (BackupJob* row = rows.list->GetFirst(); row != nullptr; row = rows.list->GetNext(row)) {
      if (FindJob(jobs, row->backupjobguid) != nullptr) continue;
      backupDB.UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(
          row->backupjobid, collectionID - 1, GetCleanupIndex(now, row->cleanupdays));
      backupDB.DeleteBackupJob(row->backupjobid);
      RecomputeBlocksOfJob(backupDB, row->backupjobid);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BlockBackupManager::UpdateCleanupIndexesForBackupJobs(ConfigList<BackupJobConfig>* jobs) {
  try {
    const int64 now = GetCurrentUnixTime();
    JobRows rows(backupDB);
    for (BackupJob* row = rows.list->GetFirst(); row != nullptr; row = rows.list->GetNext(row)) {
      BackupJobConfig* job = FindJob(jobs, row->backupjobguid);
      if (job == nullptr) continue;
      const int32 days = CleanupDaysOf(job);
      if (days == row->cleanupdays) continue;
      if (days == -1) {
        backupDB.UpdateCleanupIndexesForJobByIndex(row->backupjobid, kKeepForeverCleanupIndex);
      } else {
        backupDB.UpdateCleanupIndexesForJobByDays(row->backupjobid, days, gcOffset,
                                                  GetCleanupIndex(now, days));
      }
      backupDB.UpdateBackupJob(row->backupjobid, days);
      RecomputeBlocksOfJob(backupDB, row->backupjobid);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- The plan ------------------------------------------------------------------------------

int32 BlockBackupManager::GenerateRepackingInstructions(int64 currentWeek) {
  TAutoLock hold(&backupDB);
  backupDB.BeginTransaction();
  try {
    RemappingPlan plan;
    int32 last = 0;
    const int64 lastGroup = currentWeek + kLastRepackGroupWeeks;
    backupDB.CreateRemoveChunksList(kRepackGarbagePercent);
    std::vector<BlockToRepack> blocks;
    blocks.reserve(50);
    int64 oldChunk = -1;
    while (backupDB.GetNextRepackChunk(&oldChunk)) {
      backupDB.GetBlocksToRepackForChunk(oldChunk, &blocks, currentWeek);
      // Nothing of it lives on: it is deleted without being downloaded.
      if (blocks.empty()) continue;
      for (const BlockToRepack& block : blocks) {
        const int32 group = static_cast<int32>(std::min<int64>(block.cleanupindex, lastGroup));
        RemappingChunk* target = plan.open.Lookup(group);
        if (target != nullptr && static_cast<int64>(target->total) + block.size > kRepackedChunkLimit) {
          plan.open.Remove(target);
          plan.full.AddTail(target);
          target = nullptr;
        }
        if (target == nullptr) {
          auto fresh = std::make_unique<RemappingChunk>();
          fresh->group = group;
          fresh->chunkID = backupDB.GetNextChunkID();
          last = backupDB.InsertRepackingInstruction(kActionCreate, fresh->chunkID, 0);
          target = fresh.release();
          plan.open.Add(target);
        }
        backupDB.InsertRemapping(block.blockid, block.size, oldChunk, block.chunkoffset, target->chunkID,
                                 target->total);
        target->total += block.size;
      }
      last = backupDB.InsertRepackingInstruction(kActionRepack, oldChunk, 0);
      // A chunk closed while repacking this one has had every contributor
      // repacked now.
      while (RemappingChunk* closed = plan.full.RemoveHead()) {
        std::unique_ptr<RemappingChunk> done(closed);
        last = backupDB.InsertRepackingInstruction(kActionUpload, done->chunkID, done->total);
      }
    }
    RemappingChunk* cursor = nullptr;
    int bucket = -1;
    for (RemappingChunk* r = plan.open.GetFirst(&cursor, &bucket); r != nullptr;
         r = plan.open.GetNext(&cursor, &bucket)) {
      last = backupDB.InsertRepackingInstruction(kActionUpload, r->chunkID, r->total);
    }
    backupDB.CommitTransaction();
    return last;
  } catch (OVException& e) {
    backupDB.RollbackTransaction();
    OV_RETHROW(e);
  }
}

// ---- Carrying it out -----------------------------------------------------------------------

void BlockBackupManager::PerformRepackingInstructions(BackupOperationGarbageCollection* op) {
  AttachGarbageCollectionHelper(orvaneDisk);
  CStr session;
  orvaneDisk->GCStart(&session, backupGUID, op->logID);
  try {
    int64 cursor = -1;
    int action = 0;
    int64 chunkID = 0;
    for (;;) {
      // Checked between the steps too: the helper server's steps do not
      // see the cancel.
      ThrowIfCancelled(op);
      if (!backupDB.GetNextRepackingInstruction(&cursor, &action, &chunkID)) break;
      switch (action) {
        case kActionCreate:
          orvaneDisk->GCCreateChunk(session, chunkID, op->logID);
          break;
        case kActionRepack: {
          const CStr sortMap = backupDB.GenerateSortMapForRemappingChunk(chunkID);
          orvaneDisk->GCDownloadAndRepackChunk(backupGUID, session, chunkID, sortMap, op->logID);
          break;
        }
        case kActionUpload:
          orvaneDisk->GCUploadChunk(backupGUID, session, chunkID, op->logID);
          break;
        default:
          OV_THROW_FORMAT(xAssertFailed, "Unknown repacking instruction %d for chunk %I64d", action, chunkID);
      }
      ++op->progressCount;
    }
  } catch (OVException& e) {
    // The session ends on every path; a failure to end it must not hide
    // the one that stopped the plan.
    try {
      orvaneDisk->GCComplete(session, op->logID);
    } catch (OVException& complete) {
      OV_REPORT_ERROR(2, 1, &complete, "Error");
    }
    OV_RETHROW(e);
  }
  orvaneDisk->GCComplete(session, op->logID);
  // A cancel that came with the last step still leaves every block where
  // it was.
  ThrowIfCancelled(op);

  TAutoLock hold(&backupDB);
  backupDB.BeginTransaction();
  try {
    backupDB.InsertNewRemappingChunks();
    backupDB.UpdateBlocksRemapping();
    backupDB.UpdateChunksDeleteFlag();
    backupDB.DeleteFlaggedChunkBlocks();
    backupDB.CommitTransaction();
  } catch (OVException& e) {
    backupDB.RollbackTransaction();
    OV_RETHROW(e);
  }
}

void BlockBackupManager::DeleteFlaggedChunkObjects(BackupOperationGarbageCollection* op) {
  const int64 count = backupDB.CountFlaggedChunks();
  if (count <= 0) return;
  op->progressCount = 0;
  op->progressMax = count;
  int64 chunkID = -1;
  while (backupDB.GetNextFlaggedChunk(&chunkID)) {
    // Rows left flagged are deleted again by the next collection.
    ThrowIfCancelled(op);
    orvaneDisk->DeleteChunkFile(backupGUID, chunkID, op->logID);
    ++op->progressCount;
  }
  backupDB.DeleteFlaggedChunks();
}

// ---- The client-side session ---------------------------------------------------------------

void BlockBackupManager::AttachGarbageCollectionHelper(OrvaneBulk* disk) {
  if (orvaneDisk != nullptr && orvaneDisk != disk) DetachGarbageCollectionHelper();
  if (disk == nullptr) return;
  IGarbageCollectionHelper* current = disk->GetGarbageCollectionHelper();
  // The disk routes every step of a running session to the helper it
  // started on: that one keeps the slot until its session ends.
  if (current != nullptr && current != &gcHelper && current->IsActive()) return;
  disk->SetGarbageCollectionHelper(&gcHelper);
}

void BlockBackupManager::DetachGarbageCollectionHelper() {
  if (orvaneDisk != nullptr && orvaneDisk->GetGarbageCollectionHelper() == &gcHelper)
    orvaneDisk->SetGarbageCollectionHelper(nullptr);
}

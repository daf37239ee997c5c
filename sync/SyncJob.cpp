#include "sync/SyncJob.h"

#include "backup/jobs/RestoreTask.h"
#include "foundation/errors/OVException.h"
#include "sync/ISyncJobHost.h"
#include "sync/QueuedSyncOperation.h"
#include "sync/SyncDB.h"
#include "sync/SyncSearchData.h"
#include "backup/block/RestoreFileList.h"

SyncJob::SyncJob(QueuedSyncOperation* activeOperation, ISyncJobHost* host)
    : activeOperation(activeOperation), host(host), disk(activeOperation->disk), config(activeOperation->config.get()) {}

SyncJob::~SyncJob() = default;

void SyncJob::Run() { OV_THROW(xNotImplemented, "Sync passes are not built yet"); }

void SyncJob::MarkFileVisited(const char*) {}
void SyncJob::RecordSyncedFile(const char*, const char*, int64, int64) {}
void SyncJob::MoveToConflictedPath(const char*) {}
void SyncJob::FinishFileInProgress(const char*) {}

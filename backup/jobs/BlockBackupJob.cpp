/*
 * Forwards searches and runs to the vault host as queued requests that carry their own
 * configuration copy, so a true result means handed over, not finished or successful.
 */
#include "backup/jobs/BlockBackupJob.h"

#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/OVException.h"

BlockBackupJob::BlockBackupJob(OrvaneBase* disk, BackupJobConfig* config, IBackupVaultHost* vaults)
    : BackupJobBase(disk, config), vaults(vaults) {}

CStr BlockBackupJob::VaultGUID() const { return GetDisk()->GetBucketConfig()->blockBackupGUID.GetValue(); }

bool BlockBackupJob::StartThreadedBackupSearch(BackupJobEvents* sink, int32 notifyParameter) {
  vaults->StartBlockBackupSearch(VaultGUID(), new BackupJobConfig(*GetConfiguration(), true), sink,
                                 notifyParameter);
  return true;
}

bool BlockBackupJob::StartThreadedBackup() {
  // Set before the ownership check, so a start refused for a missing or foreign vault still counts
  // as the last start.
  SetLastStart(CurrentTime());
  if (!vaults->CheckBackupVaultOwnership()) return false;
  // The run works on its own copy: the configuration may be replaced while
  // the run is queued.
  vaults->StartBlockBackup(VaultGUID(), new BackupJobConfig(*GetConfiguration(), true));
  return true;
}

bool BlockBackupJob::StartThreadedCleanup(DeletedFileList* list) {
  // The list came with the call, so it is freed before the throw.
  delete list;
  OV_THROW(xAssertFailed, "false");
}

// The backup jobs and backup vaults of one online disk.
#include <memory>

#include "backup/block/BackupStats.h"
#include "backup/block/RestoreFileList.h"
#include "backup/jobs/RestoreTask.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/BackupStream.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tasks/DeleteBackupVaultTask.h"
#include "net/TamberOnlineCheck.h"

namespace {

// Decides whether a failure means the configured vault is lost to this disk. Only these two codes
// make the callers clear "blockBackupGUID"; after any other failure the GUID stays and the next
// attempt tries the same vault again.
bool IsVaultGone(const OVException& e) {
  return e.FindCode(xMissingBackupVault) != nullptr || e.FindCode(xBackupVaultMismatch) != nullptr;
}

}  // namespace

// ---- Backup jobs ---------------------------------------------------------------------------

BackupJobBase* BucketManager::CreateBackupJob(BackupJobConfig* config) {
  try {
    // The leading :: picks the free function; without it the name would find this method. It gets
    // this object as the jobs' vault host and backupJobs as the list to work on.
    return ::CreateBackupJob(onlineDisk.get(), config, this, backupJobs);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int BucketManager::AddBackupJob(BackupJobConfig* config) {
  // Snapshots need the backup privileges; without them the job runs without.
  if (!port::HaveBackupPrivileges()) config->useSnapshots.SetValue(false);
  // The record joins the configuration before the job is made, because the job works on that
  // record and is found by its id. The catch block below reverses this step.
  bucketConfig->AddBackupJob(config);
  try {
    // A block job needs a vault, so it is created before the job. A disk that already has a GUID
    // keeps its vault, and further block jobs share it.
    if (config->backupJobType.GetValue() == kBackupJobBlock && bucketConfig->blockBackupGUID.GetValue().IsEmpty()) {
      CreateBackupVault();
    }
    CreateBackupJob(config);
  } catch (OVException& e) {
    // The record leaves the list before it is deleted, or the configuration would keep a pointer
    // to freed memory. The caller must not touch config after a failure.
    bucketConfig->backupJobs.Remove(config);
    delete config;
    OV_RETHROW(e);
  }
  return config->backupJobID.GetValue();
}

// In these ForEach callbacks true means go on and false means stop, so the walk ends at the first
// match. The result is null for an unknown id and belongs to backupJobs.
BackupJobBase* BucketManager::FindJob(int backupJobID) {
  BackupJobBase* found = nullptr;
  backupJobs.ForEach([&](BackupJobBase* job) {
    if (job->GetConfiguration()->backupJobID.GetValue() != backupJobID) return true;
    found = job;
    return false;
  });
  return found;
}

void BucketManager::RemoveBackupJob(int backupJobID) {
  BackupJobBase* job = FindJob(backupJobID);
  if (job == nullptr) return;
  // The record is fetched while the job still exists, then the job goes before the record it
  // points to. The reverse order would leave a live job with a deleted configuration.
  BackupJobConfig* config = job->GetConfiguration();
  backupJobs.DeleteTask(job);
  bucketConfig->backupJobs.Remove(config);
  delete config;
}

// With jobs 3 and 5, RunBackup(5) passes over 3, starts 5 and stops; RunBackup(0) starts both. For
// 0 the answer is true even when the disk has no jobs.
bool BucketManager::RunBackup(int backupJobID) {
  bool found = false;
  backupJobs.ForEach([&](BackupJobBase* job) {
    if (backupJobID != 0 && job->GetConfiguration()->backupJobID.GetValue() != backupJobID) return true;
    found = true;
    job->StartThreadedBackup();
    return backupJobID == 0;
  });
  return found || backupJobID == 0;
}

// Picks jobs as RunBackup does: 0 cancels on every job of the disk, another id only on the first
// job that has it.
void BucketManager::CancelBackupRestore(int backupJobID) {
  backupJobs.ForEach([&](BackupJobBase* job) {
    if (backupJobID != 0 && job->GetConfiguration()->backupJobID.GetValue() != backupJobID) return true;
    job->CancelActiveOperation();
    return backupJobID == 0;
  });
}

void BucketManager::EnableAllBackups(bool enable) {
  backupJobs.ForEach([&](BackupJobBase* job) {
    job->Enable(enable);
    return true;
  });
}

// The walk stops at the first job that is not enabled. A disk without jobs answers true.
bool BucketManager::IsAllBackupsEnabled() {
  bool all = true;
  backupJobs.ForEach([&](BackupJobBase* job) {
    all = job->IsEnabled();
    return all;
  });
  return all;
}

bool BucketManager::StartBackupSearch(int backupJobID, BackupJobEvents* sink, int32 notifyParam) {
  BackupJobBase* job = FindJob(backupJobID);
  return job != nullptr && job->StartThreadedBackupSearch(sink, notifyParam);
}

// The job is chosen by the id inside list. Without such a job the list is freed here; otherwise it
// passes to the job, and the caller must not use it again in either case.
bool BucketManager::StartBackupCleanup(DeletedFileList* list) {
  BackupJobBase* job = FindJob(list->backupJobID);
  if (job == nullptr) {
    delete list;
    return false;
  }
  return job->StartThreadedCleanup(list);
}

void BucketManager::FindNextBackupJob(BackupJobBase*& candidate) {
  backupJobs.ForEach([&](BackupJobBase* job) {
    // The first job is taken even when it has no next run (0), so a candidate can come out
    // unscheduled. A scheduled job then displaces it: next runs of 0, 500, 300 and 0 in turn end
    // with the job at 300. On a tie the earlier candidate stays.
    if (candidate == nullptr) {
      candidate = job;
      return true;
    }
    const int64 mine = job->GetNextRun();
    const int64 theirs = candidate->GetNextRun();
    if (mine > 0 && (theirs == 0 || mine < theirs)) candidate = job;
    return true;
  });
}

ConfigList<BackupJobConfig>* BucketManager::CopyJobList() const {
  // Copies: a collection runs on the vault's thread while the monitor may
  // remove a job, and the configuration's records go with it.
  auto* list = new ConfigList<BackupJobConfig>("backupJobs");
  for (BackupJobConfig* job = bucketConfig->backupJobs.GetFirst(); job != nullptr;
       job = bucketConfig->backupJobs.GetNext(job)) {
    list->Append(new BackupJobConfig(*job, false));
  }
  return list;
}

// ---- Vaults ------------------------------------------------------------------------------

BlockBackupManager* BucketManager::FindVault(const CStr& guid) {
  BlockBackupManager* found = nullptr;
  vaultManagers.ForEach([&](BlockBackupManager* vault) {
    if (vault->GetBackupGUID() != guid) return true;
    found = vault;
    return false;
  });
  return found;
}

// DeleteTask takes the manager off the list and deletes it, so pointers got earlier from FindVault
// or OpenBlockBackupManagerByGUID end here.
void BucketManager::CloseVault(const CStr& guid) {
  if (BlockBackupManager* vault = FindVault(guid)) vaultManagers.DeleteTask(vault);
}

void BucketManager::ForgetConfiguredVault(bool save) {
  bucketConfig->blockBackupGUID.SetValue(CStr());
  if (save) SaveConfig();
}

BackupVaultInfoList* BucketManager::GetBackupVaultList() {
  // These two formats have no vaults and are answered without asking the disk, as is a disk that
  // is not started.
  if (diskFormat == kOnlineDiskCompatible || diskFormat == kOnlineDisk10 || onlineDisk == nullptr) {
    return new BackupVaultInfoList();
  }
  std::unique_ptr<BackupVaultInfoList> list(onlineDisk->GetBackupVaultList());
  // A vault whose deletion runs is not offered any more.
  vaultDeletions.ForEach([&](ManagerTask* task) {
    auto* deletion = dynamic_cast<DeleteBackupVaultTask*>(task);
    // Only a running deletion hides its vault. Once the task has ended, the disk's own list
    // decides whether the vault still appears.
    if (deletion == nullptr || !deletion->IsActive()) return true;
    for (BackupVaultInfo* v = list->GetFirst(); v != nullptr; v = list->GetNext(v)) {
      if (v->backupGUID != deletion->GetVaultGUID()) continue;
      // The walk is ended before the list is changed, and the loop is left right after, because v
      // is gone and GetNext could not go on from it.
      list->EndIteration();
      list->Remove(v);
      delete v;
      break;
    }
    return true;
  });
  return list.release();
}

bool BucketManager::CreateBackupVault() {
  if (!bucketConfig->blockBackupGUID.GetValue().IsEmpty()) return false;
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  try {
    std::unique_ptr<BackupVaultInfoList> existing(onlineDisk->GetBackupVaultList());
    CStr guid;
    // Draws 32 random hex digits (33 bytes with the terminator) until no vault on the disk has
    // that GUID. A clash would mean creating over an existing vault.
    for (;;) {
      char hex[33];
      RandomHexString(hex, 32);
      guid = hex;
      bool taken = false;
      for (BackupVaultInfo* v = existing->GetFirst(); v != nullptr; v = existing->GetNext(v)) {
        if (v->backupGUID == guid) {
          taken = true;
          existing->EndIteration();
          break;
        }
      }
      if (!taken) break;
    }
    std::unique_ptr<BlockBackupManager> vault(NewBlockBackupManager());
    vault->OpenBackup(onlineDisk.get(), guid, BlockBackupManager::kOpenCreate);
    // The manager is listed and the GUID stored only after OpenBackup succeeded. When creation
    // throws, the unique_ptr frees the manager and the configuration still names no vault.
    vaultManagers.Add(vault.release());
    bucketConfig->blockBackupGUID.SetValue(guid);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  SaveConfig();
  return true;
}

// The one way by which restores, listings and backups reach a vault. An open manager is reused
// whatever mode it was opened with, so a vault has one manager here at a time. With create the
// result is never null: failures are thrown.
BlockBackupManager* BucketManager::OpenBlockBackupManagerByGUID(const CStr& guid, bool create) {
  if (BlockBackupManager* open = FindVault(guid)) return open;
  if (!create) return nullptr;
  if (guid.IsEmpty()) OV_THROW(xNoBackupVaultConfigured, "No Backup Vault is currently configured for this Online Disk");
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  std::unique_ptr<BlockBackupManager> vault(NewBlockBackupManager());
  try {
    // This disk's own vault is opened only if this computer owns it. Any other vault is opened
    // without that check, which lets its backups be browsed and restored here.
    const bool configured = guid == bucketConfig->blockBackupGUID.GetValue();
    vault->OpenBackup(onlineDisk.get(), guid,
                      configured ? BlockBackupManager::kOpenOwnedOnly : BlockBackupManager::kOpenUnchecked);
  } catch (OVException& e) {
    // The GUID is compared again so that a missing vault opened just for browsing does not wipe
    // the setting of this disk's own vault.
    if (IsVaultGone(e) && guid == bucketConfig->blockBackupGUID.GetValue()) ForgetConfiguredVault(true);
    vault.reset();
    OV_RETHROW(e);
  }
  BlockBackupManager* result = vault.get();
  vaultManagers.Add(vault.release());
  return result;
}

// Both managers are closed first. newGUID may be open already in the unchecked mode, and reusing
// that manager would skip the take-over. An empty newGUID only closes. The configured GUID is not
// changed here.
void BucketManager::SwitchBackupVault(const CStr& oldGUID, const CStr& newGUID) {
  CloseVault(newGUID);
  CloseVault(oldGUID);
  if (newGUID.IsEmpty() || onlineDisk == nullptr) return;
  std::unique_ptr<BlockBackupManager> vault(NewBlockBackupManager());
  try {
    vault->OpenBackup(onlineDisk.get(), newGUID, BlockBackupManager::kOpenTakeOver);
    vaultManagers.Add(vault.release());
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Failed to open Backup Vault");
  }
}

void BucketManager::DeleteBackupVault(const CStr& guid) {
  // The manager is closed before the deletion task starts, so no backup or restore of this object
  // still works on the vault. The GUID is cleared next, so no later job opens a vault that is
  // going away.
  CloseVault(guid);
  if (guid == bucketConfig->blockBackupGUID.GetValue()) ForgetConfiguredVault(true);
  if (onlineDisk == nullptr) return;
  auto task = std::make_unique<DeleteBackupVaultTask>();
  task->Start(onlineDisk.get(), guid);
  // Listing the task is what lets GetBackupVaultList leave the vault out while the deletion runs.
  vaultDeletions.Add(task.release());
}

int BucketManager::OpenBackupVaultForRestore(const CStr& guid, bool create) {
  try {
    BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, create);
    return vault != nullptr ? vault->GetDatabaseStatus() : -1;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Failed to open backup vault for restore");
    return -1;
  }
}

int BucketManager::StartBlockBackupRestore(const CStr& guid, RestoreFileList* list) {
  // Takes the list before anything can throw, so a vault that does not open frees it. release
  // hands it on only when the restore is queued.
  std::unique_ptr<RestoreFileList> owned(list);
  BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, true);
  if (vault == nullptr) OV_THROW(xMissingBackupVault, "Backup Vault for requested restore not connected");
  return vault->QueueRestore(owned.release());
}

bool BucketManager::StartLegacyRestore(RestoreFileList* list, const CStr& ownerSID) {
  std::unique_ptr<RestoreFileList> owned(list);
  auto task = std::make_unique<RestoreTask>(onlineDisk.get());
  // The account is set before the start, since the restore may write its first file as soon as it
  // runs.
  task->SetFileOwner(ownerSID);
  // StartRestore gets a plain pointer. The list is let go only after it answers true; on false
  // both the list and the task are freed here.
  if (!task->StartRestore(owned.get())) return false;
  owned.release();
  restores.Add(task.release());
  return true;
}

// This opens the vault when it is not open yet, so it can take a while and throws what opening
// throws, an empty GUID included.
TamberList<BackupInfo>* BucketManager::GetBackupList(const CStr& guid) {
  BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, true);
  return vault != nullptr ? vault->GetBackupList() : new TamberList<BackupInfo>();
}

DirectoryList* BucketManager::GetBackupDirectoryListing(const CStr& guid, int32 backupID, const char* path,
                                                        bool includeDirectories, bool includeFiles) {
  BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, true);
  if (vault == nullptr) return new DirectoryList();
  return vault->GetBackupDirectoryListing(backupID, path, includeDirectories, includeFiles);
}

void BucketManager::GetBackupDirectorySize(const CStr& guid, int32 backupID, const char* path, bool includeSubdirs,
                                           int64* fileCount, int64* totalSize) {
  BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, true);
  if (vault != nullptr) vault->GetBackupDirectorySize(backupID, path, includeSubdirs, fileCount, totalSize);
}

// Looks only among the open managers and never opens one, so a repeated status query cannot bring
// a closed vault back.
bool BucketManager::AsyncQueryBackupStats(const CStr& guid, bool startNewQuery, BackupStats* stats) {
  BlockBackupManager* vault = FindVault(guid);
  if (vault == nullptr) return true;
  return vault->QueryBackupStatusAsync(startNewQuery, stats);
}

bool BucketManager::StartBackupOptimization() { return QueueCollectionOnOwnVault(true); }

bool BucketManager::StartBackupGarbageCollection() { return QueueCollectionOnOwnVault(false); }

// Each queued operation gets its own copy of the job records, since the vault's thread reads them
// later. The answer is true also when the vault is not open and nothing was queued.
bool BucketManager::QueueCollectionOnOwnVault(bool optimise) {
  const CStr configured = bucketConfig->blockBackupGUID.GetValue();
  vaultManagers.ForEach([&](BlockBackupManager* vault) {
    if (vault->GetBackupGUID() != configured) return true;
    if (optimise) {
      vault->QueueOptimization(CopyJobList());
    } else {
      vault->QueueGarbageCollection(CopyJobList());
    }
    return true;
  });
  return true;
}

void BucketManager::HandleBlockBackupValidationResult(int result) {
  // Result 1 queues an optimisation at any debug level, while the report is written only from
  // level 3 on. Result 2 is only reported, also from level 3 on, and any other result does
  // nothing.
  if (result == 1) {
    if (g_debugLevel > 2) {
      // The exception is built by hand and never thrown: it only gives ReportError a code, a place
      // and a text.
      OVException e(xBackupVaultValidationFailed, __FILE__, __LINE__, OV_FUNCTION, "xBackupVaultValidationFailed",
                    static_cast<const OVException*>(nullptr),
                    "Orvane discovered a minor problem with your backup vault. A cleanup and optimization "
                    "operation has been scheduled to repair the problem.");
      TDebugLogLock guard;
      ReportError(1, &e, "Backup vault integrity check failed");
    }
    StartBackupOptimization();
  } else if (result == 2 && g_debugLevel > 2) {
    OVException e(xBackupVaultValidationFailed, __FILE__, __LINE__, OV_FUNCTION, "xBackupVaultValidationFailed",
                  static_cast<const OVException*>(nullptr),
                  "Orvane discovered a problem with your backup vault that cannot be repaired automatically. "
                  "Please contact support at your earliest convenience.");
    TDebugLogLock guard;
    ReportError(1, &e, "Please contact support concerning your backup vault");
  }
}

// ---- IBackupVaultHost ------------------------------------------------------------------------

bool BucketManager::CheckBackupVaultOwnership() {
  // A copy of the GUID is needed, because a failed open may clear the setting while guid is still
  // in use.
  const CStr guid = bucketConfig->blockBackupGUID.GetValue();
  if (guid.IsEmpty()) return false;
  try {
    BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, true);
    vault->CheckVaultOwnership(false);
    return true;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // When the open failed this way, OpenBlockBackupManagerByGUID has already cleared and saved
    // the setting. This line matters for a vault that was open and failed the ownership check; it
    // clears the GUID in memory without saving.
    if (IsVaultGone(e)) ForgetConfiguredVault(false);
    CStr message = "Failed to open backup vault.";
    // The connection is tested only for a retryable failure, so the hint is not added to errors
    // that a connection would not cure.
    if (e.IsRetryable() && !IsOnlineNow()) message += " No Internet connection detected.";
    OV_REPORT_ERROR(3, 2, &e, "%s", static_cast<const char*>(message));
    return false;
  }
}

// Runs on a backup job's thread, so an OVException is reported here and does not reach the job.
// jobCopy is freed when the vault does not open and otherwise passes to the vault's queue.
void BucketManager::StartBlockBackup(const CStr& vaultGUID, BackupJobConfig* jobCopy) {
  std::unique_ptr<BackupJobConfig> owned(jobCopy);
  try {
    BlockBackupManager* vault = OpenBlockBackupManagerByGUID(vaultGUID, true);
    vault->QueueBackup(owned.release());
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Failed to open backup vault for backup");
  }
}

// Handles the job copy and failures as StartBlockBackup does. When the vault does not open, sink
// is not called from here; the failure is only reported.
void BucketManager::StartBlockBackupSearch(const CStr& vaultGUID, BackupJobConfig* jobCopy, BackupJobEvents* sink,
                                           int32 notifyParameter) {
  std::unique_ptr<BackupJobConfig> owned(jobCopy);
  try {
    BlockBackupManager* vault = OpenBlockBackupManagerByGUID(vaultGUID, true);
    vault->QueueBackupSearch(owned.release(), sink, notifyParameter);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Failed to open backup vault for backup search");
  }
}

// BlockBackupJob: a backup job that stores into the online disk's backup
// vault. It only schedules: every run and search is handed to the disk's
// bucket manager, which queues it on the vault's block-backup manager. That
// manager is the task that runs and reports the work, so a block job never
// reports itself active.
//
// IBackupVaultHost is what a block job needs of the bucket manager; the
// manager implements it.
#pragma once

#include "backup/jobs/BackupJobBase.h"

class BackupJobConfig;
class BackupJobEvents;

class IBackupVaultHost {
 public:
  virtual ~IBackupVaultHost() = default;
  // True when the disk has a vault ("blockBackupGUID"), it opens and it
  // belongs to this computer. Never throws; failures are logged there.
  virtual bool CheckBackupVaultOwnership() = 0;
  // Queues a run of jobCopy (owned from the call on) into vault vaultGUID.
  // Never throws; failures are logged there.
  virtual void StartBlockBackup(const CStr& vaultGUID, BackupJobConfig* jobCopy) = 0;
  // Queues a search of jobCopy (owned from the call on) whose result goes
  // to sink with notifyParameter. Never throws; failures are logged there.
  virtual void StartBlockBackupSearch(const CStr& vaultGUID, BackupJobConfig* jobCopy, BackupJobEvents* sink,
                                      int32 notifyParameter) = 0;
};

class BlockBackupJob : public BackupJobBase {
 public:
  // disk, config and vaults are not owned and must outlive the job.
  BlockBackupJob(OrvaneBase* disk, BackupJobConfig* config, IBackupVaultHost* vaults);

  void CancelActiveOperation() override {}
  bool IsActive() override { return false; }
  void GetActiveOperationReport(OperationReport&) override {}
  int GetActiveOperationID() override { return -1; }
  void Shutdown() override {}

  // Hands a copy of the job to the vault's search; true.
  bool StartThreadedBackupSearch(BackupJobEvents* sink, int32 notifyParameter) override;
  // Records the start, then queues the run when the vault is there and ours;
  // false when it is not.
  bool StartThreadedBackup() override;
  // Vaults drop deleted files during the run itself: deletes list and throws
  // OVException 89 (xAssertFailed).
  bool StartThreadedCleanup(DeletedFileList* list) override;

 private:
  // The disk's "blockBackupGUID".
  CStr VaultGUID() const;

  IBackupVaultHost* vaults;
};

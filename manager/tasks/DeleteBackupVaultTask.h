// DeleteBackupVaultTask: deletes one backup vault of an online disk on its
// own thread "DeleteBackupVaultTask". The disk's BucketManager keeps it in
// its list of vault deletions, leaves the vault out of its vault list while
// the task runs, and drops the task once it has ended. It shows no entry in
// operation reports.
//
// A failing deletion is tried again up to kMaxRetries times, the n-th retry
// n seconds later; a cancel ends it at once without an error report.
//
// Ownership: the disk is not owned and outlives the task. Thread rule:
// Start once on the owner's thread; the ManagerTask queries from any
// thread; Shutdown from the owner.
#pragma once

#include "backup/jobs/ManagerTask.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"

class OrvaneBase;

class DeleteBackupVaultTask : public ManagerTask, private AsyncThread {
 public:
  static constexpr int kMaxRetries = 10;

  DeleteBackupVaultTask();
  ~DeleteBackupVaultTask() override;
  DeleteBackupVaultTask(const DeleteBackupVaultTask&) = delete;
  DeleteBackupVaultTask& operator=(const DeleteBackupVaultTask&) = delete;

  // Starts deleting the vault vaultGUID of onlineDisk.
  void Start(OrvaneBase* onlineDisk, const char* vaultGUID);

  // ManagerTask.
  void CancelActiveOperation() override { RequestStop(); }
  bool IsActive() override { return IsRunning(); }
  void GetActiveOperationReport(OperationReport&) override {}
  int GetActiveOperationID() override { return operationID; }
  void Shutdown() override { StopAndWait(); }
  int GetTaskType() override { return kTaskTypeDeleteBackupVault; }

  const CStr& GetVaultGUID() const { return vaultGUID; }

 private:
  int ExecuteAsyncThread() override;

  const int operationID;
  OrvaneBase* onlineDisk = nullptr;
  CStr vaultGUID;
};

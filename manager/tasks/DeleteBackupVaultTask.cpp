/*
 * Runs one vault deletion in the background: Start stores the disk and the vault and launches the
 * thread, which repeats the disk call until it succeeds, a stop is seen or the retries run out.
 */
#include "manager/tasks/DeleteBackupVaultTask.h"

#include "disk/ActiveOperation.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

DeleteBackupVaultTask::DeleteBackupVaultTask()
    : AsyncThread("DeleteBackupVaultTask"), operationID(ActiveOperation::NextOperationID()) {}

DeleteBackupVaultTask::~DeleteBackupVaultTask() { StopAndWait(); }

void DeleteBackupVaultTask::Start(OrvaneBase* disk, const char* guid) {
  onlineDisk = disk;
  vaultGUID = guid != nullptr ? guid : "";
  StartAsyncThread(false);
}

int DeleteBackupVaultTask::ExecuteAsyncThread() {
  for (int attempt = 0;; ++attempt) {
    if (IsStopRequested()) return 0;
    try {
      onlineDisk->DeleteEntireBackup(vaultGUID, 0);
      return 0;
    } catch (OVException& e) {
      if (e.GetCode() == xOperationAborted) return 0;
      if (attempt >= kMaxRetries) {
        OV_ADD_CONTEXT(e);
        OV_REPORT_ERROR(3, 2, &e, "Error occurred while deleting backup vault");
        return 0;
      }
    }
    // Attempt 0 waits 1000 ms and attempt 9 waits 10000 ms; a failure of attempt 10 is reported
    // instead.
    SleepUnlessStopping((attempt + 1) * 1000);
  }
}

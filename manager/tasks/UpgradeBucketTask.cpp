/*
 * Moves an online disk from the legacy format to the newer one by copying its files, then swaps
 * the configuration records. UpgradeBucket validates both names, opens both disks, builds the
 * converter and starts the thread. The thread checks the old disk, copies, checks the new disk,
 * closes both and only then takes the manager's lock to update the configuration. If the copy
 * fails, the old record is added back instead of the new one. The task's own lock guards the disk
 * pointers, which reports and Shutdown use from other threads.
 */
#include "manager/tasks/UpgradeBucketTask.h"

#include <chrono>
#include <thread>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "disk/formats/OrvaneConverter.h"
#include "disk/formats/OrvaneLegacy.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"

namespace {

std::atomic<UpgradeBucketTask::StepHook> beforeCopyHook{nullptr};

// Points an S3 format's requests at the endpoint the running disks use,
// before the disk binds its bucket.
template <class Disk>
void ApplyEndpoint(Disk& disk) {
  const CStr host = BucketManager::GetS3EndpointHost();
  if (!host.IsEmpty()) disk.GetStorage().SetEndpointHost(host);
}

// Reports failure (a copy of it, location added) as an error.
void ReportFailure(OVException& failure, const char* text) {
  OV_ADD_CONTEXT(failure);
  OV_REPORT_ERROR(3, 2, &failure, "%s", text);
}

}  // namespace

void UpgradeBucketTask::SetBeforeCopyHook(StepHook hook) { beforeCopyHook.store(hook); }

UpgradeBucketTask::UpgradeBucketTask()
    : AsyncThread("UpgradeBucketTask"), operationID(ActiveOperation::NextOperationID()) {}

UpgradeBucketTask::~UpgradeBucketTask() { Shutdown(); }

void UpgradeBucketTask::UpgradeBucket(OrvaneManager* owner, GlobalConfig* privateConfig, BucketConfig* oldConfig,
                                      BucketConfig* newConfig, bool deleteOld) {
  // Taken over before anything can throw, so the task holds the private configuration even when a
  // check below fails.
  configuration.reset(privateConfig);
  try {
    manager = owner;
    oldBucketConfig = oldConfig;
    newBucketConfig = newConfig;
    deleteOldDisk = deleteOld;
    // Both names are checked before a disk is opened, so a swapped or wrong pair ends here with
    // nothing started.
    if (GetOnlineDiskTypeFromBucketName(oldConfig->bucketName.GetValue(), oldConfig->accessKey.GetValue(),
                                        kBucketAccountOwnS3) != kOnlineDisk10) {
      OV_THROW(xAssertFailed, "GetBucketTypeFromName(oldBucketConfig) == btLegacy");
    }
    if (GetOnlineDiskTypeFromBucketName(newConfig->bucketName.GetValue(), newConfig->accessKey.GetValue(),
                                        kBucketAccountOwnS3) != kOnlineDisk20) {
      OV_THROW(xAssertFailed, "GetBucketTypeFromName(newBucketConfig) == btAdv");
    }
    oldBucketName = oldConfig->bucketName.GetValue();
    oldAccessKey = oldConfig->accessKey.GetValue();
    // Reports read displayName and the disk pointers under this lock, so they are filled in while
    // it is held.
    std::lock_guard<std::mutex> guard(lock);
    displayName = oldConfig->GetDisplayName();
    try {
      oldDisk = std::make_unique<OrvaneLegacy>();
      ApplyEndpoint(*oldDisk);
      oldDisk->SetInitialConfiguration(oldConfig, nullptr, nullptr);
      newDisk = std::make_unique<OrvaneAdvS3>();
      ApplyEndpoint(*newDisk);
      newDisk->SetInitialConfiguration(newConfig, nullptr, nullptr);
    } catch (OVException&) {
      // Either disk may be the one that failed: if the old one threw, newDisk is still null. Both
      // are shut down and dropped here, as no thread exists yet to do it.
      if (oldDisk != nullptr) oldDisk->Shutdown();
      if (newDisk != nullptr) newDisk->Shutdown();
      oldDisk.reset();
      newDisk.reset();
      throw;
    }
    converter = std::make_unique<OrvaneConverter>(oldDisk.get(), newDisk.get());
    startTime = GetCurrentUnixTime();
    StartAsyncThread(false);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void UpgradeBucketTask::CancelActiveOperation() {
  // The converter is made before the thread starts and goes only after it
  // has been joined, so it can be reached here without the lock.
  if (converter != nullptr) converter->Cancel();
}

void UpgradeBucketTask::GetActiveOperationReport(OperationReport& report) {
  if (!IsRunning()) return;
  // Holding the lock keeps CloseDisks from freeing a disk while it is being asked for its report.
  std::lock_guard<std::mutex> guard(lock);
  const int total = totalFiles.load();
  const int copied = converter != nullptr ? converter->processed.load() : 0;
  report.AddEntry(kOpUpgradeBucket, operationID, displayName, total,
                  static_cast<int>(GetCurrentUnixTime() - startTime.load()), copied);
  if (oldDisk != nullptr) oldDisk->GetActiveOperationReport(&report);
  if (newDisk != nullptr) newDisk->GetActiveOperationReport(&report);
}

void UpgradeBucketTask::Shutdown() {
  if (converter != nullptr) converter->Cancel();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (oldDisk != nullptr) oldDisk->CancelActiveOperation(-1);
    if (newDisk != nullptr) newDisk->CancelActiveOperation(-1);
  }
  // The join has to happen with the lock released: the thread takes the same lock in CloseDisks
  // and would otherwise never end.
  StopAndWait();
  // Does nothing to disks the thread has already closed, since their pointers are null by then. It
  // matters when the thread ended early or never ran.
  CloseDisks();
  converter.reset();
}

void UpgradeBucketTask::CloseDisks() {
  std::lock_guard<std::mutex> guard(lock);
  // The converter was built on raw pointers to both disks, so it is detached before they are
  // freed.
  if (converter != nullptr) converter->Detach();
  if (oldDisk != nullptr) {
    oldDisk->Shutdown();
    oldDisk.reset();
  }
  if (newDisk != nullptr) {
    newDisk->Shutdown();
    newDisk.reset();
  }
}

// On success guard owns the manager's lock and the caller keeps it by keeping guard. On false a
// stop was requested and nothing is locked.
bool UpgradeBucketTask::LockManager(std::unique_lock<std::recursive_mutex>& guard) {
  guard = std::unique_lock<std::recursive_mutex>(manager->GetLock(), std::defer_lock);
  // An owner shutting the manager down holds its lock while it waits for
  // this thread; polling lets the thread see the stop and end.
  while (!guard.try_lock()) {
    if (IsStopRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool UpgradeBucketTask::RestoreOldDisk() {
  try {
    // The manager is given a fresh copy, so the task's own record stays separate from the one in
    // the live configuration.
    manager->AddBucket(new BucketConfig(*oldBucketConfig, false));
    return true;
  } catch (OVException& e) {
    ReportFailure(e, "Failed to re-add the old online disk configuration after conversion failure");
    return false;
  }
}

int UpgradeBucketTask::ExecuteAsyncThread() {
  if (converter == nullptr) return 0;
  bool failed = false;
  int files = 0;
  try {
    int unfixed = 0;
    int fixed = 0;
    int directories = 0;
    // The file count found here becomes the total in reports and is passed to Convert. A failing
    // check is reported but does not prevent the copy.
    oldDisk->RunConsistencyCheck(&unfixed, &fixed, &files, &directories);
  } catch (OVException& e) {
    ReportFailure(e, "Consistency check on old online disk failed");
  }
  totalFiles = files;
  if (StepHook hook = beforeCopyHook.load()) hook(this);

  if (IsStopRequested()) {
    failed = true;
  } else {
    startTime = GetCurrentUnixTime();
    try {
      converter->Convert(files);
      newDisk->ExpireDirectoryCache();
    } catch (OVException& e) {
      ReportFailure(e, "Online disk conversion failed");
    }
    // The converter's state decides the result, not the handler above. An exception is only
    // reported there; an incomplete copy or a single failed file is what marks the upgrade as
    // failed.
    if (!converter->completed) {
      failed = true;
      OV_DEBUG_PRINT(3, "Upgrade of online disk %s did not complete", static_cast<const char*>(oldBucketName));
    } else if (converter->failed > 0) {
      // The new disk lacks files the old one holds: the old disk stays the
      // one in use, and nothing is deleted.
      failed = true;
      OVException errors(xUpgradeErrorsOccurred, __FILE__, __LINE__, OV_FUNCTION, "xUpgradeErrorsOccurred",
                         static_cast<const OVException*>(nullptr), "Old online disk not deleted");
      OV_REPORT_ERROR(3, 2, &errors, "One or more errors occurred during the upgrade process");
    }
  }

  if (!failed) {
    try {
      int unfixed = 0;
      int fixed = 0;
      int newFiles = 0;
      int directories = 0;
      newDisk->RunConsistencyCheck(&unfixed, &fixed, &newFiles, &directories);
    } catch (OVException& e) {
      ReportFailure(e, "The consistency check on the new online disk failed");
    }
  }
  // Both disks go before either record joins the configuration: a running
  // disk opens the same cache folder.
  CloseDisks();

  // Declared at function level so that the lock is held through adding, deleting, restoring and
  // saving; other users of this lock never see a half-changed configuration.
  std::unique_lock<std::recursive_mutex> managerGuard;
  // A stop while waiting for the lock leaves the manager's configuration untouched: neither record
  // is added and nothing is saved.
  if (!LockManager(managerGuard)) {
    outcome = kFailed;
    OV_DEBUG_PRINT(3, "Upgrade of online disk %s stopped before the configuration was updated",
                   static_cast<const char*>(oldBucketName));
    return 0;
  }
  if (!failed) {
    try {
      manager->AddBucket(new BucketConfig(*newBucketConfig, false));
    } catch (OVException& e) {
      ReportFailure(e, "An error occurred while adding the converted online disk to the configuration");
      failed = true;
      deleteOldDisk = false;
    }
    // The old disk is deleted only after the new record has been added. If the deletion throws,
    // that is reported and the outcome is still kUpgraded, because the new disk is already in the
    // configuration.
    if (!failed && deleteOldDisk) {
      try {
        manager->DeleteBucket(kBucketAccountOwnS3, oldBucketName, oldAccessKey);
      } catch (OVException& e) {
        ReportFailure(e, "An error occurred while deleting the old online disk after conversion");
      }
    }
  }
  // Example: 100 files with 1 failed copy set failed, so the new record is skipped, the old one is
  // added again, the configuration is saved and the outcome is kFailed.
  if (failed) RestoreOldDisk();
  manager->SaveConfig(2);
  // Set after SaveConfig has returned, so kUpgraded is not visible before the save.
  outcome = failed ? kFailed : kUpgraded;
  return 0;
}

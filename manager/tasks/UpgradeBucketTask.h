// UpgradeBucketTask: copies a "1.0" online disk into a new "2.0" disk in
// the same Amazon S3 account, on its own thread "UpgradeBucketTask", and
// then puts the new disk in the manager's configuration in place of the old
// one. The manager's upgrade operation has taken the old disk out of the
// configuration and prepared the new disk's key file before it starts the
// task; the manager's task list reports it (operation type 22: files copied
// of the files the old disk's check counted) and drops it once it has
// ended.
//
// The old disk's data are deleted only after a conversion that completed
// without a single failed file and whose new disk is in the configuration,
// and only when the user asked for it. Every other outcome (cancelled, a
// failure, files that could not be copied, the new disk not added) is a
// failed upgrade: the old disk goes back into the configuration, nothing is
// deleted and the failure is reported, never a completed upgrade.
//
// Ownership: the task owns its private configuration (which holds both
// disks' records), the two disks and the converter; the manager is not
// owned and outlives the task. Thread rule: UpgradeBucket once on the
// owner's thread; the report and cancel from any thread; Shutdown from the
// owner. The task's thread never waits for the manager's lock while a stop
// is asked for, so an owner that holds that lock can shut the task down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "backup/jobs/ManagerTask.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"

class BucketConfig;
class GlobalConfig;
class OrvaneAdvS3;
class OrvaneConverter;
class OrvaneLegacy;
class OrvaneManager;

class UpgradeBucketTask : public ManagerTask, private AsyncThread {
 public:
  // How a run ended (GetOutcome).
  enum Outcome { kRunning = 0, kUpgraded = 1, kFailed = 2 };

  UpgradeBucketTask();
  // Shuts the task down; deletes the private configuration.
  ~UpgradeBucketTask() override;
  UpgradeBucketTask(const UpgradeBucketTask&) = delete;
  UpgradeBucketTask& operator=(const UpgradeBucketTask&) = delete;

  // Takes configuration, which holds oldConfig (a "1.0" disk) and newConfig
  // (a "2.0" disk of an own account); opens both disks and starts the
  // thread. Throws 89 with the failed condition for disks of other formats,
  // and the disks' failures to open (both are closed then), with this
  // location added.
  void UpgradeBucket(OrvaneManager* manager, GlobalConfig* configuration, BucketConfig* oldConfig,
                     BucketConfig* newConfig, bool deleteOldDisk);

  // ManagerTask.
  void CancelActiveOperation() override;
  bool IsActive() override { return IsRunning(); }
  void GetActiveOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override { return operationID; }
  void Shutdown() override;
  int GetTaskType() override { return kTaskTypeUpgradeBucket; }

  int GetOutcome() const { return outcome.load(); }
  const CStr& GetOldBucketName() const { return oldBucketName; }

  // Test seam, process-wide: called on the task's thread right before the
  // copy starts (null: nothing), so a test can act at that point.
  using StepHook = void (*)(UpgradeBucketTask* task);
  static void SetBeforeCopyHook(StepHook hook);

 private:
  int ExecuteAsyncThread() override;
  // Stops and deletes both disks, under the task's lock.
  void CloseDisks();
  // Takes the manager's lock, polling, unless a stop is asked for first.
  bool LockManager(std::unique_lock<std::recursive_mutex>& guard);
  // Puts a copy of the old disk's record back into the manager's
  // configuration; false (reported) when that is impossible.
  bool RestoreOldDisk();

  const int operationID;
  CStr displayName;
  CStr oldBucketName;
  CStr oldAccessKey;
  std::atomic<int64> startTime{0};
  // Files of the old disk, as its check counted them: the report's maximum.
  std::atomic<int> totalFiles{0};
  std::atomic<int> outcome{kRunning};
  std::mutex lock;
  OrvaneManager* manager = nullptr;
  std::unique_ptr<GlobalConfig> configuration;
  BucketConfig* oldBucketConfig = nullptr;
  BucketConfig* newBucketConfig = nullptr;
  std::unique_ptr<OrvaneConverter> converter;
  std::unique_ptr<OrvaneAdvS3> newDisk;
  std::unique_ptr<OrvaneLegacy> oldDisk;
  bool deleteOldDisk = false;
};

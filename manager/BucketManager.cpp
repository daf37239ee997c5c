/*
 * Runs one online disk together with its sync, backup jobs, restores and backup vaults.
 * StartBucket builds the disk that fits the configuration, wraps it in an asynchronous queue and
 * starts sync; Think then does the timed work on each call, and Shutdown takes the parts down,
 * users before the disks they use. workingDisk points at either the queue or the disk itself, as
 * the configuration asks, and owns neither. A null onlineDisk means not started, which many
 * methods check first. Reports and cancels are passed around the parts in turn.
 */
#include "manager/BucketManager.h"

#include <mutex>
#include <shared_mutex>

#include "backup/block/BackupStats.h"
#include "backup/block/RestoreFileList.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneAsync.h"
#include "disk/OrvaneBulk.h"
#include "disk/formats/OrvaneAdvNX.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "disk/formats/OrvaneCompat.h"
#include "disk/formats/OrvaneLegacy.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "manager/OrvaneManager.h"
#include "net/TamberOnlineCheck.h"
#include "sync/SyncFileSystemEvent.h"
#include "sync/SyncManager.h"

namespace {

// Shared by all bucket managers of the process. Null selects the real clock, and likewise the real
// online check for onlineTest.
std::atomic<BucketManager::TimeSource> timeSource{nullptr};
std::atomic<BucketManager::OnlineTest> onlineTest{nullptr};
// Guards s3EndpointHost, a string that one thread may replace while another copies it.
std::mutex endpointLock;
CStr s3EndpointHost;

// Points an S3 format's requests at the configured endpoint before the
// bucket is bound (the bucket's host is derived from it then).
template <class Disk>
void ApplyS3Endpoint(Disk& disk) {
  const CStr host = BucketManager::GetS3EndpointHost();
  if (!host.IsEmpty()) disk.GetStorage().SetEndpointHost(host);
}

}  // namespace

void BucketManager::SetTimeSource(TimeSource source) { timeSource.store(source); }
void BucketManager::SetOnlineTest(OnlineTest test) { onlineTest.store(test); }

// Null clears the host. StartBucket reads the value while building an S3 disk, so a change made
// here reaches disks started afterwards.
void BucketManager::SetS3EndpointHost(const char* host) {
  std::lock_guard<std::mutex> guard(endpointLock);
  s3EndpointHost = host != nullptr ? host : "";
}

// Returns a copy made under the lock, so the caller's string is not touched by a later change.
CStr BucketManager::GetS3EndpointHost() {
  std::lock_guard<std::mutex> guard(endpointLock);
  return s3EndpointHost;
}

int64 BucketManager::Now() {
  TimeSource source = timeSource.load();
  return source != nullptr ? source() : GetCurrentUnixTime();
}

bool BucketManager::IsOnlineNow() {
  OnlineTest test = onlineTest.load();
  return test != nullptr ? test() : TamberOnlineCheck::Instance().IsOnline(nullptr);
}

BucketManager::BucketManager(BucketConfig* config, OrvaneManager* manager) : manager(manager), bucketConfig(config) {}

// Does nothing for a manager that never started or was already shut down. The exception must stop
// here, since one leaving a destructor ends the process.
BucketManager::~BucketManager() {
  if (onlineDisk == nullptr) return;
  try {
    Shutdown();
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to stop online disk");
  }
}

BlockBackupManager* BucketManager::NewBlockBackupManager() { return new BlockBackupManager(); }

// ---- Life cycle ---------------------------------------------------------------------------

void BucketManager::StartBucket(bool initialSync, TamberLogger* logger, BandwidthLimiter* limiterPair,
                                RemoteRequestSigner* signer, BandwidthReporter* reporter) {
  // A second start needs a Shutdown in between, which empties both pointers.
  if (!(onlineDisk == nullptr && asyncDisk == nullptr)) OV_THROW(xAssertFailed, "orvaneDisk == NULL && orvaneDiskAsync == NULL");
  // Two nested handlers undo a failed start. The inner one removes sync, backup jobs and the
  // queue; the outer one then closes the disk they used. Both pointers end up null, so StartBucket
  // can be tried again.
  try {
    diskFormat = GetOnlineDiskTypeFromBucketName(bucketConfig->bucketName.GetValue(),
                                                 bucketConfig->accessKey.GetValue(), bucketConfig->GetAccountType());
    switch (diskFormat) {
      case kOnlineDiskCompatible: {
        auto disk = std::make_unique<OrvaneCompat>();
        // Set while the concrete type is still at hand and before SetInitialConfiguration below;
        // the NX format has no such step.
        ApplyS3Endpoint(*disk);
        onlineDisk = std::move(disk);
        break;
      }
      case kOnlineDisk10: {
        auto disk = std::make_unique<OrvaneLegacy>();
        ApplyS3Endpoint(*disk);
        onlineDisk = std::move(disk);
        break;
      }
      case kOnlineDisk20: {
        auto disk = std::make_unique<OrvaneAdvS3>();
        ApplyS3Endpoint(*disk);
        onlineDisk = std::move(disk);
        break;
      }
      case kOnlineDisk20NX:
        onlineDisk = std::make_unique<OrvaneAdvNX>();
        break;
      default:
        OV_THROW(xAssertFailed, "Invalid online disk type");
    }
    // Stands outside the inner try because a failure here has only onlineDisk to undo.
    onlineDisk->SetInitialConfiguration(bucketConfig, signer, reporter);
    try {
      asyncDisk = std::make_unique<OrvaneAsync>();
      asyncDisk->Start(onlineDisk.get());
      asyncDisk->SetWatcher(this);
      onlineDisk->SetOperationLogger(logger);
      onlineDisk->SetBandwidthLimiter(limiterPair);
      for (BackupJobConfig* job = bucketConfig->backupJobs.GetFirst(); job != nullptr;
           job = bucketConfig->backupJobs.GetNext(job)) {
        // An exception would leave the list in the middle of its iteration, so that is ended
        // before the exception travels on.
        try {
          CreateBackupJob(job);
        } catch (...) {
          bucketConfig->backupJobs.EndIteration();
          throw;
        }
      }
      const int64 now = Now();
      // A disk last cleaned two intervals ago gets a date one interval in the past; it is moved to
      // kLateArchiveCleanupDelay from now, so the overdue cleanup does not fall into the start
      // itself.
      nextArchiveCleanup = onlineDisk->GetLastArchiveCleanupTime() + kArchiveCleanupInterval;
      if (nextArchiveCleanup < now) nextArchiveCleanup = now + kLateArchiveCleanupDelay;
      nextOnlineCheck = now + kOnlineRecheckInterval;
      // Zero switches the check off: without a configured vault there is nothing to open.
      vaultCheckDue = bucketConfig->blockBackupGUID.GetValue().IsEmpty() ? 0 : now + kVaultCheckDelay;
      workingDisk = bucketConfig->asyncOperations.GetValue() ? static_cast<OrvaneAPI*>(asyncDisk.get())
                                                              : static_cast<OrvaneAPI*>(onlineDisk.get());
      // Sync gets the disk itself, whatever workingDisk points at.
      syncManager = std::make_unique<SyncManager>(this, onlineDisk.get());
      syncManager->Restart();
      syncManager->QueueAllFolders(initialSync);
      started = true;
    } catch (OVException&) {
      syncManager.reset();
      backupJobs.RemoveTasks(false);
      // The queue holds a plain pointer to onlineDisk, so it has to be stopped and gone before the
      // outer handler destroys the disk.
      if (asyncDisk != nullptr) {
        asyncDisk->Stop();
        asyncDisk->SetWatcher(nullptr);
        asyncDisk.reset();
      }
      throw;
    }
  } catch (OVException& e) {
    workingDisk = nullptr;
    if (onlineDisk != nullptr) {
      onlineDisk->Shutdown();
      onlineDisk.reset();
    }
    OV_RETHROW(e);
  }
}

// now must come from the same clock as Now(), because the deadlines compared here were set from
// it. Jobs, restores and vault deletions get their turn even without an online disk.
void BucketManager::Think(int64 now) {
  backupJobs.Think(now);
  restores.Think(now);
  vaultDeletions.Think(now);
  if (onlineDisk == nullptr) return;

  // The deadline moves only on success. If it is 1000 and the test fails at 1000 and 1001, each
  // call tests again; success at 1002 sets it to 1002 plus the interval.
  if (nextOnlineCheck != 0 && now >= nextOnlineCheck) {
    OnlineTest test = onlineTest.load();
    const bool online = test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
    if (online) nextOnlineCheck = now + kOnlineRecheckInterval;
  }

  // Offline, the date stays due and the cleanup runs on the first call that finds the network. The
  // new date is set first, so an exception from CleanupArchive does not bring a new attempt on
  // every call.
  if (nextArchiveCleanup != 0 && now >= nextArchiveCleanup && IsOnlineNow()) {
    nextArchiveCleanup = now + kArchiveCleanupInterval;
    asyncDisk->CleanupArchive(-1);
  }

  // Runs once per start: the deadline is cleared before the vault is opened, so a vault that fails
  // to open is reported once rather than on each call. The comparison is strict, so a deadline of
  // 500 is met at 501.
  if (vaultCheckDue != 0 && vaultCheckDue < now) {
    vaultCheckDue = 0;
    const CStr guid = bucketConfig->blockBackupGUID.GetValue();
    if (!guid.IsEmpty()) {
      try {
        OpenBlockBackupManagerByGUID(guid, true);
        HandleBlockBackupValidationResult(bucketConfig->lastBackupValidationResult.GetValue());
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        OV_REPORT_ERROR(3, 2, &e, "Failed to open Backup Vault");
      }
      bucketConfig->lastBackupValidationResult.SetValue(0);
    }
  }

  // Housekeeping of the open vaults: a failed one goes, the configured one
  // collects its garbage when a run asked for it, a browsed one goes once
  // nobody has used it for a while.
  const CStr configured = bucketConfig->blockBackupGUID.GetValue();
  // Vaults to close are gathered first and deleted after the walk, because deleting one inside
  // ForEach would change the list being walked.
  std::vector<BlockBackupManager*> closing;
  vaultManagers.ForEach([&](BlockBackupManager* vault) {
    // Tested before the GUID, so a failed vault is closed even when it is the configured one.
    if (vault->GetDatabaseStatus() == -1) {
      closing.push_back(vault);
    } else if (vault->GetBackupGUID() == configured) {
      if (vault->IsGarbageCollectionNeeded()) vault->QueueGarbageCollection(CopyJobList());
    } else if (vault->GetIdleTime(now) > kForeignVaultIdleSeconds) {
      closing.push_back(vault);
    }
    return true;
  });
  for (BlockBackupManager* vault : closing) vaultManagers.DeleteTask(vault);
}

// Swaps the configuration under a running disk. Sync is halted first, so that no pass sees half of
// each configuration. The old object must stay alive until this returns, because SwitchBackupVault
// is given its GUID and the sync manager gets both to compare. started turns true only at the very
// end; an exception on the way leaves it false.
void BucketManager::Reconfigure(BucketConfig* newConfig) {
  started = false;
  if (manager == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDiskManager");
  if (syncManager != nullptr) syncManager->Shutdown();
  BucketConfig* oldConfig = bucketConfig;
  bucketConfig = newConfig;
  if (onlineDisk != nullptr) {
    // Waits for running directory listings to finish and holds new ones back, just for the time
    // the disk changes over.
    std::unique_lock<ListingGate> noListing(listingGate);
    onlineDisk->Reconfigure(newConfig);
  }
  if (newConfig->blockBackupGUID.IsModified()) {
    SwitchBackupVault(oldConfig->blockBackupGUID.GetValue(), newConfig->blockBackupGUID.GetValue());
  }
  // Pairs running jobs with their new settings by backupJobID, so they stop pointing into the old
  // configuration. Returning false ends the search at the first match. Jobs found on one side only
  // are neither created nor removed here.
  for (BackupJobConfig* job = newConfig->backupJobs.GetFirst(); job != nullptr; job = newConfig->backupJobs.GetNext(job)) {
    const int id = job->backupJobID.GetValue();
    backupJobs.ForEach([&](BackupJobBase* existing) {
      if (existing->GetConfiguration()->backupJobID.GetValue() != id) return true;
      existing->SetConfiguration(job);
      return false;
    });
  }
  {
    // The lock keeps the drive from being unmapped between the test and its use. A mounted drive
    // takes the new cache limit without a remount.
    std::lock_guard<std::recursive_mutex> guard(driveLock);
    if (drive != nullptr) {
      drive->GetFileCache()->SetSizeLimit(OVFSCache::SizeLimitForSetting(newConfig->maxCacheSize.GetValue()));
    }
  }
  // asyncOperations may have been switched, so the choice made in StartBucket is made again.
  workingDisk = newConfig->asyncOperations.GetValue() && asyncDisk != nullptr
                    ? static_cast<OrvaneAPI*>(asyncDisk.get())
                    : static_cast<OrvaneAPI*>(onlineDisk.get());
  if (syncManager != nullptr) {
    try {
      syncManager->Reconfigure(oldConfig, newConfig);
    } catch (OVException&) {
      // The folders that could be applied sync on; only the failure travels.
      syncManager->Restart();
      throw;
    }
    syncManager->Restart();
  }
  started = true;
}

// The order matters: whatever uses the disks goes before them. A second call throws, which is why
// the destructor tests onlineDisk first.
void BucketManager::Shutdown() {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  // The sync manager holds plain pointers to this object and to onlineDisk, so it goes first.
  if (syncManager != nullptr) {
    syncManager->Shutdown();
    syncManager.reset();
  }
  // The drive mapper unmaps first; a drive still here would outlive the
  // disks it reads through.
  UnmapDrive();
  backupJobs.RemoveTasks(false);
  restores.RemoveTasks(false);
  vaultManagers.RemoveTasks(false);
  vaultDeletions.RemoveTasks(false);
  // The queue stops before the disk it works on shuts down, and is destroyed before that disk is.
  if (asyncDisk != nullptr) asyncDisk->Stop();
  onlineDisk->Shutdown();
  if (asyncDisk != nullptr) {
    asyncDisk->SetWatcher(nullptr);
    asyncDisk.reset();
  }
  onlineDisk.reset();
  workingDisk = nullptr;
  started = false;
}

// ---- Reports and cancels ---------------------------------------------------------------

bool BucketManager::IsActive() {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  // Neither the sync manager nor the queue of asyncDisk is asked, so waiting operations alone do
  // not count as activity.
  return onlineDisk->IsActive() || backupJobs.IsActive() || restores.IsActive() || vaultDeletions.IsActive() ||
         vaultManagers.IsActive();
}

// Offers the ID to each part until one takes it; the disk comes last and its answer is not looked
// at. The result is therefore true even for an unknown ID.
bool BucketManager::CancelActiveOperation(int operationID) {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  if (backupJobs.CancelActiveOperation(operationID)) return true;
  if (restores.CancelActiveOperation(operationID)) return true;
  if (vaultManagers.CancelActiveOperation(operationID)) return true;
  if (syncManager != nullptr && syncManager->CancelOperation(operationID)) return true;
  if (vaultDeletions.CancelActiveOperation(operationID)) return true;
  onlineDisk->CancelActiveOperation(operationID);
  return true;
}

std::unique_ptr<OperationReport> BucketManager::GetActiveOperationReport() {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  // Each part adds its entries to the same report, which then belongs to the caller.
  auto report = std::make_unique<OperationReport>();
  onlineDisk->GetActiveOperationReport(report.get());
  backupJobs.GetActiveOperationReport(*report);
  restores.GetActiveOperationReport(*report);
  vaultManagers.GetActiveOperationReport(*report);
  vaultDeletions.GetActiveOperationReport(*report);
  if (syncManager != nullptr) syncManager->GetActiveOperationReport(*report);
  return report;
}

std::unique_ptr<OperationReport> BucketManager::GetPendingOperationReport() {
  if (asyncDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDiskAsync");
  auto report = std::make_unique<OperationReport>();
  // What the queue calls active counts as pending here; GetActiveOperationReport leaves asyncDisk
  // out for its part.
  asyncDisk->GetActiveOperationReport(report.get());
  vaultManagers.GetPendingOperationReport(*report);
  return report;
}

void BucketManager::CancelQueuedOperations() {
  if (asyncDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDiskAsync");
  asyncDisk->CancelQueuedOperations();
}

void BucketManager::RunConsistencyCheck() {
  if (asyncDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDiskAsync");
  // A pass must not change the disk under the check; sync resumes (with a
  // resync of every folder) when the check is done.
  const bool pause = syncManager != nullptr && syncManager->IsSyncEnabled();
  // Set before the check starts, so even a check that ends at once finds the flag. If sync was
  // already off, the flag is false and OnConsistencyCheckComplete leaves sync off.
  syncPausedForCheck = pause;
  if (pause) syncManager->DisableSync();
  asyncDisk->StartConsistencyCheck();
}

void BucketManager::OnConsistencyCheckComplete() {
  if (!syncPausedForCheck.load()) return;
  if (syncManager != nullptr) syncManager->EnableSync();
  // Cleared last: whoever sees the pause over finds sync on again.
  syncPausedForCheck = false;
}

// ---- Sync -------------------------------------------------------------------------------------

void BucketManager::EnableSync() {
  if (syncManager != nullptr) syncManager->EnableSync();
}

void BucketManager::DisableSync() {
  if (syncManager != nullptr) syncManager->DisableSync();
}

void BucketManager::ResyncAllFolders() {
  if (syncManager != nullptr) syncManager->ResyncAll();
}

void BucketManager::CancelSyncOperation() {
  if (syncManager != nullptr) syncManager->CancelActiveOperation();
}

// Takes the event over: without a sync manager it is deleted here, so the caller must not touch it
// afterwards.
void BucketManager::PostSyncFileSystemEvent(SyncFileSystemEvent* event) {
  if (syncManager == nullptr) {
    delete event;
    return;
  }
  syncManager->OnEvent(nullptr, event);
}

// Poses as a remote change of a directory to drop what is cached for path. Unlike
// OnRemoteFileChange it tells no observers, and without a disk it returns quietly instead of
// throwing.
void BucketManager::ExpireCacheForPath(const char* path) {
  if (onlineDisk == nullptr) return;
  FileChangeEvent event;
  event.path = path;
  event.kind = FileChangeEvent::kDirectory;
  event.action = FileChangeEvent::kChanged;
  event.origin = FileChangeEvent::kRemoteNotification;
  try {
    onlineDisk->ExpireClearCacheForFileChange(event);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}


// This and the next two methods pass a request to the manager's event sink; without a manager or a
// sink it is dropped.
void BucketManager::FileSync(const char* path, int fse, int fso) {
  if (manager != nullptr && manager->GetEvents() != nullptr) manager->GetEvents()->fileSync(path, fse, fso);
}

void BucketManager::RefreshSyncFolderIcon(const char* path) {
  if (manager != nullptr && manager->GetEvents() != nullptr) manager->GetEvents()->refreshSyncFolderIcon(path);
}

void BucketManager::MoveToTrashOrDelete(const char* path) {
  if (manager != nullptr && manager->GetEvents() != nullptr) manager->GetEvents()->moveToTrashOrDelete(path);
}

// ---- Online disk ---------------------------------------------------------------------------

void BucketManager::AddObserver(FileChangeObserver* observer, void* context) {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  onlineDisk->AddObserver(observer, context);
}

// Packs the bucketID into the context pointer: ID 7 arrives as the pointer value 7. Observers must
// cast it back to an integer and never follow it.
void BucketManager::AddObserver(FileChangeObserver* observer) {
  AddObserver(observer, reinterpret_cast<void*>(static_cast<intptr_t>(bucketConfig->bucketID.GetValue())));
}

void BucketManager::RemoveObserver(FileChangeObserver* observer) {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  onlineDisk->RemoveObserver(observer);
}

// The cache is expired before anyone is told, so an observer that lists the folder in response
// does not get the old entries. If expiry fails, that is reported and the observers still hear of
// the change.
void BucketManager::OnRemoteFileChange(const FileChangeEvent& event) {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  try {
    onlineDisk->ExpireClearCacheForFileChange(event);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Could not expire the cache for %s", static_cast<const char*>(event.path));
  }
  onlineDisk->NotifyObservers(event);
  // The mounted drive lists the folder afresh rather than from the kernel.
  NotifyDriveOfChange(event);
}

DirectoryList* BucketManager::GetDirectoryListing(const char* path) {
  // Listings share the gate and may run side by side; only Reconfigure shuts them out.
  std::shared_lock<ListingGate> listing(listingGate);
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  return onlineDisk->GetDirectoryListing(path, nullptr);
}

// Waits while a change is running or merely announced. A thread that already holds a listing must
// not enter again: with a change waiting, each would wait for the other.
void BucketManager::ListingGate::lock_shared() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return !changing_; });
  ++listings_;
}

void BucketManager::ListingGate::unlock_shared() {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the last listing to leave can let a waiting change go on, so earlier ones wake nobody.
  if (--listings_ == 0) changed_.notify_all();
}

// Announces the change first, then waits for the listings to drain, so a steady stream of new ones
// cannot hold it off. With two listings running, a third now waits, the count falls from 2 to 0
// and the change begins. A second change waits at the first condition.
void BucketManager::ListingGate::lock() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return !changing_; });
  changing_ = true;
  changed_.wait(hold, [this] { return listings_ == 0; });
}

// Wakes all waiters, since held-back listings and further changes wait on the same condition.
void BucketManager::ListingGate::unlock() {
  std::lock_guard<std::mutex> hold(lock_);
  changing_ = false;
  changed_.notify_all();
}

void BucketManager::UpdateLoginTicket() {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  onlineDisk->UpdateLoginTicket();
}

void BucketManager::UpdateTamberServer() {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  onlineDisk->UpdateTamberServer();
}

// Hashes the bucket name directly followed by the access key, so "photos" and "AB" go in as
// "photosAB". The same pair gives the same channel on any machine; another order or a separator
// would give a different one.
CStr BucketManager::GetFileChangeChannelName(const BucketConfig& config) {
  CStr text = config.bucketName.GetValue();
  text += config.accessKey.GetValue();
  CStr name = "fchg-";
  MD5HexOfCStr(text, name);
  return name;
}

// Saving is the manager's work; a bucket without one saves nothing.
void BucketManager::SaveConfig() {
  if (manager != nullptr) manager->SaveConfig(1);
}

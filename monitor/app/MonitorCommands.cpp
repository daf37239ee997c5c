/*
 * Turns the monitor window's menu and toolbar commands into synchronous calls on the service's
 * manager proxy, which the host supplies along with the configuration, the message boxes and the
 * dialogs. A typical command confirms if needed, calls the proxy, may ask for fast event polling,
 * and passes an OVException to ReportShown or ReportLogged. Preview and cleanup run in two halves:
 * StartBackupSearch starts the search, and a completion method later takes ownership of its lists
 * and asks before acting. The pair configureOpen_ and openConfigure_ outlives a call: it holds off
 * a second configure dialog and routes new configurations to the open one.
 */
#include "monitor/app/MonitorCommands.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "backup/block/RestoreFileList.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "drive/ovfs/OVFS.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Volumes.h"
#include "monitor/app/OnlineDiskList.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// Operations that a "Cancel Active Backup" or the "Stop Backup" tool ends:
// backup search, backup, restore and a running backup job.
bool IsRunningBackup(int opType) { return opType == 17 || opType == 18 || opType == 20 || opType == 28; }

// Counts the jobs of all disks and hands back the first one found with its disk. Disks with 0, 2
// and 1 jobs give 3 and the second disk's first job. With no job the two output pointers are left
// untouched, so callers set them to null beforehand and use them only when the count is not 0.
int CountJobs(GlobalConfig& config, BucketConfig** firstBucket, BackupJobConfig** firstJob) {
  int count = 0;
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) {
    for (BackupJobConfig* j = b->backupJobs.GetFirst(); j != nullptr; j = b->backupJobs.GetNext(j)) {
      if (count++ == 0) {
        *firstBucket = b;
        *firstJob = j;
      }
    }
  }
  return count;
}

// True as soon as one disk has a mount point for the given platform; mount points set for other
// platforms do not count.
bool HasMountPointForPlatform(GlobalConfig& config, int platform) {
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) {
    if (b->networkDrive.HasMountPoint(platform)) return true;
  }
  return false;
}

constexpr const char kBackupInProgress[] = "Backup in progress";

}  // namespace

// ---- Error treatments ---------------------------------------------------------

void MonitorCommands::ReportShown(OVException& error, const char* where, const char* text, int level) {
  // Only the two lost-connection codes open a dialog here; any other error, not being connected
  // included, goes no further than the log. A command that wants more shown calls ShowException
  // itself, as OpenNetworkDrive does for xFailed.
  if (error.GetCode() == xServiceTransport || error.GetCode() == xGatewayTransport) host_.ShowException(error, text);
  ReportLogged(error, where, text, level);
}

void MonitorCommands::ReportLogged(OVException& error, const char* where, const char* text, int level) {
  // Added whatever the debug level, because a caller may still show the error afterwards. The file
  // and line are those of this helper, so it is the where text that tells which command failed.
  error.AddContext(__FILE__, __LINE__, where);
  // A message of level 3 is dropped while g_debugLevel is 2. The lock is scoped to the block, so
  // it is held just for the one report.
  if (g_debugLevel >= level) {
    TDebugLogLock logLock;
    ReportError(2, &error, "%s", text);
  }
}

// ---- Toolbar --------------------------------------------------------------------

void MonitorCommands::ToolbarStart(bool backupRunning) {
  try {
    if (backupRunning) {
      // StopRunningBackups handles its own OVExceptions and asks for the fast polling itself, so
      // nothing is left to do here; 0 stands for every disk.
      StopRunningBackups(0);
      return;
    }
    GlobalConfig* config = host_.Configuration();
    if (config == nullptr) return;
    BucketConfig* bucket = nullptr;
    BackupJobConfig* job = nullptr;
    const int jobs = CountJobs(*config, &bucket, &job);
    if (jobs == 0) {
      ShowConfiguration(19, 0, 0);
    } else if (jobs == 1) {
      // Exactly one job exists, so CountJobs has set both pointers and no choice is needed.
      host_.Manager().RunBackup(bucket->bucketID.GetValue(), job->backupJobID.GetValue());
    } else {
      host_.PopupStartBackup();
    }
    host_.RequestFastEventPolling();
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnToolbarStart", "Error starting backup", 2);
  }
}

void MonitorCommands::ToolbarPause() {
  try {
    GlobalConfig* config = host_.Configuration();
    if (config == nullptr) return;
    BucketConfig* bucket = nullptr;
    BackupJobConfig* job = nullptr;
    // Only the count matters here. Without a job there is no backup to disable, so the user is led
    // to the configuration and the setting stays as it is.
    if (CountJobs(*config, &bucket, &job) == 0) {
      ShowConfiguration(11, 0, 0);
      return;
    }
    OVManagerProxy& manager = host_.Manager();
    // The present value is asked of the service rather than taken from the window's copy, so the
    // flip starts from what the service holds now. SaveConfig has to follow the change it is to
    // save; if either call throws, the toolbar is not rebuilt.
    manager.EnableAllBackups(!manager.IsAllBackupsEnabled());
    manager.SaveConfig(2);
    host_.PostRebuildToolbar();
    host_.RequestFastEventPolling();
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnToolbarPause", "Error disabling backups", 2);
  }
}

void MonitorCommands::ToolbarSyncPause() {
  try {
    OVManagerProxy& manager = host_.Manager();
    // Same flip as in ToolbarPause, but it needs no job and makes no SaveConfig call.
    manager.EnableSync(!manager.IsSyncEnabled());
    host_.PostRebuildToolbar();
    host_.RequestFastEventPolling();
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnToolbarSyncPause", "Error applying setting to sync", 2);
  }
}

void MonitorCommands::ToolbarRestore() {
  GlobalConfig* config = host_.Configuration();
  if (config == nullptr) return;
  const int disks = config->buckets.GetCount();
  if (disks == 1) {
    // A count of 1 means GetFirst is not null. There is no try here: errors from the first steps
    // of ShowRestoreDialog pass through this method to its caller. With no disk at all neither
    // branch runs and only the polling is requested.
    ShowRestoreDialog(config->buckets.GetFirst()->bucketID.GetValue());
  } else if (disks > 1) {
    host_.PopupStartRestore();
  }
  host_.RequestFastEventPolling();
}

void MonitorCommands::StopRunningBackups(int bucketID) {
  GlobalConfig* config = host_.Configuration();
  if (config == nullptr) return;
  try {
    for (BucketConfig* b = config->buckets.GetFirst(); b != nullptr; b = config->buckets.GetNext(b)) {
      const int id = b->bucketID.GetValue();
      // 0 matches every disk; any other value lets just that disk through, so an unknown bucketID
      // cancels nothing.
      if (bucketID != 0 && id != bucketID) continue;
      std::unique_ptr<OperationReport> report = host_.Manager().GetActiveOperationReport(id);
      // No report for this disk: go on with the next one.
      if (!report) continue;
      for (OperationReportEntry* entry = report->GetFirst(); entry != nullptr; entry = report->GetNext(entry)) {
        // Each operation is cancelled by its own ID, so other kinds of operation in the same
        // report, such as type 19, keep running.
        if (IsRunningBackup(entry->opType)) host_.Manager().CancelActiveOperation(id, entry->operationID);
      }
    }
    host_.RequestFastEventPolling();
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::StopAllRunningBackups", "Error stopping backups", 2);
  }
}

// ---- Help menu -------------------------------------------------------------------

void MonitorCommands::OpenManual() { host_.OpenAddress(host_.HelpHost() + kManualPage); }

void MonitorCommands::OpenActivityReport() { host_.OpenAddress(host_.HelpHost() + kActivityReportPage); }

void MonitorCommands::CheckConsistency() {
  GlobalConfig* config = host_.Configuration();
  if (config == nullptr) return;
  for (BucketConfig* b = config->buckets.GetFirst(); b != nullptr; b = config->buckets.GetNext(b)) {
    // The try sits inside the loop so that an error on one disk is logged and the remaining disks
    // still get their check.
    try {
      host_.Manager().RunConsistencyCheck(b->bucketID.GetValue());
    } catch (OVException& e) {
      ReportLogged(e, "OVMFrame::OnMenuCheckConsistency", "Error", 2);
    }
  }
  host_.RequestFastEventPolling();
}

void MonitorCommands::CheckOnlineStatus() {
  try {
    // The answer is not used here; the command only makes the service look and then speeds up the
    // event polling.
    host_.Manager().IsOnline(false, nullptr);
    host_.RequestFastEventPolling();
  } catch (OVException& e) {
    ReportLogged(e, "OVMFrame::OnCheckOnlineStatus", "Error", 2);
  }
}

// ---- Per-disk commands -------------------------------------------------------------

void MonitorCommands::StartBackup(int bucketID, int backupJobID) {
  try {
    host_.Manager().RunBackup(bucketID, backupJobID);
    host_.RequestFastEventPolling();
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnStartBackup", "Unable to start backup", 2);
  }
}

void MonitorCommands::CancelBackup(int bucketID, int backupJobID) {
  try {
    if (backupJobID != 0) {
      // A given job is cancelled directly, without reading the operation report. The other branch
      // reports its own OVExceptions under the name and text of StopRunningBackups, not with those
      // below.
      host_.Manager().CancelBackupRestore(bucketID, backupJobID);
      host_.RequestFastEventPolling();
    } else {
      // The disk's menu ends the disk's own backups: another disk's run is
      // not the user's choice here.
      StopRunningBackups(bucketID);
    }
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnCancelBackup", "Unable to cancel backup", 2);
  }
}

void MonitorCommands::ConfigureBackup(int bucketID) {
  // Without a disk the dialog opens on nothing in particular; with one it opens on that disk's
  // legacy backup page.
  if (bucketID == 0) {
    ShowConfiguration(1, 0, 0);
  } else {
    ShowConfiguration(11, bucketID, 0);
  }
}

void MonitorCommands::Restore(int bucketID) { ShowRestoreDialog(bucketID); }

void MonitorCommands::BackupGarbageCollection(int bucketID) {
  try {
    // The question comes before the manager is touched, so Cancel leaves the service uncalled.
    if (!host_.MessageBox(MonitorCommandHost::Box::kOkCancelQuestion, "Backup Vault Cleanup",
                          "Orvane automatically checks for expired data and removes it from your backup vault once a "
                          "week.\n\nWould you like to schedule an immediate cleanup?")) {
      return;
    }
    host_.Manager().StartBackupGarbageCollection(bucketID);
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnMenuBackupGC", "Error running backup cleanup", 2);
  }
}

void MonitorCommands::BackupOptimization(int bucketID) {
  try {
    if (!host_.MessageBox(MonitorCommandHost::Box::kOkCancelQuestion, "Backup Vault Optimization",
                          "Orvane will cleanup and optimize your backup vault to make it more efficient. This can "
                          "reduce the time it takes to run a backup job.\n\nPlease note that large backup vaults can "
                          "take a long time to optimize, and your entire backup database may need to be "
                          "reuploaded.\n\nAre you sure?")) {
      return;
    }
    host_.Manager().StartBackupOptimization(bucketID);
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::OnMenuBackupOptimization", "Error running backup cleanup", 2);
  }
}

void MonitorCommands::OpenWebInterface(int bucketID) {
  try {
    const CStr address = host_.Manager().GetWebAccessURLByBucketID(bucketID);
    // An empty address is turned into an exception so that it takes the same path as a failed
    // call: it is logged at level 3 and the browser is not started.
    if (address.IsEmpty()) OV_THROW_FORMAT(xInvalidBucketID, "Unable to get web access URL for bucketID=%d", bucketID);
    host_.OpenAddress(static_cast<const char*>(address));
  } catch (OVException& e) {
    ReportLogged(e, "OVMFrame::OnMenuOpenWebInterface", "Unable to get web access URL.", 3);
  }
}

void MonitorCommands::OpenNetworkDriveOrThrow(int bucketID) {
  GlobalConfig* config = host_.Configuration();
  // A missing configuration and an unknown bucketID both end as a null bucket and share one error.
  // These two assertion errors carry xAssertFailed, so OpenNetworkDrive logs them without a
  // dialog, while the xFailed ones below reach the user.
  BucketConfig* bucket = config != nullptr ? config->FindBucketByID(bucketID) : nullptr;
  if (bucket == nullptr) OV_THROW(xAssertFailed, "bucketConfig != NULL");
  if (!bucket->networkDrive.HasMountPoint(host_.Manager().GetPlatform())) {
    OV_THROW(xAssertFailed, "bucketConfig->networkDrive.IsEnabled(GetManager()->GetPlatform())");
  }
  const std::string path = static_cast<const char*>(bucket->networkDrive.GetMountPoint(host_.Manager().GetPlatform()));
  // The drive is the file system the service mounts at its mount path: an
  // empty folder there would open as if it were the disk.
  struct stat info {};
  // Checked before the mount test because stat leaves a reason in errno that can go into the
  // message, such as a folder that does not exist; the mount test only answers yes or no.
  if (::stat(path.c_str(), &info) != 0) {
    OV_THROW_FORMAT(xFailed, "The mount path %s cannot be reached: %s", path.c_str(), std::strerror(errno));
  }
  if (!port::IsMountPoint(path, nullptr)) {
    OV_THROW_FORMAT(xFailed, "The online disk is not mounted at %s: the drive is not connected.", path.c_str());
  }
  if (!host_.OpenFolder(path)) {
    OV_THROW_FORMAT(xFailed, "The file manager could not be started for %s.", path.c_str());
  }
}

void MonitorCommands::OpenNetworkDrive(int bucketID) {
  try {
    OpenNetworkDriveOrThrow(bucketID);
  } catch (OVException& e) {
    // What the system's opener says elsewhere, the user learns here: the
    // drive that is not there, with the reason.
    if (e.GetCode() == xFailed) host_.ShowException(e, "Error opening network drive");
    ReportShown(e, "OVMFrame::OnMenuOpenNetworkDrive", "Error opening network drive", 2);
  }
}

void MonitorCommands::RemapNetworkDrive(int bucketID) {
  try {
    host_.Manager().RemapDrive(bucketID);
  } catch (OVException& e) {
    // Logging comes first because it adds the location to the error before the dialog receives it.
    // Unlike with ReportShown, every OVException is shown here, whatever its code.
    ReportLogged(e, "OVMFrame::OnMenuRemapNetworkDrive", "Error remapping network drive", 3);
    host_.ShowException(e, "Error remapping network drive");
  }
}

void MonitorCommands::ExpireCache(int bucketID) {
  try {
    // The three cache commands share ExpireClearCache and differ in its last two arguments: 0 and
    // false here, 1 and true for directories, 2 and true for files. Only the file variant asks the
    // user first.
    host_.Manager().ExpireClearCache(bucketID, 0, false);
  } catch (OVException& e) {
    ReportLogged(e, "OVMFrame::OnMenuExpireCache", "Error", 2);
  }
}

void MonitorCommands::DeleteDirCache(int bucketID) {
  try {
    host_.Manager().ExpireClearCache(bucketID, 1, true);
  } catch (OVException& e) {
    ReportLogged(e, "OVMFrame::OnMenuDeleteDirCache", "Error", 2);
  }
}

void MonitorCommands::DeleteFileCache(int bucketID) {
  try {
    if (!host_.MessageBox(MonitorCommandHost::Box::kYesNo, "Remove cached files confirmation",
                          "This will remove all locally cached copies of your Orvane files. Your files will still be "
                          "available from the remote storage.\nAre you sure you want to continue?")) {
      return;
    }
    host_.Manager().ExpireClearCache(bucketID, 2, true);
  } catch (OVException& e) {
    ReportLogged(e, "OVMFrame::OnMenuDeleteFileCache", "Error", 2);
  }
}

// ---- Backup preview and legacy cleanup ------------------------------------------------

void MonitorCommands::StartBackupPreview(int bucketID, int backupJobID, int notifyParam) {
  StartBackupSearch(bucketID, backupJobID, notifyParam, "Backup Preview", "OVMFrame::OnMenuBackupPreview",
                    "Error starting backup preview");
}

void MonitorCommands::StartBackupCleanup(int bucketID, int backupJobID, int notifyParam) {
  StartBackupSearch(bucketID, backupJobID, notifyParam, "Backup Cleanup", "OVMFrame::OnMenuBackupCleanup",
                    "Error running backup cleanup");
}

void MonitorCommands::StartBackupSearch(int bucketID, int backupJobID, int notifyParam, const char* action,
                                        const char* where, const char* errorText) {
  try {
    // False is not an error: the service did not start the search because a backup is running. The
    // user is then told which action has to wait, and nothing is retried later.
    if (host_.Manager().StartBackupSearch(bucketID, backupJobID, notifyParam)) {
      host_.RequestFastEventPolling();
    } else {
      ShowBackupInProgress(action);
    }
  } catch (OVException& e) {
    ReportShown(e, where, errorText, 2);
  }
}

void MonitorCommands::ShowBackupInProgress(const char* action) {
  const std::string text =
      std::string("A backup is currently in progress. Please wait until it finishes or cancel it before running ") +
      action;
  host_.MessageBox(MonitorCommandHost::Box::kInformation, kBackupInProgress, text.c_str());
}

void MonitorCommands::OnPreviewSearchComplete(std::unique_ptr<BackupThreadSearchData> found,
                                              std::unique_ptr<DeletedFileList> deleted, int bucketID,
                                              int backupJobID) {
  // The job is needed again for RunBackup after the preview, so a search without one is refused
  // before any dialog opens.
  if (backupJobID == 0) OV_THROW(xAssertFailed, "backupJobId != ADHOC_BACKUPID");
  // A null list counts as an empty one, here and for found.
  const int deletedCount = deleted ? deleted->files.GetCount() : 0;
  const int foundCount = found ? found->fileList.GetCount() : 0;
  if (deletedCount > 0 || foundCount > 0) {
    // The dialog takes references, so empty lists take the place of a null one. With found null
    // and 3 deleted files the preview still opens, showing no files to back up and 3 deletions.
    BackupThreadSearchData noneFound(nullptr);
    DeletedFileList noneDeleted(bucketID, backupJobID);
    const int result = host_.Dialogs().RunBackupPreview(found ? *found : noneFound, deleted ? *deleted : noneDeleted);
    if (result == kDialogOk) {
      try {
        host_.Manager().RunBackup(bucketID, backupJobID);
      } catch (OVException& e) {
        // The connection can be gone by the time the user presses OK. That one case is dropped
        // quietly and no backup starts; other errors go to the caller.
        if (e.GetCode() != xManagerNotAvailable) throw;
      }
    }
  } else {
    host_.MessageBox(MonitorCommandHost::Box::kInformation, "Backup Preview Complete", "No files found for backup");
  }
}

void MonitorCommands::OnCleanupSearchComplete(std::unique_ptr<BackupThreadSearchData> found,
                                              std::unique_ptr<DeletedFileList> deleted) {
  // The cleanup works on the deleted files alone, so the other list is freed before the modal
  // dialog waits for the user.
  found.reset();
  if (deleted && deleted->files.GetCount() > 0) {
    if (host_.Dialogs().RunBackupCleanup(*deleted) != kDialogOk) return;
    bool started = false;
    try {
      // Ownership of the list passes to the call, so deleted must not be used after this line.
      started = host_.Manager().StartBackupCleanup(std::move(deleted));
    } catch (OVException& e) {
      // Not being connected ends the cleanup without a message. The return keeps started, still
      // false, from being taken for a running backup.
      if (e.GetCode() != xManagerNotAvailable) throw;
      return;
    }
    if (!started) ShowBackupInProgress("Backup Cleanup");
    return;
  }
  host_.MessageBox(MonitorCommandHost::Box::kInformation, "Cleanup Complete", "No files found for cleanup");
}

// ---- Configure dialog -------------------------------------------------------------------

void MonitorCommands::ShowConfiguration(int itemKind, int bucketID, int backupJobID) {
  GlobalConfig* config = host_.Configuration();
  if (configureOpen_ || config == nullptr) return;

  const std::string settingsPassword = static_cast<const char*>(config->GetSettingsPassword());
  // The prompt needs both the bit of value 8 and a password that is not empty. Flags of 12 with a
  // password ask for it (12 & 8 is 8), flags of 4 do not, and the bit without a password opens the
  // dialog directly. The password was copied beforehand, so the loop no longer touches config.
  if ((config->securityFlags.GetValue() & 8) != 0 && !settingsPassword.empty()) {
    // Repeats until the password matches or the user gives up; there is no limit on attempts. Any
    // result other than OK leaves without the dialog, and Clear first starts the set-up.
    for (;;) {
      std::string entered;
      const int result = host_.Dialogs().PromptConfigurePassword(entered);
      if (result != kDialogOk) {
        if (result == kDialogClear) host_.ClearConfigAndRunSetup();
        return;
      }
      if (entered == settingsPassword) break;
      host_.MessageBox(MonitorCommandHost::Box::kError, "Incorrect password",
                       "Sorry, that password is incorrect.  Please try again.");
    }
  }

  // While the dialog is open a second request does nothing.
  configureOpen_ = true;
  // Lowers the flag on every way out, also when an exception that is not an OVException leaves the
  // method; otherwise no later request could open the dialog.
  struct Closed {
    bool& open;
    ~Closed() { open = false; }
  } closed{configureOpen_};
  // Cancel is the starting value, so a dialog that could not be created or whose run failed skips
  // the saving and the follow-ups below.
  int result = kDialogCancel;
  std::unique_ptr<MonitorDialogFactory::ConfigureDialog> dialog;
  try {
    dialog = host_.Dialogs().CreateConfigureDialog(host_.Manager(), itemKind, bucketID, backupJobID);
    // Set before Run, because Run returns only when the dialog closes and ForwardConfiguration has
    // to find it in the meantime. It is a borrowed pointer; dialog keeps the ownership.
    openConfigure_ = dialog.get();
    result = dialog->Run();
    openConfigure_ = nullptr;
  } catch (OVException& e) {
    // Run may have thrown with the pointer set; it is cleared before anything is reported, so no
    // configuration is forwarded to a dialog that has ended.
    openConfigure_ = nullptr;
    ReportShown(e, "OVMFrame::ShowConfiguration", "Error while opening configuration dialog", 2);
  }
  if (result == kDialogOk && dialog) {
    try {
      // Run has returned but the object still holds the user's changes, so they are handed over
      // before the reset below.
      dialog->PersistConfigChanges();
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OVMFrame::ShowConfiguration");
      if (g_debugLevel >= 3) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error applying new configuration settings");
      }
      // Shown whatever the code, since the user pressed OK and would otherwise take the settings
      // as applied.
      host_.ShowException(e, "Error applying new configuration settings");
    }
  }
  // The dialog is destroyed and the flag lowered before the exit or the wizard starts. The guard
  // alone would do this only on return, and a ShowConfiguration call made from within the wizard
  // would be ignored.
  dialog.reset();
  configureOpen_ = false;
  if (result == kDialogExit) {
    host_.RequestExit();
  } else if (result == kDialogSetup) {
    host_.RunFirstTimeSetupWizard();
  }
}

void MonitorCommands::ForwardConfiguration(const GlobalConfig& configuration) {
  // Does nothing when no dialog is running.
  if (openConfigure_ != nullptr) openConfigure_->OnConfigurationChanged(configuration);
}

namespace {

MonitorDialogFactory::ConfigureDialogMaker& ConfigureDialogMakerSlot() {
  // Built on first use, so a maker registered during another file's static initialisation still
  // finds a constructed slot. It stays empty until one is set, and a later registration replaces
  // the earlier one.
  static MonitorDialogFactory::ConfigureDialogMaker maker;
  return maker;
}

}  // namespace

void MonitorDialogFactory::SetConfigureDialogMaker(ConfigureDialogMaker maker) {
  ConfigureDialogMakerSlot() = std::move(maker);
}

const MonitorDialogFactory::ConfigureDialogMaker& MonitorDialogFactory::GetConfigureDialogMaker() {
  return ConfigureDialogMakerSlot();
}

// ---- Restore -------------------------------------------------------------------------------

void MonitorCommands::ShowRestoreDialog(int bucketID) {
  std::string vaultId;  // empty: the disk's own files
  {
    // These first calls stand outside the try on purpose of the contract in the header: their
    // errors go to the caller. The block also frees both lists before the restore dialog runs.
    OVManagerProxy& manager = host_.Manager();
    std::unique_ptr<BackupVaultInfoList> vaults = manager.GetBackupVaultList(bucketID);
    std::unique_ptr<DirectoryList> root = manager.GetDirectoryListing(bucketID, "");
    // Without a vault there is nothing to choose between; vaultId stays empty and the disk's own
    // files are restored.
    if (vaults && vaults->GetCount() > 0) {
      std::string guid;
      // Optional information for the dialog: without a configuration or a matching disk the guid
      // is passed as an empty string.
      if (GlobalConfig* config = host_.Configuration()) {
        if (BucketConfig* bucket = config->FindBucketByID(bucketID)) {
          guid = static_cast<const char*>(bucket->blockBackupGUID.GetValue());
        }
      }
      bool diskChosen = false;
      std::string chosen;
      const bool diskHasFiles = root && root->GetCount() > 0;
      if (host_.Dialogs().ChooseRestoreSource(manager, bucketID, *vaults, diskHasFiles, guid, diskChosen, chosen) !=
          kDialogOk) {
        return;
      }
      // When the disk itself was chosen, chosen is ignored and vaultId stays empty, which is what
      // selects the legacy restore further down.
      if (!diskChosen) vaultId = chosen;
    }
  }
  try {
    std::unique_ptr<RestoreFileList> files;
    const int result = host_.Dialogs().RunRestore(host_.Manager(), bucketID, vaultId, files);
    // Covers Cancel, the -1 of a dialog that could not initialise, and OK without a file list.
    if (result != kDialogOk || !files) return;
    // The same vaultId that opened the dialog picks the service call, so the list always goes to
    // the kind of restore it was chosen from. Either call takes over the list.
    if (vaultId.empty()) {
      host_.Manager().StartLegacyRestore(bucketID, std::move(files));
    } else {
      host_.Manager().StartBlockBackupRestore(bucketID, vaultId.c_str(), std::move(files));
    }
  } catch (OVException& e) {
    ReportShown(e, "OVMFrame::ShowRestoreDialog", "Error displaying restore dialog", 2);
  }
}

void MonitorCommands::About() { host_.Dialogs().RunAbout(); }

// ---- Drive prerequisites ---------------------------------------------------------------------

void MonitorCommands::CheckDriveMappingSettings(GlobalConfig& config) {
  // Starts as true so that a missing connection, which is swallowed below, counts as "there may be
  // a drive" and the check goes on.
  bool anyMountPoint = true;
  try {
    anyMountPoint = HasMountPointForPlatform(config, host_.Manager().GetPlatform());
  } catch (OVException& e) {
    if (e.GetCode() != xManagerNotAvailable) throw;
  }
  if (!anyMountPoint) return;
  // The service's own file-system drives need nothing of the system.
  if (config.useFileSystemDriver.GetValue() && OVFS::IsDriverInstalled()) return;
  CheckWebClientLimits();
}

bool MonitorCommands::CheckWebClientLimits() {
  // The drives are FUSE mounts of the service here: no WebDAV client of the
  // system has limits to raise, so nothing is read, written or asked.
  return true;
}

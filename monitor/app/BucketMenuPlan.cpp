/*
 * Builds a disk's menu as plain data, in display order, from the features the disk allows and the
 * backup jobs it holds. PlanBucketMenu walks the sections from backup to network drive to cached
 * data, and the small builders above it make the items, separators and per-job submenus. The plan
 * only reads the configuration and runs no command; each item carries the command and job ID that
 * its user needs to act on it. The two label functions at the end work on text alone.
 */
#include "monitor/app/BucketMenuPlan.h"

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"

namespace {

MenuPlanItem Item(const char* label, MenuPlanItem::Command command, int jobID = 0) {
  MenuPlanItem item;
  item.label = label;
  item.command = command;
  item.backupJobID = jobID;
  return item;
}

MenuPlanItem Separator() {
  MenuPlanItem item;
  item.kind = MenuPlanItem::kSeparator;
  return item;
}

// "All Backup Jobs" (withAll) and one "Single Job: " item per job, or per
// file-by-file job (legacyOnly).
MenuPlanItem JobSubmenu(BucketConfig& bucket, const char* label, bool withAll, bool legacyOnly,
                        MenuPlanItem::Command command) {
  // The submenu's own command stays kNone; only its children carry the command and a job ID.
  MenuPlanItem submenu;
  submenu.kind = MenuPlanItem::kSubmenu;
  submenu.label = label;
  if (withAll) {
    // Job ID 0 stands for every job here, so a handler must not look it up as a single job.
    submenu.children.push_back(Item("All Backup Jobs", command, 0));
    submenu.children.push_back(Separator());
  }
  for (BackupJobConfig* j = bucket.backupJobs.GetFirst(); j != nullptr; j = bucket.backupJobs.GetNext(j)) {
    // Skipped jobs leave no trace in the submenu, so a caller passing legacyOnly should know that
    // at least one legacy job exists.
    if (legacyOnly && j->backupJobType.GetValue() != kBackupJobLegacy) continue;
    MenuPlanItem item = Item("", command, j->backupJobID.GetValue());
    item.label = std::string("Single Job: ") + static_cast<const char*>(j->jobName.GetValue());
    submenu.children.push_back(item);
  }
  return submenu;
}

}  // namespace

std::vector<MenuPlanItem> PlanBucketMenu(BucketConfig& bucket, int platform) {
  std::vector<MenuPlanItem> plan;
  const int jobs = bucket.backupJobs.GetCount();
  const bool backup = bucket.IsBackupAllowed();
  if (backup && jobs > 0) {
    // A single job needs no choice, so its ID is bound straight to plain items. With two or more,
    // the same labels become submenus.
    if (jobs == 1) {
      const int only = bucket.backupJobs.GetFirst()->backupJobID.GetValue();
      plan.push_back(Item("Start Backup Now", MenuPlanItem::kStartBackup, only));
      plan.push_back(Item("Backup Preview...", MenuPlanItem::kBackupPreview, only));
    } else {
      plan.push_back(JobSubmenu(bucket, "Start Backup Now", true, false, MenuPlanItem::kStartBackup));
      // No "All Backup Jobs" entry here: a preview is offered for one job at a time.
      plan.push_back(JobSubmenu(bucket, "Backup Preview...", false, false, MenuPlanItem::kBackupPreview));
    }
    plan.push_back(Item("Cancel Active Backup", MenuPlanItem::kCancelBackup));
  }
  if (backup && jobs == 0) plan.push_back(Item("Configure Automatic Backup...", MenuPlanItem::kConfigureBackup));
  if (backup) {
    // With backup allowed, one of the two branches above has already added an item, so this
    // separator never opens the menu.
    plan.push_back(Separator());
    plan.push_back(Item("Restore...", MenuPlanItem::kRestore));
    // Counting zero when legacy backup is not allowed hides the cleanup entry even if such jobs
    // are still configured.
    const int legacy = bucket.IsLegacyBackupAllowed() ? bucket.CountBackupJobsOfType(kBackupJobLegacy) : 0;
    if (legacy == 1) {
      // The one legacy job may sit anywhere among jobs of other types, so the whole list is
      // searched for its ID.
      for (BackupJobConfig* j = bucket.backupJobs.GetFirst(); j != nullptr; j = bucket.backupJobs.GetNext(j)) {
        if (j->backupJobType.GetValue() == kBackupJobLegacy) {
          plan.push_back(Item("Legacy Backup Cleanup...", MenuPlanItem::kLegacyCleanup, j->backupJobID.GetValue()));
        }
      }
    } else if (legacy >= 2) {
      plan.push_back(JobSubmenu(bucket, "Legacy Backup Cleanup", false, true, MenuPlanItem::kLegacyCleanup));
    }
    // Both vault entries depend on having a block backup job, and they carry job ID 0 because they
    // are not tied to one.
    if (bucket.CountBackupJobsOfType(kBackupJobBlock) > 0) {
      plan.push_back(Item("Backup Vault Cleanup...", MenuPlanItem::kVaultCleanup));
      plan.push_back(Item("Backup Vault Optimization...", MenuPlanItem::kVaultOptimization));
    }
  }
  if (bucket.IsNetworkDriveAllowed()) {
    plan.push_back(Separator());
    plan.push_back(Item("Open Local Web Interface", MenuPlanItem::kOpenWebInterface));
    // Opening and remapping need a mount point configured for this platform; the web interface
    // entry does not.
    if (bucket.networkDrive.HasMountPoint(platform)) {
      plan.push_back(Item("Open Network Drive", MenuPlanItem::kOpenNetworkDrive));
      plan.push_back(Item("Remap Network Drive", MenuPlanItem::kRemapNetworkDrive));
    }
  }
  // Either feature alone is enough for the cache entries, so a disk with sync but no network drive
  // still gets them.
  if (bucket.IsNetworkDriveAllowed() || bucket.IsSyncAllowed()) {
    plan.push_back(Separator());
    MenuPlanItem cached;
    cached.kind = MenuPlanItem::kSubmenu;
    cached.label = "Cached Data";
    cached.children = {Item("Expire Cached Data", MenuPlanItem::kExpireCache), Separator(),
                       Item("Remove Cached Directories", MenuPlanItem::kDeleteDirCache),
                       Item("Remove Cached Files", MenuPlanItem::kDeleteFileCache)};
    plan.push_back(cached);
  }
  return plan;
}

// "R&D" becomes "&R&&D": the first '&' marks the R as the access key and the doubled one shows as
// a single '&'.
std::string MenuBarLabel(const std::string& title) {
  std::string label = "&";
  for (char c : title) {
    if (c == '&') label += '&';
    label += c;
  }
  return label;
}

std::string BucketMenuTitle(const std::string& name, bool several) {
  return several ? "Online Disk: " + name : std::string("Online Disk");
}

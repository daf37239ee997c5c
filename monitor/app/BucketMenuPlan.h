// What one online disk's menu in the main window holds, apart from the
// toolkit: the items in order with their commands and jobs, from the disk's
// configuration. The window turns the plan into a menu and binds each
// command to the disk (and job).
//
// Thread rule: none; pure.
#pragma once

#include <string>
#include <vector>

class BucketConfig;

struct MenuPlanItem {
  enum Kind { kItem, kSeparator, kSubmenu };
  enum Command {
    kNone,
    kStartBackup,
    kBackupPreview,
    kCancelBackup,
    kConfigureBackup,
    kRestore,
    kLegacyCleanup,
    kVaultCleanup,
    kVaultOptimization,
    kOpenWebInterface,
    kOpenNetworkDrive,
    kRemapNetworkDrive,
    kExpireCache,
    kDeleteDirCache,
    kDeleteFileCache,
  };

  Kind kind = kItem;
  std::string label;
  Command command = kNone;
  int backupJobID = 0;  // 0: no job (or all jobs)
  std::vector<MenuPlanItem> children;
};

// The disk's menu for the manager's platform (its mount point decides the
// drive items).
std::vector<MenuPlanItem> PlanBucketMenu(BucketConfig& bucket, int platform);

// "Online Disk", with ": " and the disk's own name when there are several.
std::string BucketMenuTitle(const std::string& name, bool several);

// title as a menu bar label that Alt and its first letter open: '&' in the
// title doubled so that it shows as itself, "&" put in front.
std::string MenuBarLabel(const std::string& title);

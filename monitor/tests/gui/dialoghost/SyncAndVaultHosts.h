// The dialog host's entries for the sync folders panel ("syncfolders") and
// the backup vault usage dialog ("vaultstats").
#pragma once

#include <functional>
#include <memory>
#include <string>

class BucketConfig;
class GlobalConfig;
class OVManagerProxy;

// Whether name is one of these entries.
bool IsSyncOrVaultDialog(const std::string& name);

// Runs the entry name for disk (inside config) on a started toolkit and
// prints through say what it did. argument: the vault's GUID for
// "vaultstats" (null: the disk's first vault). The modal result.
int RunSyncOrVaultDialog(const std::string& name, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                         BucketConfig& disk, const char* argument, const std::function<void(const std::string&)>& say);

// The dialog host's entries for a backup job's schedule ("schedule": the
// schedule panel in a frame whose OK stores it, as the configure dialog's
// job page will) and its scripts ("scripts": the backup scripts dialog).
#pragma once

#include <functional>
#include <memory>
#include <string>

class BackupJobConfig;
class GlobalConfig;
class OVManagerProxy;

// Whether name is one of these entries.
bool IsJobHostDialog(const std::string& name);

// Runs the entry name for job (inside config) on a started toolkit; after
// OK the configuration goes back to the service (SetConfig) and "stored" is
// printed through say. The modal result.
int RunJobHostDialog(const std::string& name, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                     BackupJobConfig& job, const std::function<void(const std::string&)>& say);

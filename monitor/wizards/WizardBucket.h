// One online disk while a setup wizard works on it: an existing disk the
// user picked or a new one being created. The pages fill it step by step;
// it turns itself into the service's record of the disk, creates a new disk
// in storage, adds itself to the service's configuration and checks its
// password, all through the wizard's manager.
//
// Thread rule: GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/ConfigItem.h"
#include "config/OVConfiguration.h"
#include "disk/BackupVaultRecords.h"
#include "foundation/strings/CStr.h"

class FoundBucketInfo;
class OVMSetupWizard;

using BackupVaultInfoList = VaultRecordList<BackupVaultInfo>;

// Disabled feature bits and access bits of an online disk.
inline constexpr int kDisabledNetworkDrive = 1;
inline constexpr int kDisabledSync = 2;
inline constexpr int kDisabledLegacyBackup = 4;
inline constexpr int kDisabledBackup = 8;
inline constexpr int kAccessRead = 1;
inline constexpr int kAccessWrite = 2;
// The drive letter that means no drive.
inline constexpr const char* kDriveDisabled = "(Disabled)";

class WizardBucket {
 public:
  // Modes of ConfigureExistingBucket: the final one of Finish, and the
  // provisional one used while the wizard runs.
  static constexpr int kFinalMode = 1;
  static constexpr int kProvisionalMode = 0;

  explicit WizardBucket(OVMSetupWizard* wizard);
  virtual ~WizardBucket();
  WizardBucket(const WizardBucket&) = delete;
  WizardBucket& operator=(const WizardBucket&) = delete;

  bool IsBackupAllowed() const;
  bool WantsBackup() const { return backupJob != nullptr; }
  void SetBackupEnabled(bool on);
  bool WantsNetworkDrive() const { return networkDrive; }
  void SetNetworkDriveEnabled(bool on);
  bool WantsSync() const { return syncFolders != nullptr; }
  void SetSyncEnabled(bool on);
  BackupVaultInfoList* GetBackupVaults() const { return backupVaults.get(); }
  bool HasBackupVaults() const;
  void SetBucketInfo(const char* name, int access, int disabledFeatures, const char* password, int accountType,
                     const char* accessKey, int format);
  void SetFromFoundBucket(const FoundBucketInfo& found);
  void CopySyncFoldersTo(BucketConfig& config) const;

  // into (may be null) filled from this record; null when the record is
  // incomplete (no name, or an own Amazon account without access key).
  // The caller owns a new record.
  BucketConfig* BuildBucketConfig(BucketConfig* into, int mode);
  void RemoveFromConfiguration();
  int ConfigureExistingBucket(int mode);
  bool CreateNewBucket(const char* name);
  bool BucketNeedsPassword();

  OVMSetupWizard* wizard;
  int accountType = 3;
  CStr accessKey;
  CStr name;
  int access = kAccessRead | kAccessWrite;
  CStr password;
  CStr driveLetter;
  bool networkDrive = false;
  int cacheSize = 0;
  TamberStringArray legacyKeys{50, 25};
  bool passwordProtect = false;
  bool encryptFilenames = false;
  int format = 2;
  int location = 0;
  int bucketID = 0;
  int disabledFeatures = 0;
  bool newBackup = false;
  bool continueBackup = false;
  CStr continuedBackupGUID;
  // The last password check: its inputs and answer.
  bool checked = false;
  CStr checkedAccessKey;
  CStr checkedName;
  CStr checkedProxy;
  CStr checkedPassword;
  bool checkedNeedsPassword = false;
  std::unique_ptr<BucketConfig> config;
  std::unique_ptr<BackupJobConfig> backupJob;
  std::unique_ptr<ConfigList<BackupDirectoryConfig>> syncFolders;
  std::unique_ptr<BackupVaultInfoList> backupVaults;
};

// "That online disk name is already in use." and the Compatible form.
const char* BucketNameTakenText(int format);

// What the setup wizards ask of the service: the "mgr." calls of the pages,
// the online-disk records and the final step. The monitor hands the wizards
// its manager proxy through ProxyWizardManager; the wizards' tests give them
// a manager that answers from a script.
//
// Thread rule: GUI thread; every call blocks until the service answers.
#pragma once

#include <memory>

#include "monitor/dialogs/CredentialRepair.h"
#include "service/proxy/OVManagerProxy.h"

class BackupJobConfig;
class BucketConfig;
class CommonFolderList;
class GlobalConfig;
class TamberStringArray;

class WizardManager : public CredentialManager {
 public:
  // Takes the copy; throws what the service throws.
  virtual void Reconfigure(std::unique_ptr<GlobalConfig> config) = 0;
  virtual void Login(bool firstLogin) = 0;
  virtual void Startup() = 0;
  virtual int GetPlatform() = 0;
  virtual int GetWindowsVersion() = 0;
  virtual int GetMacVersion() = 0;
  // The new disk's id.
  virtual int AddBucket(std::unique_ptr<BucketConfig> bucket) = 0;
  virtual void RemoveBucket(int bucketID) = 0;
  virtual int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job) = 0;
  virtual std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int bucketID) = 0;
  virtual std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                                     const char* accessKey) = 0;
  virtual bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                    bool encryptFilenames, const TamberStringArray* legacyKeys) = 0;
  // The common folders of userSID as the service's backup selection knows
  // them (owned by the caller); throws what the service throws. Without a
  // service to ask: none.
  virtual std::unique_ptr<CommonFolderList> GetPlatformCommonFoldersList(const char* userSID);
  // The proxy itself, for the shared panels and dialogs that speak to the
  // service on their own (sync folders, backup selection, restore); null
  // when there is none.
  virtual OVManagerProxy* Proxy() { return nullptr; }
};

// The wizards' calls on the monitor's manager proxy.
class ProxyWizardManager : public WizardManager {
 public:
  explicit ProxyWizardManager(OVManagerProxy& proxy) : proxy_(proxy) {}

  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
  void SetConfig(std::unique_ptr<GlobalConfig> config) override;
  void SaveConfig(int allowUserInteraction) override;
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override;
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override;
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override;
  void Reconfigure(std::unique_ptr<GlobalConfig> config) override;
  void Login(bool firstLogin) override;
  void Startup() override;
  int GetPlatform() override;
  int GetWindowsVersion() override;
  int GetMacVersion() override;
  int AddBucket(std::unique_ptr<BucketConfig> bucket) override;
  void RemoveBucket(int bucketID) override;
  int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job) override;
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int bucketID) override;
  std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                             const char* accessKey) override;
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                            const TamberStringArray* legacyKeys) override;
  std::unique_ptr<CommonFolderList> GetPlatformCommonFoldersList(const char* userSID) override;
  OVManagerProxy* Proxy() override { return &proxy_; }

 private:
  OVManagerProxy& proxy_;
};

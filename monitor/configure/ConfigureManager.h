// What the configure dialog asks of the service: the wizards' calls and the
// few of its own (the online state, job and disk removal, the upgrade, the
// key manager's restart, the Lorvex test and the sub-account password). The
// monitor hands the dialog its manager proxy through ProxyConfigureManager;
// the dialog's tests give it a manager that records the calls.
//
// Thread rule: GUI thread, except GetBucketList, which the background lister
// calls on its own thread; every call blocks until the service answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backup/selection/IBackupJobOracle.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "monitor/wizards/WizardManager.h"
#include "net/TamberWebServices.h"

class DirectoryList;
class GenericConfiguration;

class ConfigureManager : public WizardManager {
 public:
  // "mgr.IsOnline"; never throws (a failure counts as offline).
  virtual bool IsOnline(bool useCache) = 0;
  virtual void RemoveBackupJob(int bucketID, int backupJobID) = 0;
  virtual void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                             bool encryptFilenames, bool deleteOld) = 0;
  virtual void RestartKeyManagerForBucketByID(int bucketID) = 0;
  virtual bool TestLorvexConnection() = 0;
  virtual bool UpdateSubAccount(const char* password) = 0;
  // The folders and files of path on online disk bucketID (owned by the
  // caller); through the proxy when there is one, else OVException
  // xNotImplemented. Throws what the service throws.
  virtual std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path);
  // "mgr.DeleteBucket": the disk's storage deleted (a background task for
  // the user's own Amazon account, the account service otherwise).
  virtual void DeleteBucket(int accountType, const char* name, const char* accessKey) = 0;
  // "mgr.CreateBackupVault" and "mgr.DeleteBackupVault"; throw what the
  // service throws.
  virtual void CreateBackupVault(int bucketID) = 0;
  virtual void DeleteBackupVault(int bucketID, const char* backupGUID) = 0;
  // The service's file counter over a copy of job ("bjo.Create"); throws.
  virtual std::unique_ptr<IBackupJobOracle> CreateBackupJobOracle(const BackupJobConfig& job) = 0;
};

// The dialog's calls on the monitor's manager proxy.
class ProxyConfigureManager : public ConfigureManager {
 public:
  explicit ProxyConfigureManager(OVManagerProxy& proxy) : proxy_(proxy), wizard_(proxy) {}

  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override { return wizard_.GetActiveConfiguration(); }
  void SetConfig(std::unique_ptr<GlobalConfig> config) override { wizard_.SetConfig(std::move(config)); }
  void SaveConfig(int how) override { wizard_.SaveConfig(how); }
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override {
    return wizard_.CheckBucketPassword(bucket, password);
  }
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    return wizard_.CheckAmazonS3Credentials(accessKey, secretKey);
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override { return wizard_.GetBucketList(); }
  void Reconfigure(std::unique_ptr<GlobalConfig> config) override { wizard_.Reconfigure(std::move(config)); }
  void Login(bool firstLogin) override { wizard_.Login(firstLogin); }
  void Startup() override { wizard_.Startup(); }
  int GetPlatform() override { return wizard_.GetPlatform(); }
  int GetWindowsVersion() override { return wizard_.GetWindowsVersion(); }
  int GetMacVersion() override { return wizard_.GetMacVersion(); }
  int AddBucket(std::unique_ptr<BucketConfig> bucket) override { return wizard_.AddBucket(std::move(bucket)); }
  void RemoveBucket(int bucketID) override { wizard_.RemoveBucket(bucketID); }
  int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job) override {
    return wizard_.AddBackupJob(bucketID, std::move(job));
  }
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int bucketID) override {
    return wizard_.GetBackupVaultList(bucketID);
  }
  std::unique_ptr<BucketConfig> CreateBucket(int bucketType, int accountType, const char* name, int location,
                                             const char* accessKey) override {
    return wizard_.CreateBucket(bucketType, accountType, name, location, accessKey);
  }
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                            const TamberStringArray* legacyKeys) override {
    return wizard_.ChangeBucketPassword(bucketID, oldPassword, password, encryptFilenames, legacyKeys);
  }

  bool IsOnline(bool useCache) override;
  void RemoveBackupJob(int bucketID, int backupJobID) override;
  void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                     bool deleteOld) override;
  void RestartKeyManagerForBucketByID(int bucketID) override;
  bool TestLorvexConnection() override;
  bool UpdateSubAccount(const char* password) override;
  OVManagerProxy* Proxy() override { return &proxy_; }
  void DeleteBucket(int accountType, const char* name, const char* accessKey) override;
  void CreateBackupVault(int bucketID) override;
  void DeleteBackupVault(int bucketID, const char* backupGUID) override;
  std::unique_ptr<IBackupJobOracle> CreateBackupJobOracle(const BackupJobConfig& job) override;

 private:
  OVManagerProxy& proxy_;
  ProxyWizardManager wizard_;
};

// What the dialog takes from the monitor application; tests leave the
// defaults (no settings store, nothing to wake, no configuration to erase).
struct ConfigureSettings {
  // The monitor's settings ("config2" window state, "config.advanced").
  GenericConfiguration* store = nullptr;
  // The maker's redirect host ("https://..." without a path) and the support
  // site's start page.
  std::string helpHost = "https://www.orvane.com";
  std::string supportSite = "https://support.orvane.com";
  // The account web services' host, HTTPS, without a path.
  std::string accountHost = "https://my.orvane.com";
  // Polls the service's events every 500 ms for a few ticks.
  std::function<void()> requestFastEventPolling;
  // Unmaps the drives and has the service erase its configuration; throws.
  std::function<void()> clearConfig;
  // Both desktop notifiers on or off.
  std::function<void(bool)> setNotificationsEnabled;
  // The program's folder holds the portable-mode marker "orvaneusb.txt".
  std::function<bool()> portableMode;
};
ConfigureSettings& GetConfigureSettings();

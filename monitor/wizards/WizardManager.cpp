#include "monitor/wizards/WizardManager.h"

#include "backup/selection/CommonFolderInfo.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "net/TamberWebServices.h"
#include "service/proxy/BackupSelectionProxy.h"

std::unique_ptr<CommonFolderList> WizardManager::GetPlatformCommonFoldersList(const char*) { return nullptr; }

std::unique_ptr<CommonFolderList> ProxyWizardManager::GetPlatformCommonFoldersList(const char* userSID) {
  // A controller made for the one question and deleted after it.
  std::unique_ptr<BackupSelectionProxy> selection = BackupSelectionProxy::Create();
  return std::unique_ptr<CommonFolderList>(selection->GetPlatformCommonFoldersList(userSID));
}

std::unique_ptr<GlobalConfig> ProxyWizardManager::GetActiveConfiguration() { return proxy_.GetActiveConfiguration(); }
void ProxyWizardManager::SetConfig(std::unique_ptr<GlobalConfig> config) { proxy_.SetConfig(std::move(config)); }
void ProxyWizardManager::SaveConfig(int allowUserInteraction) { proxy_.SaveConfig(allowUserInteraction); }
bool ProxyWizardManager::CheckBucketPassword(const BucketConfig& bucket, const char* password) {
  return proxy_.CheckBucketPassword(bucket, password);
}
bool ProxyWizardManager::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) {
  return proxy_.CheckAmazonS3Credentials(accessKey, secretKey);
}
std::unique_ptr<FoundBucketInfoList> ProxyWizardManager::GetBucketList() {
  std::unique_ptr<FoundBucketInfoList> list = proxy_.GetBucketList();
  return list ? std::move(list) : std::make_unique<FoundBucketInfoList>();
}
void ProxyWizardManager::Reconfigure(std::unique_ptr<GlobalConfig> config) { proxy_.Reconfigure(std::move(config)); }
void ProxyWizardManager::Login(bool firstLogin) { proxy_.Login(firstLogin); }
void ProxyWizardManager::Startup() { proxy_.Startup(); }
int ProxyWizardManager::GetPlatform() { return proxy_.GetPlatform(); }
int ProxyWizardManager::GetWindowsVersion() { return proxy_.GetWindowsVersion(); }
int ProxyWizardManager::GetMacVersion() { return proxy_.GetMacVersion(); }
int ProxyWizardManager::AddBucket(std::unique_ptr<BucketConfig> bucket) { return proxy_.AddBucket(std::move(bucket)); }
void ProxyWizardManager::RemoveBucket(int bucketID) { proxy_.RemoveBucket(bucketID); }
int ProxyWizardManager::AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job) {
  return proxy_.AddBackupJob(bucketID, std::move(job));
}
std::unique_ptr<BackupVaultInfoList> ProxyWizardManager::GetBackupVaultList(int bucketID) {
  return proxy_.GetBackupVaultList(bucketID);
}
std::unique_ptr<BucketConfig> ProxyWizardManager::CreateBucket(int bucketType, int accountType, const char* name,
                                                               int location, const char* accessKey) {
  return proxy_.CreateBucket(bucketType, accountType, name, location, accessKey);
}
bool ProxyWizardManager::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                              bool encryptFilenames, const TamberStringArray* legacyKeys) {
  return proxy_.ChangeBucketPassword(bucketID, oldPassword, password, encryptFilenames, legacyKeys);
}

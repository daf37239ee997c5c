#include "monitor/configure/ConfigureManager.h"

#include "foundation/errors/OVException.h"
#include "service/proxy/BackupSelectionProxy.h"

bool ProxyConfigureManager::IsOnline(bool useCache) {
  std::unique_ptr<OVException> failure;
  try {
    return proxy_.IsOnline(useCache, &failure);
  } catch (OVException&) {
    return false;
  }
}

void ProxyConfigureManager::RemoveBackupJob(int bucketID, int backupJobID) {
  proxy_.RemoveBackupJob(bucketID, backupJobID);
}

void ProxyConfigureManager::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                          bool encryptFilenames, bool deleteOld) {
  proxy_.UpgradeBucket(bucketID, name, highSecurity, password, encryptFilenames, deleteOld);
}

void ProxyConfigureManager::RestartKeyManagerForBucketByID(int bucketID) {
  proxy_.RestartKeyManagerForBucketByID(bucketID);
}

bool ProxyConfigureManager::TestLorvexConnection() { return proxy_.TestLorvexConnection(); }

bool ProxyConfigureManager::UpdateSubAccount(const char* password) { return proxy_.UpdateSubAccount(password); }

void ProxyConfigureManager::CreateBackupVault(int bucketID) { proxy_.CreateBackupVault(bucketID); }

void ProxyConfigureManager::DeleteBackupVault(int bucketID, const char* backupGUID) {
  proxy_.DeleteBackupVault(bucketID, backupGUID);
}

std::unique_ptr<IBackupJobOracle> ProxyConfigureManager::CreateBackupJobOracle(const BackupJobConfig& job) {
  return std::make_unique<BackupJobOracleProxy>(new BackupJobConfig(job, true));
}

ConfigureSettings& GetConfigureSettings() {
  static ConfigureSettings settings;
  return settings;
}

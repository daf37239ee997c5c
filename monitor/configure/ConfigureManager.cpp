/*
 * Carries the configure dialog's own requests over the manager proxy to the service, with the
 * wizards' calls forwarded separately through the wizard manager. The forwarding methods add no
 * handling of their own, so what the proxy throws reaches the calling page; IsOnline is the
 * exception and answers false instead. The settings object at the end is shared by the monitor,
 * which fills it, and the pages, which read it.
 */
#include "monitor/configure/ConfigureManager.h"

#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "service/proxy/BackupSelectionProxy.h"
#include "service/proxy/OVManagerProxy.h"

std::unique_ptr<DirectoryList> ConfigureManager::GetDirectoryListing(int bucketID, const char* path) {
  if (OVManagerProxy* proxy = Proxy()) return proxy->GetDirectoryListing(bucketID, path);
  throw OVException(xNotImplemented, __FILE__, __LINE__, "ConfigureManager::GetDirectoryListing", "xNotImplemented");
}

bool ProxyConfigureManager::IsOnline(bool useCache) {
  // Filled by the proxy and dropped unread, since the caller wants a plain yes or no.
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

void ProxyConfigureManager::DeleteBucket(int accountType, const char* name, const char* accessKey) {
  proxy_.DeleteBucket(accountType, name, accessKey);
}

void ProxyConfigureManager::CreateBackupVault(int bucketID) { proxy_.CreateBackupVault(bucketID); }

void ProxyConfigureManager::DeleteBackupVault(int bucketID, const char* backupGUID) {
  proxy_.DeleteBackupVault(bucketID, backupGUID);
}

std::unique_ptr<IBackupJobOracle> ProxyConfigureManager::CreateBackupJobOracle(const BackupJobConfig& job) {
  // The caller keeps job; the oracle proxy gets a heap copy made for it.
  return std::make_unique<BackupJobOracleProxy>(new BackupJobConfig(job, true));
}

ConfigureSettings& GetConfigureSettings() {
  // Built at the first call and then shared, so values set through the reference are seen by later
  // callers.
  static ConfigureSettings settings;
  return settings;
}

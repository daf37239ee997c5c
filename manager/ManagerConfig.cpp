// The manager's configuration operations: load, replace, change, save and
// delete the service configuration; add and remove online disks and jobs.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/system/TamberUsers.h"
#include "manager/AsyncDriveMapper.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "net/TamberOnlineCheck.h"
#include "sync/CloudSyncFsEventsMonitor.h"
#include "sync/SyncManager.h"
#include "sync/SyncUtil.h"
#include "sync/VigiloClientSingleton.h"

namespace {

std::mutex tempFolderLock;
// SQLite keeps the pointer of its temporary folder and may read it on any
// thread: every text it was given lives as long as the process.
std::deque<std::string> processTempFolders;

void PointSQLiteTempFolder(const CStr& cacheDirectory) {
  std::lock_guard<std::mutex> guard(tempFolderLock);
  std::string folder = static_cast<const char*>(cacheDirectory);
  folder += "temp";
  CreatePrivateDirectories(folder.c_str());
  if (!processTempFolders.empty() && processTempFolders.back() == folder) return;
  processTempFolders.push_back(folder);
  sqlite3_temp_directory = processTempFolders.back().data();
}

bool IsEmptyOrMissingFolder(const CStr& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(static_cast<const char*>(folder), error);
  if (error) return !std::filesystem::exists(static_cast<const char*>(folder), error);
  return it == std::filesystem::directory_iterator();
}

// Moves the files of source into target, folder by folder; names that begin
// with '.' stay (they are another program's). Failures of single files are
// left behind.
void MoveDirectoryTree(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_directories(target, error);
  for (std::filesystem::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path name = it->path().filename();
    const std::filesystem::path destination = target / name;
    std::error_code entryError;
    if (it->is_directory(entryError) && !it->is_symlink(entryError)) {
      if (name.string().rfind('.', 0) == 0) continue;
      MoveDirectoryTree(it->path(), destination);
      continue;
    }
    std::filesystem::remove(destination, entryError);
    std::filesystem::rename(it->path(), destination, entryError);
  }
}

void WriteRegistryFlag(const char* subKey, const char* valueName, bool on) {
  TRegistryKey key(HKEY_LOCAL_MACHINE, subKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key.IsOpen()) {
    // Created with its whole path: a machine store of this platform starts
    // without the "SOFTWARE" key.
    TRegistryKey machine(HKEY_LOCAL_MACHINE, nullptr, KEY_READ);
    if (!machine.CreateSubKey(subKey)) return;
    if (!key.Open(HKEY_LOCAL_MACHINE, subKey, KEY_SET_VALUE)) return;
  }
  key.SetString(valueName, on ? "1" : "0");
}

// The switches the file-manager extension reads before it offers to share a
// file: whether sharing is on, and per disk (named by its drive letter
// setting) whether the disk allows it. The key is written anew, so that the
// values of disks no longer configured go.
void WritePublicSharingKey(GlobalConfig& config) {
  static constexpr char kKey[] = "SOFTWARE\\Orvane\\PublicSharing";
  if (TRegistryKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ).IsOpen()) DeleteRegistryKey(HKEY_LOCAL_MACHINE, kKey);
  TRegistryKey machine(HKEY_LOCAL_MACHINE, nullptr, KEY_READ);
  if (!machine.CreateSubKey(kKey)) return;
  TRegistryKey key(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE);
  if (!key.IsOpen()) return;
  key.SetString("PublicSharingEnabled", config.publishConfig.publishActive.GetValue() ? "1" : "0");
  for (BucketConfig* bucket = config.buckets.GetFirst(); bucket != nullptr; bucket = config.buckets.GetNext(bucket)) {
    key.SetString(bucket->networkDrive.mapDrive.GetValue(), bucket->IsSharingAllowed() ? "1" : "0");
  }
}

// Settings whose change takes the disk's drive off and puts it back: where
// and how it is mounted, and which layer of the disk the mount serves.
bool NeedsRemap(const GlobalConfig& global, const BucketConfig& bucket) {
  return bucket.networkDrive.IsModified() || bucket.linuxAllowOthers.IsModified() ||
         bucket.asyncOperations.IsModified() || bucket.uploadDsstore.IsModified() ||
         bucket.localhostDriveMapping.IsModified() || global.useFileSystemDriver.IsModified() ||
         global.useFileSystemNetworkRedirector.IsModified();
}

std::atomic<uid_t> serviceOwner{static_cast<uid_t>(-1)};

}  // namespace

void OrvaneManager::SetServiceOwner(uid_t owner) {
  serviceOwner.store(owner);
  // Local deletions of sync go to the trash of the owner's desktop monitor
  // when one runs, so the engine asks about the owner's monitor.
  SyncUtil::SetMonitorOwner(owner);
  // The vault's backups read and its restores write with the owner's rights.
  SetServedAccount(static_cast<uint32>(owner));
}

uid_t OrvaneManager::GetServiceOwner() {
  const uid_t owner = serviceOwner.load();
  return owner != static_cast<uid_t>(-1) ? owner : geteuid();
}

CStr OrvaneManager::GetSettingsFileName() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return settingsFileName;
}

bool OrvaneManager::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                               const char* overrideConfigFilename) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  settingsFileName = overrideConfigFilename != nullptr && *overrideConfigFilename != 0 ? overrideConfigFilename
                                                                                       : kSettingsFileName;
  GlobalConfig* loaded = TamberConfigFile::LoadGlobalConfigFromFile(password, forceLoadOnProtectedKeyFailure,
                                                                    settingsFileName);
  if (loaded == nullptr) return false;
  SetConfig(loaded);
  return true;
}

void OrvaneManager::ApplyProcessSettings() {
  PointSQLiteTempFolder(globalConfig->cacheDirectory.GetValue());
  const CStr proxy = globalConfig->proxyServer.GetProxyURL();
  TamberOnlineCheck::Instance().SetProxyServer(proxy);
  VigiloClientSingleton::ApplyProxy(proxy);
  signer.SetProxyServer(*globalConfig);
  bandwidthLimiters[1].Configure(globalConfig->downloadLimit);
  bandwidthLimiters[0].Configure(globalConfig->uploadLimit);
  logger.SetLogDuration(globalConfig->logDuration.GetValue());
  CStr logs = globalConfig->cacheDirectory.GetValue();
  logs += "logs";
  logger.SetLogDirectory(logs);
  WritePublicSharingKey(*globalConfig);
}

void OrvaneManager::SetConfig(GlobalConfig* newConfig) {
  if (newConfig == nullptr) OV_THROW(xAssertFailed, "newConfig != NULL");
  std::unique_ptr<GlobalConfig> owned(newConfig);
  std::lock_guard<std::recursive_mutex> guard(lock);
  Shutdown();
  managerState = msStopped;
  owned->RemoveDisabledFeatures();
  globalConfig = std::move(owned);
  configured = true;
  ++configGeneration;
  ApplyProcessSettings();
}

bool OrvaneManager::IsAcceptableCacheDirectory(const CStr& newFolder, const CStr& oldFolder, CStr* why) {
  if (newFolder.IsEmpty()) {
    *why = "empty";
    return false;
  }
  if (newFolder == oldFolder) {
    *why = "unchanged";
    return false;
  }
  if (geteuid() == 0) {
    // The cache holds decrypted copies of every disk: a root service takes
    // only a real folder that no one but root and the owner can change.
    // Without its trailing '/', so that a link in its place is not followed.
    std::string path = static_cast<const char*>(newFolder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      *why = "not a folder";
      return false;
    }
    const uid_t owner = serviceOwner.load();
    if (info.st_uid != 0 && info.st_uid != owner) {
      *why = "owned by another account";
      return false;
    }
    if ((info.st_mode & S_IWOTH) != 0) {
      *why = "writable by others";
      return false;
    }
  }
  if (!IsEmptyOrMissingFolder(newFolder)) {
    *why = "not empty";
    return false;
  }
  return true;
}

void OrvaneManager::Reconfigure(GlobalConfig* newConfig) {
  std::unique_ptr<GlobalConfig> owned(newConfig);
  std::unique_lock<std::recursive_mutex> guard(lock);
  if (!(globalConfig != nullptr && managerState != msUnconfigured)) {
    OV_THROW(xAssertFailed, "globalConfig != NULL && managerState != msUnconfigured");
  }
  if (newConfig == nullptr) OV_THROW(xAssertFailed, "newConfig != NULL");
  owned->RemoveDisabledFeatures();
  previousConfig = std::move(globalConfig);
  globalConfig = std::move(owned);
  ++configGeneration;

  WriteRegistryFlag("SOFTWARE\\Orvane", "EnableIconOverlays", globalConfig->enableSyncOverlays.GetValue());
  WritePublicSharingKey(*globalConfig);
  if (globalConfig->proxyServer.IsModified()) {
    const CStr proxy = globalConfig->proxyServer.GetProxyURL();
    TamberOnlineCheck::Instance().SetProxyServer(proxy);
    TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
    VigiloClientSingleton::ApplyProxy(proxy);
    signer.SetProxyServer(*globalConfig);
  }
  if (globalConfig->downloadLimit.IsModified()) bandwidthLimiters[1].Configure(globalConfig->downloadLimit);
  if (globalConfig->uploadLimit.IsModified()) bandwidthLimiters[0].Configure(globalConfig->uploadLimit);
  if (globalConfig->logDuration.IsModified()) logger.SetLogDuration(globalConfig->logDuration.GetValue());

  if (globalConfig->cacheDirectory.IsModified() || globalConfig->loginAccount.IsModified()) {
    const bool wasStarted = managerState == msStarted;
    if (wasStarted) ShutdownBuckets();
    if (globalConfig->cacheDirectory.IsModified()) {
      const CStr newFolder = globalConfig->cacheDirectory.GetValue();
      const CStr oldFolder = previousConfig->cacheDirectory.GetValue();
      CStr why;
      if (IsAcceptableCacheDirectory(newFolder, oldFolder, &why)) {
        CStr logs = newFolder;
        logs += "logs";
        logger.SetLogDirectory(logs);
        MoveDirectoryTree(static_cast<const char*>(oldFolder), static_cast<const char*>(newFolder));
      } else {
        OV_DEBUG_PRINT(3, "Rejecting new cache directory setting: '%s'.  Reverting to old: '%s'. (%s)",
                       static_cast<const char*>(newFolder), static_cast<const char*>(oldFolder),
                       static_cast<const char*>(why));
        globalConfig->cacheDirectory.SetValue(oldFolder);
      }
    }
    if (wasStarted) {
      managerState = msStopped;
      const uint64 generation = configGeneration;
      try {
        // The login's exchange runs without the lock, as at start-up; a
        // configuration replaced meanwhile makes it fail (89).
        guard.unlock();
        Login(true);
        guard.lock();
        if (globalConfig == nullptr || configGeneration != generation) OV_THROW(xAssertFailed, "globalConfig");
        StartBuckets(true);
      } catch (OVException& e) {
        if (!guard.owns_lock()) guard.lock();
        OV_RETHROW(e);
      }
      managerState = msStarted;
    }
  } else {
    for (BucketConfig* bucket = globalConfig->buckets.GetFirst(); bucket != nullptr;
         bucket = globalConfig->buckets.GetNext(bucket)) {
      std::shared_ptr<BucketManager> running = FindBucketLocked(bucket->bucketID.GetValue());
      if (running == nullptr) continue;
      // The drive comes off before the disk changes: the mount serves the
      // layer the disk has now (the offline queue or the disk itself), which
      // a changed "asyncOperations" replaces, and the unmap must find it.
      const bool remap = NeedsRemap(*globalConfig, *bucket);
      if (remap) {
        QueueUnmapDrive(running);
        if (!driveMapper->WaitUntilIdle()) OV_DEBUG_PRINT(3, "Timed out while waiting to remap a network drive");
      }
      try {
        running->Reconfigure(bucket);
      } catch (OVException& e) {
        globalConfig->buckets.EndIteration();
        if (remap) driveMapper->Unlock();
        OV_RETHROW(e);
      }
      if (remap) {
        driveMapper->Unlock();
        QueueMapDrive(running);
      }
      // Its sync folders as they are now (watching again replaces them).
      if (changeMonitor != nullptr) {
        try {
          changeMonitor->StartWatching(bucket);
        } catch (OVException& e) {
          OV_REPORT_ERROR(3, 2, &e, "Unable to start watching bucket for remote changes.");
        }
      }
    }
    std::vector<int> gone;
    for (const std::shared_ptr<BucketManager>& running : buckets) {
      const int id = running->GetBucketConfig()->bucketID.GetValue();
      if (globalConfig->FindBucketByID(id) == nullptr) gone.push_back(id);
    }
    // Their records belong to the configuration just replaced: stop the
    // disks before anything deletes it.
    for (int id : gone) {
      if (std::shared_ptr<BucketManager> running = FindBucketLocked(id)) ShutdownBucket(std::move(running));
    }
  }
  RaiseConfigurationChanged();
}

void OrvaneManager::SaveConfig(int allowUserInteraction) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return;
  try {
    TamberConfigFile::SaveConfigToFile(settingsFileName, globalConfig.get(), allowUserInteraction);
  } catch (OVException& e) {
    if (e.GetCode() != 80) OV_REPORT_ERROR(3, 2, &e, "Failed to save configuration file");
  }
}

void OrvaneManager::DeleteConfig() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  try {
    const CStr path = TamberConfigFile::ResolveFileName(settingsFileName, kConfigLocationService, nullptr);
    if (unlink(path) != 0 && errno != ENOENT) {
      OV_THROW_FORMAT(xFileOpenFailed, "Unable to delete %s: %s", static_cast<const char*>(path), strerror(errno));
    }
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to delete configuration file");
  }
}

bool OrvaneManager::BackupConfig() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (settingsFileName.IsEmpty()) return true;
  try {
    TamberConfigFile::BackupConfigFile(settingsFileName);
    return true;
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Unable to backup configurationfile");
    return false;
  }
}

std::unique_ptr<GlobalConfig> OrvaneManager::GetActiveConfiguration() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return GetEmptyConfiguration();
  return std::make_unique<GlobalConfig>(*globalConfig, false);
}

std::unique_ptr<GlobalConfig> OrvaneManager::GetEmptyConfiguration() {
  auto config = std::make_unique<GlobalConfig>();
  if (delegate != nullptr) config->proxyServer.SetFromProxyURL(delegate->GetDefaultServerName());
  return config;
}

int OrvaneManager::AddBucket(BucketConfig* bucketConfig) {
  std::unique_ptr<BucketConfig> owned(bucketConfig);
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "NULL != globalConfig");
  globalConfig->AddBucket(owned.release());
  if (managerState == msStarted) {
    try {
      StartBucket(bucketConfig, true, true);
    } catch (OVException& e) {
      globalConfig->buckets.Remove(bucketConfig);
      delete bucketConfig;
      OV_RETHROW(e);
    }
  }
  RaiseConfigurationChanged();
  return bucketConfig->bucketID.GetValue();
}

void OrvaneManager::RemoveBucket(int bucketID, bool notify) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  if (std::shared_ptr<BucketManager> running = FindBucketLocked(bucketID)) {
    // What the caches hold of the disk is marked stale: a disk added again
    // checks a listing before it answers from it.
    running->ExpireClearCache(BucketManager::kBothCaches, false);
    ShutdownBucket(std::move(running));
  } else {
    OV_DEBUG_PRINT(3, "RemoveBucket() failed; bucketID=%d not found among %d online disks.", bucketID,
                   static_cast<int>(buckets.size()));
  }
  if (BucketConfig* record = globalConfig->FindBucketByID(bucketID)) {
    // Its folders sync no more: their databases go, so that the file
    // manager shows no sync state there.
    SyncManager::DeleteAllSyncDatabases(record);
    globalConfig->buckets.Remove(record);
    delete record;
  }
  if (notify) RaiseConfigurationChanged();
}

int OrvaneManager::AddBackupJob(int bucketID, BackupJobConfig* jobConfig) {
  std::unique_ptr<BackupJobConfig> owned(jobConfig);
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) OV_THROW(xAssertFailed, "bucket");
  const int id = bucket->AddBackupJob(owned.release());
  RaiseConfigurationChanged();
  return id;
}

void OrvaneManager::RemoveBackupJob(int bucketID, int backupJobID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) return;
  bucket->RemoveBackupJob(backupJobID);
  RaiseConfigurationChanged();
}

void OrvaneManager::EnableSync(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  globalConfig->enableSync.SetValue(enable);
  SaveConfig(1);
  for (const std::shared_ptr<BucketManager>& bucket : buckets) {
    if (enable)
      bucket->EnableSync();
    else
      bucket->DisableSync();
  }
}

bool OrvaneManager::IsSyncEnabled() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return globalConfig != nullptr && globalConfig->enableSync.GetValue();
}

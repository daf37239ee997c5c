// The manager's backup and restore operations: thin locked fronts that find
// the online disk by its bucketID and hand the request to its BucketManager.
#include <unistd.h>

#include <cstring>
#include <memory>

#include "backup/block/BackupStats.h"
#include "backup/block/RestoreFileList.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"

// Throws xAssertFailed out of the calling method when no configuration is loaded. It reads the
// member globalConfig directly, and each use comes after the lock is taken, so the check and the
// work that follows see the same configuration.
#define REQUIRE_CONFIGURATION() \
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig")

// FindBucketLocked takes no lock itself and is called with it held. The mutex is recursive, so
// code reached from here may lock it again on the same thread.
void OrvaneManager::RunBackup(int bucketID, int backupJobID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  // The monitor reports a run it asked for as started: a request that
  // starts nothing is a failure, not a quiet success.
  if (bucket == nullptr) OV_THROW_FORMAT(xBucketNotFound, "No running online disk has bucketID %d", bucketID);
  // A false result is reported as an unknown backupJobID, so the two errors tell a missing disk
  // from a missing job.
  if (!bucket->RunBackup(backupJobID)) {
    OV_THROW_FORMAT(xInvalidSettingsData, "The online disk has no backup job with backupJobID %d", backupJobID);
  }
}

void OrvaneManager::CancelBackupRestore(int bucketID, int backupJobID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  // Unlike RunBackup, an unknown bucketID is ignored here: there is nothing to cancel.
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->CancelBackupRestore(backupJobID);
}

void OrvaneManager::EnableAllBackups(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  for (const std::shared_ptr<BucketManager>& bucket : buckets) bucket->EnableAllBackups(enable);
}

// One disk with its backups off makes the answer false. With no running disks the loop finds
// nothing and the answer is true.
bool OrvaneManager::IsAllBackupsEnabled() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  for (const std::shared_ptr<BucketManager>& bucket : buckets) {
    if (!bucket->IsAllBackupsEnabled()) return false;
  }
  return true;
}

// The result reads the other way round from most methods here: false means a job was found and the
// outputs were written, true means there is none and they were left alone. Either output pointer
// may be null.
bool OrvaneManager::GetNextBackupJobInfo(int64* nextTime, CStr* jobName) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return true;
  BackupJobBase* candidate = nullptr;
  // One candidate passes through the disks in turn, so each sees the best job found before it. The
  // job is not owned here, so its time and name are read while the lock is still held.
  for (const std::shared_ptr<BucketManager>& bucket : buckets) bucket->FindNextBackupJob(candidate);
  if (candidate == nullptr || candidate->GetNextRun() <= 0) return true;
  if (nextTime != nullptr) *nextTime = candidate->GetNextRun();
  if (jobName != nullptr) *jobName = candidate->GetJobName();
  return false;
}

bool OrvaneManager::StartBackupSearch(int bucketID, int backupJobID, int32 notifyParam) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  // The manager's events object goes along with notifyParam. False covers both an unknown disk and
  // a disk that did not start the search.
  return bucket != nullptr && bucket->StartBackupSearch(backupJobID, events, notifyParam);
}

bool OrvaneManager::StartBackupCleanup(DeletedFileList* list) {
  // Ownership is taken before anything can throw, so a missing configuration or an unknown disk
  // still frees the list. The list must not be null, since its bucketID selects the disk. The &&
  // below releases it only once a disk is there to receive it.
  std::unique_ptr<DeletedFileList> owned(list);
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(owned->bucketID);
  return bucket != nullptr && bucket->StartBackupCleanup(owned.release());
}

bool OrvaneManager::StartBackupGarbageCollection(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  return bucket != nullptr && bucket->StartBackupGarbageCollection();
}

bool OrvaneManager::StartBackupOptimization(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  return bucket != nullptr && bucket->StartBackupOptimization();
}

BackupVaultInfoList* OrvaneManager::GetBackupVaultList(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  // An unknown disk gives a new empty list, not null, so callers can iterate and delete the result
  // in the same way in both cases.
  return bucket != nullptr ? bucket->GetBackupVaultList() : new BackupVaultInfoList();
}

TamberList<BackupInfo>* OrvaneManager::GetBackupList(int bucketID, const char* backupGUID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  return bucket != nullptr ? bucket->GetBackupList(backupGUID) : new TamberList<BackupInfo>();
}

DirectoryList* OrvaneManager::GetBackupDirectoryListing(int bucketID, const char* backupGUID, int32 backupID,
                                                        const char* path, bool includeDirectories, bool includeFiles) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) return new DirectoryList();
  return bucket->GetBackupDirectoryListing(backupGUID, backupID, path, includeDirectories, includeFiles);
}

void OrvaneManager::GetBackupDirectorySize(int bucketID, const char* backupGUID, int32 backupID, const char* path,
                                           bool includeSubdirs, int* fileCount, int64* totalSize) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) return;
  // The disk counts in 64 bits while the caller holds an int, so a local stands in between. It
  // starts from the caller's value, or from 0 when fileCount is null, and is copied back
  // afterwards. An unknown disk leaves both outputs as they were.
  int64 count = fileCount != nullptr ? *fileCount : 0;
  bucket->GetBackupDirectorySize(backupGUID, backupID, path, includeSubdirs, &count, totalSize);
  if (fileCount != nullptr) *fileCount = static_cast<int>(count);
}

DirectoryList* OrvaneManager::GetSnapshotDirectoryListing(int bucketID, const char* path, int64 snapshotTime) {
  if (path == nullptr) OV_THROW(xAssertFailed, "path");
  // The two reads of the store run without the lock, as GetDirectoryListing's.
  std::shared_ptr<BucketManager> bucket;
  CStr livePath;
  CStr archivePath;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    REQUIRE_CONFIGURATION();
    bucket = FindBucketLocked(bucketID);
    if (bucket == nullptr) return new DirectoryList();
    const CStr root = bucket->GetBucketConfig()->archivePath.GetValue();
    if (root.IsEmpty()) OV_THROW(xAssertFailed, "archivePathLen > 0");
    // The caller may name a folder by its live path or by its archive path, and both forms are
    // derived here. With root "/old", the path "/old/docs" gives live "/docs" and archive
    // "/old/docs", while "docs" gives live "docs" and archive "/old/docs". An empty path gives the
    // root itself, with no slash added.
    if (std::strncmp(path, root, root.Len()) == 0) {
      archivePath = path;
      livePath = path + root.Len();
    } else {
      archivePath = root;
      if (*path != 0 && *path != '/') archivePath += "/";
      archivePath += path;
      livePath = path;
    }
  }
  // The shared_ptr keeps the BucketManager alive although the lock is gone and the disk may be
  // removed meanwhile. A null listing, here or for the archive, counts as empty.
  std::unique_ptr<DirectoryList> live(bucket->GetDirectoryListing(livePath));
  if (live == nullptr) live = std::make_unique<DirectoryList>();
  live->FilterForSnapshotTime(snapshotTime);
  std::unique_ptr<DirectoryList> archived(bucket->GetDirectoryListing(archivePath));
  if (archived != nullptr) {
    archived->FilterForSnapshotTime(snapshotTime);
    for (DirectoryEntry* entry = archived->GetFirst(); entry != nullptr; entry = archived->GetNext(entry)) {
      // The archived list keeps its own entries and is destroyed on return, so the merged list
      // needs copies.
      live->AddCopy(entry);
    }
  }
  // This comes after both filters and the merge. Choosing the newest version first could keep one
  // later than snapshotTime and lose the version that was current then.
  live->KeepNewestVersions();
  return live.release();
}

int OrvaneManager::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  // An unknown disk gives -1.
  return bucket != nullptr ? bucket->OpenBackupVaultForRestore(backupGUID, openIfNotPresent) : -1;
}

void OrvaneManager::StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* list) {
  // Owned from the first line, so the list is freed if the configuration check throws or no disk
  // matches. An unknown bucketID starts nothing and reports no error.
  std::unique_ptr<RestoreFileList> owned(list);
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) {
    bucket->StartBlockBackupRestore(backupGUID, owned.release());
  }
}

void OrvaneManager::StartLegacyRestore(int bucketID, RestoreFileList* list) {
  std::unique_ptr<RestoreFileList> owned(list);
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) {
    // A root service writes the restored files as the account it serves
    // (none named: root serves itself); any other writes as itself.
    CStr owner;
    // A served uid of -1 means no account is named. For uid 1000 the owner becomes
    // "S-1-22-1-1000", the SID form Samba uses for Unix users; in the other cases owner stays
    // empty.
    const uid_t served = GetServiceOwner();
    if (geteuid() == 0 && served != static_cast<uid_t>(-1) && served != 0) {
      owner = CStr::FromFormat("S-1-22-1-%u", static_cast<unsigned>(served));
    }
    bucket->StartLegacyRestore(owned.release(), owner);
  }
}

void OrvaneManager::CreateBackupVault(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  REQUIRE_CONFIGURATION();
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) return;
  bucket->CreateBackupVault();
  // Raised only after the vault was created: an unknown disk returns earlier, and an exception
  // skips it.
  RaiseConfigurationChanged();
}

void OrvaneManager::DeleteBackupVault(int bucketID, const char* backupGUID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->DeleteBackupVault(backupGUID);
}

bool OrvaneManager::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                          BackupStats* stats) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  // An unknown disk answers true and leaves stats untouched.
  return bucket == nullptr || bucket->AsyncQueryBackupStats(backupGUID, startNewQuery, stats);
}

CStr OrvaneManager::SerializeBackupVaultList(const char* elementName, BackupVaultInfoList& list) {
  CStr text = CStr::FromFormat("<%s>", elementName);
  for (BackupVaultInfo* v = list.GetFirst(); v != nullptr; v = list.GetNext(v)) {
    // The casts are needed because a variable argument list cannot convert a string object to a
    // pointer. The encoded temporaries live until the whole statement ends, so the pointers stay
    // valid during formatting. Values go through XMLEncode, but elementName is written as given
    // and must be a valid XML name.
    text += CStr::FromFormat(
        "<backupVaultInfo backupGUID='%s' configGUID='%s' machineID='%s' computerName='%s' timeStamp='%d' />",
        static_cast<const char*>(XMLEncode(v->backupGUID)), static_cast<const char*>(XMLEncode(v->configGUID)),
        static_cast<const char*>(XMLEncode(v->machineID)), static_cast<const char*>(XMLEncode(v->computerName)),
        v->timeStamp);
  }
  text += CStr::FromFormat("</%s>", elementName);
  return text;
}

CStr OrvaneManager::SerializeBackupList(const char* elementName, TamberList<BackupInfo>& list) {
  CStr text = CStr::FromFormat("<%s>", elementName);
  for (BackupInfo* b = list.GetFirst(); b != nullptr; b = list.GetNext(b)) {
    // The cast makes the argument match %d, which reads an int.
    text += CStr::FromFormat("<backupInfo backupID='%d' startTime='%d' />", b->backupID,
                             static_cast<int32>(b->startTime));
  }
  text += CStr::FromFormat("</%s>", elementName);
  return text;
}

// The file is compiled in a group with others: its macros end here.
#undef REQUIRE_CONFIGURATION

#include "sync/SyncJob.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include "backup/block/RestoreFileList.h"
#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Threads.h"
#include "foundation/port/Volumes.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "sync/ISyncJobHost.h"
#include "sync/QueuedSyncOperation.h"
#include "sync/SyncDB.h"
#include "sync/SyncDirectorySearch.h"
#include "sync/SyncLogic.h"
#include "sync/SyncSearchData.h"
#include "sync/SyncUtil.h"

namespace {

using LegacyBackupSyncUtilities::UploadSource;

const char* Text(const CStr& s) { return static_cast<const char*>(s); }

CStr Join(const char* folder, const char* name) {
  CStr out(folder);
  if (!out.EndsWithChar('/')) out.AppendChar('/');
  out += name;
  return out;
}

// The remote path of a name inside a remote folder ("" is the disk's root).
CStr JoinRemote(const char* folder, const char* name) {
  CStr out(folder);
  out.AppendChar('/');
  out += name;
  return out;
}

// Up to the last '/'; "" when there is none or it is the first byte.
CStr ParentOf(const char* path) {
  const char* last = std::strrchr(path, '/');
  CStr out;
  if (last != nullptr && last != path) out.AppendBytes(path, static_cast<int>(last - path));
  if (last == path && path[1] != 0) out = "/";
  return out;
}

// Local paths: the parent of "/a" is "/".
CStr LocalParentOf(const char* path) {
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) return CStr();
  if (last == path) return CStr("/");
  CStr out;
  out.AppendBytes(path, static_cast<int>(last - path));
  return out;
}

CStr WithoutTrailingSlash(const char* path) {
  CStr out(path != nullptr ? path : "");
  while (out.Len() > 1 && out.EndsWithChar('/')) out.Truncate(out.Len() - 1);
  return out;
}

CStr RemoteWithoutTrailingSlash(const char* path) {
  CStr out(path != nullptr ? path : "");
  while (out.EndsWithChar('/')) out.Truncate(out.Len() - 1);
  return out;
}

bool LocalEntryExists(const char* path) {
  struct stat info {};
  return lstat(path, &info) == 0;
}

bool IsLocalDirectory(const char* path) {
  struct stat info {};
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A remote entry's modification time: its "mtime", else its listed time;
// never below 1 for an entry that exists.
int64 RemoteTime(const DirectoryEntry* entry) {
  const int64 t = entry->GetModifiedTimeAttr(entry->modifiedTime);
  return t < 1 ? 1 : t;
}

bool HasCode(const OVException& e, int code) { return e.FindCode(code) != nullptr; }

// Adds the wall time of its scope to a total of the scan's profile.
class ScopeTimer {
 public:
  explicit ScopeTimer(double& total) : total(total), began(std::chrono::steady_clock::now()) {}
  ~ScopeTimer() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); }
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  double& total;
  const std::chrono::steady_clock::time_point began;
};

// The entries of a listing in its order, walked to the end.
std::vector<DirectoryEntry*> EntriesOf(DirectoryList* listing) {
  std::vector<DirectoryEntry*> all;
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) all.push_back(e);
  return all;
}

// Every mount point of this process's view, the system's own included:
// removable volumes are often mounted below /run, which the backup
// selection's list of volumes leaves out.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  for (const port::MountInfoEntry& entry : port::ReadMountInfo()) points.push_back(entry.mountPoint);
  return points;
}

// The mount point whose file system holds path: the longest mount point
// that is path or one of its ancestors.
std::string MountPointOf(const char* path) {
  std::string best = "/";
  const std::string p(path);
  for (const std::string& m : MountPoints()) {
    if (m.size() <= best.size()) continue;
    if (p == m || (p.size() > m.size() && p.compare(0, m.size(), m) == 0 && p[m.size()] == '/')) best = m;
  }
  return best;
}

bool IsMounted(const std::string& mountPoint) { return mountPoint == "/" || port::IsMountPoint(mountPoint, nullptr); }

// The owner of path or of its nearest existing ancestor; -1 when none.
int64 OwnerOfNearest(const char* path) {
  CStr p(path);
  while (p.NotEmpty()) {
    struct stat info {};
    if (stat(p, &info) == 0) return static_cast<int64>(info.st_uid);
    if (p.Equals("/")) break;
    p = LocalParentOf(p);
  }
  return -1;
}

// The owner's rights for local work outside the database's own scope (the
// database may not be open yet). Refused rights fail the pass: nothing may be
// written with the service's rights in a folder the owner controls.
class OwnerAccess {
 public:
  explicit OwnerAccess(const CStr& ownerSID) : access(ownerSID.IsEmpty() ? nullptr : Text(ownerSID)) {
    if (access.Refused()) {
      OV_THROW_FORMAT(xAccessDenied, "Sync: Could not act for the sync folder's owner %s", Text(ownerSID));
    }
  }

 private:
  ScopedUserFileAccess access;
};

}  // namespace

// The remote listings the walk is about to need. Request and Take run on the
// pass's thread; a listing that failed or was never asked for is left to
// the caller's own attempt, so errors and retries keep their usual course.
class SyncJob::ListingPrefetch {
 public:
  ListingPrefetch(SyncJob& job, int workers) : job(job), workers(workers) {}
  ~ListingPrefetch() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      queue.clear();
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }
  ListingPrefetch(const ListingPrefetch&) = delete;
  ListingPrefetch& operator=(const ListingPrefetch&) = delete;

  void Request(const char* remoteFolder) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      const std::string key(remoteFolder);
      if (slots.count(key) != 0) return;
      slots[key];
      queue.push_back(key);
      if (static_cast<int>(threads.size()) < workers) threads.emplace_back([this] { Work(); });
    }
    wake.notify_one();
  }

  // The listing fetched for remoteFolder (the caller owns it), or null when
  // it was not asked for or its fetch failed.
  DirectoryList* Take(const char* remoteFolder) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto slot = slots.find(remoteFolder);
    if (slot == slots.end()) return nullptr;
    if (!slot->second.started) {
      // Not begun yet: the caller lists it now rather than wait in line.
      queue.erase(std::remove(queue.begin(), queue.end(), slot->first), queue.end());
      slots.erase(slot);
      return nullptr;
    }
    fetched.wait(lock, [&] { return slot->second.finished; });
    DirectoryList* listing = slot->second.listing.release();
    slots.erase(slot);
    return listing;
  }

 private:
  struct Slot {
    bool started = false;
    bool finished = false;
    std::unique_ptr<DirectoryList> listing;
  };

  void Work() {
    for (;;) {
      std::string folder;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        folder = queue.front();
        queue.pop_front();
        slots[folder].started = true;
      }
      std::unique_ptr<DirectoryList> listing;
      if (!job.IsCancelled()) {
        try {
          listing.reset(job.disk->GetDirectoryListing(folder.c_str(), nullptr));
        } catch (OVException&) {
          // The walk asks again and reports what it gets.
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[folder];
        slot.listing = std::move(listing);
        slot.finished = true;
      }
      fetched.notify_all();
    }
  }

  SyncJob& job;
  const int workers;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable fetched;
  std::map<std::string, Slot> slots;
  std::deque<std::string> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

SyncJob::SyncJob(QueuedSyncOperation* activeOperation, ISyncJobHost* host)
    : activeOperation(activeOperation),
      host(host),
      disk(activeOperation->disk),
      config(activeOperation->config.get()),
      db(std::make_unique<SyncDB>(false)),
      downloads(std::make_unique<RestoreFileList>()) {
  const BucketConfig* bucket = disk != nullptr ? disk->GetBucketConfig() : nullptr;
  if (bucket != nullptr) retryCount = std::max(0, static_cast<int>(bucket->retryCount.GetValue()));
  localRoot = WithoutTrailingSlash(config->directoryName.GetValue());
  remoteRoot = RemoteWithoutTrailingSlash(config->basePath.GetValue());
  passLocalRoot = localRoot;
  passRemoteRoot = remoteRoot;
  const SyncFileSystemEvent* event = activeOperation->fileSystemEvent.get();
  recursivePass = event == nullptr || event->recursive != 0;
}

SyncJob::~SyncJob() {
  listings.reset();
  if (db->IsOpen()) db->Close();
}

int64 SyncJob::Now() const {
  if (!clock_) return GetCurrentUnixTime();
  std::lock_guard<std::mutex> lock(seamMutex_);
  return clock_();
}

void SyncJob::Sleep(int milliseconds) const {
  if (sleeper_) {
    std::lock_guard<std::mutex> lock(seamMutex_);
    sleeper_(milliseconds);
  } else {
    port::SleepMilliseconds(milliseconds);
  }
}

bool SyncJob::IsCancelled() const { return activeOperation->IsCancelRequested(); }

// ---- The pass -------------------------------------------------------------------

void SyncJob::Run() {
  try {
    InitializeUserCredentials();
    SanityCheckBasePaths();
    {
      OwnerAccess access(ownerSID);
      caseSensitive = IsCaseSensitiveFileSystem(localRoot);
    }
    InitializeDb();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  try {
    ScanAndSync();
    CleanupDb(!IsCancelled());
  } catch (OVException& e) {
    try {
      CleanupDb(false);
    } catch (OVException& inner) {
      OV_REPORT_ERROR(3, 2, &inner, "Sync: Failed to clean up the database of %s", Text(localRoot));
    }
    OV_RETHROW(e);
  }
  RecordRootVolume();
}

void SyncJob::InitializeUserCredentials() {
  ownerSID = activeOperation->ownerSID;
  // Only a service running as root acts for someone else; any other process
  // writes with its own rights anyway.
  if (geteuid() != 0) {
    ownerSID.Empty();
    return;
  }
  if (ownerSID.IsEmpty()) {
    const int64 owner = OwnerOfNearest(localRoot);
    if (owner > 0) ownerSID = CStr::FromFormat("S-1-22-1-%lld", static_cast<long long>(owner));
  }
  db->SetOwner(ownerSID);
}

void SyncJob::CheckRootVolume() {
  // A root whose file system was unmounted is missing, or is an empty mount
  // point folder: taking either for a fresh sync folder would give it a new
  // database, after which a mirror to the disk empties the online folder.
  const CStr recorded = host->GetRootVolume(localRoot);
  if (recorded.NotEmpty() && !IsMounted(Text(recorded))) {
    OV_THROW_FORMAT(xDriveNotFound, "Sync folder \"%s\" is not available", Text(localRoot));
  }
}

void SyncJob::RecordRootVolume() {
  host->SetRootVolume(localRoot, MountPointOf(localRoot).c_str());
}

void SyncJob::SanityCheckBasePaths() {
  CheckRootVolume();
  if (!IsLocalDirectory(localRoot)) {
    if (!IsPathOnExistingVolume(localRoot)) {
      OV_THROW_FORMAT(xDriveNotFound, "Sync folder \"%s\" is not available", Text(localRoot));
    }
  }
  if (!disk->PathExists(remoteRoot)) {
    LegacyBackupSyncUtilities::CreateDirectoryRecursive(disk, localRoot, remoteRoot, 0);
    // The database described a remote folder that is gone: start afresh, so
    // that every path is decided as never synced.
    host->DeleteSyncDatabaseFromFolder(localRoot);
  }
  if (!IsLocalDirectory(localRoot)) {
    bool created;
    {
      OwnerAccess access(ownerSID);
      created = CreateDirectories(localRoot);
    }
    if (!created) OV_THROW_FORMAT(xCreateDirectoryFailed, "Could not create sync folder \"%s\"", Text(localRoot));
  }
  const SyncFileSystemEvent* event = activeOperation->fileSystemEvent.get();
  if (event == nullptr) return;
  CStr eventLocal = WithoutTrailingSlash(event->localPath);
  CStr eventRemote = RemoteWithoutTrailingSlash(event->remotePath);
  // An event outside the folder's roots covers the whole folder.
  if (!SyncUtil::IsPathUnderLocalRoot(localRoot, eventLocal, false) ||
      !(eventRemote.Equals(remoteRoot) ||
        (eventRemote.StartsWith(remoteRoot) && eventRemote[remoteRoot.Len()] == '/'))) {
    return;
  }
  while (!disk->PathExists(eventRemote) || !IsLocalDirectory(eventLocal)) {
    if (eventRemote.Len() <= remoteRoot.Len() || eventLocal.Len() <= localRoot.Len()) break;
    eventRemote = ParentOf(eventRemote);
    eventLocal = LocalParentOf(eventLocal);
  }
  if (eventRemote.Len() <= remoteRoot.Len() || eventLocal.Len() <= localRoot.Len()) {
    eventRemote = remoteRoot;
    eventLocal = localRoot;
  }
  passLocalRoot = eventLocal;
  passRemoteRoot = eventRemote;
}

void SyncJob::InitializeDb() {
  OpenSyncDb();
  db->DeleteMeta(SyncDB::kMetaDeleteAsap);
  db->NextJobIds();
}

void SyncJob::OpenSyncDb() {
  const CStr path = SyncDB::PathInFolder(localRoot);
  if (activeOperation->resetDatabase) {
    OwnerAccess access(ownerSID);
    for (const char* suffix : {"-journal", "-shm", "-wal"}) {
      CStr companion(path);
      companion += suffix;
      UnlinkUTF8(companion);
    }
    if (LocalEntryExists(path) && UnlinkUTF8(path) != 0) {
      SyncDB other(false);
      try {
        other.Open(path);
      } catch (OVException&) {
      }
      if (!other.IsOpen()) OV_THROW_FORMAT(xDatabaseCantOpen, "Unable to open sync database: %s", Text(path));
      other.DeleteAll();
      other.Close();
    }
  }
  for (int attempt = 1;; ++attempt) {
    try {
      // Open refuses a file that is damaged or holds anything but the
      // engine's own tables: it lies in a folder its user controls.
      db->Open(path);
      return;
    } catch (OVException& e) {
      if (e.GetCode() == xDatabaseCantOpen || e.GetCode() == xAccessDenied || attempt >= 3) OV_RETHROW(e);
      OV_REPORT_ERROR(3, 2, &e, "Sync: Failed to open the database. Trying to recreate...");
      if (db->IsOpen()) db->Close();
      // Set aside, never deleted: the file may be all that tells what
      // happened to it.
      CStr aside;
      {
        OwnerAccess access(ownerSID);
        if (!SyncDB::SetAside(path, &aside)) OV_RETHROW(e);
      }
      if (aside.NotEmpty()) OV_DEBUG_PRINT(3, "Sync: Database %s set aside as %s", Text(path), Text(aside));
    }
  }
}

void SyncJob::ScanAndSync() {
  EnableBackupPrivileges();
  LogSyncTrigger();
  activeOperation->jobBytes = 0;
  activeOperation->maxProgress = 0;
  bool scanned;
  db->BeginTransactionWithRetry();
  try {
    scanned = LoadSearchAndDeleteData();
  } catch (OVException& e) {
    listings.reset();
    heldListings.clear();
    db->CommitTransactionWithRetry();
    OV_RETHROW(e);
  }
  // Its workers are done with: listings the walk did not take go too.
  listings.reset();
  heldListings.clear();
  db->CommitTransactionWithRetry();
  if (!scanned) return;
  try {
    DumpSyncPlan();
    if (filesInProgressChanged) RefreshFolderIcons();
    RunSyncAddUpdate();
    if (!IsCancelled()) {
      RestoreTask task(disk);
      task.SetFileOwner(ownerSID);
      task.RestoreFiles(downloads.release(), activeOperation);
    }
    if (!IsCancelled()) DeleteRemoteFiles();
    if (!IsCancelled()) DeleteLocalFiles();
    if (filesInProgressChanged) RefreshFolderIcons();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void SyncJob::CleanupDb(bool complete) {
  if (!db->IsOpen()) return;
  try {
    db->DeleteFilesInProgress();
    db->CleanupFileAndDirectoryExclusions(passLocalRoot);
    if (complete) db->CleanupFileAndDirectoryFiles(passLocalRoot);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void SyncJob::RefreshFolderIcons() {
  if (activeOperation->fileSystemEvent == nullptr) {
    host->FileSync(localRoot, 1, 1);
    return;
  }
  CStr path = passLocalRoot;
  while (path.NotEmpty() && path.Len() >= localRoot.Len()) {
    host->FileSync(path, 1, 1);
    if (path.Equals("/")) break;
    path = LocalParentOf(path);
  }
}

void SyncJob::LogSyncTrigger() {
  const SyncFileSystemEvent* event = activeOperation->fileSystemEvent.get();
  if (event == nullptr) {
    OV_DEBUG_PRINT(5, "Sync: Application initiated");
    OV_DEBUG_PRINT(5, "       Local: %s", Text(localRoot));
    OV_DEBUG_PRINT(5, "      Remote: %s", Text(remoteRoot));
    return;
  }
  static const char* const kSides[] = {"don't know", "local", "remote"};
  static const char* const kKinds[] = {"don't know", "folder", "file"};
  static const char* const kActions[] = {"don't know", "changed", "deleted", "renamed", "created"};
  const auto pick = [](const char* const* names, int count, int value) {
    return value >= 0 && value < count ? names[value] : names[0];
  };
  OV_DEBUG_PRINT(5, "Sync: The OS said %s %s %s", pick(kSides, 3, event->side), pick(kKinds, 3, event->fse),
                 pick(kActions, 5, event->action));
  OV_DEBUG_PRINT(5, "       Local: %s", Text(event->localPath));
  OV_DEBUG_PRINT(5, "      Remote: %s", Text(event->remotePath));
}

void SyncJob::DumpSyncPlan() {
  if (g_debugLevel < 5) return;
  OV_DEBUG_PRINT(5, "*** S Y N C    P L A N   F O R   F O L D E R ***");
  OV_DEBUG_PRINT(5, "%d files/folders considered for upload/backup", static_cast<int>(entries.size()));
  int number = 0;
  for (BackupFile* e : entries) {
    if (e->fileStatus != 2 && e->fileStatus != 3) continue;
    OV_DEBUG_PRINT(5, "%d, %s, %s, %s, %s/%s, %s", ++number, e->fileStatus == 2 ? "new" : "modified",
                   e->isDirectory ? "is dir" : "not dir",
                   (e->runValue & SyncSearchData::kMoveToConflict) != 0 ? "do rename" : "no rename", e->localPath,
                   e->filename, e->remotePath);
  }
  OV_DEBUG_PRINT(5, "%d local files and folders to be deleted", static_cast<int>(localDeletes.size()));
  number = 0;
  for (const DeleteLocalFileInfo& d : localDeletes) {
    OV_DEBUG_PRINT(5, "%d, Local %s to be deleted, %s", ++number, d.isDirectory ? "folder" : "file", Text(d.path));
  }
  OV_DEBUG_PRINT(5, "%d remote files and folders to be deleted", static_cast<int>(remoteDeletes.size()));
  number = 0;
  for (const DeletedRemoteEntry& d : remoteDeletes) {
    OV_DEBUG_PRINT(5, "%d, Remote %s to be deleted, %s", ++number, d.isDirectory ? "folder" : "file", Text(d.path));
  }
  OV_DEBUG_PRINT(5, "*** S Y N C    P L A N   F O R   F O L D E R   E N D ***");
}

// ---- Paths ----------------------------------------------------------------------

CStr SyncJob::LocalPathOf(const BackupFile* entry) const { return Join(entry->localPath, entry->filename); }

CStr SyncJob::RemotePathOf(const BackupFile* entry) const { return JoinRemote(entry->remotePath, entry->filename); }

bool SyncJob::RemoteToLocal(const char* remotePath, CStr& localPath) const {
  // A name from the disk becomes a local path only when it is one name: a
  // hostile or damaged listing must not reach outside the sync folder.
  if (SyncUtil::RemoteToLocalPath(localRoot, remoteRoot, remotePath, localPath)) return true;
  OV_DEBUG_PRINT(3, "Sync: Skipping remote entry whose name cannot be a local name: %s", remotePath);
  return false;
}

// ---- Callbacks of the restore task and the search -------------------------------------

void SyncJob::MarkFileInProgress(const char* localPath) {
  filesInProgressChanged = true;
  db->AddOrUpdateFileInProgress(localPath);
}

void SyncJob::FinishFileInProgress(const char* target) {
  db->DeleteFileInProgress(target);
  host->FileSync(target, 2, 1);
}

void SyncJob::MarkFileVisited(const char* target) { db->UpdateJobIdFiles(target); }

void SyncJob::RecordSyncedFile(const char* target, const char* remote, int64 modifiedTime, int64 size) {
  (void)remote;
  db->AddOrUpdateFileOrDirectory(target, modifiedTime, size);
}

void SyncJob::MoveToConflictedPath(const char* target) {
  // The restore task calls this with the owner's rights already taken on.
  MoveLocalToConflictedPath(target);
}

bool SyncJob::MoveLocalToConflictedPath(const char* path) {
  for (int n = 1; n < 100000; ++n) {
    const CStr candidate = SyncUtil::PathToConflictedPath(path, n);
    if (LocalEntryExists(candidate)) continue;
    if (RenameUTF8(path, candidate) == 0) {
      OV_DEBUG_PRINT(4, "Sync: Moved \"%s\" to \"%s\"", path, Text(candidate));
      return true;
    }
    OV_DEBUG_PRINT(3, "Sync: Could not move \"%s\" to \"%s\"", path, Text(candidate));
    return false;
  }
  return false;
}

void SyncJob::MoveRemoteToConflictedPath(const char* remotePath) {
  for (int n = 1; n < 100000; ++n) {
    const CStr candidate = SyncUtil::PathToConflictedPath(remotePath, n);
    if (disk->PathExists(candidate)) continue;
    disk->CopyMovePath(remotePath, candidate, false, true, false, 0);
    NotifyRemoteChange(ParentOf(remotePath));
    return;
  }
}

bool SyncJob::IsSubfolderSkipped(const char* parentPath, const char* name) {
  if (recursivePass) return false;
  const SyncFileSystemEvent* event = activeOperation->fileSystemEvent.get();
  const CStr subfolder = Join(parentPath, name);
  if (!SyncUtil::IsPathUnderLocalRoot(passLocalRoot, subfolder, false) || subfolder.Equals(passLocalRoot)) {
    return false;
  }
  (void)event;
  const CStr remote = SyncUtil::EventSubfolderToRemote(subfolder, passLocalRoot, passRemoteRoot);
  if (!disk->PathExists(remote)) return false;
  MarkTreeVisited(subfolder);
  return true;
}

void SyncJob::MarkTreeVisited(const char* localPath) {
  db->UpdateJobIdFiles(localPath);
  db->UpdateJobIdLikeFiles(localPath);
}

void SyncJob::RecordExcludedEntry(const char* localPath) {
  if (IsLocalDirectory(localPath)) {
    db->DeleteDirectory(localPath);
  } else {
    db->DeleteFileW(localPath);
  }
  db->AddOrUpdateExcludedFileOrDirectory(localPath);
}

// ---- The scan ---------------------------------------------------------------------

bool SyncJob::LoadSearchAndDeleteData() {
  scanProfile = ScanProfile();
  ScopeTimer wholeScan(scanProfile.total);
  try {
    searchData = std::make_unique<SyncSearchData>(&host->CancelRequested(), this, config);
    {
      ScopeTimer walk(scanProfile.localWalk);
      if (!searchData->RunSearch(passLocalRoot) || IsCancelled()) return false;
    }
    {
      ScopeTimer ordering(scanProfile.sort);
      entries.clear();
      for (BackupFile* f = searchData->fileList.GetFirst(); f != nullptr; f = searchData->fileList.GetNext(f)) {
        entries.push_back(f);
      }
      std::sort(entries.begin(), entries.end(), [](BackupFile* a, BackupFile* b) {
        return LegacyBackupSyncUtilities::CompareBackupFiles(a, b) < 0;
      });
      // One entry per remote name: the later of two that map to the same name.
      std::vector<BackupFile*> unique;
      for (BackupFile* e : entries) {
        if (IsCancelled()) return false;
        if (!unique.empty() && CompareFileNames(unique.back()->remotePath, e->remotePath) == 0 &&
            CompareFileNames(unique.back()->filename, e->filename) == 0) {
          unique.back() = e;
        } else {
          unique.push_back(e);
        }
      }
      entries.swap(unique);
    }
    size_t cursor = 0;
    if (!SearchRemotePathForDirectories(cursor)) return false;
    if (!SearchRemotePathForSyncFiles(passRemoteRoot, cursor)) return false;
    for (; cursor < entries.size(); ++cursor) {
      if (IsCancelled()) return false;
      OV_DEBUG_PRINT(4, "Extra local file (2) - %s/%s", entries[cursor]->localPath, entries[cursor]->filename);
      MarkNewFile(entries[cursor]);
    }
    return !IsCancelled();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

DirectoryList* SyncJob::GetRemoteDirectory(const char* remoteFolder) {
  const auto held = heldListings.find(remoteFolder);
  if (held != heldListings.end() && held->second != nullptr) {
    DirectoryList* listing = held->second.release();
    heldListings.erase(held);
    return listing;
  }
  ScopeTimer wait(scanProfile.listingWait);
  ++scanProfile.listings;
  if (listings != nullptr) {
    if (DirectoryList* listing = listings->Take(remoteFolder)) {
      ++scanProfile.listingsAhead;
      return listing;
    }
  }
  for (int attempt = 0;; ++attempt) {
    try {
      return disk->GetDirectoryListing(remoteFolder, nullptr);
    } catch (OVException& e) {
      if (attempt >= retryCount || e.IsFatal() || IsCancelled()) OV_RETHROW(e);
      Sleep(5000);
    }
  }
}

void SyncJob::RemoveIgnoredEntries(DirectoryList* listing) {
  BackupDirectorySearch* rules = searchData->GetSearch();
  for (DirectoryEntry* e : EntriesOf(listing)) {
    const CStr parent = ParentOf(e->path);
    const char* name = e->GetFileName();
    bool drop;
    if (e->isDirectory) {
      drop = rules->GetDirectoryExclusionReason(parent, name, '/') != 0 || SyncUtil::IsMacSystemFolderName(name) ||
             SyncUtil::IsHiddenSystemAttributes(static_cast<int64>(e->GetWindowsAttributes(0)));
    } else {
      drop = rules->GetFileExclusionReason(parent, name, '/') != 0 || SyncUtil::IsIgnoredSyncFileName(name);
    }
    if (drop) listing->DeleteEntry(e);
  }
}

void SyncJob::AbortIfCaseSensitiveDuplicates(DirectoryList* listing, const char* remoteFolder) {
  if (caseSensitive) return;
  // Every pair is looked at, not only neighbours of the listing's order:
  // "A.txt", "B.txt", "a.txt" would otherwise reach a folder that keeps
  // one of the two, and the second download would replace the first.
  std::vector<DirectoryEntry*> all = EntriesOf(listing);
  std::stable_sort(all.begin(), all.end(),
                   [](DirectoryEntry* a, DirectoryEntry* b) { return CompareUTF8NoCase(a->path, b->path) < 0; });
  for (size_t i = 1; i < all.size(); ++i) {
    if (CompareUTF8NoCase(all[i - 1]->path, all[i]->path) == 0) {
      OV_THROW_FORMAT(xLetterCaseConflict,
                      "Could not sync remote folder \"%s\" since \"%s\" and \"%s\" differ only by letter case.",
                      remoteFolder, all[i - 1]->GetFileName(), all[i]->GetFileName());
    }
  }
}

bool SyncJob::FindRemoteEntry(DirectoryList* listing, BackupFile* entry, DirectoryEntry** found) {
  *found = nullptr;
  DirectoryEntry* caseOnly = nullptr;
  for (DirectoryEntry* e : EntriesOf(listing)) {
    if (CompareFileNames(e->GetFileName(), entry->filename) == 0) {
      *found = e;
      return true;
    }
    if (caseOnly == nullptr && CompareUTF8NoCase(e->GetFileName(), entry->filename) == 0) caseOnly = e;
  }
  *found = caseOnly;
  return caseOnly == nullptr;
}

bool SyncJob::SearchRemotePathForDirectories(size_t& cursor) {
  // The leading folder entries are looked up level by level in their
  // parents' listings: a level's listings are all asked for before the
  // next level needs one, so the store's answers overlap instead of one
  // folder waiting on the next. Nothing is decided until every lookup is
  // done; the decisions then follow the entries' order.
  enum Counterpart { kNone, kFolder, kFile };
  const size_t first = cursor;
  size_t end = cursor;
  while (end < entries.size() && entries[end]->isDirectory) ++end;
  std::vector<size_t> byDepth;
  for (size_t i = first; i < end; ++i) byDepth.push_back(i);
  const auto depthOf = [](const BackupFile* e) {
    int depth = 0;
    for (const char* p = e->remotePath; *p != 0; ++p) depth += *p == '/' ? 1 : 0;
    return depth;
  };
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [&](size_t x, size_t y) { return depthOf(entries[x]) < depthOf(entries[y]); });
  std::vector<Counterpart> counterparts(end - first, kNone);
  std::map<std::string, bool> known;  // remote folder -> it is a folder on the disk
  try {
    for (const size_t i : byDepth) {
      if (IsCancelled()) return false;
      BackupFile* e = entries[i];
      const std::string parent(e->remotePath);
      const auto state = known.find(parent);
      if (state != known.end() && !state->second) continue;  // no remote folder there: nothing below it either
      DirectoryList* listing = HeldListing(e->remotePath);
      DirectoryEntry* found = nullptr;
      const bool exact = FindRemoteEntry(listing, e, &found);
      if (!exact && !caseSensitive) {
        OV_THROW_FORMAT(xLetterCaseConflict,
                        "Could not sync local folder \"%s\" since \"%s\" and \"%s\" differ only by letter case.",
                        e->localPath, e->filename, found->GetFileName());
      }
      if (!exact) found = nullptr;
      const CStr remotePath = RemotePathOf(e);
      if (found != nullptr && found->isDirectory) {
        counterparts[i - first] = kFolder;
        known[std::string(remotePath)] = true;
        if (recursivePass && !searchData->IsUnderSkippedPath(LocalPathOf(e))) {
          if (listings == nullptr) listings = std::make_unique<ListingPrefetch>(*this, kListingWorkers);
          listings->Request(remotePath);
        }
      } else {
        counterparts[i - first] = found != nullptr ? kFile : kNone;
        known[std::string(remotePath)] = false;
      }
    }
    for (; cursor < end; ++cursor) {
      if (IsCancelled()) return false;
      BackupFile* e = entries[cursor];
      switch (counterparts[cursor - first]) {
        case kFolder: {
          ScopeTimer stamp(scanProfile.database);
          db->AddFileOrDirectoryIfMissing(LocalPathOf(e), 1, 1);
          break;
        }
        case kFile:
          MoveRemoteToConflictedPath(RemotePathOf(e));
          // The listing held for the walk no longer shows the folder.
          heldListings.erase(std::string(e->remotePath));
          MarkNewFile(e);
          break;
        case kNone:
          MarkNewFile(e);
          break;
      }
    }
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

DirectoryList* SyncJob::HeldListing(const char* remoteFolder) {
  std::unique_ptr<DirectoryList>& held = heldListings[std::string(remoteFolder)];
  if (held == nullptr) held.reset(GetRemoteDirectory(remoteFolder));
  return held.get();
}

bool SyncJob::SearchRemotePathForSyncFiles(const CStr& remoteFolder, size_t& cursor) {
  const int n = remoteFolder.Len();
  while (cursor < entries.size() && LegacyBackupSyncUtilities::dircmpn(entries[cursor]->remotePath, remoteFolder, n) < 0) {
    if (IsCancelled()) return false;
    OV_DEBUG_PRINT(4, "Sync: Extra local file (0) - %s/%s", entries[cursor]->localPath, entries[cursor]->filename);
    MarkNewFile(entries[cursor]);
    ++cursor;
  }
  std::unique_ptr<DirectoryList> listing;
  try {
    listing.reset(GetRemoteDirectory(remoteFolder));
    RemoveIgnoredEntries(listing.get());
    if (listing->GetCount() <= 10) {
      listing->BubbleSort(LegacyBackupSyncUtilities::CompareDirectoryEntries);
    } else {
      listing->Sort(LegacyBackupSyncUtilities::CompareDirectoryEntries);
    }
    AbortIfCaseSensitiveDuplicates(listing.get(), remoteFolder);
    if (recursivePass) {
      if (listings == nullptr) listings = std::make_unique<ListingPrefetch>(*this, kListingWorkers);
      for (DirectoryEntry* r : EntriesOf(listing.get())) {
        if (r->isDirectory && !remoteFolder.Equals(r->path)) listings->Request(r->path);
      }
    }
  } catch (OVException& e) {
    if (HasCode(e, xLetterCaseConflict)) OV_RETHROW(e);
    // The folder and everything below it stay as they are for this pass:
    // their rows are kept, so that the next pass decides them from the same
    // state rather than as never synced.
    for (size_t i = cursor; i < entries.size(); ++i) {
      BackupFile* entry = entries[i];
      const char* p = entry->remotePath;
      if (std::strncmp(p, remoteFolder, static_cast<size_t>(n)) != 0 || (p[n] != 0 && p[n] != '/')) continue;
      OV_DEBUG_PRINT(4, "Sync: Skipping file for failed directory: %s/%s", entry->localPath, entry->filename);
      entry->fileStatus = 4;
      entry->runValue |= SyncSearchData::kDecided;
      db->UpdateJobIdFiles(LocalPathOf(entry));
    }
    CStr localFolder;
    if (SyncUtil::RemoteToLocalPath(localRoot, remoteRoot, remoteFolder, localFolder)) MarkTreeVisited(localFolder);
    OV_REPORT_ERROR(3, 2, &e, "Sync: Remote directory search failed. Files for this directory will be skipped: %s",
                    Text(remoteFolder));
    return !IsCancelled();
  }

  for (DirectoryEntry* r : EntriesOf(listing.get())) {
    if (IsCancelled()) return false;
    if (r->isDirectory) {
      if (remoteFolder.Equals(r->path)) continue;
      CStr local;
      if (!RemoteToLocal(r->path, local)) continue;
      if (searchData->IsUnderSkippedPath(local)) {
        MarkTreeVisited(local);
        continue;
      }
      const size_t deletesBefore = remoteDeletes.size();
      bool plannedDelete = false;
      if (IsLocalDirectory(local)) {
        if (!recursivePass) continue;
      } else if (LocalEntryExists(local)) {
        // A local file where the disk has a folder: the file steps aside
        // under a conflict name and the folder comes down.
        {
          SyncDB::OwnerScope scope(*db);
          MoveLocalToConflictedPath(local);
        }
        ConsumeLocalEntry(r->GetFileName(), remoteFolder);
      } else {
        const SyncFolderLogicAction action = SyncLogic::GetSyncFolderLogicAction(
            config->syncDirection.GetValue(), 0, db->GetLastModified(local) != 0 ? 1 : 0, 1);
        if (action == sfolaDeleteRemote) {
          remoteDeletes.push_back({CStr(r->path), true});
          plannedDelete = true;
        } else if (action == sfolaCreateLocal) {
          bool created;
          {
            SyncDB::OwnerScope scope(*db);
            created = CreateDirectories(local);
          }
          if (created) {
            OV_DEBUG_PRINT(5, "Creating missing directory on local: %s", Text(local));
            for (CStr p = local; p.Len() > localRoot.Len(); p = LocalParentOf(p)) {
              db->AddOrUpdateFileOrDirectory(p, 1, 1);
            }
          } else {
            OV_DEBUG_PRINT(3, "Failed to create missing directory on local: %s", Text(local));
          }
        }
      }
      const size_t downloadsBefore = static_cast<size_t>(downloads->GetCount());
      try {
        if (!SearchRemotePathForSyncFiles(CStr(r->path), cursor)) return false;
      } catch (OVException& e) {
        OV_RETHROW(e);
      }
      // A remote change below a folder deleted here wins over the deletion:
      // the folder stays and only what was not changed goes, entry by entry.
      if (plannedDelete && downloads->GetCount() != static_cast<int>(downloadsBefore)) {
        remoteDeletes.erase(remoteDeletes.begin() + static_cast<std::ptrdiff_t>(deletesBefore));
      }
      continue;
    }

    const char* name = r->GetFileName();
    while (cursor < entries.size() && LegacyBackupSyncUtilities::dircmpn(entries[cursor]->remotePath, remoteFolder, -1) == 0) {
      BackupFile* e = entries[cursor];
      const int c = CompareFileNames(name, e->filename);
      if (c <= 0) break;
      DirectoryEntry* found = nullptr;
      if (caseSensitive || FindRemoteEntry(listing.get(), e, &found)) {
        OV_DEBUG_PRINT(5, "Sync: Extra local file (1) - %s/%s (%d)", e->localPath, e->filename, c);
        MarkNewFile(e);
      } else {
        const OVException warning(xLetterCaseConflict, __FILE__, __LINE__, OV_FUNCTION, "xLetterCaseConflict",
                                  static_cast<const OVException*>(nullptr),
                                  "A local filename differs from a remote file only by letter case, and you are "
                                  "syncing from a case-insensitive drive.");
        OV_REPORT_ERROR(3, 1, &warning, "Sync: Skipping local file \"%s/%s\"", e->localPath, e->filename);
        e->runValue |= SyncSearchData::kDecided;
        db->UpdateJobIdFiles(LocalPathOf(e));
      }
      ++cursor;
    }
    if (cursor < entries.size() && LegacyBackupSyncUtilities::dircmpn(entries[cursor]->remotePath, remoteFolder, -1) == 0 &&
        CompareFileNames(name, entries[cursor]->filename) == 0) {
      try {
        SetSyncFileAction(entries[cursor], r);
      } catch (OVException& e) {
        OV_RETHROW(e);
      }
      ++cursor;
      continue;
    }
    OV_DEBUG_PRINT(5, "Sync: Extra remote file - %s", r->path);
    CStr local;
    if (!RemoteToLocal(r->path, local)) continue;
    if (CheckTrailingWhitespaceOnRestoreFilename(local)) continue;
    if (searchData->IsUnderSkippedPath(local)) {
      db->UpdateJobIdFiles(local);
      continue;
    }
    if (LocalEntryExists(local)) {
      // Ignored, excluded or cased differently here: never replaced.
      if (!GetOnDiskFileName(local).Equals(name)) {
        const OVException warning(xLetterCaseConflict, __FILE__, __LINE__, OV_FUNCTION, "xLetterCaseConflict",
                                  static_cast<const OVException*>(nullptr),
                                  "A remote filename differs from a local file only by letter case, and you are "
                                  "syncing to a case-insensitive drive.");
        OV_REPORT_ERROR(3, 1, &warning, "Sync: Skipping remote file \"%s\"", r->path);
      }
      continue;
    }
    const int64 d = db->GetLastModified(local);
    const int64 rt = RemoteTime(r);
    const SyncFileLogicAction a = SyncLogic::GetSyncFileLogicAction(config->syncDirection.GetValue(), 0, d, rt);
    OV_DEBUG_PRINT(5, "Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, SearchRemotePathForSyncFiles", 0,
                   static_cast<int>(d), static_cast<int>(rt), static_cast<int>(r->modifiedTime), static_cast<int>(a),
                   Text(local));
    if (a == sfilaDeleteRemote) {
      remoteDeletes.push_back({CStr(r->path), false});
    } else if (a == sfilaDownload) {
      AddDownload(r->path, local, rt, r->fileSize, false);
      activeOperation->maxProgress += r->fileSize;
      MarkFileInProgress(local);
    }
  }
  return true;
}

void SyncJob::ConsumeLocalEntry(const char* name, const char* remoteFolder) {
  // The entry may lie behind the cursor already, planned as a new file when
  // a later remote name of its folder passed it: the plan is taken back.
  for (BackupFile* e : entries) {
    if (e->isDirectory || std::strcmp(e->filename, name) != 0) continue;
    if (LegacyBackupSyncUtilities::dircmpn(e->remotePath, remoteFolder, -1) != 0) continue;
    // Moved aside: the conflict copy is a new file for the next pass.
    e->runValue |= SyncSearchData::kDecided;
    e->fileStatus = 4;
    return;
  }
}

void SyncJob::AddDownload(const char* remotePath, const char* localPath, int64 modifiedTime, int64 size,
                          bool moveExistingToConflict) {
  downloads->AddFile(remotePath, localPath, false, false, modifiedTime, true, size, this,
                     moveExistingToConflict ? 1 : 0, 0);
}

bool SyncJob::IsHardExcluded(BackupFile* entry) {
  const BucketConfig* bucket = disk->GetBucketConfig();
  const GlobalConfig* global = bucket != nullptr ? bucket->GetOwner() : nullptr;
  const int status = entry->fileStatus;
  const bool allowed = LegacyBackupSyncUtilities::CheckHardExclusions(entry, global);
  entry->fileStatus = status;
  return !allowed;
}

void SyncJob::SetSyncFileAction(BackupFile* entry, DirectoryEntry* remote) {
  if ((entry->runValue & SyncSearchData::kDecided) != 0) return;
  try {
    if (IsHardExcluded(entry)) {
      entry->fileStatus = 1;
      return;
    }
    const CStr path = LocalPathOf(entry);
    std::unique_ptr<SyncDirectoryFile> row;
    {
      ScopeTimer read(scanProfile.database);
      row = db->GetSyncDirectoryFile(path);
    }
    const int64 d = row != nullptr ? row->lastModified : 0;
    const int64 r = RemoteTime(remote);
    const int direction = config->syncDirection.GetValue();
    int a = SyncLogic::GetSyncFileLogicAction(direction, entry->modifiedTime, d, r);
    OV_DEBUG_PRINT(5, "Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, SetSyncFileAction",
                   static_cast<int>(entry->modifiedTime), static_cast<int>(d), static_cast<int>(r),
                   static_cast<int>(remote->modifiedTime), a, Text(path));
    if (a == sfilaNone && row != nullptr && entry->fileSize != remote->fileSize && row->fileSize == remote->fileSize) {
      // Equal times but the local bytes are not those recorded: the file
      // was rewritten within the second its upload began, so the copy on
      // the disk is not this one.
      a = direction == kSyncDiskToLocal ? sfilaDownload : sfilaUpload;
    }
    if (a == sfilaConflict || a == sfilaUpload || a == sfilaDownload) {
      if (IsSameContent(entry, remote)) {
        a = sfilaShortCircuit;
        OV_DEBUG_PRINT(5, "Sync: Action changed to short-circuit for %s", Text(path));
      } else {
        OV_DEBUG_PRINT(5, "Sync: Files hashed as different for %s", Text(path));
      }
    }
    ScopeTimer stamp(scanProfile.database);
    // A row that holds already what would be written is only stamped: most
    // rows of a pass are, and a new job id costs far less than a new row.
    // Where names match without regard to case the row's own name may
    // differ from this one, and is written anew.
    const auto record = [&](int64 time) {
      if (row != nullptr && caseSensitive && row->lastModified == time && row->fileSize == entry->fileSize) {
        db->UpdateJobIdFiles(path);
      } else {
        db->AddOrUpdateFileOrDirectory(path, time, entry->fileSize);
      }
    };
    switch (a) {
      case sfilaNone:
        entry->fileStatus = 4;
        record(r);
        break;
      case sfilaRecord:
        entry->fileStatus = 4;
        record(entry->modifiedTime);
        break;
      case sfilaShortCircuit:
        entry->fileStatus = 4;
        record(r);
        break;
      case sfilaDownload:
      case sfilaUpload:
      case sfilaConflict:
        if (a == sfilaConflict) entry->runValue |= SyncSearchData::kMoveToConflict;
        entry->runFlag = a != sfilaUpload;
        if (a != sfilaUpload) entry->modifiedTime = r;
        entry->previousSize = remote->fileSize;
        entry->fileStatus = 3;
        activeOperation->maxProgress += entry->fileSize;
        MarkFileInProgress(path);
        break;
      default:
        break;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool SyncJob::IsSameContent(BackupFile* entry, DirectoryEntry* remote) {
  if (remote->fileSize != entry->fileSize) return false;
  const char* md5 = remote->GetMD5();
  const CStr path = LocalPathOf(entry);
  if (md5 == nullptr || *md5 == 0) {
    OV_DEBUG_PRINT(3, "No MD5 hash for %s", Text(path));
    return false;
  }
  FileHandle file;
  {
    SyncDB::OwnerScope scope(*db);
    file = CreateFileUTF8(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  }
  if (file == INVALID_FILE_HANDLE) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  std::vector<char> buffer(65536);
  uint64 offset = 0;
  while (ok) {
    uint32 done = 0;
    if (!ReadHandleAt(file, buffer.data(), static_cast<int>(buffer.size()), done, offset)) {
      ok = false;
      break;
    }
    if (done == 0) break;
    ok = EVP_DigestUpdate(context, buffer.data(), done) == 1;
    offset += done;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  FileSnapshotManager::CloseFileHandle(file);
  if (!ok) return false;
  CStr hex;
  for (unsigned int i = 0; i < length; ++i) hex.AppendFormat("%02x", digest[i]);
  return hex.CompareNoCase(md5) == 0;
}

void SyncJob::MarkNewFile(BackupFile* entry) {
  if ((entry->runValue & SyncSearchData::kDecided) != 0) return;
  const CStr path = LocalPathOf(entry);
  int64 d;
  {
    ScopeTimer read(scanProfile.database);
    d = db->GetLastModified(path);
  }
  const int direction = config->syncDirection.GetValue();
  bool deleteLocal;
  if (entry->isDirectory) {
    deleteLocal = SyncLogic::GetSyncFolderLogicAction(direction, 1, d != 0 ? 1 : 0, 0) == sfolaDeleteLocal;
  } else {
    const SyncFileLogicAction a = SyncLogic::GetSyncFileLogicAction(direction, entry->modifiedTime, d, 0);
    OV_DEBUG_PRINT(5, "Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, MarkNewFile", static_cast<int>(entry->modifiedTime),
                   static_cast<int>(d), 0, 0, static_cast<int>(a), Text(path));
    deleteLocal = a == sfilaDeleteLocal;
  }
  if (deleteLocal) {
    OV_DEBUG_PRINT(5, "Sync: Delete local (remote was deleted since last sync): %s", Text(path));
    localDeletes.push_back({path, entry->isDirectory});
    return;
  }
  if (IsHardExcluded(entry)) return;
  OV_DEBUG_PRINT(5, "Sync: Copy to remote: %s", Text(path));
  entry->runValue &= ~SyncSearchData::kMoveToConflict;
  entry->fileStatus = 2;
  entry->previousSize = 0;
  activeOperation->maxProgress += entry->fileSize;
  if (!entry->isDirectory) MarkFileInProgress(path);
}

bool SyncJob::CheckTrailingWhitespaceOnRestoreFilename(const char* localPath) {
  const size_t n = std::strlen(localPath);
  if (n == 0 || localPath[n - 1] != ' ') return false;
  const OVException warning(xInvalidFilename, __FILE__, __LINE__, OV_FUNCTION, "xInvalidFilename",
                            static_cast<const OVException*>(nullptr),
                            "Filename contains trailing whitespace characters, which are not supported on Windows.");
  OV_REPORT_ERROR(3, 1, &warning, "Sync: Skipping file \"%s\"", localPath);
  return true;
}

// ---- Transfers ------------------------------------------------------------------------

// The pass's upload workers. Submit and Finish run on the pass's thread and
// apply finished uploads there; the workers only run UploadOnce. At most
// `limit` uploads are queued or running at once.
class SyncJob::UploadQueue {
 public:
  UploadQueue(SyncJob& job, int limit) : job(job), limit(limit) {}
  ~UploadQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      pending.clear();
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  void Submit(UploadTask task) {
    while (InFlight() >= limit) ApplyFinished();
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.push_back(std::move(task));
      ++inFlight;
      if (static_cast<int>(threads.size()) < std::min(inFlight, limit)) threads.emplace_back([this] { Work(); });
    }
    wake.notify_one();
  }

  // Waits for every upload and applies it.
  void Finish() {
    while (InFlight() > 0) ApplyFinished();
  }

 private:
  int InFlight() {
    std::lock_guard<std::mutex> lock(mutex);
    return inFlight;
  }

  // Waits for at least one finished upload, then applies all that are
  // finished in one transaction: a row per file on its own would make each
  // one a journal write and sync of its own.
  void ApplyFinished() {
    std::deque<UploadResult> ready;
    {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return !finished.empty(); });
      ready.swap(finished);
    }
    std::vector<UploadTask> again;
    job.db->BeginTransactionWithRetry();
    try {
      for (UploadResult& result : ready) {
        if (job.ApplyUploadResult(result)) again.push_back(std::move(result.task));
      }
    } catch (OVException&) {
      job.db->CommitTransactionWithRetry();
      std::lock_guard<std::mutex> lock(mutex);
      inFlight -= static_cast<int>(ready.size());
      throw;
    }
    job.db->CommitTransactionWithRetry();
    {
      std::lock_guard<std::mutex> lock(mutex);
      inFlight -= static_cast<int>(ready.size() - again.size());
      for (UploadTask& task : again) pending.push_back(std::move(task));
    }
    if (!again.empty()) wake.notify_all();
  }

  void Work() {
    for (;;) {
      UploadTask task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || !pending.empty(); });
        if (pending.empty()) return;
        task = std::move(pending.front());
        pending.pop_front();
      }
      UploadResult result;
      try {
        result = job.UploadOnce(task);
      } catch (OVException& e) {
        OV_REPORT_ERROR(3, 2, &e, "Sync: Failed to upload file: %s", Text(task.localPath));
        result.task = std::move(task);
        result.outcome = UploadResult::kFailed;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(std::move(result));
      }
      done.notify_one();
    }
  }

  SyncJob& job;
  const int limit;
  std::mutex mutex;
  std::condition_variable wake;  // workers: a task is pending or the queue stops
  std::condition_variable done;  // the pass: an upload finished
  std::deque<UploadTask> pending;
  std::deque<UploadResult> finished;
  int inFlight = 0;  // submitted and not yet applied
  bool stopping = false;
  std::vector<std::thread> threads;
};

void SyncJob::RunSyncAddUpdate() {
  UploadQueue uploads(*this, kUploadWorkers);
  CStr lastFolder;
  bool haveLastFolder = false;
  for (BackupFile* entry : entries) {
    if (entry->fileStatus == 0) continue;
    if (entry->fileStatus == 1 || entry->fileStatus == 4) {
      activeOperation->jobBytes += entry->previousSize;
      continue;
    }
    if (entry->fileStatus != 2 && entry->fileStatus != 3) continue;
    if (host->WaitUntilOnline() || IsCancelled()) continue;
    const CStr localPath = LocalPathOf(entry);
    const CStr remotePath = RemotePathOf(entry);
    if (entry->runFlag) {
      if (!CheckTrailingWhitespaceOnRestoreFilename(localPath)) {
        // A planned download carries the remote size.
        const int64 bytes = entry->previousSize;
        AddDownload(remotePath, localPath, entry->modifiedTime, bytes,
                    (entry->runValue & SyncSearchData::kMoveToConflict) != 0);
        activeOperation->maxProgress += bytes;
        if (!entry->isDirectory) MarkFileInProgress(localPath);
      }
      continue;
    }
    const int serial = NextExceptionSerial();
    const CStr remoteFolder = entry->isDirectory ? remotePath : CStr(entry->remotePath);
    const CStr localFolder = entry->isDirectory ? localPath : CStr(entry->localPath);
    if (!haveLastFolder || !lastFolder.Equals(remoteFolder) || entry->isDirectory) {
      bool ready = false;
      for (int attempt = 0;; ++attempt) {
        try {
          if (!disk->PathExists(remoteFolder)) {
            LegacyBackupSyncUtilities::CreateDirectoryRecursive(disk, localFolder, remoteFolder, 0);
            RecordDirectoryChain(entry);
            DropPendingLocalDelete(localFolder);
            OV_DEBUG_PRINT(4, "Sync: Create Directory: %s", Text(remoteFolder));
          }
          ready = true;
          break;
        } catch (OVException& e) {
          if (attempt < retryCount && !e.IsFatal()) continue;
          OV_REPORT_ERROR(3, 2, &e, "Sync: Failed to create remote directory: %s", Text(remoteFolder));
          break;
        }
      }
      if (!ready) {
        activeOperation->jobBytes += entry->fileSize;
        continue;
      }
      lastFolder = entry->remotePath;
      haveLastFolder = true;
    }
    if (entry->isDirectory) {
      try {
        port::FileInfo info;
        CStr attributes;
        if (port::GetFileInfo(localPath, true, info)) {
          if (info.attributes != 0) {
            attributes.SetAttributeUInt(kAttrWindowsAttributes,
                                        static_cast<unsigned>(NormalizeFileAttributes(static_cast<int>(info.attributes), true)));
          }
          if (info.mode != 0) attributes.SetAttributeUInt(kAttrMode, info.mode);
          if (info.modifiedTime != 0) attributes.SetAttributeInt64(kAttrModifiedTime, info.modifiedTime);
          if (info.createTime != 0) attributes.SetAttributeInt64(kAttrChangeTime, info.createTime);
        }
        if (attributes.NotEmpty()) disk->SetFileAttributesW(remotePath, attributes, 0);
        db->AddOrUpdateFileOrDirectory(localPath, 1, 0);
        NotifyRemoteChange(remotePath);
        SendClearExceptionEvent(static_cast<unsigned>(serial));
      } catch (OVException& e) {
        e.SetExceptionActivityID(serial);
        OV_REPORT_ERROR(3, 2, &e, "Sync: Failed to upload file: %s", Text(localPath));
      }
      continue;
    }
    uploads.Submit(UploadTask{entry, localPath, remotePath, serial, 0, 0});
  }
  uploads.Finish();
}

bool SyncJob::ApplyUploadResult(UploadResult& result) {
  UploadTask& task = result.task;
  BackupFile* entry = task.entry;
  activeOperation->maxProgress += result.sizeChange;
  switch (result.outcome) {
    case UploadResult::kSent:
      // The row records what the disk holds (the time sent with it). A file
      // that changed while it went up may be a mix of old and new bytes on
      // the disk: its row then differs from the file, so the next pass sends
      // it again, and the folder is queued for that pass now.
      db->AddOrUpdateFileOrDirectory(task.localPath, result.recordedTime, result.size);
      if (result.changedWhileSent) {
        OV_DEBUG_PRINT(3, "Sync: \"%s\" changed while it was uploaded; its folder is queued again",
                       Text(task.localPath));
        host->RequeueFolder(entry->localPath, entry->remotePath);
      }
      FinishFileInProgress(task.localPath);
      NotifyRemoteChange(task.remotePath);
      SendClearExceptionEvent(static_cast<unsigned>(task.serial));
      activeOperation->jobBytes += entry->fileStatus == 2 ? result.size : result.size - entry->previousSize;
      return false;
    case UploadResult::kUnreadable:
      // Left for a later pass; its row keeps its previous state.
      db->UpdateJobIdFiles(task.localPath);
      activeOperation->jobBytes += entry->fileStatus == 2 ? entry->fileSize : entry->fileSize - entry->previousSize;
      return false;
    case UploadResult::kRetry:
      if (!host->WaitUntilOnline() && !IsCancelled()) return true;
      break;
    case UploadResult::kFailed:
      break;
  }
  activeOperation->jobBytes += entry->fileSize;
  return false;
}

SyncJob::UploadResult SyncJob::UploadOnce(UploadTask task) {
  UploadResult result;
  const CStr& localPath = task.localPath;
  BackupFile* entry = task.entry;
  OV_DEBUG_PRINT(4, "Sync: Start sync of: %s", Text(localPath));
  WaitForFileToSettle(localPath);
  FileHandle handle = INVALID_FILE_HANDLE;
  port::FileInfo opened;
  int64 size = 0;
  try {
    SyncDB::OwnerScope scope(*db);
    handle = CreateFileUTF8(localPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (handle == INVALID_FILE_HANDLE) OV_THROW_FORMAT(xFileOpenFailed, "Unable to open %s", Text(localPath));
    if (!port::GetHandleFileInfo(handle, entry->filename, opened)) {
      OV_THROW_FORMAT(xFileOpenFailed, "Unable to read the size of %s", Text(localPath));
    }
    size = opened.size;
    if (size > 0) {
      char probe[1024];
      uint32 done = 0;
      if (!ReadHandleAt(handle, probe, static_cast<int>(sizeof probe), done, 0)) {
        OV_THROW_FORMAT(xFileReadFailed, "Unable to read %s", Text(localPath));
      }
    }
  } catch (OVException& e) {
    if (handle != INVALID_FILE_HANDLE) FileSnapshotManager::CloseFileHandle(handle);
    if (LocalEntryExists(localPath)) {
      OV_DEBUG_PRINT(3, "Sync: Failed to open \"%s\" for upload. %s (%d)", Text(localPath),
                     Text(e.GetErrorDetails()), e.GetCode());
      Sleep(1000);
    }
    result.outcome = UploadResult::kUnreadable;
    result.task = std::move(task);
    return result;
  }
  if (task.attempt == 0 && size != entry->fileSize) result.sizeChange = size - entry->fileSize;
  if (uploadOpenedHook_) {
    std::lock_guard<std::mutex> lock(seamMutex_);
    if (!IsCancelled()) uploadOpenedHook_(localPath);
  }
  CStr attributes;
  if (opened.attributes != 0) {
    attributes.SetAttributeUInt(kAttrWindowsAttributes,
                                static_cast<unsigned>(NormalizeFileAttributes(static_cast<int>(opened.attributes), false)));
  }
  if (opened.mode != 0) attributes.SetAttributeUInt(kAttrMode, opened.mode);
  if (opened.modifiedTime != 0) attributes.SetAttributeInt64(kAttrModifiedTime, opened.modifiedTime);
  if (opened.createTime != 0) attributes.SetAttributeInt64(kAttrChangeTime, opened.createTime);

  // Each upload counts its own bytes: the reader's position is per file.
  BackupThreadSearchData counter(nullptr);
  UploadSource source;
  source.file = handle;
  source.size = size;
  source.search = &counter;
  source.cancelFlag = &host->CancelRequested();
  try {
    if (IsCancelled()) OV_THROW(xOperationAborted, "Sync: cancelled");
    int64 bytesSent = 0;
    disk->WriteFile(task.remotePath, size, LegacyBackupSyncUtilities::GetBackupFileData, &source, true, false,
                    attributes.IsEmpty() ? nullptr : &attributes, &bytesSent, nullptr, 0, nullptr);
    result.outcome = UploadResult::kSent;
    result.size = size;
    result.recordedTime = opened.modifiedTime != 0 ? opened.modifiedTime : entry->modifiedTime;
    result.changedWhileSent = ChangedSinceOpened(localPath, opened);
  } catch (OVException& e) {
    e.SetExceptionActivityID(task.serial);
    // An attempt that got further than the one before does not count.
    if (counter.uploadedBytes > task.previousAttemptBytes) --task.attempt;
    task.previousAttemptBytes = counter.uploadedBytes;
    if (HasCode(e, xOperationAborted)) {
      result.outcome = UploadResult::kFailed;
    } else if (task.attempt >= retryCount) {
      OV_REPORT_ERROR(3, 2, &e, "Sync: Failed to upload file: %s", Text(localPath));
      result.outcome = UploadResult::kFailed;
    } else {
      OV_REPORT_ERROR(3, 1, &e, "Sync: Upload Retry: %s", Text(localPath));
      ++task.attempt;
      result.outcome = UploadResult::kRetry;
    }
  }
  FileSnapshotManager::CloseFileHandle(handle);
  result.task = std::move(task);
  return result;
}

bool SyncJob::ChangedSinceOpened(const char* localPath, const port::FileInfo& opened) {
  port::FileInfo now;
  if (!port::GetFileInfo(localPath, true, now)) return true;
  return now.size != opened.size || now.modifiedTime != opened.modifiedTime || now.inode != opened.inode ||
         now.device != opened.device;
}

void SyncJob::WaitForFileToSettle(const char* localPath) {
  for (int round = 0; round < 61; ++round) {
    const int64 modified = GetModificationTimeUTF8(localPath);
    if (modified == 0 || Now() - modified >= kSettleSeconds) return;
    Sleep(500);
    if (IsCancelled()) return;
    Sleep(500);
    if (IsCancelled()) return;
  }
}

void SyncJob::RecordDirectoryChain(BackupFile* entry) {
  CStr path = entry->isDirectory ? LocalPathOf(entry) : CStr(entry->localPath);
  while (path.Len() > localRoot.Len() && !path.Equals(localRoot)) {
    db->AddOrUpdateFileOrDirectory(path, 1, 1);
    path = LocalParentOf(path);
  }
}

void SyncJob::DropPendingLocalDelete(const char* localPath) {
  localDeletes.erase(std::remove_if(localDeletes.begin(), localDeletes.end(),
                                    [&](const DeleteLocalFileInfo& d) { return d.path.Equals(localPath); }),
                     localDeletes.end());
}

void SyncJob::DeleteRemoteFiles() {
  // Files first, in planning order, then folders from the deepest up. A
  // folder deleted here is never deleted whole on the disk: what it holds
  // there that this pass did not delete (names that cannot come down, ignored
  // or excluded ones, files changed there) was never in step, so the folder
  // goes only once nothing is left in it.
  std::stable_sort(remoteDeletes.begin(), remoteDeletes.end(),
                   [](const DeletedRemoteEntry& a, const DeletedRemoteEntry& b) {
                     if (a.isDirectory != b.isDirectory) return !a.isDirectory;
                     return a.isDirectory && a.path.Len() > b.path.Len();
                   });
  CStr lastParent;
  for (const DeletedRemoteEntry& entry : remoteDeletes) {
    const CStr parent = ParentOf(entry.path);
    if (!parent.Equals(lastParent)) {
      if (lastParent.NotEmpty()) NotifyRemoteChange(lastParent);
      lastParent = parent;
    }
    if (host->WaitUntilOnline()) break;
    CStr local;
    const bool mapped = SyncUtil::RemoteToLocalPath(localRoot, remoteRoot, entry.path, local);
    OV_DEBUG_PRINT(5, "Sync: Start Delete of: %s", Text(entry.path));
    bool stays = false;
    for (int attempt = 0;; ++attempt) {
      try {
        if (entry.isDirectory) {
          bool gone = false;
          if (!IsRemoteFolderEmpty(entry.path, &gone)) {
            OV_DEBUG_PRINT(3, "Sync: Kept remote folder \"%s\": it holds entries that are not synced",
                           Text(entry.path));
            // The row stays, so that the next pass decides the folder the
            // same way rather than as a new remote folder.
            if (mapped) db->UpdateJobIdFiles(local);
            stays = true;
            break;
          }
          if (gone) break;
        }
        disk->Delete(entry.path, 0, nullptr);
        const CStr fork = SyncUtil::GetResourceForkPath(entry.path, '/');
        if (disk->PathExists(fork)) disk->Delete(fork, 0, nullptr);
        break;
      } catch (OVException& e) {
        if (HasCode(e, xOperationAborted)) {
          stays = true;
          break;
        }
        if (HasCode(e, xFileNotFound) || HasCode(e, xInvalidDirectory)) break;
        if (attempt > retryCount) {
          OV_REPORT_ERROR(3, 2, &e, "Sync: Failed to delete file: %s", Text(entry.path));
          stays = true;
          break;
        }
      }
    }
    if (stays || !mapped) continue;
    if (entry.isDirectory) {
      db->DeleteDirectory(local);
    } else {
      db->DeleteFileW(local);
    }
  }
  if (lastParent.NotEmpty()) NotifyRemoteChange(lastParent);
}

bool SyncJob::IsRemoteFolderEmpty(const char* remoteFolder, bool* gone) {
  *gone = false;
  bool found = true;
  std::unique_ptr<DirectoryList> listing(disk->GetDirectoryListing(remoteFolder, &found));
  if (!found) {
    *gone = true;
    return true;
  }
  const CStr self = RemoteWithoutTrailingSlash(remoteFolder);
  for (DirectoryEntry* e : EntriesOf(listing.get())) {
    if (!RemoteWithoutTrailingSlash(e->path).Equals(self)) return false;
  }
  return true;
}

void SyncJob::DeleteLocalFiles() {
  // Files before folders, then shorter paths first.
  std::stable_sort(localDeletes.begin(), localDeletes.end(),
                   [](const DeleteLocalFileInfo& a, const DeleteLocalFileInfo& b) {
                     if (a.isDirectory != b.isDirectory) return !a.isDirectory;
                     return a.path.Len() < b.path.Len();
                   });
  bool stopped = false;
  for (const DeleteLocalFileInfo& entry : localDeletes) {
    if (!stopped && host->WaitUntilOnline()) stopped = true;
    if (stopped) {
      db->UpdateJobIdFiles(entry.path);
      continue;
    }
    OV_DEBUG_PRINT(5, "Sync: Local delete: %s", Text(entry.path));
    bool kept = false;
    if (LocalEntryExists(entry.path)) {
      for (int attempt = 0;; ++attempt) {
        if (DeleteLocalFileOrDirectory(entry.path, entry.isDirectory)) break;
        if (entry.isDirectory && LocalEntryExists(entry.path)) {
          // A folder kept for what it holds gains nothing from another try.
          db->UpdateJobIdFiles(entry.path);
          kept = true;
          break;
        }
        if (attempt > retryCount) {
          OV_DEBUG_PRINT(3, "Sync: Failed to delete local file: %s)", Text(entry.path));
          db->UpdateJobIdFiles(entry.path);
          kept = true;
          break;
        }
      }
    }
    if (kept) continue;
    if (entry.isDirectory) {
      db->DeleteDirectory(entry.path);
    } else {
      db->DeleteFileW(entry.path);
    }
  }
}

bool SyncJob::DeleteLocalFileOrDirectory(const char* localPath, bool isDirectory) {
  SyncDB::OwnerScope scope(*db);
  // A folder that holds what must stay is not handed to the monitor either:
  // its trash would take the folder whole.
  if (isDirectory && !ClearSyncedTree(localPath, false)) return false;
  if (SyncUtil::IsMonitorMutexPresent(false)) return host->MoveToTrashOrDelete(localPath);
  if (isDirectory) return ClearSyncedTree(localPath, true);
  return UnlinkUTF8(localPath) == 0;
}

bool SyncJob::ClearSyncedTree(const char* folder, bool remove) {
  // The files of the folder that were in step went one by one before it;
  // what is left was never synced (new, excluded, ignored, unreadable,
  // links) and exists nowhere else, so it stays, and the folder with it.
  // Only the engine's own temporary files and the system's own files go
  // with the folder, and the subfolders that were in step, when they hold
  // nothing else either.
  bool empty = true;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& child = it->path();
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error) break;
    if (std::filesystem::is_directory(status)) {
      if (db->GetLastModified(child.c_str()) == 0 || !ClearSyncedTree(child.c_str(), remove)) empty = false;
    } else if (std::filesystem::is_regular_file(status) && SyncUtil::IsDisposableFileName(child.filename().c_str())) {
      if (remove && UnlinkUTF8(child.c_str()) != 0) empty = false;
    } else {
      empty = false;
    }
  }
  if (error) return false;
  if (!empty) {
    OV_DEBUG_PRINT(3, "Sync: Kept folder \"%s\": it holds files that are not synced", folder);
    return false;
  }
  return !remove || RemoveDirUTF8(folder) == 0;
}

void SyncJob::NotifyRemoteChange(const char* remotePath) {
  // The drive numbers its change kinds apart from the sync actions (1 added,
  // 2 removed, 3 renamed from a second path, 4 modified) and refuses any
  // other; handing it the event's action as it stands turned a modified file
  // into an added one and threw for an event without an action. A rename
  // arrives here without its former path, so the drive hears of a change.
  const SyncFileSystemEvent* event = activeOperation->fileSystemEvent.get();
  const int action = event != nullptr ? event->action : kSyncActionModified;
  const int kind = action == kSyncActionAdded ? 1 : action == kSyncActionRemoved ? 2 : 4;
  host->NotifyExternalFileChange(MakeDrivePath(remotePath, ""), "", kind);
}

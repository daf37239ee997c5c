// The backup search of a vault: the job's folders compared with the vault
// database, as rows of the search database that the run reads back, or, for
// a search alone, as the lists the monitor shows.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/BlockBackupSearchData.h"
#include "backup/jobs/BackupJobEvents.h"
#include "backup/jobs/BackupUtil.h"
#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"

namespace {

constexpr int64 kSecondsPerHour = 3600;
// A shift of the clock by a time zone (or daylight saving) is at most this
// many hours.
constexpr int64 kMaxZoneShiftHours = 12;

// Status of a search row.
constexpr int kStatusNew = 1;
constexpr int kStatusMissing = 2;
constexpr int kStatusUpdated = 4;
constexpr int kStatusMetadataOnly = BlockBackupManager::kStatusMetadataOnly;

}  // namespace

// ---- BlockBackupSearchData ---------------------------------------------------------------------

BlockBackupSearchData::BlockBackupSearchData(BlockBackupManager* owner, BackupDB* db, BackupJobConfig* jobConfig,
                                             BackupOperationRunBackup* op, int32 jobID)
    : manager(owner), backupDB(db), job(jobConfig), operation(op), backupJobID(jobID) {
  std::unique_ptr<TamberList<BackupInfo>> backups(db->GetBackupList());
  for (BackupInfo* backup = backups->GetFirst(); backup != nullptr; backup = backups->GetNext(backup))
    backupStarts.emplace(backup->backupID, backup->startTime);
  backups->RemoveAll(true);
  searchStart = GetCurrentUnixTime();
}

bool BlockBackupSearchData::IsMetadataChanged(const PreviousBackupFile& previous, const TFoundFile& entry) const {
  if (entry.changeTime == 0) return false;  // not known: only the time and size can tell
  // A version's metadata was read after its backup began: an entry that
  // changed before that was read as changed. The times are whole seconds: a
  // change within the second the backup began may have come after the read,
  // and counts as a change. A backup row that is gone tells nothing, and
  // the metadata is read once more.
  const auto started = backupStarts.find(previous.addedinbackupid);
  return started == backupStarts.end() || entry.changeTime >= started->second;
}

bool BlockBackupSearchData::MayHaveRewrittenData(const PreviousBackupFile& previous, const TFoundFile& entry) const {
  const auto started = backupStarts.find(previous.addedinbackupid);
  if (started == backupStarts.end()) return false;  // the time and size are all there is
  // The stored time is the one read with the data. Written within the
  // backup, the file may have been written again in the second it was read;
  // a time beyond the backup (a file dated ahead) tells nothing of the read.
  const auto next = std::next(started);
  const int64 ended = next != backupStarts.end() ? next->second : searchStart;
  return entry.modifiedTime >= started->second && entry.modifiedTime <= ended;
}

bool BlockBackupSearchData::CanStoreMetadataOnly(const PreviousBackupFile& previous, const TFoundFile& entry) const {
  // Only data long enough for blocks of its own can be kept as stored, and
  // only where the stored metadata was one block: it then is the stored
  // stream's first block and the data the rest.
  if (previous.type != 0 || BlockBackupManager::GetFileTypeBits(entry) != 0 ||
      entry.size < BlockBackupManager::kInlineLimit || previous.dataoffset <= 0)
    return false;
  int32 minimum = 0;
  int32 mainDivisor = 0;
  int32 maximum = 0;
  manager->backupConstants->GetBoundaryParameters(BlockBackupConstants::GetFileExtension(entry.name), minimum,
                                                  mainDivisor, maximum);
  return previous.dataoffset <= minimum;
}

void BlockBackupSearchData::OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) {
  (void)reason;  // the walk sends excluded entries elsewhere
  // The walk lists with the rights of the account it searches for; the
  // search database is the program's own.
  ScopedOwnFileAccess own;
  if (operation->IsCancelled()) {
    *stop = true;
    return;
  }
  ChangeDirectory(directoryPath);

  // Files found and their bytes are of files alone: a folder is an entry
  // of the search (and of the vault) but no file.
  const int type = BlockBackupManager::GetFileTypeBits(*entry);
  const bool isFolder = (type & kFileTypeDirectory) != 0;
  if (!isFolder) {
    bytesSeen += entry->size;
    ++filesSeen;
    operation->bytesFound = bytesSeen;
    operation->filesFound = filesSeen;
  }
  int64 oldFileID = -1;
  int status = kStatusNew;
  auto found = previousFiles.find(entry->name);
  if (found != previousFiles.end()) {
    const PreviousBackupFile previous = found->second;
    previousFiles.erase(found);
    // A file's data size is compared too: a write that keeps the time
    // (copies that preserve it, coarse clocks, tools that reset it) still
    // changes the file.
    const bool sizeChanged = type == 0 && previous.type == 0 && previous.size - previous.dataoffset != entry->size;
    const bool always = directoryConfig != nullptr && directoryConfig->alwaysBackup.GetValue();
    if (!always && !sizeChanged && !manager->IsFileChanged(previous.lastmodified, entry->modifiedTime)) {
      // The same data; a change of mode, owner or extended attributes
      // alone leaves the time and size alone but must reach the vault too.
      // A time moved by a zone shift the job ignores moved the change time
      // with it: that entry is unchanged, as it always was.
      if (previous.lastmodified != entry->modifiedTime) return;
      if (type == 0 && MayHaveRewrittenData(previous, *entry)) {
        status = kStatusUpdated;
        OV_DEBUG_PRINT(5, "Backup Vault: Search - WRITTEN WITHIN ITS BACKUP %s/%s", directoryPath, entry->name);
      } else {
        if (!IsMetadataChanged(previous, *entry)) return;
        status = CanStoreMetadataOnly(previous, *entry) ? kStatusMetadataOnly : kStatusUpdated;
        OV_DEBUG_PRINT(5, "Backup Vault: Search - METADATA %s/%s", directoryPath, entry->name);
      }
    } else {
      OV_DEBUG_PRINT(5, "Backup Vault: Search - UPDATED %s/%s", directoryPath, entry->name);
      status = kStatusUpdated;
    }
    oldFileID = previous.fileid;
  } else {
    OV_DEBUG_PRINT(5, "Backup Vault: Search - NEW %s/%s", directoryPath, entry->name);
  }

  bytesToBackUp += entry->size;
  if (!isFolder) ++filesToBackUp;
  if (type != kFileTypeDirectory) backupDB->DeleteDuplicateBackupSearchFile(currentDirectoryID, entry->name, type);
  backupDB->AddBackupSearchFile(oldFileID, currentDirectoryID, entry->name, entry->size, type, status);
}

void BlockBackupSearchData::OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) {
  OnFile(directoryPath, entry, reason, stop);
}

void BlockBackupSearchData::OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error,
                                           bool* stop) {
  (void)stop;
  ScopedOwnFileAccess own;
  ++entriesSkipped;
  // What the walk could not see is unknown, not gone: its versions stay
  // current. Without this an unreadable folder would retire every version
  // below it.
  skippedPaths.emplace_back(path);
  if (isDirectory) {
    backupDB->MarkDirectoryAndSubDirectoriesVisited(path);
    // The folder's own entry, found in its parent's listing, is left out as
    // well: the account could not open it either, and the folder is one
    // error of the run, not two. Its backed-up version stays current.
    CStr parent;
    CStr name;
    if (SplitAtLast(path, parent, name, '/')) {
      const int64 parentID = backupDB->GetDirectoryID(parent, false);
      if (parentID >= 0) backupDB->DeleteDuplicateBackupSearchFile(parentID, name, kFileTypeDirectory);
    }
  }
  // It is not backed up either: an error of the run, with its path and the
  // reason, in the error list and the run's log, so that the run never ends
  // as a clean COMPLETE with a part of its selection left out.
  ++operation->errorCount;
  const CStr reason =
      error != 0 ? OVFormatMessage("%s (%s)", GetSkipReasonText(skipReason), strerror(error))
                 : CStr(GetSkipReasonText(skipReason));
  const int code = error == EACCES || error == EPERM ? xAccessDenied : xMissingDirectory;
  OVException notice(code, __FILE__, __LINE__, OV_FUNCTION, code == xAccessDenied ? "xAccessDenied" : "xMissingDirectory",
                     nullptr, static_cast<const char*>(OVFormatMessage("%s: %s", path, static_cast<const char*>(reason))));
  OV_REPORT_ERROR(1, 2, &notice, "Backup: %s could not be backed up: %s", path, static_cast<const char*>(reason));
  TamberLogger* logger = manager->orvaneDisk != nullptr ? manager->orvaneDisk->GetOperationLogger() : nullptr;
  if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
    logger->LogOperation(operation->backupLogID, kOpWrite, manager->BucketName(), path, 0, 0, GetCurrentUnixTime(), 0,
                         notice.GetCodeString(), reason);
}

bool BlockBackupSearchData::IsSkipped(const CStr& fullPath) const {
  const std::string path(static_cast<const char*>(fullPath));
  for (const std::string& skipped : skippedPaths) {
    if (path.compare(0, skipped.size(), skipped) != 0) continue;
    if (path.size() == skipped.size() || path[skipped.size()] == '/') return true;
  }
  return false;
}

void BlockBackupSearchData::ChangeDirectory(const char* path) {
  if (currentDirectory.Equals(path)) return;
  MarkMissingFilesDeleted();
  currentDirectoryID = backupDB->GetDirectoryID(path, true);
  currentDirectory = path;
  backupDB->GetBackupDirectoryList(&loaded, currentDirectoryID);
  // Another job's versions in a shared folder are that job's business: they
  // are neither matched nor reported missing here.
  for (PreviousBackupFile& file : loaded)
    if (file.backupjobid == backupJobID) previousFiles.emplace(static_cast<const char*>(file.filename), file);
  loaded.clear();
  backupDB->MarkDirectoryVisited(currentDirectoryID, path);
}

void BlockBackupSearchData::MarkMissingFilesDeleted() {
  for (const auto& [name, file] : previousFiles) {
    if (file.backupjobid != backupJobID) continue;
    if (!skippedPaths.empty() && IsSkipped(JoinPathWithSeparator(currentDirectory, name.c_str(), false))) continue;
    OV_DEBUG_PRINT(5, "BlockBackupSearchData::MarkMissingFilesDeleted - MISSING %s/%s",
                   static_cast<const char*>(currentDirectory), name.c_str());
    backupDB->AddBackupSearchFile(file.fileid, currentDirectoryID, name.c_str(), file.size, file.type, kStatusMissing);
  }
  previousFiles.clear();
}

void BlockBackupSearchData::Finish() {
  MarkMissingFilesDeleted();
  backupDB->InsertMissingFilesFromUnvisited(backupJobID);
}

// ---- The manager's search ----------------------------------------------------------------------

bool BlockBackupManager::IsFileChanged(int64 previousTime, int64 foundTime, bool ignoreTZChanges) {
  if (previousTime == foundTime) return false;
  const int64 difference = std::llabs(previousTime - foundTime);
  if (!ignoreTZChanges || difference % kSecondsPerHour != 0) return true;
  return difference / kSecondsPerHour > kMaxZoneShiftHours;
}

bool BlockBackupManager::IsFileChanged(int64 previousTime, int64 foundTime) {
  return IsFileChanged(previousTime, foundTime, CurrentRunOperation()->GetJobConfig()->ignoreTZChanges.GetValue());
}

int BlockBackupManager::GetFileTypeBits(const TFoundFile& entry) {
  // A link is stored as a link, whatever it points at: a restore makes it a
  // link again, never a folder.
  if (entry.IsSymbolicLink()) return kFileTypeSymbolicLink;
  int type = 0;
  if (entry.IsDirectory()) type |= kFileTypeDirectory;
  if (entry.IsReparsePoint()) type |= kFileTypeReparsePoint;
  return type;
}

void BlockBackupManager::DetachSearchDatabase(const char* failureLine, int level) {
  try {
    backupDB.DetachBackupSearchDB();
  } catch (OVException&) {
    OV_DEBUG_PRINT(level, "%s", failureLine);
  }
}

BackupOperationRunBackup* BlockBackupManager::CurrentRunOperation() {
  auto* run = dynamic_cast<BackupOperationRunBackup*>(CurrentBackupOperation());
  OV_ASSERT(run != NULL);
  return run;
}

void BlockBackupManager::ExcludeOwnDrives(GlobalConfig* configuration, BackupJobConfig* job) {
  if (configuration == nullptr || job == nullptr) return;
  const int platform = GetPlatformId();
  TamberStringArray patterns(4, 100);
  for (BucketConfig* bucket = configuration->buckets.GetFirst(); bucket != nullptr;
       bucket = configuration->buckets.GetNext(bucket)) {
    if (!bucket->networkDrive.HasMountPoint(platform)) continue;
    CStr mountPoint = bucket->networkDrive.GetMountPoint(platform);
    switch (platform) {
      case 0:
        patterns.Add(CStr::FromFormat("%s:\\*", static_cast<const char*>(mountPoint)));
        break;
      case 1:
        patterns.Add(CStr::FromFormat("/Volumes/%s*", static_cast<const char*>(mountPoint)));
        break;
      default:
        // The mount folder itself: an excluded folder is never walked, so
        // nothing below it is reached either.
        while (mountPoint.Len() > 1 && mountPoint.EndsWithChar('/')) mountPoint.DeleteRight(1);
        patterns.Add(mountPoint);
        break;
    }
  }
  if (patterns.GetCount() == 0) return;
  for (BackupDirectoryConfig* directory = job->backupDirectories.GetFirst(); directory != nullptr;
       directory = job->backupDirectories.GetNext(directory)) {
    TamberStringArray wildcards(directory->excludeDirectoriesWildcard.GetValue());
    wildcards.AddAll(patterns);
    directory->excludeDirectoriesWildcard.SetValue(wildcards);
  }
}

void BlockBackupManager::RunBackupSearch() {
  BackupOperationRunBackup* op = CurrentRunOperation();
  BackupJobConfig* job = op->GetJobConfig();
  DeleteBackupSearchDB();
  backupDB.AttachBackupSearchDB(GetLocalSearchDBPath());
  OV_ASSERT(backupState == bsIdle);

  bool inTransaction = false;
  try {
    backupState = bsSearching;
    ExcludeOwnDrives(Global(), job);
    backupDB.GenerateUnvisitedDirectories(op->backupJobID);

    BlockBackupSearchData search(this, &backupDB, job, op, op->backupJobID);
    op->SetType(kOpBackupSearch);
    op->SetProgressCounters(&op->bytesFound, nullptr);
    op->SetFileProgressCounters(&op->filesFound, nullptr);

    // The whole search is one transaction, which no other writer may join.
    TAutoLock hold(&backupDB);
    backupDB.BeginTransaction();
    inTransaction = true;
    for (BackupDirectoryConfig* directory = job->backupDirectories.GetFirst(); directory != nullptr;
         directory = job->backupDirectories.GetNext(directory)) {
      const CStr folder = directory->directoryName.GetValue();
      bool impersonated = false;
      BackupUtil::ConnectIfNetworkShare(folder, job, impersonated);
      if (IsUNCPath(folder) && !IsDirectoryOnline(folder, false)) {
        OVException missing(xMissingDirectory, __FILE__, __LINE__, OV_FUNCTION, "xMissingDirectory", nullptr,
                            static_cast<const char*>(
                                OVFormatMessage("Directory is missing or empty: %s", static_cast<const char*>(folder))));
        OV_REPORT_ERROR(1, 0, &missing, "Backup Search: Skipping empty or missing backup directory");
        backupDB.MarkDirectoryAndSubDirectoriesVisited(folder);
        continue;
      }
      search.SetDirectoryConfig(directory);
      BackupDirectorySearch walk(directory, false);
      // Only what the account the service serves may see is backed up for
      // it: what it may not read is skipped and reported as such.
      ScopedUserFileAccess reader(fileAccount);
      if (reader.Refused())
        OV_THROW_FORMAT(xAccessDenied, "Backup search: could not act for the backup's owner %s",
                        static_cast<const char*>(fileAccount));
      if (!walk.Search(&search, true, nullptr, false, true, true))
        OV_THROW(xOperationAborted, "Backup search cancelled");
    }
    search.Finish();
    backupDB.CommitTransaction();
    inTransaction = false;

    op->bytesToBackUp = search.bytesToBackUp;
    op->filesToBackUp = search.filesToBackUp;
    op->bytesFound = search.bytesSeen;
    op->filesFound = search.filesSeen;
    op->entriesSkipped = search.entriesSkipped;
    op->SetProgressCounters(&op->bytesProcessed, &op->bytesToBackUp);
    op->SetFileProgressCounters(&op->filesBackedUp, &op->filesToBackUp);
    backupState = bsSearchComplete;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    if (inTransaction) {
      try {
        backupDB.RollbackTransaction();
      } catch (OVException& rollback) {
        OV_DEBUG_PRINT(3, "Backup search: rollback failed: %s", static_cast<const char*>(rollback.GetChainText()));
      }
    }
    DetachSearchDatabase("Could not detatch DB. Backup search was probably cancelled.", 5);
    op->ClearProgressCounters();
    backupState = bsIdle;
    throw OVException(e);
  }
}

void BlockBackupManager::ExecuteBackupSearch(BackupOperationRunBackupSearch* op) {
  bool searchStarted = false;
  fileAccount = GetServedAccountSID();
  try {
    if (!backupDB.IsOpen()) {
      OpenNewestLocalBackupDB();
      OV_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    VerifyFreeDiskSpace();
    BackupJobConfig* job = op->GetJobConfig();
    op->backupJobID =
        backupDB.GetBackupJobIDFromGUID(job->backupJobGUID.GetValue(), job->archiveCleanupConfig.archiveDuration.GetValue());
    searchStarted = true;
    RunBackupSearch();

    auto found = std::make_unique<BackupThreadSearchData>(nullptr);
    auto deleted = std::make_unique<DeletedFileList>(bucketID, op->backupJobID);
    BackupSearchFile row;
    int64 cursor = 0;
    while (backupDB.GetNextBackupSearchFile(&cursor, kStatusNew | kStatusMissing | kStatusUpdated | kStatusMetadataOnly,
                                            &row)) {
      const bool isDirectory = (row.type & kFileTypeDirectory) != 0;
      if (row.status == kStatusMissing) {
        deleted->AddFile(JoinPathWithSeparator(row.path, row.filename, false), isDirectory);
        continue;
      }
      if (!found->AddFile(row.path, row.path, row.filename, row.size, 0, 0, row.status == kStatusNew ? 2 : 3, 0, false,
                          isDirectory)) {
        // The list could not take it: the file is shown as passed over, never
        // simply left out.
        BackupSkippedEntry skipped;
        skipped.localPath = JoinPathWithSeparator(row.path, row.filename, false);
        skipped.isDirectory = isDirectory;
        skipped.skipReason = kSkipNotRecorded;
        found->skippedList.push_back(skipped);
        ++op->errorCount;
      }
    }
    BackupJobEvents* receiver = op->GetReceiver();
    if (receiver != nullptr)
      receiver->backupFileList(found.release(), deleted.release(), bucketID, op->backupJobID, op->GetNotifyValue());
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    if (e.FindCode(xOperationAborted) == nullptr) OV_REPORT_ERROR(3, 2, &e, "Backup search failed");
  } catch (std::bad_alloc&) {
    OVException failure(xFailed, __FILE__, __LINE__, OV_FUNCTION, "xFailed", nullptr,
                        "The backup search result does not fit in memory");
    OV_REPORT_ERROR(3, 2, &failure, "Backup search failed");
  }
  if (searchStarted) DetachSearchDatabase("Could not detatch DB. Backup search was probably cancelled.", 5);
  op->ClearProgressCounters();
  if (backupDB.IsOpen()) backupState = bsIdle;
}

// The work of a legacy run: the local search, its merge with the remote
// tree (what to upload, what to delete) and the uploads.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "backup/jobs/BackupUtil.h"
#include "backup/jobs/LegacyBackupJob.h"
#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Threads.h"
#include "foundation/system/TamberTime.h"

using namespace LegacyBackupSyncUtilities;

namespace {

// Listings of at most this many entries are sorted by a stable exchange
// sort, longer ones by quicksort.
constexpr int kSmallListing = 10;
constexpr int kSecondsPerMinute = 60;
// A listing is given up after this many failed attempts more than the
// disk's "retryCount".
constexpr int kExtraListingAttempts = 2;

// Runs step until it succeeds; a failure is tried again at once up to
// retries more times. False, with the last failure in *failure, when every
// attempt failed or one was cancelled.
bool TryWithRetries(int retries, const std::function<void()>& step, OVException* failure) {
  // attempt is the number of failures so far: with retries of 3 the step runs at most four times,
  // and the failure met at attempt 3 is the last.
  for (int attempt = 0;; ++attempt) {
    try {
      step();
      return true;
    } catch (OVException& e) {
      // A cancel ends the loop whatever number of attempts is left. The failure is copied out
      // because e does not outlive the handler.
      if (attempt >= retries || e.FindCode(xOperationAborted) != nullptr) {
        *failure = e;
        return false;
      }
    }
  }
}

// True when path is folder or lies below it (the root "" holds everything).
bool IsRemoteAtOrBelow(const char* folder, const char* path) { return IsSameOrSubPath(folder, path, '/'); }

// Whether the search passed over something at or below a remote folder,
// whose remote copy must then stay.
bool HasSkipAtOrBelow(const BackupThreadSearchData& search, const char* folder) {
  // Entries without a remote path cannot be placed in the remote tree, so they never keep a
  // folder.
  for (const BackupSkippedEntry& skipped : search.skippedList) {
    if (skipped.remotePath.NotEmpty() && IsRemoteAtOrBelow(folder, skipped.remotePath)) return true;
  }
  return false;
}

// The attributes stored with an uploaded file, from the open file; empty
// when the file cannot be described.
CStr BuildUploadAttributes(FileHandle file, const char* name) {
  CStr attributes;
  port::FileInfo info;
  if (!port::GetHandleFileInfo(file, name, info)) return attributes;
  // A value of 0 counts as unknown and gets no attribute. A file with none of the four values
  // gives an empty text, for which UploadFile passes null to the disk.
  if (info.attributes != 0) {
    attributes.SetAttributeUInt(kAttrWindowsAttributes,
                                static_cast<unsigned>(NormalizeFileAttributes(static_cast<int>(info.attributes), false)));
  }
  if (info.mode != 0) attributes.SetAttributeUInt(kAttrMode, info.mode);
  // This is the local time of the file, not that of the upload; GetRemoteModifiedTime prefers such
  // a stored time when a later run compares the file.
  if (info.modifiedTime != 0) attributes.SetAttributeInt64(kAttrModifiedTime, info.modifiedTime);
  if (info.createTime != 0) attributes.SetAttributeInt64(kAttrChangeTime, info.createTime);
  return attributes;
}

CStr JoinRemotePath(const char* folder, const char* name) {
  // The separator is added without a look at folder, which must therefore come without a trailing
  // '/': "/pc/docs" and "a.txt" give "/pc/docs/a.txt".
  CStr path(folder);
  path += '/';
  path += name;
  return path;
}

}  // namespace

// ---- The search and the merge -------------------------------------------------------------

bool LegacyBackupJob::RunLocalSearch(bool& ignoreTimeZoneChanges) {
  BackupThreadSearchData* data;
  {
    // The lock covers only the check and the publishing of the pointer. The walk below runs
    // without it, through the local copy, so other users of activityLock are not held up for the
    // length of a search.
    std::lock_guard<std::recursive_mutex> guard(activityLock);
    if (searchData != nullptr) OV_THROW(xAssertFailed, "NULL == searchData");
    searchData = new BackupThreadSearchData(&cancelCode);
    data = searchData;
  }
  BackupJobConfig* job = GetConfiguration();
  for (BackupDirectoryConfig* directory = job->backupDirectories.GetFirst(); directory != nullptr;
       directory = job->backupDirectories.GetNext(directory)) {
    // Backup folders here are local paths (shares are mounted by the
    // system): a folder that is not there is recorded by the walk as
    // skipped, so nothing of it is taken for deleted.
    bool impersonated = false;
    BackupUtil::ConnectIfNetworkShare(directory->directoryName.GetValue(), job, impersonated);
    BackupDirectorySearch search(directory, false);
    // search lives on the stack of this pass of the loop, so the pointer to it is taken back
    // before the object goes out of scope, also when the search was not completed.
    data->SetCurrentSearch(&search);
    const bool complete = search.Search(data, true, nullptr, false, false, false);
    data->SetCurrentSearch(nullptr);
    // A partial result must not reach the merge: files that were not yet found would be taken for
    // deleted. The iteration is ended by hand because the loop is left early.
    if (!complete) {
      job->backupDirectories.EndIteration();
      DeleteSearchData();
      return false;
    }
    // The flag is only ever raised, so a single folder on a FAT volume makes the whole run ignore
    // whole-hour shifts, for the files of the other folders too.
    if (IsFATVolume(directory->directoryName.GetValue())) ignoreTimeZoneChanges = true;
  }
  return true;
}

// Puts the found files into the order the remote listings are merged in and drops duplicates.
// CompareRemoteDirectory moves through this list once and never goes back, so it has to run before
// the merge.
void LegacyBackupJob::SortFoundFiles() {
  auto& files = searchData->fileList;
  std::vector<BackupFile*> sorted;
  sorted.reserve(static_cast<size_t>(files.GetCount()));
  for (BackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file)) sorted.push_back(file);
  // The order is built over plain pointers; the stable sort keeps equal files in the order in
  // which the search found them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BackupFile* a, const BackupFile* b) { return CompareFoundFiles(a, b) < 0; });
  // The records stay in the result's pool; only the links are rebuilt.
  files.RemoveAll(false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    BackupFile* file = sorted[i];
    // Equal files are neighbours after the sort, and each one followed by its equal is dropped, so
    // the last one stays: of A1, A2, B the list keeps A2 and B.
    if (i + 1 < sorted.size() && CompareFoundFiles(file, sorted[i + 1]) == 0) {
      // Two backup folders that overlap find a file twice; one copy is sent.
      OV_DEBUG_PRINT(4, "Local DUPE: %s/%s", file->remotePath, file->filename);
      continue;
    }
    OV_DEBUG_PRINT(4, "Local: %s/%s", file->remotePath, file->filename);
    files.AddTail(file);
  }
}

// Runs the local search, then merges its sorted result with the remote tree: each file gets a
// status that RunFileUploads acts on, and remote entries without a local file go to deletedFiles.
// False means that the run was stopped, and then neither result is left behind.
bool LegacyBackupJob::LoadSearchAndDeleteData(RunTotals& totals) {
  BackupJobConfig* job = GetConfiguration();
  // Switched on for this run only when a folder lies on a FAT volume, whose
  // times move with the time zone; the job's setting stays as the user set it.
  bool ignoreTimeZoneChanges = job->ignoreTZChanges.GetValue();
  if (!RunLocalSearch(ignoreTimeZoneChanges)) return false;

  std::vector<CStr> basePaths;
  for (BackupDirectoryConfig* directory = job->backupDirectories.GetFirst(); directory != nullptr;
       directory = job->backupDirectories.GetNext(directory)) {
    basePaths.push_back(directory->basePath.GetValue());
  }
  // Ordering by path parts puts a folder directly before the folders below it, which the test
  // against walked.back() relies on. The walked folders also come in the order of the found files,
  // as the single cursor needs.
  std::stable_sort(basePaths.begin(), basePaths.end(),
                   [](const CStr& a, const CStr& b) { return dircmpn(a, b, -1) < 0; });
  std::vector<CStr> walked;
  // A base path inside one already taken is left out, since the recursion reaches it from there:
  // of "/pc/", "/pc/docs/" and "/tv/" only "/pc/" and "/tv/" are walked. Walking "/pc/docs/" again
  // would find its files already consumed and take the remote folder for extra.
  for (const CStr& basePath : basePaths) {
    // Base paths end with '/', so only a folder of its own contains another.
    if (!walked.empty() && basePath.StartsWith(walked.back())) continue;
    walked.push_back(basePath);
  }

  SortFoundFiles();
  {
    // A list left from before is replaced under the lock, so nobody who holds activityLock sees
    // the pointer between the delete and the new list.
    std::lock_guard<std::recursive_mutex> guard(activityLock);
    delete deletedFiles;
    deletedFiles = new DeletedFileList(GetBucketID(), job->backupJobID.GetValue());
  }
  // One cursor serves all the walked folders: each call takes it by reference and leaves it at the
  // first file it did not deal with.
  BackupFile* cursor = searchData->fileList.GetFirst();
  for (const CStr& basePath : walked) {
    CStr remoteFolder(basePath);
    // CompareRemoteDirectory uses the length of the folder's text to find where a name begins, so
    // the text must not end with '/'.
    if (remoteFolder.EndsWithChar('/')) remoteFolder.DeleteRight(1);
    CompareRemoteDirectory(remoteFolder, cursor, ignoreTimeZoneChanges, totals);
  }
  // What is left sorts behind everything the walk has seen on the remote side, so it has no remote
  // copy.
  for (; cursor != nullptr; cursor = searchData->fileList.GetNext(cursor)) {
    OV_DEBUG_PRINT(4, "Extra local file (2) - %s/%s", cursor->remotePath, cursor->filename);
    ClassifyNewFile(cursor);
  }
  RemoveOverlappingPathsFromDeleteList();

  // A stop makes CompareRemoteDirectory return early, and the files it did not reach were then
  // classified as new by the loop above. Both results are therefore thrown away instead of being
  // used half done.
  if (WaitUntilOnline()) {
    delete TakeDeletedFileList();
    DeleteSearchData();
    return false;
  }
  return true;
}

DirectoryList* LegacyBackupJob::ListRemoteDirectory(const char* remoteFolder, RunTotals& totals) {
  // The count includes the first try: a retryCount of 3 gives 5 attempts.
  const int attempts = GetDisk()->GetBucketConfig()->retryCount.GetValue() + kExtraListingAttempts;
  for (int failed = 0;;) {
    const int64 start = GetCurrentUnixTime();
    try {
      std::unique_ptr<DirectoryList> listing(GetDisk()->GetDirectoryListing(remoteFolder, nullptr));
      if (listing->GetCount() <= kSmallListing) {
        listing->BubbleSort(CompareDirectoryEntries);
      } else {
        listing->Sort(CompareDirectoryEntries);
      }
      return listing.release();
    } catch (OVException& e) {
      // A cancel is treated like the last failure: it is reported, counted and logged, and null
      // tells the caller that the remote side is unknown, which is not the same as an empty
      // listing.
      if (++failed >= attempts || e.FindCode(xOperationAborted) != nullptr) {
        OV_REPORT_ERROR(3, 1, &e, "Remote directory search failed. Files for this directory will be skipped: %s",
                        remoteFolder);
        ++totals.errors;
        LogOperationFailure(kOpGetDirectoryListing, remoteFolder, 0, start, e);
        return nullptr;
      }
    }
    // Waits in short steps, so a cancel is seen at once.
    for (int waited = 0; waited < kListingRetryMilliseconds && cancelCode.load() == kRunning;
         waited += kOfflinePollMilliseconds) {
      port::SleepMilliseconds(kOfflinePollMilliseconds);
    }
    // Stopped while waiting: null again, but without another error in the totals.
    if (WaitUntilOnline()) return nullptr;
  }
}

// Merges one remote folder and everything below it with the found files from cursor on. Both sides
// have the same order, so one pass is enough: a name only on the local side is new, one only on
// the remote side is extra, one on both is compared. cursor comes back at the first file behind
// this folder's part of the tree, or earlier when files of it remain for the caller to take as
// new.
void LegacyBackupJob::CompareRemoteDirectory(const char* remoteFolder, BackupFile*& cursor,
                                             bool ignoreTimeZoneChanges, RunTotals& totals) {
  if (WaitUntilOnline()) return;
  auto& files = searchData->fileList;
  // remoteFolder has no trailing '/', so in a path below it the separator stands at index length
  // and the name begins at length + 1.
  const int length = static_cast<int>(std::strlen(remoteFolder));
  int result = 0;
  while (cursor != nullptr) {
    // Both texts are read only up to length bytes, so a file in a folder below compares equal too:
    // for "/a/b" the path "/a/b/c" is read as "/a/b".
    result = dircmpn(remoteFolder, cursor->remotePath, length);
    // The file sorts before this folder and the walk is already past its place, so no remote copy
    // can turn up any more.
    if (result > 0) {
      OV_DEBUG_PRINT(4, "Extra local file (0) - %s/%s (%d)", cursor->remotePath, cursor->filename, result);
      ClassifyNewFile(cursor);
      cursor = files.GetNext(cursor);
      continue;
    }
    // A folder whose name merely starts with this folder's name.
    const char next = cursor->remotePath[length];
    // For "/a/b" the path "/a/bc" is also cut to "/a/b" and compares equal, but 'c' in place of
    // '/' shows another folder. The negative result makes it count as lying behind this one.
    if (result == 0 && std::strlen(cursor->remotePath) > static_cast<size_t>(length) && next != '/') result = -2;
    break;
  }
  // The next local file lies behind this folder, so nothing local belongs to it. cursor is not
  // moved: the file is still to be met by a later folder.
  if (cursor == nullptr || result < 0) {
    OV_DEBUG_PRINT(4, "Extra remote directory - %s (%d)", remoteFolder, result);
    AddExtraRemoteDirectory(remoteFolder);
    return;
  }

  std::unique_ptr<DirectoryList> listing(ListRemoteDirectory(remoteFolder, totals));
  if (listing == nullptr) {
    // Without the remote side nothing of this folder can be told new or
    // changed: its files wait for the next run.
    while (cursor != nullptr && dircmpn(remoteFolder, cursor->remotePath, length) == 0 &&
           (cursor->remotePath[length] == 0 || cursor->remotePath[length] == '/')) {
      OV_DEBUG_PRINT(4, "Skipping file for failed directory: %s/%s", cursor->remotePath, cursor->filename);
      // Status 4 is not uploaded. The remote files of this folder do not reach the delete list
      // either, as nothing is known about them.
      cursor->fileStatus = 4;
      cursor = files.GetNext(cursor);
    }
    return;
  }
  // The listing has files before folders, as the found files of a folder come before those of its
  // subfolders. With a, c, d local and b, c remote: a is new, b is extra, c is matched. d stays at
  // the cursor and is taken as new by the next folder compared or by the last loop of
  // LoadSearchAndDeleteData.
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (WaitUntilOnline()) {
      listing->EndIteration();
      return;
    }
    if (entry->isDirectory) {
      // The recursion moves the same cursor past the files of the subfolder, so the next entry
      // goes on from there.
      CompareRemoteDirectory(entry->path, cursor, ignoreTimeZoneChanges, totals);
      continue;
    }
    // For the folder "/a/b" the length is 4, and "/a/b/x.txt" read from index 5 gives "x.txt".
    const char* name = entry->path + length + 1;
    // Local names smaller than the remote one are new, since later remote names are larger still.
    // The test of the folder stops the loop before it enters the files of a subfolder.
    while (cursor != nullptr && CompareFileNames(cursor->remotePath, remoteFolder) == 0 &&
           CompareFileNames(cursor->filename, name) < 0) {
      OV_DEBUG_PRINT(4, "Extra local file (1) - %s/%s (%d)", cursor->remotePath, cursor->filename, -1);
      ClassifyNewFile(cursor);
      cursor = files.GetNext(cursor);
    }
    if (cursor != nullptr && CompareFileNames(cursor->remotePath, remoteFolder) == 0 &&
        CompareFileNames(cursor->filename, name) == 0) {
      OV_DEBUG_PRINT(4, "Matched file - %s", entry->path);
      ClassifyExistingFile(cursor, entry, ignoreTimeZoneChanges);
      cursor = files.GetNext(cursor);
    } else {
      OV_DEBUG_PRINT(4, "Extra remote file - %s", entry->path);
      // cursor stays where it is: its file may match one of the next entries.
      AddExtraRemoteFile(entry->path);
    }
  }
}

void LegacyBackupJob::AddExtraRemoteFile(const char* remotePath) {
  // A file that the search passed over is missing from the found files without being gone, so its
  // remote copy must not be taken for extra.
  if (searchData->IsRemotePathSkipped(remotePath)) {
    OV_DEBUG_PRINT(3, "Backup: Keeping %s: its local file was not searched", remotePath);
    return;
  }
  deletedFiles->AddFile(remotePath, false);
}

void LegacyBackupJob::AddExtraRemoteDirectory(const char* remoteFolder) {
  const BucketConfig* bucket = GetDisk()->GetBucketConfig();
  // The archive folder has no local counterpart by nature and would otherwise be listed for
  // deletion on each run.
  if (bucket->archivePath.GetValue().Equals(remoteFolder)) return;
  if (searchData->IsRemotePathSkipped(remoteFolder)) {
    OV_DEBUG_PRINT(3, "Backup: Keeping %s: its local folder was not searched", remoteFolder);
    return;
  }
  if (!HasSkipAtOrBelow(*searchData, remoteFolder)) {
    // One entry marked as a folder stands for the whole tree below it, which is only right when
    // nothing in that tree has to stay.
    deletedFiles->AddFile(remoteFolder, true);
    return;
  }
  // Something below the folder was passed over: the folder goes entry by
  // entry, around what must stay. A folder that cannot be listed stays whole.
  RunTotals ignored;
  std::unique_ptr<DirectoryList> listing(ListRemoteDirectory(remoteFolder, ignored));
  if (listing == nullptr) return;
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (entry->isDirectory) {
      // Each subfolder goes through the same tests again, so those without anything skipped are
      // still listed as a whole.
      AddExtraRemoteDirectory(entry->path);
    } else {
      AddExtraRemoteFile(entry->path);
    }
  }
}

void LegacyBackupJob::ClassifyNewFile(BackupFile* file) {
  // A file that must not be sent keeps the status CheckHardExclusions leaves it with and is not
  // made a new file.
  if (!CheckHardExclusions(file, GetDisk()->GetBucketConfig()->GetOwner())) return;
  file->fileStatus = 2;
  file->previousSize = 0;
  file->runValue = 0;
  file->runFlag = false;
}

void LegacyBackupJob::ClassifyExistingFile(BackupFile* file, DirectoryEntry* entry, bool ignoreTimeZoneChanges) {
  if (!CheckHardExclusions(file, GetDisk()->GetBucketConfig()->GetOwner())) return;
  const int64 remoteTime = GetRemoteModifiedTime(file, entry);
  // The remote size is kept for both outcomes: RunFileUploads counts it as already stored and,
  // once a changed file is sent, adds only the difference.
  file->previousSize = entry->fileSize;
  // Another size is a change in either direction; at equal size only a later local time is one. A
  // local file that became older with the same size, such as one put back from a copy, is left
  // alone.
  if (file->fileSize != entry->fileSize ||
      IsModifiedTimeNewer(file->modifiedTime, remoteTime, ignoreTimeZoneChanges)) {
    file->fileStatus = 3;
    file->runValue = 0;
    file->runFlag = false;
    OV_DEBUG_PRINT(4, "Modified file: %s (%d/%d)", entry->path, static_cast<int>(remoteTime),
                   static_cast<int>(file->modifiedTime));
  } else {
    file->fileStatus = 4;
    OV_DEBUG_PRINT(4, "Existing file: %s (%d/%d)", entry->path, static_cast<int>(remoteTime),
                   static_cast<int>(file->modifiedTime));
  }
}

int64 LegacyBackupJob::GetRemoteModifiedTime(BackupFile* file, DirectoryEntry* entry) {
  // 0 is the default asked for here, so it means that no local time was stored with the file.
  const int64 stored = entry->GetModifiedTimeAttr(0);
  if (stored != 0) return stored;
  // Without a stored local time the storage's own time (the upload's)
  // stands in while it is older than the local file.
  if (entry->modifiedTime < file->modifiedTime) return entry->modifiedTime;
  // The storage got the file at or after its local time, so the copy counts as current: local 800
  // and storage 900 return 800, and the comparison finds no difference. With storage 500 the line
  // above returned 500, which makes the file look newer and has it sent.
  const int64 time = file->modifiedTime;
  if (GetDisk()->SupportsAttributes()) {
    OV_DEBUG_PRINT(4, "Backup: Update attributes for: %s", entry->path);
    // Starts from the attributes the entry already has, so the text handed to the disk holds them
    // beside the time.
    CStr attributes(entry->attributes);
    attributes.SetAttributeInt64(kAttrModifiedTime, time);
    try {
      GetDisk()->SetFileAttributesW(entry->path, attributes, backupLogID);
    } catch (OVException&) {
      // Only a shortcut for the next run's comparison.
    }
  }
  return time;
}

// Takes back deletions that would touch what another job of the same type keeps in the same
// bucket. This job's search knows nothing of those files, so they look extra to it.
void LegacyBackupJob::RemoveOverlappingPathsFromDeleteList() {
  BackupJobConfig* job = GetConfiguration();
  if (job == nullptr) OV_THROW(xAssertFailed, "NULL != currentConfig");
  BucketConfig* bucket = job->GetOwner();
  // With fewer than two jobs there is no other job whose folders could overlap.
  if (deletedFiles->files.GetCount() == 0 || bucket == nullptr || bucket->backupJobs.GetCount() < 2) return;
  for (BackupJobConfig* other = bucket->backupJobs.GetFirst(); other != nullptr;
       other = bucket->backupJobs.GetNext(other)) {
    if (other->backupJobID.GetValue() == job->backupJobID.GetValue() ||
        other->backupJobType.GetValue() != job->backupJobType.GetValue()) {
      continue;
    }
    for (BackupDirectoryConfig* directory = other->backupDirectories.GetFirst(); directory != nullptr;
         directory = other->backupDirectories.GetNext(directory)) {
      CStr kept(directory->basePath.GetValue());
      // The base path loses its final '/' for the comparison. A base path of "/" becomes "", which
      // holds everything, so no deletion is left at all.
      if (kept.NotEmpty()) kept.DeleteRight(1);
      auto& entries = deletedFiles->files;
      for (DeletedFileInfo* entry = entries.GetFirst(); entry != nullptr;) {
        // The successor is fetched first, because entry may no longer be in the list afterwards.
        DeletedFileInfo* next = entries.GetNext(entry);
        // Both directions matter. With "/pc/docs" kept, "/pc/docs/x" lies inside it, and a
        // deletion of the folder "/pc" would take it along.
        if (IsRemoteAtOrBelow(kept, entry->path) || IsRemoteAtOrBelow(entry->path, kept)) entries.Remove(entry);
        entry = next;
      }
    }
  }
}

// ---- Uploads ------------------------------------------------------------------------------------

bool LegacyBackupJob::EnsureRemoteFolder(BackupFile* file, int retryCount, RunTotals& totals) {
  OrvaneBase* disk = GetDisk();
  const char* folder = file->remotePath;
  bool exists = false;
  OVException failure;
  // A failed test is not the same as a missing folder: only a clear answer leads on to the
  // creation, and a failure of all attempts gives up the folder with one error.
  if (!TryWithRetries(retryCount, [&]() { exists = disk->PathExists(folder); }, &failure)) {
    OV_REPORT_ERROR(3, 2, &failure, "Backup: Failed to get remote directory listing for %s", folder);
    ++totals.errors;
    return false;
  }
  if (exists) return true;
  const int logID = backupLogID;
  if (!TryWithRetries(
          retryCount, [&]() { CreateDirectoryRecursive(disk, file->localPath, folder, logID); }, &failure)) {
    OV_REPORT_ERROR(3, 2, &failure, "Backup: Failed to create remote directory: %s", folder);
    ++totals.errors;
    return false;
  }
  OV_DEBUG_PRINT(4, "Backup: Create Directory: %s", folder);
  return true;
}

void LegacyBackupJob::RunFileUploads(RunTotals& totals) {
  BackupThreadSearchData* search = searchData;
  const int retryCount = GetDisk()->GetBucketConfig()->retryCount.GetValue();
  FileSnapshotManager files(GetConfiguration()->useSnapshots.GetValue());
  // files is local to this function, so the pointer to it is taken back at the end.
  search->fileAccess = &files;
  search->startTime = CurrentTime();
  search->progress = 0;
  int64 toSend = 0;
  int64 filesToSend = 0;
  auto& list = search->fileList;
  // The totals are summed up before the first upload, so that progress has its full measure from
  // the start; UploadFile corrects it when a file's size has changed since the search.
  for (BackupFile* file = list.GetFirst(); file != nullptr; file = list.GetNext(file)) {
    if (file->fileStatus != 2 && file->fileStatus != 3) continue;
    toSend += file->fileSize;
    ++filesToSend;
  }
  search->totalBackupSize = toSend;
  uploadFilesDone.store(0);
  uploadFilesTotal.store(filesToSend);

  const int maxMinutes = GetConfiguration()->maxBackupMin.GetValue();
  const char* previousFolder = nullptr;
  bool folderReady = false;
  for (BackupFile* file = list.GetFirst(); file != nullptr; file = list.GetNext(file)) {
    if (file->fileStatus == 0) continue;
    // Files that already have a remote copy are counted with its size before any upload, so a
    // changed file whose upload fails still counts with its old copy.
    if (file->fileStatus == 3 || file->fileStatus == 4) {
      ++totals.totalFiles;
      totals.totalBytes += file->previousSize;
    }
    if (file->fileStatus != 2 && file->fileStatus != 3) continue;
    // Dealt with when the loop moves on, sent or not.
    struct DoneCounter {
      std::atomic<int64>& done;
      // The destructor runs at each way out of this pass, so none of the continue statements below
      // needs to count the file itself.
      ~DoneCounter() { done.fetch_add(1); }
    } counted{uploadFilesDone};
    // The limit is tested between files, and 0 or less means none. The exchange succeeds only
    // while the run is still in kRunning, so an earlier cancel keeps its own code.
    if (maxMinutes > 0 && CurrentTime() - search->startTime >= static_cast<int64>(maxMinutes) * kSecondsPerMinute) {
      int running = kRunning;
      cancelCode.compare_exchange_strong(running, kTimeLimitExceeded);
    }
    // The loop goes on after a stop instead of ending, so the remaining stored files still enter
    // the totals.
    if (WaitUntilOnline()) continue;
    const int exceptionSerial = NextExceptionSerial();
    // The files are sorted by folder, so each folder is normally tested once, and its answer, also
    // a failure, holds for all of its files in a row.
    if (previousFolder == nullptr || std::strcmp(previousFolder, file->remotePath) != 0) {
      folderReady = EnsureRemoteFolder(file, retryCount, totals);
      previousFolder = file->remotePath;
    }
    int64 bytesSent = 0;
    int64 size = 0;
    const bool sent = folderReady && UploadFile(file, files, retryCount, exceptionSerial, totals, bytesSent, size);
    if (!sent) {
      // UploadFile has taken back the bytes of its failed attempts; the file's size is added
      // instead, so the progress moves on past it.
      search->progress += file->fileSize;
      continue;
    }
    ++totals.newFiles;
    totals.newBytes += bytesSent;
    if (file->fileStatus == 2) {
      ++totals.totalFiles;
      totals.totalBytes += size;
    } else {
      // The old size is already in the total: 100 stored and 130 sent add 30, which gives 130.
      totals.totalBytes += size - file->previousSize;
    }
  }
  search->fileAccess = nullptr;
}

bool LegacyBackupJob::UploadFile(BackupFile* file, FileSnapshotManager& files, int retryCount, int exceptionSerial,
                                 RunTotals& totals, int64& bytesSent, int64& size) {
  BackupThreadSearchData* search = searchData;
  const CStr localPath = JoinPathWithSeparator(file->localPath, file->filename, false);
  const CStr remotePath = JoinRemotePath(file->remotePath, file->filename);
  if (remotePath.Len() > kMaxRemotePathBytes) {
    // Cut short it would name another file; stored whole it would break the
    // listing of its folder. The file is refused and the run goes on.
    const OVException tooLong(xInvalidFilename, __FILE__, __LINE__, OV_FUNCTION, "xInvalidFilename",
                              static_cast<const OVException*>(nullptr),
                              static_cast<const char*>(OVFormatMessage("Remote path too long: %s", static_cast<const char*>(remotePath))));
    OV_REPORT_ERROR(3, 2, &tooLong, "Backup: Remote path too long: %s", static_cast<const char*>(localPath));
    ++totals.errors;
    LogOperationFailure(kOpWrite, remotePath, file->fileSize, GetCurrentUnixTime(), tooLong);
    return false;
  }

  // expectedSize is the share of this file in totalBackupSize at the moment, not necessarily its
  // size at the time of the search.
  int64 expectedSize = file->fileSize;
  int64 previousAttemptBytes = 0;
  for (int attempt = 0;;) {
    OV_DEBUG_PRINT(4, "Backup: Start backup of: %s", static_cast<const char*>(localPath));
    const int64 start = GetCurrentUnixTime();
    FileHandle handle = INVALID_FILE_HANDLE;
    size = 0;
    try {
      handle = files.OpenUTF8(files.AttemptSnapshot(localPath), true);
      size = FileSnapshotManager::GetHandleFileSize(handle);
      // An empty file has nothing to read, so there is nothing to test.
      if (size > 0) files.TestFileReadable(handle);
    } catch (OVException& e) {
      // The failure may have come after the open, from the size or the read test. Local failures
      // are not tried again; only the upload is.
      if (handle != INVALID_FILE_HANDLE) FileSnapshotManager::CloseFileHandle(handle);
      OV_REPORT_ERROR(3, 2, &e, "Backup: Failed to open local file (in use?): %s", static_cast<const char*>(localPath));
      ++totals.errors;
      LogOperationFailure(kOpWrite, remotePath, size, start, e);
      return false;
    }
    // A file that grew from 100 to 150 raises the total by 50. As expectedSize moves along, a
    // retry at 150 adds nothing more.
    if (size != expectedSize) {
      search->totalBackupSize += size - expectedSize;
      expectedSize = size;
    }
    const CStr attributes = BuildUploadAttributes(handle, file->filename);
    search->uploadingFile = file;
    // GetBackupFileData works out what is left from this count, so it must start at 0 with each
    // newly opened handle.
    search->uploadedBytes = 0;
    UploadSource source;
    source.file = handle;
    source.size = size;
    source.search = search;
    source.cancelFlag = &cancelCode;
    bool sent = false;
    bool aborted = false;
    try {
      bytesSent = 0;
      GetDisk()->WriteFile(remotePath, size, GetBackupFileData, &source, true, false,
                           attributes.IsEmpty() ? nullptr : &attributes, &bytesSent, nullptr, backupLogID,
                           GetConfiguration());
      SendClearExceptionEvent(static_cast<unsigned>(exceptionSerial));
      sent = true;
    } catch (OVException& e) {
      // The callback added these bytes to the progress while it read them; the next attempt sends
      // them anew.
      search->progress -= search->uploadedBytes;
      e.SetExceptionActivityID(exceptionSerial);
      // An attempt that got further than the one before does not count.
      if (search->uploadedBytes > previousAttemptBytes) --attempt;
      previousAttemptBytes = search->uploadedBytes;
      if (e.FindCode(xOperationAborted) != nullptr) {
        aborted = true;
      } else if (attempt >= retryCount) {
        // The disk has written the operation line of the failed write.
        OV_REPORT_ERROR(3, 2, &e, "Backup: Failed to upload file: %s", static_cast<const char*>(localPath));
        ++totals.errors;
      } else {
        OV_REPORT_ERROR(3, 1, &e, "Backup Upload Retry: %s", static_cast<const char*>(localPath));
      }
    }
    FileSnapshotManager::CloseFileHandle(handle);
    search->uploadingFile = nullptr;
    search->uploadedBytes = 0;
    if (sent) return true;
    // The order matters: WaitUntilOnline is asked only when another attempt is left, so a file
    // given up does not wait for the connection.
    if (aborted || attempt++ >= retryCount || WaitUntilOnline()) return false;
  }
}

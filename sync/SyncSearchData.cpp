/*
 * Turns what a directory search reports below a pass root into the entries of one sync job's local
 * side. RunSearch hands this object to the search; OnFile and OnDirectory drop ignored names and
 * pass the rest to OnFileOrDirectory, which maps the folder to its remote path and adds the entry.
 * Paths that could not be taken gather in skippedPaths, so IsUnderSkippedPath gives its full
 * answer only after the search.
 */
#include "sync/SyncSearchData.h"

#include <cstring>

#include "config/BackupJobConfig.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "sync/SyncDirectorySearch.h"
#include "sync/SyncJob.h"
#include "sync/SyncUtil.h"

SyncSearchData::SyncSearchData(const std::atomic<int>* stopFlag, SyncJob* job, BackupDirectoryConfig* folder)
    : BackupThreadSearchData(stopFlag),
      stopFlag(stopFlag),
      job(job),
      search(std::make_unique<SyncDirectorySearch>(folder, job)) {}

SyncSearchData::~SyncSearchData() = default;

bool SyncSearchData::RunSearch(const char* passRoot) {
  SetCurrentSearch(search.get());
  // Excluded entries go to the folder filter, which records them; twoPass
  // keeps a folder's own entries together ahead of its subfolders.
  return search->Search(this, true, passRoot, false, true, false);
}

void SyncSearchData::OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) {
  // An ignored name returns without a mark in skippedPaths, so IsUnderSkippedPath does not cover
  // it.
  if (SyncUtil::IsIgnoredSyncFileName(entry->name)) {
    OV_DEBUG_PRINT(5, "Sync: Ignoring system or hidden file \"%s/%s\"", directoryPath, entry->name);
    return;
  }
  OnFileOrDirectory(directoryPath, entry, reason, false, stop);
}

void SyncSearchData::OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) {
  if (SyncUtil::IsIgnoredSyncDirectory(*entry)) {
    OV_DEBUG_PRINT(5, "Sync: Ignoring system or hidden directory \"%s/%s\"", directoryPath, entry->name);
    return;
  }
  OnFileOrDirectory(directoryPath, entry, reason, true, stop);
}

void SyncSearchData::OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error, bool* stop) {
  (void)isDirectory;
  (void)stop;
  // Nothing at or below this path was seen: it must not count as deleted.
  OV_DEBUG_PRINT(3, "Sync: Skipping \"%s\" (%s, %d)", path, GetSkipReasonText(skipReason), error);
  skippedPaths.emplace_back(path);
}

bool SyncSearchData::IsUnderSkippedPath(const char* localPath) const {
  for (const CStr& skipped : skippedPaths) {
    // Letters must match exactly: a skipped "/S/a" covers "/S/a/b.txt" but not "/S/ab.txt".
    if (SyncUtil::IsPathUnderLocalRoot(skipped, localPath, false)) return true;
  }
  return false;
}

void SyncSearchData::OnFileOrDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool isDirectory,
                                       bool* stop) {
  if (reason != 0) return;
  // A null flag means the search cannot be stopped from outside.
  if (stopFlag != nullptr && stopFlag->load() != 0) {
    *stop = true;
    return;
  }
  const CStr& root = job->localRoot;
  if (!SyncUtil::IsPathUnderLocalRoot(root, directoryPath, !job->caseSensitive)) {
    OV_THROW_FORMAT(xInvalidDirectory, "Sync: Folder to sync is not under the expected path (\"%s\" not under \"%s\")",
                    directoryPath, static_cast<const char*>(root));
  }
  // The folder alone is mapped; the entry's name goes to AddFile separately. With root "/S" and
  // base "/B", "/S/x" gives "/B/x".
  const CStr remoteFolder = SyncUtil::LocalToRemotePath(root, job->config->basePath.GetValue(), directoryPath);
  if (remoteFolder.Len() >= kRemoteFolderBytes || !IsStorableName(entry->name)) {
    // The remote side cannot hold it: left alone as if it were not seen.
    OnSkippedEntry(JoinPathWithSeparator(directoryPath, entry->name, false), isDirectory, kSkipNameNotStorable, 0,
                   stop);
    return;
  }
  // A time of 0 or below becomes 1, so an added entry carries a positive time: -5 gives 1, 7 stays
  // 7.
  const int64 modified = entry->modifiedTime >= 1 ? entry->modifiedTime : 1;
  // When AddFile returns false, the search is asked to stop in the same way as for a stop request.
  if (!AddFile(directoryPath, remoteFolder, entry->name, isDirectory ? 0 : entry->size, 0, modified, 1, 0, false,
               isDirectory)) {
    *stop = true;
  }
}

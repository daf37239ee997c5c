/*
 * Puts the sync's own tests in front of the base search's decision on entering a folder.
 */
#include "sync/SyncDirectorySearch.h"

#include "foundation/files/TamberPath.h"
#include "sync/SyncJob.h"
#include "sync/SyncUtil.h"

SyncDirectorySearch::SyncDirectorySearch(BackupDirectoryConfig* folder, SyncJob* job)
    : BackupDirectorySearch(folder, true), job(job) {}

bool SyncDirectorySearch::ShouldDescend(const char* parentPath, TFoundFile* entry, bool* stop) {
  if (SyncUtil::IsIgnoredSyncDirectory(*entry)) return false;
  // A true answer has also stamped the subtree's database rows as visited, so it must settle the
  // matter here.
  if (job->IsSubfolderSkipped(parentPath, entry->name)) return false;
  return BackupDirectorySearch::ShouldDescend(parentPath, entry, stop);
}

void SyncDirectorySearch::OnExcludedEntry(const char* directoryPath, TFoundFile* entry) {
  job->RecordExcludedEntry(JoinPathWithSeparator(directoryPath, entry->name, false));
}

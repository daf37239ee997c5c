// SyncDirectorySearch: the directory search of a sync folder, with the
// folder's exclusion lists. It never enters the folders the sync ignores,
// and, for a pass that looks at one folder only, no subfolder that exists on
// both sides; the entries the folder's rules exclude are recorded in the
// sync database as excluded.
//
// Ownership: owned by SyncSearchData; borrows the folder record and the job.
// Thread rule: the job's thread.
#pragma once

#include "backup/selection/BackupDirectorySearch.h"

class SyncJob;

class SyncDirectorySearch : public BackupDirectorySearch {
 public:
  SyncDirectorySearch(BackupDirectoryConfig* folder, SyncJob* job);

  bool ShouldDescend(const char* parentPath, TFoundFile* entry, bool* stop) override;

 protected:
  void OnExcludedEntry(const char* directoryPath, TFoundFile* entry) override;

 private:
  SyncJob* job;
};

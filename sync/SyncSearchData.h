// SyncSearchData: the local side of a sync pass's scan: the files and
// folders the directory search found below the pass root, as BackupFile
// records carrying the pass's plan marks, and the local paths the search
// had to pass over (unreadable folders), below which nothing may be taken
// as deleted.
//
// Plan marks kept in BackupFile's run fields: runFlag is "download" (clear:
// upload or remote folder creation), runValue bit kMoveToConflict asks the
// download to move the existing local file to a conflict name first, and
// bit kDecided keeps an entry from being planned twice.
//
// Ownership: built and owned by its SyncJob, which it borrows; owns its
// SyncDirectorySearch. Thread rule: the job's thread; the stop flag is set
// from any thread. Throws 14 xInvalidDirectory "Sync: Folder to sync is not
// under the expected path (\"%s\" not under \"%s\")" from OnFile and
// OnDirectory for a folder outside the local root.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "backup/selection/BackupThreadSearchData.h"
#include "foundation/strings/CStr.h"

class BackupDirectoryConfig;
class SyncDirectorySearch;
class SyncJob;

class SyncSearchData : public BackupThreadSearchData {
 public:
  static constexpr int kMoveToConflict = 1;
  // Decided already (moved aside, skipped): no later step plans it again.
  static constexpr int kDecided = 2;

  // stopFlag: the sync manager's stop request (borrowed).
  SyncSearchData(const std::atomic<int>* stopFlag, SyncJob* job, BackupDirectoryConfig* folder);
  ~SyncSearchData() override;

  // Walks the pass root; true when the walk ran to its end.
  bool RunSearch(const char* passRoot);

  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error, bool* stop) override;

  // True when localPath is a passed-over path or lies below one.
  bool IsUnderSkippedPath(const char* localPath) const;

  SyncDirectorySearch* GetSearch() const { return search.get(); }

 private:
  void OnFileOrDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool isDirectory, bool* stop);

  const std::atomic<int>* stopFlag;
  SyncJob* job;
  std::unique_ptr<SyncDirectorySearch> search;
  std::vector<CStr> skippedPaths;
};

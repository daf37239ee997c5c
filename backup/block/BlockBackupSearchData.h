// BlockBackupSearchData: what a backup search reports each found entry to.
// It compares one folder at a time with the current versions the vault holds
// for it and writes one search row per entry that is new (status 1) or
// changed (status 4), and one per current version of this job that was not
// found again (status 2, missing).
//
// A row the walk could not see is not missing: a folder that could not be
// listed (unreadable, too deep) is marked visited with everything below it,
// and a skipped entry's own version is kept out of the missing rows, so that
// its versions stay current instead of being retired.
//
// An entry found with the very time and size of its version is still
// changed when the entry changed (its change time) in the second the backup
// that stored the version began in or later: its mode, owner, links or
// extended attributes may differ from the stored ones. Times are whole
// seconds, so a change in that very second may have come after the entry
// was read; the run begins its backup in a fresh second (RunFileBackup), so
// that what changed before it never shares that second. (A time moved by a
// zone shift that the job ignores is no change.) Such a regular file whose
// data has blocks of its own and whose stored metadata took one block gets
// status 8 (BlockBackupManager::kStatusMetadataOnly); any other gets 4.
//
// Its data is read again (status 4) when its modification time lies within
// the backup that stored it, from the second that backup began to the
// start of the next backup (or now): a write of the same size in the second
// the data was read leaves time and size as they were.
//
// Only this job's versions take part: a version another job keeps in a
// shared folder is neither matched nor reported missing here.
//
// The database, the job, the operation and the manager are borrowed. One
// thread (the vault manager's worker). Database failures pass through the
// walk to the caller as 83.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/block/BackupRecords.h"
#include "backup/selection/BackupSearchFileFinder.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BackupDB;
class BackupDirectoryConfig;
class BackupJobConfig;
class BackupOperationRunBackup;
class BlockBackupManager;

class BlockBackupSearchData : public BackupSearchFileFinder {
 public:
  // The directory text before the first entry: no real path equals it.
  static constexpr const char* kNoDirectory = "INVALID DIRECTORY NAME";

  BlockBackupSearchData(BlockBackupManager* manager, BackupDB* db, BackupJobConfig* job,
                        BackupOperationRunBackup* operation, int32 backupJobID);
  ~BlockBackupSearchData() override = default;

  // The folder of the job being walked (borrowed); set before each walk.
  void SetDirectoryConfig(BackupDirectoryConfig* directory) { directoryConfig = directory; }

  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  // Folders are recorded like files (type bit 1).
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  // Counts and reports the skip and keeps what lies at or below path current.
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error,
                      bool* stop) override;

  // Leaves the current folder (its unmatched versions become missing) and
  // loads the versions of path; nothing when path is the current folder.
  void ChangeDirectory(const char* path);
  // Rows of status 2 for this job's versions of the current folder that
  // were not found, except skipped ones; then forgets the folder's versions.
  void MarkMissingFilesDeleted();
  // The last folder's missing rows, then those of the folders never entered.
  void Finish();

  int64 bytesSeen = 0;
  int32 filesSeen = 0;
  int64 bytesToBackUp = 0;
  int32 filesToBackUp = 0;
  int32 entriesSkipped = 0;

 private:
  // True when the full path was skipped or lies below a skipped folder.
  bool IsSkipped(const CStr& fullPath) const;
  // Whether the entry changed since previous was stored, going by its
  // change time and the start of the backup that stored it.
  bool IsMetadataChanged(const PreviousBackupFile& previous, const TFoundFile& entry) const;
  // Whether the entry's data may have been written again, to the same size
  // and within the same second, after the backup that stored previous read
  // it: its modification time lies within that backup.
  bool MayHaveRewrittenData(const PreviousBackupFile& previous, const TFoundFile& entry) const;
  // Whether the entry's new version can take previous's data blocks.
  bool CanStoreMetadataOnly(const PreviousBackupFile& previous, const TFoundFile& entry) const;

  BlockBackupManager* manager;
  BackupDB* backupDB;
  BackupJobConfig* job;
  BackupOperationRunBackup* operation;
  int32 backupJobID;
  BackupDirectoryConfig* directoryConfig = nullptr;
  CStr currentDirectory{kNoDirectory};
  int64 currentDirectoryID = -1;
  // This job's current versions in the current folder, by exact name.
  std::unordered_map<std::string, PreviousBackupFile> previousFiles;
  std::vector<PreviousBackupFile> loaded;
  // The start (Unix seconds) of every complete backup, by id.
  std::map<int32, int64> backupStarts;
  // Now, as the search began: the end of the newest backup's time.
  int64 searchStart = 0;
  // Full paths of skipped entries (a folder covers everything below it).
  std::vector<std::string> skippedPaths;
};

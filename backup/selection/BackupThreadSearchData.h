// BackupThreadSearchData: the files a backup search found (BackupFile, in
// the order found) and the entries it had to pass over, with the XML form
// "backupThreadSearchData" that the service sends to the monitor in the
// "backupFileList" event.
//
// Search results can hold hundreds of thousands of files: every text of the
// records lives in one block pool (512 KiB blocks) that goes with the object,
// and consecutive files of one folder share one copy of each folder path.
//
// Found and skipped are kept apart on purpose. A file missing from fileList
// may have vanished, or may lie in a folder that could not be read or carry
// a name that cannot be stored; only IsLocalPathSkipped / IsRemotePathSkipped
// tell the two apart, and a clean-up must not remove the remote copy of a
// path they report.
//
// The object belongs to its creator; records handed to another thread
// belong to the receiver from then on. One thread at a time, except the
// cancel flag, which its owner may set from any thread.
#pragma once

#include <atomic>
#include <vector>

#include "backup/selection/BackupSearchFileFinder.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class BackupDirectorySearch;
class TXMLElement;

// One found file; carved from the owner's pool and never freed singly.
struct BackupFile : public TamberListLinks<BackupFile> {
  const char* localPath;   // the local folder of the file
  const char* remotePath;  // its remote folder (the block backup: the local folder)
  const char* filename;
  int64 fileSize;
  int64 previousSize;      // size of the copy already backed up, 0 when unknown
  int64 modifiedTime;      // Unix seconds
  int fileStatus;          // 1 found; the runs set 2 new, 3 changed, 4 unchanged
  int runValue;            // for the run's own use, 0 when added
  bool runFlag;            // for the run's own use, false when added
  bool isDirectory;
};

// An entry the search passed over. The paths are full paths of the entry;
// remotePath is empty when the entry has no remote path that fits.
struct BackupSkippedEntry {
  CStr localPath;
  CStr remotePath;
  bool isDirectory = false;
  int skipReason = 0;  // BackupSkipReason
  int error = 0;       // errno of an unreadable folder, else 0
};

class BackupThreadSearchData : public BackupSearchFileFinder {
 public:
  // Remote folders keep fewer bytes than this; a longer one is refused.
  static constexpr int kRemoteFolderBytes = 1024;

  // cancelFlag (owned by the creator, may be null) asks a walk to stop when
  // non-zero. startTime is set to now.
  explicit BackupThreadSearchData(const std::atomic<int>* cancelFlag);
  ~BackupThreadSearchData() override;
  BackupThreadSearchData(const BackupThreadSearchData&) = delete;
  BackupThreadSearchData& operator=(const BackupThreadSearchData&) = delete;

  // Appends one file with pooled copies of the texts (a folder equal to the
  // previous file's shares its copy). False, with nothing added, when the
  // pool has no memory: the caller must treat that file as failed, never as
  // absent.
  [[nodiscard]] bool AddFile(const char* localPath, const char* remotePath, const char* filename,
                             int64 fileSize, int64 previousSize, int64 modifiedTime,
                             int fileStatus, int runValue, bool runFlag, bool isDirectory);

  // The search whose directory record OnFile reads; set before each Search
  // (borrowed).
  void SetCurrentSearch(BackupDirectorySearch* search) { currentSearch_ = search; }

  // BackupSearchFileFinder. OnFile records an included file under its
  // remote folder (basePath and the file's folder below directoryName) and
  // adds its size to totalBackupSize; a file whose name cannot be stored,
  // whose remote folder does not fit or that cannot be added is recorded as
  // skipped instead. A non-zero cancel flag stops the walk. Throws 89
  // xAssertFailed when no current search is set.
  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  // Folders are not recorded.
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  // Records the skip (and reports it in the debug log).
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error,
                      bool* stop) override;

  // Appends the "backupThreadSearchData" element: totals, the files with
  // their folders as indexes into one table of distinct texts, the table.
  // Skips are the service's own and are not written.
  virtual void SaveToXML(CStr& out) const;
  // Reads that element into an empty object. Throws 10 xXMLParseFailed for
  // a path index outside the table ("Invalid string array index: %d %d vs
  // %d"; the files read before stay) and for an element without "strings"
  // or "fileList"; std::bad_alloc when the pool has no memory. Missing
  // numbers read as 0.
  virtual void LoadFromXML(const TXMLElement* element);

  // True when path is a skipped entry or lies below a skipped folder.
  bool IsLocalPathSkipped(const char* path) const;
  bool IsRemotePathSkipped(const char* path) const;

  // Whether a name can travel to the online disk and the monitor: UTF-8,
  // and no control character other than tab and line feed (remote listings
  // and our events are XML 1.0, which cannot carry the others, and whose
  // line-end handling turns a carriage return into a line feed).
  static bool IsStorableName(const char* name);

  TamberList<BackupFile, TNullMutex> fileList;
  std::vector<BackupSkippedEntry> skippedList;
  int64 totalBackupSize = 0;  // bytes of the files OnFile recorded
  int64 progress = 0;         // bytes uploaded so far in the run
  int64 startTime;            // Unix seconds

  // Working fields of the legacy backup's upload callback (not owned).
  BackupFile* uploadingFile = nullptr;
  void* fileAccess = nullptr;
  int64 uploadedBytes = 0;

 private:
  // The remote path of a local path at or below the backup folder (basePath
  // and the part below the backup folder); false when it does not fit.
  bool MakeRemotePath(const char* localPath, CStr& remotePath) const;
  void AddSkip(const char* localPath, bool isDirectory, int skipReason, int error);
  // A zeroed record over two texts of the pool and a pooled copy of
  // filename, appended to fileList. Throws std::bad_alloc when the pool has
  // no memory; nothing is appended then.
  BackupFile* AppendFile(const char* pooledLocalPath, const char* pooledRemotePath,
                         const char* filename);

  const std::atomic<int>* cancelFlag_;
  TamberBlockPool pool_;
  const char* lastLocalPath_;
  const char* lastRemotePath_;
  BackupDirectorySearch* currentSearch_ = nullptr;
};

// What a walk of one backup folder reports to: every file and folder it
// meets, with the numeric reason why it is left out of the backup (0 when it
// is in), and every entry it had to pass over without knowing what it holds.
//
// Exclusion reasons are shared by the backup runs, the file counter and the
// selection dialog (whose check states are the reason plus 6). A skip is a
// different thing: an excluded entry is known and unwanted, a skipped one is
// unknown. Whoever removes the remote copies of files that vanished locally
// must keep everything at or below a skipped path.
//
// Implementations are used by the walking thread only.
#pragma once

#include "foundation/files/TFileFinder.h"

// Why an entry is left out of the backup.
enum BackupExclusionReason {
  kIncluded = 0,
  kExcludedFolderNotBackedUp = 1,    // the folder's includeType is 4
  kExcludedNotInFileList = 2,        // includeType 3 and not named in fileList
  kExcludedByName = 3,               // excludeFiles / excludeDirectories
  kExcludedByWildcard = 4,           // excludeFilesWildcard / excludeDirectoriesWildcard
  kExcludedFileType = 5,             // its type is not selected (includeType 0 or 1)
  kExcludedParentFolder = 6,         // set by the selection model only
};

// Why a walk passed over an entry without seeing (or recording) it.
enum BackupSkipReason {
  kSkipUnreadableFolder = 1,  // the folder could not be listed, or not in full
  kSkipPathTooLong = 2,       // its local or remote path does not fit
  kSkipNameNotStorable = 3,   // not UTF-8, or holds a control character
  kSkipNotRecorded = 4,       // the search result had no memory for it
};

// A few words on a skip reason, for the logs.
inline const char* GetSkipReasonText(int skipReason) {
  switch (skipReason) {
    case kSkipUnreadableFolder:
      return "folder cannot be read";
    case kSkipPathTooLong:
      return "path too long";
    case kSkipNameNotStorable:
      return "name cannot be stored";
    case kSkipNotRecorded:
      return "out of memory";
    default:
      return "skipped";
  }
}

class BackupSearchFileFinder {
 public:
  virtual ~BackupSearchFileFinder() = default;

  // One file: directoryPath is the folder being listed (local form, no
  // trailing separator), entry->name the bare name, reason an
  // BackupExclusionReason. Setting *stop ends the walk.
  virtual void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) = 0;
  // One folder, as OnFile. An excluded folder is reported but never walked.
  virtual void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason,
                           bool* stop) = 0;
  // An entry the walk passed over (path is its full local path): a folder
  // it could not list (error is the errno), or a file or folder the finder
  // itself refused to record (error 0). Nothing below a skipped folder is
  // reported. Setting *stop ends the walk.
  virtual void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error,
                              bool* stop) = 0;
};

// LegacyBackupSyncUtilities: what the legacy file-by-file backup shares with
// the sync engine: the order in which local files and remote listings are
// merged, the files that are never sent, the change test of a file's time,
// the read callback of an upload and the creation of remote folders.
//
// Both sides of a merge must be sorted by the same order, or a file present
// on both sides would look new on one and deleted on the other: local files
// by CompareBackupFiles (or remote folder, then name), remote listings by
// CompareDirectoryEntries.
//
// Thread rule: free functions without state; an upload source is used by
// the one thread that runs the upload.
#pragma once

#include <atomic>

#include "foundation/port/TamberPort.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class BackupThreadSearchData;
class DirectoryEntry;
class GlobalConfig;
class OrvaneAPI;
struct BackupFile;

namespace LegacyBackupSyncUtilities {

// Files larger than this are never sent: the storage takes no larger object
// in one upload.
inline constexpr int64 kMaxBackupFileSize = 5368709120LL;
// A restore writes under this suffix until the file is complete.
inline constexpr const char* kRestoringSuffix = ".$$$restoring$$$";

// Compares two '/' paths part by part (empty parts skipped) with
// CompareFileNames, each read up to maxLength bytes (-1: all); a path that
// runs out first sorts first. So "/a/b" < "/a/b/c", and "/a/b" against
// "/a-b" is decided by "a" against "a-b". -1, 0 or 1.
int dircmpn(const char* a, const char* b, int maxLength);

// True when the file may be backed up. A file of status 0 never; one above
// kMaxBackupFileSize is reported (OVException 49 xFileTooLarge "Backup: File
// exceeds maximum size (5GB): %s", debug level 3) and one that lies directly
// in the global "cacheDirectory" (letter case ignored) is not: both get
// status 4. A restore's temporary file (a name ending, and only ending, in
// kRestoringSuffix) is not either. global may be null (no cache folder test).
bool CheckHardExclusions(BackupFile* file, const GlobalConfig* global);

// Whether a local file modified at localTime is newer than its remote copy
// of remoteTime. With ignoreTimeZoneChanges a difference of a whole number
// of hours, at most 12, is a time-zone or daylight-saving shift of a FAT
// volume, not a change.
bool IsModifiedTimeNewer(int64 localTime, int64 remoteTime, bool ignoreTimeZoneChanges);

// Where an upload pulls its bytes from: an open local file of size bytes
// and the run's search result, whose progress and current-file bytes
// (uploadedBytes) grow by what is read. cancelFlag (may be null) stops the
// upload when non-zero.
struct UploadSource {
  FileHandle file = INVALID_FILE_HANDLE;
  int64 size = 0;
  BackupThreadSearchData* search = nullptr;
  const std::atomic<int>* cancelFlag = nullptr;
};

// The OrvaneWriteCallback of an upload; context is an UploadSource. Never
// hands out more than the source's size, so a file that grew while it was
// sent is stored as it was when it was opened, and one that shrank ends the
// data early (the upload then fails for that attempt). Throws 37
// xOperationAborted when the cancel flag is set, 76 xFileReadFailed when the
// file cannot be read.
bool GetBackupFileData(char* buffer, int* length, int capacity, void* context);

// Creates remote folder remoteFolder of a local folder localFolder (with
// missing parents). Parents are created level by level alongside the local
// parents while the last names of both agree; where they part, the disk
// creates the remaining levels itself. Throws what the disk's folder
// operations throw (OrvaneAPI::CreateDirectoryRecursive, CreateDirectoryW).
void CreateDirectoryRecursive(OrvaneAPI* disk, const char* localFolder, const char* remoteFolder, int logID);

// Listing order: files before folders, then CompareFileNames of the paths.
int CompareDirectoryEntries(DirectoryEntry* a, DirectoryEntry* b);
// Found-file order of the sync engine: folders before files, then the
// remote folder by dircmpn, then the name by CompareFileNames.
int CompareBackupFiles(BackupFile* a, BackupFile* b);
// Found-file order of the legacy backup: the remote folder by dircmpn (not
// compared when both are the same text), then the name.
int CompareFoundFiles(const BackupFile* a, const BackupFile* b);

}  // namespace LegacyBackupSyncUtilities

/*
 * Supplies the orderings, tests and callbacks that the backup's merge and uploads are built on.
 * The path comparison splits both paths into parts and leaves each pair to CompareFileNames; the
 * file comparisons rest on it or on that same name order. The exclusion test may change a file's
 * status as well as answer. The read callback takes its position from the shared search data,
 * where it also adds to the progress, so the caller has to reset uploadedBytes before each upload.
 */
#include "backup/jobs/LegacyBackupSyncUtilities.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "backup/selection/BackupThreadSearchData.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/OrvaneAPI.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"

namespace LegacyBackupSyncUtilities {

namespace {

constexpr int64 kSecondsPerHour = 3600;
constexpr int64 kMaxTimeZoneShiftHours = 12;

// The part of path that begins at *at (separators skipped) and ends before
// end or the next '/'; *at moves past it. False when no part is left.
bool NextPart(const char*& at, const char* end, std::string& part) {
  while (at < end && *at == '/') ++at;
  // Separators at the end give no further part, so "/a/b/" and "/a/b" have the same parts.
  if (at >= end) return false;
  const char* start = at;
  while (at < end && *at != '/') ++at;
  part.assign(start, static_cast<size_t>(at - start));
  return true;
}

// The length of text read up to maxLength bytes (-1: all of it).
size_t LimitedLength(const char* text, int maxLength) {
  return maxLength < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(maxLength));
}

// The text after the last '/' (all of path when it holds none).
const char* LastName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A path without trailing separators (the root keeps its one).
CStr WithoutTrailingSeparators(const char* path) {
  CStr result(path != nullptr ? path : "");
  while (result.Len() > 1 && result.EndsWithChar('/')) result.DeleteRight(1);
  return result;
}

}  // namespace

int dircmpn(const char* a, const char* b, int maxLength) {
  const char* endA = a + LimitedLength(a, maxLength);
  const char* endB = b + LimitedLength(b, maxLength);
  std::string partA;
  std::string partB;
  for (;;) {
    const bool hasA = NextPart(a, endA, partA);
    const bool hasB = NextPart(b, endB, partB);
    // Whichever path still has a part is the larger one: "/a" against "/a/b" gives -1, and two
    // paths that end together are equal.
    if (!hasA || !hasB) return hasA == hasB ? 0 : (hasA ? 1 : -1);
    if (partA == partB) continue;
    // Parts of different text may still compare equal by name; the next parts then decide.
    const int result = CompareFileNames(partA.c_str(), partB.c_str());
    if (result != 0) return result;
  }
}

bool CheckHardExclusions(BackupFile* file, const GlobalConfig* global) {
  if (file->fileStatus == 0) return false;
  if (file->fileSize > kMaxBackupFileSize) {
    if (g_debugLevel >= 3) {
      const OVException tooLarge(xFileTooLarge, __FILE__, __LINE__, OV_FUNCTION, "xFileTooLarge");
      TDebugLogLock lock;
      ReportError(2, &tooLarge, "Backup: File exceeds maximum size (5GB): %s/%s", file->localPath, file->filename);
    }
    file->fileStatus = 4;
    return false;
  }
  if (global != nullptr) {
    // The configured folder ends with a separator, a found file's folder
    // never does: both are compared without.
    const CStr cacheFolder = WithoutTrailingSeparators(global->cacheDirectory.GetValue());
    // An empty setting must not match, or it would act as a folder of its own. Only files directly
    // in the cache folder are meant, not those in its subfolders.
    if (cacheFolder.NotEmpty() &&
        CompareStringsNoCase(WithoutTrailingSeparators(file->localPath), cacheFolder) == 0) {
      file->fileStatus = 4;
      return false;
    }
  }
  const char* suffix = std::strstr(file->filename, kRestoringSuffix);
  // The name has to end right behind the suffix: "a.$$$restoring$$$" is refused,
  // "a.$$$restoring$$$.txt" is not. Unlike the cases above, the status stays as it was.
  if (suffix != nullptr && suffix[std::strlen(kRestoringSuffix)] == 0) return false;
  return true;
}

bool IsModifiedTimeNewer(int64 localTime, int64 remoteTime, bool ignoreTimeZoneChanges) {
  const int64 difference = localTime - remoteTime;
  // With the flag set, a local time 7200 seconds ahead is a shift of 2 hours and no change; 5400
  // seconds is no whole hour and 46800 is 13 hours, so both count as newer.
  if (ignoreTimeZoneChanges && difference % kSecondsPerHour == 0) {
    const int64 hours = difference / kSecondsPerHour;
    if (hours <= kMaxTimeZoneShiftHours && hours >= -kMaxTimeZoneShiftHours) return false;
  }
  return difference > 0;
}

bool GetBackupFileData(char* buffer, int* length, int capacity, void* context) {
  UploadSource* source = static_cast<UploadSource*>(context);
  BackupThreadSearchData* search = source->search;
  if (source->cancelFlag != nullptr && source->cancelFlag->load() != 0) {
    throw OVException(xOperationAborted, __FILE__, __LINE__, "LegacyBackupSyncUtilities::GetBackupFileData",
                      "xOperationAborted");
  }
  const int64 left = source->size - search->uploadedBytes;
  // The comparison is made in 64 bits and only the smaller value is narrowed, so a rest beyond the
  // range of int does no harm.
  const int wanted = left < capacity ? static_cast<int>(left) : capacity;
  if (wanted <= 0) {
    *length = 0;
    return false;
  }
  const int count = FileSnapshotManager::ReadHandle(buffer, wanted, source->file);
  if (count < 0) {
    OV_THROW_FORMAT(xFileReadFailed, "%s (%d)", "Backup: Failed to read local file", errno);
  }
  *length = count;
  // Both counters must grow by the same amount, since UploadFile subtracts uploadedBytes from
  // progress when an attempt fails.
  search->uploadedBytes += count;
  search->progress += count;
  return count > 0;
}

void CreateDirectoryRecursive(OrvaneAPI* disk, const char* localFolder, const char* remoteFolder, int logID) {
  const CStr localParent = GetParentPath(CStr(localFolder), '/');
  const CStr remoteParent = GetParentPath(CStr(remoteFolder), '/');
  if (remoteParent.NotEmpty() && !remoteParent.Equals(remoteFolder) && !disk->PathExists(remoteParent)) {
    if (localParent.IsEmpty() || CompareFileNames(LastName(localFolder), LastName(remoteFolder)) != 0) {
      // This call creates remoteFolder itself too, so the creation at the end is skipped.
      disk->CreateDirectoryRecursive(remoteFolder, logID);
      return;
    }
    CreateDirectoryRecursive(disk, localParent, remoteParent, logID);
  }
  // The parent is there by now, found or made by the recursion, or remoteFolder has none, so one
  // level is left to create.
  disk->CreateDirectoryW(remoteFolder, logID);
}

int CompareDirectoryEntries(DirectoryEntry* a, DirectoryEntry* b) {
  // Files come first because the found files of a folder also sort before those of its subfolders;
  // the merge depends on it.
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
  return CompareFileNames(a->path, b->path);
}

int CompareBackupFiles(BackupFile* a, BackupFile* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? -1 : 1;
  return CompareFoundFiles(a, b);
}

int CompareFoundFiles(const BackupFile* a, const BackupFile* b) {
  // Files of one folder may share the same text, so the pointers are compared first and the
  // costlier comparison by parts is kept for texts that differ.
  if (a->remotePath != b->remotePath && std::strcmp(a->remotePath, b->remotePath) != 0) {
    const int result = dircmpn(a->remotePath, b->remotePath, -1);
    if (result != 0) return result;
  }
  return CompareFileNames(a->filename, b->filename);
}

}  // namespace LegacyBackupSyncUtilities

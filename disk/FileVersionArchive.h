// FileVersionArchive: the file version archive of an online disk, apart from
// the disk operations it runs through (those are OrvaneBase's: the trim after
// each archived file, the periodic clean-up and the clean-up time stamp).
//
// Before a file is overwritten or deleted, a copy of the old version goes
// into the disk's archive folder ("archivePath", default "/~VersionArchive")
// as archivePath + "/dir/" + "ARCHIVE" + ten-digit archive time + "-" + name;
// an AppleDouble companion "/dir/._name" becomes ".../._ARCHIVE<time>-name".
// Here are the policy (which versions go there), the naming with its memory
// of the last archived files (so a file and its companion share one archive
// time and the same version is not archived twice in a row), and the
// listing filter and sort order of the trims and the clean-up.
//
// Thread rule: the free functions are reentrant; a FileVersionArchive may be
// used from any thread (its list has its own lock). Nothing here throws
// except SortForArchiveCleanupSmall (OVException 89 "isArchive") and
// std::bad_alloc.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

class BackupJobConfig;
class BucketConfig;
class ConfigArchiveSettings;
class DirectoryEntry;
class DirectoryList;

// The default "archivePath".
inline constexpr const char kDefaultArchivePath[] = "/~VersionArchive";
// Bits of "archiveFlag": archive for the operations of a backup run (logID
// not 0), and for every other operation (logID 0).
inline constexpr int kArchiveForBackupRuns = 1;
inline constexpr int kArchiveForOtherOperations = 2;

// The archive settings an operation uses: the job's "archiveConfig" when a
// job is given and its "customArchiveConfig" is on, else the disk's.
const ConfigArchiveSettings& GetArchiveSettings(const BucketConfig& disk, const BackupJobConfig* jobConfig);

// Whether the version of path about to be replaced (isDelete false) or
// deleted (true) goes to the archive of disk; size is that version's size in
// bytes. Never for paths inside the archive folder, ".DS_Store" and
// "._.DS_Store", versions above "maxArchiveSize" MiB, and what the disk's
// exclude lists name.
bool ShouldArchiveVersion(const BucketConfig& disk, const char* path, int logID, bool isDelete, int64 size,
                          const BackupJobConfig* jobConfig);

// archiveFolder + the parent of path + "/" + ("._" for a companion) +
// "ARCHIVE%010u-" + the name (without the companion's "._").
CStr BuildArchivePath(const char* archiveFolder, const char* path, int64 archiveTime);

// Drops from a listing of an archive folder what the trims and the clean-up
// must not touch: entries without a path (warning at debug level 3) and
// files whose names are not archive names (warning at debug level 3, except
// for ".DS_Store", "._.DS_Store" and "Thumbs.db"). Directories stay.
void FilterArchiveListing(DirectoryList& listing, const char* folder);

// Archive order: files before directories; directories by path; files by
// display name, and for one display name the newest archive time first.
// Throws 89 "isArchive" for a file whose name is not an archive name.
int SortForArchiveCleanupSmall(DirectoryEntry* a, DirectoryEntry* b);
// Sorts a filtered listing in archive order (bubble sort below 100 entries,
// quicksort from there).
void SortForArchiveCleanup(DirectoryList& listing);

class FileVersionArchive {
 public:
  // The memory never holds more than this many archived files.
  static constexpr int kMaxRecentArchives = 11;

  FileVersionArchive();
  ~FileVersionArchive();
  FileVersionArchive(const FileVersionArchive&) = delete;
  FileVersionArchive& operator=(const FileVersionArchive&) = delete;

  // The archive path of the version of path (modified at versionTime, 0 when
  // unknown) archived now. False when nothing is to be archived: the folder
  // is empty or does not begin with '/', or the same version was archived
  // just before. versionTag (may be null) tells versions apart that share a
  // versionTime (the content's MD5, a 2.0 marker). A file archived after its
  // companion (or the other way round) takes over its archive time and sets
  // *paired. An archive time already given to the same file is never given
  // again: the next free second is taken, so quick overwrites keep every
  // version.
  bool MakeArchiveName(const char* archiveFolder, const char* path, int64 versionTime, const char* versionTag,
                       int64 now, bool* paired, CStr* archivePath, int64* archiveTime);

  // Remembers an archived file as the newest record; the oldest is dropped
  // beyond kMaxRecentArchives.
  void RememberArchivedFile(const char* path, int64 versionTime, const char* versionTag, int64 archiveTime,
                            bool paired);

  // The number of remembered files.
  int GetCount() const { return recent_.GetCount(); }

 private:
  struct Record : TamberListLinks<Record> {
    CStr path;  // without the companion's "._"
    bool isCompanion = false;
    int64 archiveTime = 0;
    int64 versionTime = 0;
    CStr versionTag;
    bool paired = false;
  };

  TamberList<Record, TFastMutex> recent_;  // newest first
  TamberLASPool<Record, TFastMutex> pool_;
};

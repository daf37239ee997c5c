/*
 * Decides whether the old version of a file is kept before it is replaced or deleted, names the
 * copy, and prepares archive listings for trimming. ShouldArchiveVersion gives the policy answer,
 * MakeArchiveName the path and time, and RememberArchivedFile then takes that same time and paired
 * flag. The last two share the list of recent records, through which a file and its "._" companion
 * get one archive time. For a trim, FilterArchiveListing has to run before SortForArchiveCleanup,
 * because the comparison asserts that file names parse as archive names.
 */
#include "disk/FileVersionArchive.h"

#include <cstring>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"

namespace {

const char kCompanionPrefix[] = "._";

// Listings this short sort stably by neighbour swaps; longer ones by
// quicksort, whose cost does not grow with the square of the count.
constexpr int kBubbleSortLimit = 100;

constexpr int64 kBytesPerMiB = 1048576;

bool IsCompanionName(const char* name) { return std::strncmp(name, kCompanionPrefix, 2) == 0; }

// path without the "._" of a companion's name, and whether it had one.
CStr StripCompanionPrefix(const char* path, bool* isCompanion) {
  CStr folder;
  CStr name;
  const bool hasFolder = SplitAtLast(path, folder, name, '/');
  if (!hasFolder) name = path;
  *isCompanion = IsCompanionName(name);
  if (!*isCompanion) return CStr(path);
  // "/docs/._a.txt" splits into "/docs" and "._a.txt" and comes back as "/docs/a.txt", the same
  // key the file itself has.
  CStr stripped(folder);
  if (hasFolder) stripped += '/';
  stripped += static_cast<const char*>(name) + 2;
  return stripped;
}

// Two tags name different versions only when both are known.
bool SameVersionTag(const char* a, const char* b) {
  // An unknown tag matches whatever it is compared with, so the version time alone then decides in
  // MakeArchiveName.
  if (a == nullptr || *a == 0 || b == nullptr || *b == 0) return true;
  return std::strcmp(a, b) == 0;
}

// A folder of an exclude list covers itself and everything below it; a
// trailing '/' in the setting does not change that.
bool IsInsideFolder(const CStr& folder, const char* path) {
  // Stripping stops at one character, so "/tmp//" becomes "/tmp" but "/" stays "/" and does not
  // turn into an empty folder.
  CStr parent(folder);
  while (parent.Len() > 1 && parent.EndsWithChar('/')) parent.DeleteRight(1);
  return IsSameOrSubPath(parent, path, '/');
}

}  // namespace

const ConfigArchiveSettings& GetArchiveSettings(const BucketConfig& disk, const BackupJobConfig* jobConfig) {
  // The result refers into jobConfig or disk, so it must not be used after that object is gone.
  if (jobConfig != nullptr && jobConfig->customArchiveConfig.GetValue()) return jobConfig->archiveConfig;
  return disk.archiveConfig;
}

bool ShouldArchiveVersion(const BucketConfig& disk, const char* path, int logID, bool isDelete, int64 size,
                          const BackupJobConfig* jobConfig) {
  // Without this test, deleting an old archive copy could put a copy of that copy into the
  // archive.
  if (CStr(path).StartsWith(disk.archivePath.GetValue())) return false;

  const ConfigArchiveSettings& settings = GetArchiveSettings(disk, jobConfig);
  if (isDelete ? !settings.archiveDeleted.GetValue() : !settings.archiveUpdated.GetValue()) return false;

  const int flag = disk.archiveFlag.GetValue();
  // With a flag of 1, logID 7 passes and logID 0 is refused; a flag of 3 admits both, and 0
  // refuses everything.
  if ((flag & (logID == 0 ? kArchiveForOtherOperations : kArchiveForBackupRuns)) == 0) return false;

  const int64 maxSize = settings.maxArchiveSize.GetValue();
  // A limit of zero or less means no limit. A limit of 10 is 10485760 bytes, and a version of
  // exactly that size still passes.
  if (maxSize > 0 && size > maxSize * kBytesPerMiB) return false;

  const char* name = GetTextAfterLast(path, '/');
  if (std::strcmp(name, ".DS_Store") == 0 || std::strcmp(name, "._.DS_Store") == 0) return false;

  // The exclude lists are the disk's own, also for a job with its own
  // archive settings.
  const ConfigArchiveSettings& own = disk.archiveConfig;
  if (own.enableExcludeFolders.GetValue()) {
    const TamberStringArray& folders = own.archiveExcludeFolders.GetValue();
    for (int i = 0; i < folders.GetCount(); ++i) {
      const CStr* folder = folders.GetAt(i);
      if (folder != nullptr && folder->NotEmpty() && IsInsideFolder(*folder, path)) return false;
    }
  }
  // Type patterns are matched against the name alone, whereas the folder list above is matched
  // against the whole path.
  if (own.enableExcludeTypes.GetValue()) {
    const TamberStringArray& types = own.archiveExcludeTypes.GetValue();
    for (int i = 0; i < types.GetCount(); ++i) {
      const CStr* pattern = types.GetAt(i);
      if (pattern != nullptr && pattern->NotEmpty() && WildcardMatch(*pattern, name, true, true, '\\'))
        return false;
    }
  }
  return true;
}

CStr BuildArchivePath(const char* archiveFolder, const char* path, int64 archiveTime) {
  bool isCompanion = false;
  const CStr stripped = StripCompanionPrefix(path, &isCompanion);
  CStr folder;
  CStr name;
  if (!SplitAtLast(stripped, folder, name, '/')) {
    folder.Empty();
    name = stripped;
  }
  CStr result(archiveFolder);
  result += folder;
  result += '/';
  if (isCompanion) result += kCompanionPrefix;
  // Time 999 is written as 0000000999. The cast keeps the low 32 bits, whose largest value still
  // fits the ten digits.
  result.AppendFormat("ARCHIVE%010u-", static_cast<unsigned>(archiveTime));
  result += name;
  return result;
}

void FilterArchiveListing(DirectoryList& listing, const char* folder) {
  // The cursor lets the loop delete the entry it stands on and still reach the next one.
  DirectoryEntry* cursor = nullptr;
  for (DirectoryEntry* entry = listing.GetFirstSafe(&cursor); entry != nullptr;
       entry = listing.GetNextSafe(&cursor)) {
    // This has to come first: GetFileName below and the strcmp of the sort both work on the path.
    if (entry->path == nullptr || entry->path[0] == 0) {
      OV_REPORT_ERROR(3, 1, nullptr, "Archive Cleanup: Null fileName in listing for %s", folder);
      listing.DeleteEntry(entry);
      continue;
    }
    if (entry->isDirectory) continue;
    const char* name = entry->GetFileName();
    if (DirectoryEntry::ParseArchiveName(name, nullptr, nullptr)) continue;
    const bool known = std::strcmp(name, ".DS_Store") == 0 || std::strcmp(name, "._.DS_Store") == 0 ||
                       std::strcmp(name, "Thumbs.db") == 0;
    if (!known) OV_REPORT_ERROR(3, 1, nullptr, "Archive Cleanup: File is not an archive: %s", entry->path);
    listing.DeleteEntry(entry);
  }
}

int SortForArchiveCleanupSmall(DirectoryEntry* a, DirectoryEntry* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
  if (a->isDirectory) return std::strcmp(a->path, b->path);
  int64 timeA = 0;
  int64 timeB = 0;
  CStr nameA;
  CStr nameB;
  const bool isArchive = DirectoryEntry::ParseArchiveName(a->GetFileName(), &timeA, &nameA) &&
                         DirectoryEntry::ParseArchiveName(b->GetFileName(), &timeB, &nameB);
  OV_ASSERT(isArchive);
  const int byName = std::strcmp(nameA, nameB);
  if (byName != 0) return byName;
  if (timeA == timeB) return 0;
  // The times are compared, not subtracted, since a 64-bit difference need not fit the int result.
  // Of times 100 and 200, 200 sorts first.
  return timeA > timeB ? -1 : 1;
}

void SortForArchiveCleanup(DirectoryList& listing) {
  if (listing.GetCount() < kBubbleSortLimit)
    listing.BubbleSort(SortForArchiveCleanupSmall);
  else
    listing.Sort(SortForArchiveCleanupSmall);
}

// ---- The memory of recently archived files ---------------------------------------

FileVersionArchive::FileVersionArchive() : pool_(10, 25) {}

// The records come from pool_, which is destroyed before recent_ because it is declared after it.
// The list is therefore emptied first, without deleting the records.
FileVersionArchive::~FileVersionArchive() { recent_.RemoveAll(false); }

bool FileVersionArchive::MakeArchiveName(const char* archiveFolder, const char* path, int64 versionTime,
                                         const char* versionTag, int64 now, bool* paired, CStr* archivePath,
                                         int64* archiveTime) {
  *paired = false;
  *archiveTime = 0;
  // On this exit *paired is false and *archiveTime is 0, while *archivePath is left as the caller
  // passed it.
  if (archiveFolder == nullptr || archiveFolder[0] != '/') return false;

  bool isCompanion = false;
  const CStr key = StripCompanionPrefix(path, &isCompanion);
  int64 time = now;

  recent_.Lock();
  // The walk goes from newest to oldest. A record of the other kind, file against companion, ends
  // it even if already paired; a record of the same kind ends it only when it is the same version.
  for (Record* record = recent_.GetFirst(); record != nullptr; record = recent_.GetNext(record)) {
    if (!record->path.EqualsCStr(key)) continue;
    if (record->isCompanion == isCompanion) {
      // A version time of 0 is unknown and never counts as a repeat, so such a version is archived
      // again.
      if (versionTime != 0 && versionTime == record->versionTime &&
          SameVersionTag(versionTag, record->versionTag)) {
        time = 0;
        recent_.EndIteration();
        break;
      }
      continue;
    }
    if (!record->paired) {
      // If "a.txt" was archived at 1000 and "._a.txt" follows at 1003, the companion also gets
      // 1000. Marking the record keeps a later version from taking that time too.
      time = record->archiveTime;
      record->paired = true;
      *paired = true;
    }
    recent_.EndIteration();
    break;
  }
  // Two versions of one file archived within the same second would get the
  // same name, and the second would replace the first: move on to the next
  // second nobody has used for this file.
  if (time != 0 && !*paired) {
    // One pass is enough in any order, since time only grows and ends above each matching record.
    // With 1001 and 1000 in use and now at 1000, the result is 1002. A paired time skips this, as
    // it must stay equal to its counterpart's.
    for (Record* record = recent_.GetFirst(); record != nullptr; record = recent_.GetNext(record)) {
      if (record->isCompanion == isCompanion && record->archiveTime >= time && record->path.EqualsCStr(key))
        time = record->archiveTime + 1;
    }
  }
  recent_.Unlock();

  if (time == 0) return false;
  *archiveTime = time;
  *archivePath = BuildArchivePath(archiveFolder, path, time);
  return true;
}

void FileVersionArchive::RememberArchivedFile(const char* path, int64 versionTime, const char* versionTag,
                                              int64 archiveTime, bool paired) {
  bool isCompanion = false;
  CStr key = StripCompanionPrefix(path, &isCompanion);

  recent_.Lock();
  // New records go in at the head, so the tail is the oldest. Once the list is full, that record
  // is reused and the pool is not asked for another.
  Record* record = recent_.GetCount() < kMaxRecentArchives ? pool_.Get() : recent_.RemoveTail();
  if (record != nullptr) {
    // A reused record still holds the values of another file, so each of its fields has to be
    // overwritten; a field added to Record needs its line here.
    record->path = key;
    record->isCompanion = isCompanion;
    record->archiveTime = archiveTime;
    record->versionTime = versionTime;
    record->versionTag = versionTag;
    record->paired = paired;
    recent_.AddHead(record);
  }
  recent_.Unlock();
}

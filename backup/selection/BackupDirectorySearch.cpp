/*
 * Tests each file and folder of a backup folder against the record's rules and hands the entry,
 * with the reason found, to the caller's callback. The constructor turns listed types and group
 * keys into a case-insensitive type set; Search then picks the start folder and lets TFileFinder
 * call back into the OnFound methods, ShouldDescend and OnUnlistedDirectory. The type set stays as
 * built, while the exclusion lists and includeType are read from the record at each test, so the
 * record should not change while a search uses it.
 */
#include "backup/selection/BackupDirectorySearch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"

namespace {

constexpr char kLocalSeparator = BackupDirectorySearch::kLocalSeparator;

constexpr char kGroupKeyPrefix[] = "GROUP-";
// The prefix without its terminating zero, so that strncmp compares just these characters and the
// group number starts at this offset.
constexpr int kGroupKeyPrefixLength = 6;

// The extension of a file name: from its last '.' on (".gz" for a.tar.gz,
// the whole name for ".profile"); null when it has none.
const char* FindExtension(const char* name) { return std::strrchr(name, '.'); }

// Goes with HashStringNoCase: hash and comparison must both ignore case, or ".DOC" could be sought
// in another bucket than the stored ".doc".
int CompareSearchTypeNames(const char* itemKey, const char* key) {
  return CompareStringsNoCase(itemKey, key);
}

}  // namespace

// Spells the prefix out itself, so it must stay in step with kGroupKeyPrefix;
// AsyncBackupEnumerator also looks this exact key up in fileList.
CStr MakeFileTypeGroupKey(int group) { return CStr::FromFormat("GROUP-%d", group); }

bool IsFileTypeGroupKey(const char* text) {
  return text != nullptr && std::strncmp(text, kGroupKeyPrefix, kGroupKeyPrefixLength) == 0;
}

// "GROUP-12" gives 12. The length test comes first because a shorter text would make the offset
// point past its end; strtol stops at the first character that is not a digit and gives 0 when
// there is none.
int GetFileTypeGroupIndex(const char* text) {
  if (text == nullptr || std::strlen(text) <= static_cast<size_t>(kGroupKeyPrefixLength)) return 0;
  return static_cast<int>(std::strtol(text + kGroupKeyPrefixLength, nullptr, 10));
}

void FileTypeCounts::SetName(const char* typeName) {
  const char* source = typeName != nullptr ? typeName : "";
  const size_t length = std::strlen(source);
  // A type name of 25 characters keeps its first 19, and the terminator then goes into name[19],
  // the last element of the array.
  const size_t kept = length < static_cast<size_t>(kMaxNameChars) ? length : kMaxNameChars;
  std::memcpy(name, source, kept);
  name[kept] = 0;
}

// "/data//" becomes "/data", while "/" keeps its one character. IsPathExcluded compares path
// lengths with this result, so a separator left at the end would shift where its climb stops.
CStr BackupDirectorySearch::GetBackupFolder() const {
  CStr folder = directory_->directoryName.GetValue();
  while (folder.Len() > 1 && folder.EndsWithChar(kLocalSeparator)) folder.DeleteRight(1);
  return folder;
}

// ---- Type sets ------------------------------------------------------------

BackupDirectorySearch::BackupDirectorySearch(BackupDirectoryConfig* directory, bool forSync)
    : directory_(directory), typeSet_(new TypeSet(HashStringNoCase, CompareSearchTypeNames)) {
  if (forSync) {
    BuildSyncTypeSet();
  } else {
    BuildTypeSet();
  }
}

BackupDirectorySearch::~BackupDirectorySearch() {
  // The entries come from new in AddToTypeSet and belong to the table, so they go before the table
  // itself is deleted.
  typeSet_->RemoveAll(true);
  delete typeSet_;
}

void BackupDirectorySearch::AddToTypeSet(const char* typeName) {
  typeSet_->Add(new FileTypeCounts(typeName));
}

void BackupDirectorySearch::AddGroupToTypeSet(int group) {
  // The returned array is owned here and freed on return; a group without an array adds nothing.
  std::unique_ptr<TamberStringArray> extensions(GetExtensionsForFileGroup(group));
  if (!extensions) return;
  for (int i = 0; i < extensions->GetCount(); ++i) AddToTypeSet(*extensions->GetAt(i));
}

// GetFileExclusionReason looks into the type set for these two include types alone, so for other
// values the set can stay empty.
static bool UsesTypeSet(int includeType) {
  return includeType == kIncludeListedTypes || includeType == kExcludeListedTypes;
}

void BackupDirectorySearch::BuildTypeSet() {
  typeSet_->RemoveAll(true);
  if (!UsesTypeSet(directory_->includeType.GetValue())) return;
  const TamberStringArray& entries = directory_->fileList.GetValue();
  for (int i = 0; i < entries.GetCount(); ++i) {
    const CStr& entry = *entries.GetAt(i);
    if (IsFileTypeGroupKey(entry)) {
      AddGroupToTypeSet(GetFileTypeGroupIndex(entry));
    } else {
      AddToTypeSet(entry);
    }
  }
}

void BackupDirectorySearch::BuildSyncTypeSet() {
  typeSet_->RemoveAll(true);
  if (!UsesTypeSet(directory_->includeType.GetValue())) return;
  const TamberStringArray& entries = directory_->excludeDirectories.GetValue();
  // Each entry is read as a group key without a test of its prefix, unlike in BuildTypeSet, and
  // single extensions are not taken.
  for (int i = 0; i < entries.GetCount(); ++i) {
    AddGroupToTypeSet(GetFileTypeGroupIndex(*entries.GetAt(i)));
  }
}

bool BackupDirectorySearch::TypeSetHolds(const char* extension) {
  return typeSet_->Lookup(extension) != nullptr;
}

// ---- Reasons --------------------------------------------------------------

bool BackupDirectorySearch::MatchesAnyPattern(const char* directoryPath, const char* name,
                                              const TamberStringArray& patterns, bool ignoreCase,
                                              char separator) {
  for (int i = 0; i < patterns.GetCount(); ++i) {
    // Works on a copy, because the separator change must not reach the record's own list. With '/'
    // as separator, the pattern "/data\tmp" becomes "/data/tmp" and matches the entry tmp in
    // "/data"; the pattern "tmp" matches that name in whichever folder it is found.
    CStr pattern = *patterns.GetAt(i);
    if (separator != '\\') pattern.ReplaceChar('\\', separator, 0);
    bool matched;
    if (pattern.Find(separator) >= 0) {
      const CStr fullPath = JoinPathWithSeparator(directoryPath, name, separator == '\\');
      matched = WildcardMatch(pattern, fullPath, ignoreCase, true, separator);
    } else {
      matched = WildcardMatch(pattern, name, ignoreCase, true, separator);
    }
    if (matched) return true;
  }
  return false;
}

// Plain entries are tested first, so a folder that matches both lists is reported as
// kExcludedByName.
int BackupDirectorySearch::GetDirectoryExclusionReason(const char* directoryPath,
                                                       const char* folderName, char separator) {
  const TamberStringArray& plain = directory_->excludeDirectories.GetValue();
  if (plain.GetCount() > 0 && MatchesAnyPattern(directoryPath, folderName, plain, false, separator)) {
    return kExcludedByName;
  }
  const TamberStringArray& wildcard = directory_->excludeDirectoriesWildcard.GetValue();
  if (wildcard.GetCount() > 0 &&
      MatchesAnyPattern(directoryPath, folderName, wildcard, true, separator)) {
    return kExcludedByWildcard;
  }
  return kIncluded;
}

// The first rule that applies gives the reason: plain names, then wildcards, then the include
// type. The order matters to AsyncBackupEnumerator, which lists the type of a file left out as
// kExcludedFileType but not of one left out by name.
int BackupDirectorySearch::GetFileExclusionReason(const char* directoryPath, const char* fileName,
                                                  char separator) {
  const TamberStringArray& plain = directory_->excludeFiles.GetValue();
  if (plain.GetCount() > 0 && MatchesAnyPattern(directoryPath, fileName, plain, false, separator)) {
    return kExcludedByName;
  }
  const TamberStringArray& wildcard = directory_->excludeFilesWildcard.GetValue();
  if (wildcard.GetCount() > 0 && MatchesAnyPattern(directoryPath, fileName, wildcard, true, separator)) {
    return kExcludedByWildcard;
  }
  const char* extension = FindExtension(fileName);
  // A name without a dot has no type, so "README" is left out under kIncludeListedTypes and kept
  // under kExcludeListedTypes.
  switch (directory_->includeType.GetValue()) {
    case kIncludeListedTypes:
      return extension != nullptr && TypeSetHolds(extension) ? kIncluded : kExcludedFileType;
    case kExcludeListedTypes:
      return extension != nullptr && TypeSetHolds(extension) ? kExcludedFileType : kIncluded;
    case listOfFiles:
      // Compares the bare name without its folder, which is why Search does not enter subfolders
      // for this include type.
      return directory_->fileList.GetValue().Contains(fileName) ? kIncluded : kExcludedNotInFileList;
    case kFolderNotBackedUp:
      return kExcludedFolderNotBackedUp;
    default:
      return kIncluded;
  }
}

bool BackupDirectorySearch::IsPathExcluded(const char* path) {
  // Every folder between the backup folder and path is tested, the first
  // level below the backup folder included: a walk started inside an
  // excluded folder would otherwise report what the full walk leaves out.
  const CStr backupFolder = GetBackupFolder();
  // Separators at the end are dropped first, since "/a/b/" would otherwise give an empty last
  // name.
  CStr parent(path != nullptr ? path : "");
  while (parent.Len() > backupFolder.Len() && parent.EndsWithChar(kLocalSeparator)) {
    parent.DeleteRight(1);
  }
  // Climbs from path towards the backup folder, one name per round. With backup folder "/a" and
  // path "/a/b/c" it tests c in "/a/b", then b in "/a", and stops when the parent becomes "/",
  // which is shorter than "/a". Only lengths are compared, so path must lie inside the backup
  // folder and be written the same way.
  for (;;) {
    const int cut = parent.ReverseFind(kLocalSeparator);
    if (cut < 0) return false;  // no parent left to test
    CStr name;
    parent.Mid(cut + 1, parent.Len() - cut - 1, name);
    parent.Truncate(cut);
    // The root's children have the parent "/", which the cut leaves empty.
    const CStr parentPath = cut == 0 ? CStr("/") : parent;
    if (parentPath.Len() < backupFolder.Len()) return false;
    if (GetDirectoryExclusionReason(parentPath, name, kLocalSeparator) != kIncluded) return true;
  }
}

// ---- The walk -------------------------------------------------------------

bool BackupDirectorySearch::Search(BackupSearchFileFinder* callback, bool skipExcluded,
                                   const char* start, bool noRecurse, bool twoPass,
                                   bool includeReparsePoints) {
  skipExcluded_ = skipExcluded;
  CStr startPath;
  if (start == nullptr) {
    startPath = GetBackupFolder();
  } else {
    // The walk tests the entries below its start but not the start itself, so that and the folders
    // above it are checked here.
    if (IsPathExcluded(start)) return false;
    startPath = start;
  }
  bool recurse = directory_->includeSubdirs.GetValue() && !noRecurse;
  if (directory_->includeType.GetValue() == listOfFiles) recurse = false;
  // The OnFound methods use this pointer without a null test, so it must be set before the finder
  // runs.
  callback_ = callback;
  TFileFinder finder;
  return finder.Search(*this, startPath, recurse, includeReparsePoints, twoPass, 0);
}

// Without skipExcluded an excluded file still reaches the callback with its reason;
// AsyncBackupEnumerator relies on this for its excluded counts. OnExcludedEntry gets no stop flag,
// so an entry sent there cannot end the walk.
void BackupDirectorySearch::OnFoundFile(const char* parentPath, TFoundFile* entry, bool* stop) {
  const int reason = GetFileExclusionReason(parentPath, entry->name, kLocalSeparator);
  if (skipExcluded_ && reason != kIncluded) {
    OnExcludedEntry(parentPath, entry);
    return;
  }
  callback_->OnFile(parentPath, entry, reason, stop);
}

void BackupDirectorySearch::OnFoundDirectory(const char* parentPath, TFoundFile* entry,
                                             bool* stop) {
  const int reason = GetDirectoryExclusionReason(parentPath, entry->name, kLocalSeparator);
  if (skipExcluded_ && reason != kIncluded) {
    OnExcludedEntry(parentPath, entry);
    return;
  }
  callback_->OnDirectory(parentPath, entry, reason, stop);
}

// Repeats the exclusion test regardless of skipExcluded, so a folder reported with an exclusion
// reason is still not entered.
bool BackupDirectorySearch::ShouldDescend(const char* parentPath, TFoundFile* entry, bool* stop) {
  (void)stop;
  return GetDirectoryExclusionReason(parentPath, entry->name, kLocalSeparator) == kIncluded;
}

// Called for folders that could not be listed, whatever skipExcluded says. ENAMETOOLONG has its
// own reason; another error, such as EACCES, counts as an unreadable folder, and the callback gets
// the error number as well.
void BackupDirectorySearch::OnUnlistedDirectory(const char* path, int error, bool* stop) {
  const int reason = error == ENAMETOOLONG ? kSkipPathTooLong : kSkipUnreadableFolder;
  callback_->OnSkippedEntry(path, true, reason, error, stop);
}

void BackupDirectorySearch::OnExcludedEntry(const char* directoryPath, TFoundFile* entry) {
  (void)directoryPath;
  (void)entry;
}

// BackupDirectorySearch: decides, for every file and folder of one backup
// folder (BackupDirectoryConfig), whether it belongs to the backup and, when
// not, why (BackupExclusionReason), and walks the folder reporting each entry
// with its reason to a BackupSearchFileFinder.
//
// The record's four exclusion lists hold plain entries (excludeFiles,
// excludeDirectories: case-sensitive) and wildcard entries
// (excludeFilesWildcard, excludeDirectoriesWildcard: letter case ignored);
// both kinds honour '*' and '?', which never match a separator. A pattern
// holding a separator ('\' is read as one) is matched against the full path,
// any other against the bare name. fileList holds file types (".doc", or a
// group key "GROUP-<n>") for includeType 0 and 1 and plain names for 3.
//
// Local paths use '/' on this platform, so the walk passes '/' where the
// reason functions take a separator; the sync engine passes '/' for the
// entries of an online-disk listing too.
//
// The record and the callback are borrowed: the record must outlive the
// search, and the type set is built from it once, in the constructor. One
// thread at a time; nothing here locks.
#pragma once

#include "backup/selection/BackupSearchFileFinder.h"
#include "config/BackupJobConfig.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"

// "GROUP-%d": the key that selects every extension of a file-type group.
CStr MakeFileTypeGroupKey(int group);
// True when the first six characters are "GROUP-".
bool IsFileTypeGroupKey(const char* text);
// The decimal number after the first six characters (0 when the text is not
// longer than six); the prefix is not checked.
int GetFileTypeGroupIndex(const char* text);

// One file type of a type set, keyed by its name (".doc"). Names keep at
// most kMaxNameChars characters, so a longer extension never matches.
struct FileTypeCounts : public TamberListLinks<FileTypeCounts> {
  static constexpr int kMaxNameChars = 19;
  // An empty name, for entries made in pools.
  FileTypeCounts() { name[0] = 0; }
  explicit FileTypeCounts(const char* typeName) { SetName(typeName); }
  // Keeps at most kMaxNameChars characters of typeName (null counts as "").
  void SetName(const char* typeName);
  const char* GetKey() const { return name; }

  char name[kMaxNameChars + 1];
  int64 count = 0;
  int64 size = 0;
  int state = 0;
  // For a group entry of the file counter: the extensions seen in the
  // group, each once.
  TamberStringArray extensions{0, 25};
};

class BackupDirectorySearch : public TFileFinderCallbacks {
 public:
  // Keeps the record (borrowed) and builds the type set from it: from the
  // group keys in excludeDirectories when forSync (the sync engine keeps a
  // sync folder's type groups there), else from fileList.
  BackupDirectorySearch(BackupDirectoryConfig* directory, bool forSync);
  ~BackupDirectorySearch() override;
  BackupDirectorySearch(const BackupDirectorySearch&) = delete;
  BackupDirectorySearch& operator=(const BackupDirectorySearch&) = delete;

  // Walks the folder (or the folder start inside it; null means
  // directoryName) and reports its entries to callback (borrowed for the
  // walk). skipExcluded sends excluded entries to OnExcludedEntry instead of
  // the callback; excluded folders are never walked either way. Subfolders
  // are walked when includeSubdirs is set, never with noRecurse or under
  // includeType 3. twoPass reports a folder's entries before walking its
  // subfolders; includeReparsePoints reports links (never followed).
  // Folders that cannot be listed reach callback->OnSkippedEntry. True when
  // the walk ran to its end; false when a callback stopped it or start is
  // excluded (then nothing is reported). Exceptions of the callback pass
  // through.
  bool Search(BackupSearchFileFinder* callback, bool skipExcluded, const char* start,
              bool noRecurse, bool twoPass, bool includeReparsePoints);

  // The BackupExclusionReason of a file named fileName in directoryPath.
  int GetFileExclusionReason(const char* directoryPath, const char* fileName, char separator);
  // The reason of a folder: 0, kExcludedByName or kExcludedByWildcard.
  int GetDirectoryExclusionReason(const char* directoryPath, const char* folderName,
                                  char separator);
  // True when a folder on the way from directoryName down to path (path
  // itself included, the backup folder itself not) is excluded; tested
  // before a walk that starts below directoryName.
  bool IsPathExcluded(const char* path);

  // True when name (or, for a pattern holding a separator, directoryPath
  // joined with name) matches one of patterns. '\' in a pattern stands for
  // separator.
  static bool MatchesAnyPattern(const char* directoryPath, const char* name,
                                const TamberStringArray& patterns, bool ignoreCase,
                                char separator);

  BackupDirectoryConfig* GetDirectory() const { return directory_; }
  // directoryName without a trailing separator: the form in which the walk
  // gives the folder as directory path of its entries.
  CStr GetBackupFolder() const;

  // The separator of local paths on this platform.
  static constexpr char kLocalSeparator = '/';

  // TFileFinderCallbacks, called by the walk.
  void OnFoundFile(const char* parentPath, TFoundFile* entry, bool* stop) override;
  void OnFoundDirectory(const char* parentPath, TFoundFile* entry, bool* stop) override;
  bool ShouldDescend(const char* parentPath, TFoundFile* entry, bool* stop) override;
  void OnUnlistedDirectory(const char* path, int error, bool* stop) override;

 protected:
  // An entry left out while skipExcluded is set; nothing here. The sync
  // engine's folder filter overrides it.
  virtual void OnExcludedEntry(const char* directoryPath, TFoundFile* entry);

 private:
  using TypeSet = TamberHash<FileTypeCounts, const char*, const char*, 20>;

  void BuildTypeSet();
  void BuildSyncTypeSet();
  void AddGroupToTypeSet(int group);
  void AddToTypeSet(const char* typeName);
  bool TypeSetHolds(const char* extension);

  BackupDirectoryConfig* directory_;
  TypeSet* typeSet_;
  bool skipExcluded_ = false;
  BackupSearchFileFinder* callback_ = nullptr;
};

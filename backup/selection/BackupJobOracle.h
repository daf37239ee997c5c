// BackupJobOracle: a private copy of one backup job in the service, which
// the backup selection model edits (backup folders added, changed and
// removed, folders and files excluded, file lists and types, advanced
// options, network-share logins) and asks (which folders and files the job
// would back up and why not, how many files and bytes a folder holds).
//
// Paths are local folder paths with this platform's separator
// (BackupDirectorySearch::kLocalSeparator, '/'); a folder's backup record is
// the BackupDirectoryConfig whose directoryName equals it byte for byte.
// Returned records belong to the job and live until they are removed.
//
// The monitor reaches a stand-alone oracle over XML-RPC: "bjo.Create"
// (CreateFromCall) makes one from the job's XML, the "bjo." methods
// (HandleMethodCall) run its file counter, and "bjo.Delete" ends it.
//
// Thread rule: no lock; one call at a time (the dispatcher serves one call
// at a time for one object). Only the counter runs on its own thread.
#pragma once

#include <memory>

#include "backup/selection/AsyncBackupEnumerator.h"
#include "backup/selection/IBackupJobOracle.h"
#include "config/BackupJobConfig.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "rpc/TXRCallable.h"

class BackupSearchFileFinder;
class ConfigStringArray;

// Folder check states of the selection tree (GetCheckState).
enum BackupFolderCheckState {
  kCheckNotBackedUp = 1,         // no backup folder covers it
  kCheckBackupBelow = 2,         // not covered, but a backup folder lies at or below it
  kCheckBackupAllFiles = 3,      // a backup folder of all files, subfolders, no exclusions
  kCheckBackupWithOptions = 4,   // a backup folder with any other options
  kCheckIncludedFully = 5,       // inside one, nothing left out at or below it
  kCheckIncludedPartly = 6,      // inside one, something may be left out
  kCheckExcludedByName = 7,      // named in the holder's excluded-folder list
  kCheckExcludedByWildcard = 8,  // it or a folder above matches a folder wildcard
  kCheckExcludedParent = 9,      // a folder above it is named in that list
};

// Exclusion states (GetExclusionState).
enum BackupPathExclusionState {
  kPathNotExcluded = 0,
  kPathExcludedByName = 1,
  kPathParentExcluded = 2,
  kPathExcludedByWildcard = 3,
};

// The string-list edits used on a folder's lists; each goes through the
// list's SetValue, so the record is marked modified only by a real change.
// AddUniqueString appends text unless an equal entry is there.
void AddUniqueString(ConfigStringArray& list, const char* text);
// Removes every entry equal to text.
void RemoveAllEqualStrings(ConfigStringArray& list, const char* text);
// True when an entry is path or lies below it.
bool HasEntryAtOrBelow(const char* path, const ConfigStringArray& list, char separator);

class BackupJobOracle : public IBackupJobOracle, public TXRCallable {
 public:
  // Takes ownership of job and makes it the owner of its folders.
  explicit BackupJobOracle(BackupJobConfig* job);
  // Disconnects the shares no backup folder needs, stops a running count
  // and deletes the job.
  ~BackupJobOracle() override;
  BackupJobOracle(const BackupJobOracle&) = delete;
  BackupJobOracle& operator=(const BackupJobOracle&) = delete;

  // ---- IBackupJobOracle: the file counter ----
  void StartBackupEnumeration(const BackupDirectoryConfig* directory, bool countTypes) override;
  void CancelBackupEnumeration() override;
  void GetEnumerationCounts(int& count, int64& size) override;
  bool BackupEnumerationActive() override;
  // Files the running count has seen, excluded ones included; 0 without one.
  int GetFilesSeen();
  // AsyncBackupEnumerator::ForEachTypeCount of the count; nothing without one.
  void ForEachTypeCount(bool (*function)(FileTypeCounts* entry, void* context), void* context);
  // The running count, or null (belongs to the oracle).
  AsyncBackupEnumerator* GetEnumerator() const { return enumerator_.get(); }

  // ---- Lookups over the job's folders (list order) ----
  // The folder whose directoryName equals path, or null.
  BackupDirectoryConfig* FindBackupDirectory(const char* path);
  // The folder of path itself (notExact false), else the innermost folder
  // with subfolders that holds it (notExact true), else null.
  BackupDirectoryConfig* FindDirectoryForPath(const char* path, bool& notExact);
  // The innermost folder with subfolders that is path or lies above it.
  BackupDirectoryConfig* FindParentDirectoryWithSubdirs(const char* path);
  // True when a folder is path or lies below it.
  bool HasBackupDirectoryAtOrBelow(const char* path);

  // ---- Check states ----
  // BackupFolderCheckState of a folder, 1 to 9.
  int GetCheckState(const char* path);
  // BackupPathExclusionState of a folder or file inside directory (null:
  // FindParentDirectoryWithSubdirs); 0 when there is none.
  int GetExclusionState(const char* path, bool isFolder, BackupDirectoryConfig* directory);

  // ---- Editing the job ----
  // includeType 4 removes the folder's record (null); another type changes
  // or adds it and returns it. A switch between listed types (0, 1) and any
  // other type empties fileList, whose entries would change meaning.
  BackupDirectoryConfig* SetBackupOptions(const char* path, int includeType, bool includeSubdirs);
  // A new record for path with the default remote path; returns it.
  BackupDirectoryConfig* AddBackupDirectory(const char* path, int includeType, bool includeSubdirs);
  // Removes and deletes path's record; nothing when there is none.
  void RemoveBackupDirectory(const char* path);
  // Adds path to / removes it from the excluded folders of the folder that
  // holds it; nothing when none does.
  void ExcludeFolder(const char* path);
  void UnexcludeFolder(const char* path);
  // fileList and excludeFiles edits; a null directory throws 89
  // "NULL != dirConfig".
  void AddFileToListOfFiles(const char* name, BackupDirectoryConfig* directory);
  void RemoveFileFromListOfFiles(const char* name, BackupDirectoryConfig* directory);
  void ExcludeFileFromBackup(const char* path, BackupDirectoryConfig* directory);
  void UnexcludeFileFromBackup(const char* path, BackupDirectoryConfig* directory);
  // basePath, copies of the two wildcard lists and alwaysBackup of path's
  // record. Throws 89 "NULL != backupDir" when path has none.
  void GetBackupAdvancedOptions(const char* path, CStr& remotePath,
                                TamberStringArray& folderWildcards,
                                TamberStringArray& fileWildcards, bool& backupUnchanged);
  // Sets those four values and returns the record. Throws 89 "NULL !=
  // backupDir" when path has none, and 86 xInvalidPath when the remote path
  // does not fit a remote folder (a cut path would name another folder);
  // nothing is changed then. The remote path is brought to the form
  // "/a/b/" that a loaded record has.
  BackupDirectoryConfig* SetBackupAdvancedOptions(const char* path, const char* remotePath,
                                                  const TamberStringArray& folderWildcards,
                                                  const TamberStringArray& fileWildcards,
                                                  bool backupUnchanged);

  // ---- Network shares ----
  // The job's share records (exact uncPath); SetNetworkShare adds or updates.
  void SetNetworkShare(const char* path, const char* username, const char* password);
  NetworkShareConfig* FindNetworkShare(const char* path);
  // "\\server\share" of every folder given as a UNC path, each once, in
  // folder order. The caller owns the list.
  TamberStringArray* GetNetworkShareRoots();
  // Disconnects, removes and deletes the share records under none of the
  // roots.
  void RemoveUnusedNetworkShares();

  // ---- Other ----
  // Where a new backup folder goes on the online disk: below the remote
  // folder of the nearest backup folder above it, else
  // "/backups/<computer>/<path>/".
  CStr GetDefaultRemotePath(const char* localPath);
  // A copy of the job, folders attached; the caller owns it.
  BackupJobConfig* CopyJobConfig();
  // The job itself (belongs to the oracle).
  BackupJobConfig* GetJob() const { return job_; }
  // The user (string SID) for whom folders are listed and counted: the
  // service runs as root, and a user must not learn through the dialog what
  // the user may not read. Empty (the default): the service's own rights.
  void SetReader(const char* sidText) { readerSID_ = sidText != nullptr ? sidText : ""; }
  const CStr& GetReader() const { return readerSID_; }
  // Reports every file of the folder path (not its subfolders) to callback
  // with its exclusion reason: 1 for every file without a directory, 6 for
  // every file of an excluded folder, else the search's reason. The folder
  // is read with the reader's rights: nothing is reported of a folder the
  // reader may not read. Exceptions of the callback pass through.
  void EnumerateFolderFiles(BackupSearchFileFinder* callback, const char* path,
                            BackupDirectoryConfig* directory);

  // ---- XML-RPC ----
  // "bjo.Create": a new oracle over the job parsed from "configuration",
  // handed to registerCallable (the dispatcher's handle table) and its
  // handle answered as "objectHandle" (RegisterAndAnswerHandle). readerSID
  // is the user at the other end of the connection as the service host
  // knows it (SetReader; null: the service's own rights). Throws 10 when
  // the text does not parse (no oracle is made).
  static void CreateFromCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                             TXRMethodResponse* response, TXRRegisterCallableHook registerCallable,
                             const char* readerSID = nullptr);
  // The "bjo." methods. "bjo.Delete" hands the oracle to the deferred-delete
  // hook (RequestTXRDeferredDelete). Unknown names are answered without
  // results. Throws 10 for a folder text that does not parse (a running
  // count keeps running).
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                        TXRMethodResponse* response) override;

 private:
  // The folder among the job's with subfolders that is path or lies above
  // it with the longest name (the first of equal length).
  BackupDirectoryConfig* FindInnermostHolder(const char* path);

  BackupJobConfig* job_;
  std::unique_ptr<AsyncBackupEnumerator> enumerator_;
  CStr readerSID_;
};

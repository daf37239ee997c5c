/*
 * Keeps one backup job in memory, edits its folder records and works out from them how a given
 * path is treated. The lookups walk the record list through ForEachDirectory; the check states
 * first find the record responsible for a path and then test that record's exclusion lists, and
 * the edits use the same lookups to find the record to change. Counting is separate: a counter
 * object runs on its own thread and the getters poll it until it is replaced or cancelled. Remote
 * calls reach only the counter and the deletion, while CreateFromCall builds an oracle, sets its
 * reader and registers it, in that order.
 */
#include "backup/selection/BackupJobOracle.h"

#include <cstddef>
#include <cstring>

#include "backup/jobs/BackupUtil.h"
#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/files/TamberPath.h"
#include "foundation/system/TamberUsers.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"

namespace {

constexpr char kSeparator = BackupDirectorySearch::kLocalSeparator;
// Shares of Windows-form folders: "\\server\share\...".
constexpr char kUncSeparator = '\\';
// FixPathSeparators' platform number of '/' paths.
constexpr int kSlashPlatform = 2;

bool IsAllFilesType(const BackupDirectoryConfig& d) {
  return d.includeType.GetValue() == kIncludeAllFiles;
}

// SetBackupOptions compares this answer for the old and the new type to decide whether the entries
// of fileList still mean the same.
bool UsesListedTypes(int includeType) {
  return includeType == kIncludeListedTypes || includeType == kExcludeListedTypes;
}

// Walks the folder records of job in list order; function returns false to
// stop the walk early (the list is then left properly).
template <class Function>
void ForEachDirectory(BackupJobConfig* job, Function function) {
  auto& list = job->backupDirectories;
  // A function that returns true must leave d in the list, because GetNext reads on from it.
  // RemoveUnusedNetworkShares deletes while it walks and therefore has its own loop, which fetches
  // the next record first.
  for (BackupDirectoryConfig* d = list.GetFirst(); d != nullptr; d = list.GetNext(d)) {
    if (!function(d)) {
      list.EndIteration();
      return;
    }
  }
}

}  // namespace

// ---- String lists ----------------------------------------------------------------

void AddUniqueString(ConfigStringArray& list, const char* text) {
  if (list.GetValue().Contains(text)) return;
  // The edit is made on a copy and handed back whole, since a change made directly to the array
  // would bypass SetValue and its modified mark.
  TamberStringArray values(list.GetValue());
  values.Add(text);
  list.SetValue(values);
}

void RemoveAllEqualStrings(ConfigStringArray& list, const char* text) {
  if (!list.GetValue().Contains(text)) return;
  TamberStringArray values(list.GetValue());
  // Runs from the end so that a removal shifts only entries already tested. With x, y, y a forward
  // loop would remove index 1, move the second y into its place and go on to index 2, missing it.
  for (int i = values.GetCount() - 1; i >= 0; --i)
    if (values.GetAt(i)->Equals(text)) values.RemoveAt(i);
  list.SetValue(values);
}

// The path is the upper side of the test and the entry the lower one. For "/a/b" an entry "/a/b/c"
// counts, while "/a" and "/a/bc" do not. An empty list gives false.
bool HasEntryAtOrBelow(const char* path, const ConfigStringArray& list, char separator) {
  for (int i = 0; i < list.GetCount(); ++i)
    if (IsSameOrSubPath(path, *list.GetAt(i), separator)) return true;
  return false;
}

// ---- Life cycle --------------------------------------------------------------------

BackupJobOracle::BackupJobOracle(BackupJobConfig* job) : job_(job) {
  // Checked before job is first used. If the constructor throws, the destructor does not run and
  // the caller still owns job; CreateFromCall relies on this.
  OV_ASSERT(NULL != job);
  job_->AttachDirectories(false);
}

BackupJobOracle::~BackupJobOracle() {
  // The order matters. The unused shares are found through the job's folders, so this needs a live
  // job_. The counter was given job_ too and has to go before the job does; left to the member's
  // own destruction, it would outlive the job, because members are destroyed after this body.
  RemoveUnusedNetworkShares();
  CancelBackupEnumeration();
  delete job_;
}

// ---- The file counter ------------------------------------------------------------------

void BackupJobOracle::StartBackupEnumeration(const BackupDirectoryConfig* directory,
                                             bool countTypes) {
  OV_ASSERT(NULL != directory);
  // The old counter goes before the new one is made, so two counts never run side by side for one
  // oracle.
  enumerator_.reset();
  auto counter = std::make_unique<AsyncBackupEnumerator>(*directory, job_, countTypes, readerSID_);
  const int error = counter->StartAsyncThread();
  if (error != 0) OV_DEBUG_PRINT(2, "AsyncBackupEnumerator: thread not started (%d)", error);
  // A counter whose thread did not start is kept as well: the failure is only logged, and the
  // getters then ask this object. Moving the unique_ptr moves just the pointer, so the counter
  // stays at the address its thread was started with.
  enumerator_ = std::move(counter);
}

void BackupJobOracle::CancelBackupEnumeration() { enumerator_.reset(); }

void BackupJobOracle::GetEnumerationCounts(int& count, int64& size) {
  // The two totals are read by separate calls while the counter's thread may still be adding, so
  // during a count they can belong to slightly different moments. The counter stays after its
  // thread has ended, so the final totals can be read until the next start or cancel.
  count = enumerator_ != nullptr ? enumerator_->GetIncludedFiles() : 0;
  size = enumerator_ != nullptr ? enumerator_->GetIncludedBytes() : 0;
}

bool BackupJobOracle::BackupEnumerationActive() {
  return enumerator_ != nullptr && enumerator_->IsRunning();
}

int BackupJobOracle::GetFilesSeen() {
  return enumerator_ != nullptr ? enumerator_->GetFilesSeen() : 0;
}

void BackupJobOracle::ForEachTypeCount(bool (*function)(FileTypeCounts* entry, void* context),
                                       void* context) {
  if (enumerator_ != nullptr) enumerator_->ForEachTypeCount(function, context);
}

// ---- Lookups ---------------------------------------------------------------------------

BackupDirectoryConfig* BackupJobOracle::FindBackupDirectory(const char* path) {
  BackupDirectoryConfig* found = nullptr;
  ForEachDirectory(job_, [&](BackupDirectoryConfig* d) {
    if (!d->directoryName.GetValue().Equals(path)) return true;
    found = d;
    return false;
  });
  return found;
}

BackupDirectoryConfig* BackupJobOracle::FindInnermostHolder(const char* path) {
  BackupDirectoryConfig* best = nullptr;
  ForEachDirectory(job_, [&](BackupDirectoryConfig* d) {
    const CStr& name = d->directoryName.GetValue();
    // All candidates lie on the one chain of folders above path, so the longest name is the
    // deepest folder. With records "/a" and "/a/b", the path "/a/b/c" gets "/a/b"; if "/a/b" is
    // kept without subfolders, "/a" gets it instead.
    if (d->includeSubdirs.GetValue() && IsSameOrSubPath(name, path, kSeparator) &&
        (best == nullptr || name.Len() > best->directoryName.GetValue().Len()))
      best = d;
    return true;
  });
  return best;
}

BackupDirectoryConfig* BackupJobOracle::FindDirectoryForPath(const char* path, bool& notExact) {
  notExact = false;
  // The folder's own record wins even when it does not include subfolders; that setting matters
  // only for paths below it.
  BackupDirectoryConfig* own = FindBackupDirectory(path);
  if (own != nullptr) return own;
  BackupDirectoryConfig* holder = FindInnermostHolder(path);
  notExact = holder != nullptr;
  return holder;
}

BackupDirectoryConfig* BackupJobOracle::FindParentDirectoryWithSubdirs(const char* path) {
  return FindInnermostHolder(path);
}

bool BackupJobOracle::HasBackupDirectoryAtOrBelow(const char* path) {
  bool found = false;
  ForEachDirectory(job_, [&](BackupDirectoryConfig* d) {
    // The arguments are the other way round from FindInnermostHolder: here path is the upper
    // folder and the record the lower one. The walk stops at the first hit, since one is enough.
    found = IsSameOrSubPath(path, d->directoryName.GetValue(), kSeparator);
    return !found;
  });
  return found;
}

// ---- Check states ------------------------------------------------------------------------

int BackupJobOracle::GetExclusionState(const char* path, bool isFolder,
                                       BackupDirectoryConfig* directory) {
  // Works from the top down by recursion: the folders between directory and path are judged first,
  // then path's own name. Without a given directory the holder may be the record of path itself,
  // as the lookup also accepts an equal name.
  if (directory == nullptr) directory = FindParentDirectoryWithSubdirs(path);
  if (directory == nullptr) return kPathNotExcluded;

  const CStr fullPath(path);
  const int cut = fullPath.ReverseFind(kSeparator);
  CStr parent;
  if (cut >= 0) fullPath.Left(cut, parent);
  const char* name = cut >= 0 ? path + cut + 1 : path;

  // Ends the recursion at the backup folder. For directory "/home/a" and file "/home/a/x/y/f", the
  // parents "/home/a/x/y" and "/home/a/x" are longer than 7 characters and lead one level up; the
  // next parent, "/home/a", is not, so nothing above the backup folder is tested.
  if (parent.Len() > directory->directoryName.GetValue().Len()) {
    const int above = GetExclusionState(parent, true, directory);
    // An exclusion by name turns into "parent excluded" one level down and stays that. If
    // "/home/a/x" is listed, it gives kPathExcludedByName, while "/home/a/x/y" and the files in it
    // give kPathParentExcluded. A wildcard exclusion is passed down unchanged, so the caller
    // cannot tell at which level the pattern matched.
    if (above == kPathExcludedByName || above == kPathParentExcluded) return kPathParentExcluded;
    if (above == kPathExcludedByWildcard) return kPathExcludedByWildcard;
  }

  const TamberStringArray& plain =
      (isFolder ? directory->excludeDirectories : directory->excludeFiles).GetValue();
  const TamberStringArray& wildcards =
      (isFolder ? directory->excludeDirectoriesWildcard : directory->excludeFilesWildcard)
          .GetValue();
  if (plain.GetCount() == 0 && wildcards.GetCount() == 0) return kPathNotExcluded;
  // Names are tested before wildcards, so an entry that matches both lists is reported as excluded
  // by name.
  if (BackupDirectorySearch::MatchesAnyPattern(parent, name, plain, false, kSeparator))
    return kPathExcludedByName;
  if (BackupDirectorySearch::MatchesAnyPattern(parent, name, wildcards, true, kSeparator))
    return kPathExcludedByWildcard;
  return kPathNotExcluded;
}

int BackupJobOracle::GetCheckState(const char* path) {
  bool notExact = false;
  BackupDirectoryConfig* d = FindDirectoryForPath(path, notExact);
  if (d == nullptr) return HasBackupDirectoryAtOrBelow(path) ? kCheckBackupBelow : kCheckNotBackedUp;
  if (!notExact) {
    // A folder with its own record is judged by that record alone. The exclusions of a record
    // further up are not asked, so a backup folder inside another record's excluded folder still
    // shows as backed up.
    const bool plain = IsAllFilesType(*d) && d->includeSubdirs.GetValue() &&
                       d->excludeDirectories.GetCount() == 0 &&
                       d->excludeDirectoriesWildcard.GetCount() == 0 &&
                       d->excludeFiles.GetCount() == 0 && d->excludeFilesWildcard.GetCount() == 0;
    return plain ? kCheckBackupAllFiles : kCheckBackupWithOptions;
  }
  switch (GetExclusionState(path, true, d)) {
    case kPathExcludedByName:
      return kCheckExcludedByName;
    case kPathExcludedByWildcard:
      return kCheckExcludedByWildcard;
    case kPathParentExcluded:
      return kCheckExcludedParent;
    default:
      break;
  }
  // Named exclusions count only when they lie at or below path, but a wildcard in the holder
  // counts wherever path is, because it could match something further down. With "/home/a/x/tmp"
  // excluded by name, "/home/a/x" is included partly and "/home/a/y" fully, provided the holder
  // takes all files and has no wildcards.
  const bool nothingLeftOut = IsAllFilesType(*d) && d->excludeDirectoriesWildcard.GetCount() == 0 &&
                              d->excludeFilesWildcard.GetCount() == 0 &&
                              !HasEntryAtOrBelow(path, d->excludeFiles, kSeparator) &&
                              !HasEntryAtOrBelow(path, d->excludeDirectories, kSeparator);
  return nothingLeftOut ? kCheckIncludedFully : kCheckIncludedPartly;
}

// ---- Editing ------------------------------------------------------------------------------

BackupDirectoryConfig* BackupJobOracle::SetBackupOptions(const char* path, int includeType,
                                                         bool includeSubdirs) {
  BackupDirectoryConfig* d = FindBackupDirectory(path);
  if (includeType == kFolderNotBackedUp) {
    if (d != nullptr) RemoveBackupDirectory(path);
    return nullptr;
  }
  if (d == nullptr) return AddBackupDirectory(path, includeType, includeSubdirs);
  // Has to come before includeType is overwritten, as it compares the stored type with the new
  // one. A change from 0 to 1 keeps the list, a change from 0 to 3 empties it.
  if (UsesListedTypes(d->includeType.GetValue()) != UsesListedTypes(includeType))
    d->fileList.SetValue(TamberStringArray(0, 25));
  d->includeType.SetValue(includeType);
  d->includeSubdirs.SetValue(includeSubdirs);
  return d;
}

BackupDirectoryConfig* BackupJobOracle::AddBackupDirectory(const char* path, int includeType,
                                                           bool includeSubdirs) {
  // Does not look for an existing record of path; SetBackupOptions calls this only after its
  // lookup found none. Of two records with one name, FindBackupDirectory would return just the
  // first in the list.
  auto d = std::make_unique<BackupDirectoryConfig>();
  d->directoryName.SetValue(path);
  d->basePath.SetValue(GetDefaultRemotePath(path));
  d->includeSubdirs.SetValue(includeSubdirs);
  d->includeType.SetValue(includeType);
  BackupDirectoryConfig* added = d.release();
  job_->AddDirectory(added);
  return added;
}

void BackupJobOracle::RemoveBackupDirectory(const char* path) {
  BackupDirectoryConfig* d = FindBackupDirectory(path);
  if (d == nullptr) return;
  // Unlinked first and deleted after, so the list never holds a dead record. Pointers to this
  // record handed out earlier are invalid from here on.
  job_->backupDirectories.Remove(d);
  delete d;
}

void BackupJobOracle::ExcludeFolder(const char* path) {
  BackupDirectoryConfig* d = FindParentDirectoryWithSubdirs(path);
  // Only the innermost holder's list is changed. That is the record GetExclusionState asks when it
  // is given no directory.
  if (d != nullptr) AddUniqueString(d->excludeDirectories, path);
}

void BackupJobOracle::UnexcludeFolder(const char* path) {
  BackupDirectoryConfig* d = FindParentDirectoryWithSubdirs(path);
  if (d != nullptr) RemoveAllEqualStrings(d->excludeDirectories, path);
}

void BackupJobOracle::AddFileToListOfFiles(const char* name, BackupDirectoryConfig* dirConfig) {
  OV_ASSERT(NULL != dirConfig);
  AddUniqueString(dirConfig->fileList, name);
}

void BackupJobOracle::RemoveFileFromListOfFiles(const char* name,
                                                BackupDirectoryConfig* dirConfig) {
  OV_ASSERT(NULL != dirConfig);
  RemoveAllEqualStrings(dirConfig->fileList, name);
}

void BackupJobOracle::ExcludeFileFromBackup(const char* path, BackupDirectoryConfig* dirConfig) {
  OV_ASSERT(NULL != dirConfig);
  AddUniqueString(dirConfig->excludeFiles, path);
}

void BackupJobOracle::UnexcludeFileFromBackup(const char* path,
                                              BackupDirectoryConfig* dirConfig) {
  OV_ASSERT(NULL != dirConfig);
  RemoveAllEqualStrings(dirConfig->excludeFiles, path);
}

void BackupJobOracle::GetBackupAdvancedOptions(const char* path, CStr& remotePath,
                                               TamberStringArray& folderWildcards,
                                               TamberStringArray& fileWildcards,
                                               bool& backupUnchanged) {
  BackupDirectoryConfig* backupDir = FindBackupDirectory(path);
  OV_ASSERT(NULL != backupDir);
  remotePath = backupDir->basePath.GetValue();
  // The caller's lists are emptied first, so they end up with the record's patterns alone and not
  // mixed with what they held before.
  folderWildcards.RemoveAll(true);
  folderWildcards.AddAll(backupDir->excludeDirectoriesWildcard.GetValue());
  fileWildcards.RemoveAll(true);
  fileWildcards.AddAll(backupDir->excludeFilesWildcard.GetValue());
  backupUnchanged = backupDir->alwaysBackup.GetValue();
}

BackupDirectoryConfig* BackupJobOracle::SetBackupAdvancedOptions(
    const char* path, const char* remotePath, const TamberStringArray& folderWildcards,
    const TamberStringArray& fileWildcards, bool backupUnchanged) {
  BackupDirectoryConfig* backupDir = FindBackupDirectory(path);
  OV_ASSERT(NULL != backupDir);
  // The form a loaded record has, so the folder goes to the same place
  // before and after the job is saved and read back.
  CStr base(remotePath != nullptr ? remotePath : "");
  // Done before the length test, so that the test measures the form that will be stored. A null
  // remote path arrives here as an empty string.
  FixPathSeparators(base, 1, kSlashPlatform);
  // The walk refuses files whose remote folder does not fit; a base that
  // cannot fit would leave the whole folder out of every backup.
  // (The folder is the base without its closing '/'.)
  if (base.Len() - 1 >= BackupThreadSearchData::kRemoteFolderBytes)
    OV_THROW_FORMAT(xInvalidPath, "Remote path too long (%d bytes): %s", base.Len(),
                    static_cast<const char*>(base));
  // The setters come after the checks that can throw, so a refused remote path leaves the other
  // three options untouched as well.
  backupDir->basePath.SetValue(base);
  backupDir->excludeDirectoriesWildcard.SetValue(folderWildcards);
  backupDir->excludeFilesWildcard.SetValue(fileWildcards);
  backupDir->alwaysBackup.SetValue(backupUnchanged);
  return backupDir;
}

// ---- Network shares --------------------------------------------------------------------------

void BackupJobOracle::SetNetworkShare(const char* path, const char* username,
                                      const char* password) {
  job_->SetNetworkShare(path, username, password);
}

NetworkShareConfig* BackupJobOracle::FindNetworkShare(const char* path) {
  return job_->FindNetworkShare(path);
}

TamberStringArray* BackupJobOracle::GetNetworkShareRoots() {
  auto roots = std::make_unique<TamberStringArray>(50, 25);
  ForEachDirectory(job_, [&](BackupDirectoryConfig* d) {
    const CStr& name = d->directoryName.GetValue();
    if (!IsUNCPath(name)) return true;
    // The search starts behind the two leading backslashes. In "\\srv\data\docs" it finds the
    // separator at 5, the next one is at 10, and the first 10 characters are the root
    // "\\srv\data". A name that ends with the share is taken whole, and one with only a server is
    // passed over.
    const int server = name.Find(kUncSeparator, 2);
    if (server < 0) return true;
    const int share = name.Find(kUncSeparator, server + 1);
    CStr root = name;
    if (share >= 0) name.Left(share, root);
    if (!roots->Contains(root)) roots->Add(root);
    return true;
  });
  return roots.release();
}

void BackupJobOracle::RemoveUnusedNetworkShares() {
  std::unique_ptr<TamberStringArray> roots(GetNetworkShareRoots());
  auto& shares = job_->networkShares;
  NetworkShareConfig* next = nullptr;
  for (NetworkShareConfig* s = shares.GetFirst(); s != nullptr; s = next) {
    // Fetched before s can be removed and deleted, since the walk could not go on from a deleted
    // record.
    next = shares.GetNext(s);
    const CStr& unc = s->uncPath.GetValue();
    bool used = false;
    // By whole path components: a share "\\srv\ab" is no part of a root
    // "\\srv\a".
    for (int i = 0; i < roots->GetCount() && !used; ++i)
      used = IsSameOrSubPath(*roots->GetAt(i), unc, kUncSeparator);
    if (used) continue;
    // Must precede the delete: unc refers to a string inside s.
    DisconnectNetworkShare(unc);
    shares.Remove(s);
    delete s;
  }
}

// ---- Remote paths and copies -------------------------------------------------------------------

CStr BackupJobOracle::GetDefaultRemotePath(const char* localPath) {
  // Local paths of this platform and the remote folders share the '/'
  // separator, and '\' and ':' are ordinary characters of a local name: such
  // paths are taken unchanged, as the backup walk takes them, so two local
  // folders never meet in one remote folder. Windows-form paths of jobs
  // written elsewhere lose their drive colons and turn '\' into '/'.
  const bool localForm = localPath[0] == kSeparator;
  const char separator = localForm ? kSeparator : kUncSeparator;

  // Climbs from the direct parent upwards, so the nearest record decides. With "/home/a" stored at
  // "/backups/pc/home/a/", the path "/home/a/docs/x" finds no record for "/home/a/docs", then
  // takes "/home/a" and becomes "/backups/pc/home/a/docs/x/". Whether that record includes
  // subfolders plays no part.
  for (CStr r = GetParentDirectory(localPath, false, separator); r.Len() > 0;
       r = GetParentDirectory(r, false, separator)) {
    BackupDirectoryConfig* d = FindBackupDirectory(r);
    if (d == nullptr) continue;
    CStr rest(localPath + r.Len());
    // The rest is joined to a base that may already end in '/', so its leading separator is
    // dropped and exactly one is put between them.
    if (rest.StartsWithChar(separator)) rest.DeleteLeft(1);
    if (!localForm) rest = ReplacePathSeparators(rest, '/');
    CStr result = d->basePath.GetValue();
    if (!result.EndsWithChar('/') && rest.Len() > 0) result += '/';
    result += rest;
    if (!result.EndsWithChar('/')) result += '/';
    return result;
  }

  char computer[OV_COMPUTER_NAME_MAX + 1] = {0};
  // Without a computer name that part is left empty, and the folder goes directly below
  // "/backups/".
  if (!GetComputerNameUTF8(computer, sizeof(computer))) computer[0] = 0;
  CStr result("/backups/");
  result += computer;
  if (!localForm) result += '/';
  if (localForm) {
    result += localPath;
    CStr collapsed;
    // Folds runs of '/' into one. They arise when the computer name is empty, where "/home/a"
    // first gives "/backups//home/a", or when the local path itself has doubled separators.
    for (int i = 0; i < result.Len(); ++i)
      if (!(result[i] == '/' && collapsed.EndsWithChar('/'))) collapsed += result[i];
    if (!collapsed.EndsWithChar('/')) collapsed += '/';
    return collapsed;
  }
  // Drops each colon of the path, not just the one after the drive letter: "C:\Users\a" is
  // appended as "C\Users\a", and its separators are turned afterwards.
  for (const char* p = localPath; *p != 0; ++p)
    if (*p != ':') result += *p;
  FixPathSeparators(result, 1, kSlashPlatform);
  return result;
}

BackupJobConfig* BackupJobOracle::CopyJobConfig() { return new BackupJobConfig(*job_, true); }

void BackupJobOracle::EnumerateFolderFiles(BackupSearchFileFinder* callback, const char* path,
                                           BackupDirectoryConfig* directory) {
  // Declared first so that it outlives the search and the finder below; the whole listing is then
  // done with the reader's rights.
  ScopedUserFileAccess reader(readerSID_);
  if (reader.Refused()) return;
  // The reason is settled once for the whole folder. Only an included folder needs the search,
  // which judges each file; in the other two cases the files all get this one reason and a plain
  // listing is enough.
  int reason = kExcludedFolderNotBackedUp;
  if (directory != nullptr)
    reason = GetExclusionState(path, true, directory) != kPathNotExcluded ? kExcludedParentFolder
                                                                          : kIncluded;
  if (reason == kIncluded) {
    BackupDirectorySearch search(directory, false);
    search.Search(callback, false, path, true, false, true);
    return;
  }
  TFileFinder finder;
  bool stop = false;
  // The stop flag is tested after FindNext has run, so one more entry may be fetched after a stop,
  // but it is not reported.
  for (TFoundFile* entry = finder.FindFirst(path, "*", false, false); entry != nullptr && !stop;
       entry = finder.FindNext())
    callback->OnFile(path, entry, reason, &stop);
  finder.FindClose();
}

// ---- XML-RPC -------------------------------------------------------------------------------------

void BackupJobOracle::CreateFromCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                     TXRMethodResponse* response,
                                     TXRRegisterCallableHook registerCallable,
                                     const char* readerSID) {
  OV_ASSERT(NULL != registerCallable);
  const CStr text = call->GetParamString("configuration");
  std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(text, nullptr, 0));
  // The job is released only after the oracle exists. Releasing it earlier would leak it if the
  // construction threw.
  auto oracle = std::make_unique<BackupJobOracle>(job.get());
  job.release();  // the oracle's now
  // Set before the oracle is registered, because from then on calls can reach it through its
  // handle, and with an empty reader it would work with the service's own rights.
  oracle->SetReader(readerSID);
  RegisterAndAnswerHandle(dispatcher, std::move(oracle), registerCallable, response);
}

void BackupJobOracle::HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                       TXRMethodResponse* response) {
  const CStr& method = call->GetMethodName();
  if (method.Equals("bjo.StartBackupEnumeration")) {
    const CStr text = call->GetParamString("configuration");
    const bool countTypes = call->GetParamBool("count");
    // Parsed before StartBackupEnumeration is entered, as that drops the current counter at once;
    // a text that does not parse throws while the old count is still in place.
    std::unique_ptr<BackupDirectoryConfig> directory(
        BackupDirectoryConfig::CreateFromXML(text, nullptr, 0));
    StartBackupEnumeration(directory.get(), countTypes);
  } else if (method.Equals("bjo.CancelBackupEnumeration")) {
    CancelBackupEnumeration();
  } else if (method.Equals("bjo.GetEnumerationCounts")) {
    int count = 0;
    int64 size = 0;
    GetEnumerationCounts(count, size);
    response->AddParamInt("count", count);
    response->AddParamInt64("size", size);
  } else if (method.Equals("bjo.BackupEnumerationActive")) {
    response->AddParamBool("return", BackupEnumerationActive());
  } else if (method.Equals("bjo.Delete")) {
    // The object is still executing this method, so it only asks for its deletion here and does
    // not delete itself.
    RequestTXRDeferredDelete(dispatcher, this);
  }
  // Other names: the monitor's older and newer proxies share this object,
  // so a method one of them does not know is answered empty, not refused.
}

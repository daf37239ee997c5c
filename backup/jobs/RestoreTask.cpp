/*
 * Carries out a restore by downloading listed files to the local drive or copying them within the
 * online disk, with retries, progress counts and a log entry. StartRestore does this on a thread
 * of its own, RestoreFiles on the caller's thread with an observer. Both lead to RunRestore, which
 * reads sizes and times first and then lets one or more workers take entries from a shared queue.
 * The workers share the progress counters, cancelFlag and ownerRefused, and either flag stops them
 * all before their next entry. A local download goes to a temporary file that is renamed onto the
 * target once it is whole.
 */
#include "backup/jobs/RestoreTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/ActiveOperation.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/threads/AsyncThread.h"
#include "net/TamberOnlineCheck.h"

// What one attempt at a local file writes to and counts.
struct RestoreTask::LocalCopy {
  RestoreTask* task = nullptr;
  // Is -1 whenever no descriptor is open, which is how DiscardTemp knows whether there is
  // something to close.
  int fd = -1;
  bool counted = false;
  // Bytes this attempt has added to the task's doneBytes; a failed attempt subtracts exactly this
  // amount again. Stays 0 when counted is false.
  int64 attemptBytes = 0;
};

namespace {

constexpr int kDefaultRetryCount = 3;

template <class... Parts>
CStr Cat(const Parts&... parts) {
  // Every part must convert to const char*; Cat("/a/", "._", "b") gives "/a/._b". No separator is
  // put in, so folders have to bring their own slash.
  CStr out;
  ((out += static_cast<const char*>(parts)), ...);
  return out;
}

// Sleeps about ms, waking early once cancelled() holds.
template <class Cancelled>
void SleepUnlessCancelled(int ms, Cancelled cancelled) {
  // The test comes before each 50 ms slice, so a cancel is noticed within about one slice. The
  // time is rounded up to whole slices: 1000 ms is 20 of them, 120 ms is 3.
  for (int slept = 0; slept < ms && !cancelled(); slept += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// "/a/b/" → "/a/b", "/" → "" (the disk's root is the empty path).
CStr RemoteDirectoryPath(const CStr& directory) {
  CStr path = directory;
  while (path.Len() > 0 && path.EndsWithChar('/')) path.DeleteRight(1);
  return path;
}

CStr WithSeparator(const CStr& directory) {
  if (directory.EndsWithChar('/')) return directory;
  return CStrConcatChar(directory, '/');
}

bool LocalPathExists(const CStr& path) {
  struct stat info {};
  // lstat does not follow links, so a link whose destination is gone still counts as an existing
  // path.
  return lstat(path, &info) == 0;
}

// The temporary name beside target: its folder, then "." and the name with
// the restoring suffix.
CStr TempPathFor(const CStr& target) {
  // For "/home/u/a.txt" slash is 7, the folder is "/home/u/" and the name "a.txt", giving
  // "/home/u/.a.txt" plus the suffix. Staying in the target's folder lets the final rename work as
  // a single step within one file system.
  const int slash = target.ReverseFind('/');
  if (slash < 0) return Cat(target, LegacyBackupSyncUtilities::kRestoringSuffix);
  CStr directory;
  CStr name;
  target.Left(slash + 1, directory);
  target.Mid(slash + 1, target.Len() - slash - 1, name);
  return Cat(directory, ".", name, LegacyBackupSyncUtilities::kRestoringSuffix);
}

int RetryCountOf(OrvaneBase* disk) {
  const BucketConfig* config = disk != nullptr ? disk->GetBucketConfig() : nullptr;
  if (config == nullptr) return kDefaultRetryCount;
  const int value = config->retryCount.GetValue();
  // The value counts the tries after the first: 3 means up to four attempts and 0 means exactly
  // one. Negative settings fall back to the default, so the retry loops run at least once.
  return value >= 0 ? value : kDefaultRetryCount;
}

// Closes and removes a temporary file that did not become the target.
void DiscardTemp(int& fd, const CStr& temp) {
  // The descriptor is passed by reference and reset, so a second call cannot close a number that
  // has since been given to another file.
  if (fd >= 0) close(fd);
  fd = -1;
  unlink(temp);
}

}  // namespace

namespace {
// Called with the target's path just before the rename in RestoreLocalFile; null means no call.
std::atomic<RestoreTask::ReplaceHook> replaceHook{nullptr};
// When set, its answer replaces the real connection check, for all tasks of the process.
std::atomic<RestoreTask::OnlineTest> onlineTest{nullptr};

bool IsOnlineNow() {
  // Loaded once into a local, so that the pointer tested is the pointer called even if
  // SetOnlineTest runs in between.
  RestoreTask::OnlineTest test = onlineTest.load();
  return test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(true, nullptr);
}
}  // namespace

void RestoreTask::SetReplaceHook(ReplaceHook hook) { replaceHook.store(hook); }
void RestoreTask::SetOnlineTest(OnlineTest test) { onlineTest.store(test); }

RestoreTask::RestoreTask(OrvaneBase* onlineDisk) : onlineDisk(onlineDisk) {}

RestoreTask::~RestoreTask() {
  // The thread must be joined before the members go away, and before pendingList is deleted,
  // because the thread takes its list from there.
  Shutdown();
  delete pendingList;
}

bool RestoreTask::StartRestore(RestoreFileList* fileList) {
  // Held over the whole start so that two starts, or a start and a Shutdown, cannot both join or
  // replace the thread handle. When the result is false the list has been neither kept nor deleted
  // and still belongs to the caller; on true the task owns it.
  std::lock_guard<std::mutex> guard(startLock);
  if (onlineDisk == nullptr || onlineDisk->GetBucketConfig() == nullptr || IsActive()) return false;
  if (threadStarted) {
    // The last run has ended (the task is idle); its thread only returns.
    port::JoinThread(thread);
    threadStarted = false;
  }
  // The type and the list are set before the thread exists: the new thread reads pendingList at
  // once, and the monitor can show the operation from the moment of the start. A failed start
  // takes both back.
  SetOperationType(kOperationRestore);
  pendingList = fileList;
  if (StartThreadHelper("RestoreTask", &thread, nullptr, RestoreThread, this) != 0) {
    pendingList = nullptr;
    SetOperationType(kOperationNone);
    return false;
  }
  threadStarted = true;
  return true;
}

int RestoreTask::RestoreThread(void* data) {
  auto* task = static_cast<RestoreTask*>(data);
  // Ownership moves from the member to RunRestore here; clearing the member keeps the destructor
  // from deleting the same list again.
  RestoreFileList* list = task->pendingList;
  task->pendingList = nullptr;
  task->progressObserver = nullptr;
  task->RunRestore(list);
  return 0;
}

void RestoreTask::RestoreFiles(RestoreFileList* fileList, RestoreProgressObserver* observer) {
  // The observer is set only for the length of this call. Its presence also makes RunRestore write
  // no log and RestoreEntries start no helper threads. RunRestore takes ownership of fileList and
  // deletes it.
  progressObserver = observer;
  RunRestore(fileList);
  progressObserver = nullptr;
}

void RestoreTask::Shutdown() {
  // The cancel goes first, so that the join below waits only until the work reaches its next check
  // and not for the whole restore. A repeated call finds threadStarted false and joins nothing.
  CancelActiveOperation();
  std::lock_guard<std::mutex> guard(startLock);
  if (threadStarted) {
    port::JoinThread(thread);
    threadStarted = false;
  }
}

void RestoreTask::GetActiveOperationReport(OperationReport& report) {
  if (!IsActive()) return;
  // The elapsed seconds are worked out at the time of the report: a run started at 1000 and asked
  // at 1042 reports 42. The counters are read one by one, so they may be slightly apart while
  // workers go on.
  report.AddEntry(kOperationRestore, operationID.load(), "", maxBytes.load(),
                  static_cast<int>(GetCurrentUnixTime() - startTime.load()), doneBytes.load());
}

void RestoreTask::SetOperationType(int type) {
  // The id is stored before the type, so a thread that sees the new type also finds the new id.
  // Going idle draws a fresh id too, so the id of a finished run no longer matches.
  operationID.store(ActiveOperation::NextOperationID());
  operationType.store(type);
}

bool RestoreTask::IsCancelled(bool wait) {
  // Either source is enough: the task's own flag or the observer of a RestoreFiles call.
  auto cancelled = [this] {
    return cancelFlag.load() != 0 || (progressObserver != nullptr && progressObserver->IsCancelled());
  };
  if (!wait) return cancelled();
  // With wait set the call blocks while there is no connection, testing about once a second, and
  // returns only when online or cancelled. Workers use this between entries, so going offline
  // pauses the run instead of failing every remaining file.
  while (!cancelled() && !IsOnlineNow()) {
    SleepUnlessCancelled(1000, cancelled);
  }
  return cancelled();
}

void RestoreTask::RunRestore(RestoreFileList* list) {
  // Takes the list over first, so that it is deleted on every way out, the early return included.
  std::unique_ptr<RestoreFileList> owned(list);
  EnableBackupPrivileges();
  cancelFlag.store(0);
  if (owned == nullptr || onlineDisk == nullptr) {
    if (IsActive()) SetOperationType(kOperationNone);
    return;
  }
  // Only a run without an observer writes its own log entry. A negative id from the logger becomes
  // 0, the value logID also has when nothing is logged.
  TamberLogger* logger = progressObserver == nullptr ? onlineDisk->GetOperationLogger() : nullptr;
  logID = 0;
  if (logger != nullptr) logID = std::max(logger->StartBackupLog(), 0);
  startTime.store(GetCurrentUnixTime());
  maxBytes.store(0);
  doneBytes.store(0);
  fileCount.store(0);
  ownerRefused = false;
  owned->SortAndRemoveDuplicates();

  const int retryCount = RetryCountOf(onlineDisk);
  // Taking the account's rights on is tried once before anything is read:
  // a run that could not write as the account writes nothing at all.
  if (!fileOwner.IsEmpty()) {
    ScopedUserFileAccess probe(fileOwner);
    if (probe.Refused()) {
      ownerRefused = true;
      OV_DEBUG_PRINT(1, "Restore: Could not take on the file rights of %s", static_cast<const char*>(fileOwner));
    }
  }
  if (!ownerRefused) {
    ReadSizesAndTimes(*owned, retryCount);
    RestoreEntries(*owned, retryCount);
  }
  // The entries are no longer needed once the workers have been joined, which RestoreEntries does
  // before it returns.
  owned.reset();

  if (logger != nullptr) {
    const BucketConfig* config = onlineDisk->GetBucketConfig();
    const char* status = cancelFlag.load() == 1 ? "RESTORE CANCELED"
                         : ownerRefused         ? "RESTORE FAILED"
                                                : "RESTORE COMPLETE";
    const int64 now = GetCurrentUnixTime();
    logger->LogBackupResult(logID, startTime.load(), static_cast<int>(now - startTime.load()),
                            config != nullptr ? static_cast<const char*>(config->bucketName.GetValue()) : "",
                            fileCount.load(), doneBytes.load(), 0, 0, 0, status, "");
  }
  logID = 0;
  // Going idle comes last, because StartRestore accepts a new run from then on and that run reuses
  // logID and the counters. RestoreFiles sets no operation type itself, hence the test.
  if (IsActive()) SetOperationType(kOperationNone);
}

// The entries of a run and the next one to take, shared by its workers.
struct RestoreTask::EntryQueue {
  // The queue lives on the stack of RestoreEntries and owns neither the task nor the entries; the
  // helpers must be joined before that function returns.
  RestoreTask* task = nullptr;
  RestoreFileList* list = nullptr;
  std::vector<RestoreFileInfo*> entries;
  // Index of the next entry nobody has taken; workers advance it atomically, so each entry is
  // handled once without a lock.
  std::atomic<size_t> next{0};
  int retryCount = 0;
};

void RestoreTask::RestoreEntries(RestoreFileList& list, int retryCount) {
  EntryQueue queue;
  queue.task = this;
  queue.list = &list;
  queue.retryCount = retryCount;
  bool sync = false;
  for (RestoreFileInfo* entry = list.GetFirst(); entry != nullptr; entry = list.GetNext(entry)) {
    queue.entries.push_back(entry);
    // One sync entry is enough to keep the whole run on a single thread.
    sync = sync || entry->syncJob != nullptr;
  }
  // A background restore downloads several files at a time: one stream
  // cannot fill the line. Sync entries stay on the caller's thread in list
  // order, as their job expects to hear of them.
  const int workers = progressObserver == nullptr && !sync
                          ? static_cast<int>(std::min<size_t>(kParallelDownloads, queue.entries.size()))
                          : 1;
  std::vector<ThreadHandle> helpers;
  // Counting starts at 1 because the calling thread is itself a worker: three entries with a limit
  // of at least three need two helpers. If a helper cannot be started, the workers already there
  // take the remaining entries.
  for (int i = 1; i < workers; ++i) {
    ThreadHandle handle;
    if (StartThreadHelper("RestoreTask", &handle, nullptr, RestoreWorker, &queue) != 0) break;
    helpers.push_back(handle);
  }
  RestoreWorker(&queue);
  for (ThreadHandle handle : helpers) port::JoinThread(handle);
}

int RestoreTask::RestoreWorker(void* data) {
  auto* queue = static_cast<EntryQueue*>(data);
  RestoreTask* task = queue->task;
  // Each worker remembers the last folder it made sure of, so no lock is needed; two workers may
  // both check the same folder.
  CStr ensuredDirectory;
  // The increment returns the old value, so two workers never get the same index. At the end the
  // counter passes the size by one for each worker that runs out of entries, which does no harm.
  for (size_t i = queue->next++; i < queue->entries.size(); i = queue->next++) {
    if (task->ownerRefused.load() || task->IsCancelled(true)) break;
    task->RestoreEntry(*queue->list, *queue->entries[i], queue->retryCount, ensuredDirectory);
  }
  return 0;
}

void RestoreTask::ReadSizesAndTimes(RestoreFileList& list, int retryCount) {
  // One listing serves consecutive entries of the same folder, so the order of the list decides
  // how many listings are fetched. An entry not found in its listing keeps the size and time it
  // came with.
  std::unique_ptr<DirectoryList> listing;
  CStr listed;
  bool haveListed = false;
  for (RestoreFileInfo* entry = list.GetFirst(); entry != nullptr; entry = list.GetNext(entry)) {
    if (IsCancelled(true)) {
      // The walk is left before its end, so the list is told that the iteration is over.
      list.EndIteration();
      return;
    }
    if (entry->isDir) continue;
    if (!haveListed || CompareFileNames(listed, entry->remotePath) != 0) {
      listing.reset();
      listed = entry->remotePath;
      haveListed = true;
      const CStr directory = RemoteDirectoryPath(entry->remotePath);
      // Tries follow each other without a pause, and only the last failure is reported; with
      // retryCount 3 that is the fourth.
      for (int attempt = 0; attempt <= retryCount && listing == nullptr; ++attempt) {
        try {
          listing.reset(onlineDisk->GetDirectoryListing(directory, nullptr));
        } catch (OVException& e) {
          OV_ADD_CONTEXT(e);
          if (attempt == retryCount) {
            OV_REPORT_ERROR(3, 2, &e, "Restore: Failed to get file information for %s/%s",
                            static_cast<const char*>(entry->remotePath),
                            static_cast<const char*>(entry->remoteFileName));
          }
        }
      }
      // A failed listing is tried again by the next entry of the folder.
      if (listing == nullptr) haveListed = false;
    }
    if (listing == nullptr) continue;
    const DirectoryEntry* found = listing->FindByName(entry->remoteFileName);
    if (found == nullptr || found->isDirectory) continue;
    // Builds the total that progress is measured against. Entries later skipped because their
    // target exists subtract their size again, so that doneBytes can still reach maxBytes.
    maxBytes.fetch_add(found->fileSize);
    entry->lastModified = found->GetModifiedTimeAttr(found->modifiedTime);
    entry->fileSize = found->fileSize;
  }
}

void RestoreTask::RestoreEntry(RestoreFileList& list, RestoreFileInfo& entry, int retryCount,
                               CStr& ensuredDirectory) {
  // One serial for all attempts at this entry: failures are tagged with it, and a later success
  // sends the clear event with the same number.
  const int exceptionID = NextExceptionSerial();
  if (entry.isLocalRestore) {
    RestoreLocalEntry(list, entry, exceptionID, retryCount);
    return;
  }
  const CStr target = Cat(entry.localPath, entry.localFileName);
  const CStr remote = Cat(entry.remotePath, entry.remoteFileName);
  if (!ensuredDirectory.EqualsCStr(entry.localPath)) {
    // Remembered before the attempts, so a folder that cannot be made is tried and reported once,
    // not again for each following entry of that folder. The copies below are still attempted.
    ensuredDirectory = entry.localPath;
    const CStr directory = RemoteDirectoryPath(entry.localPath);
    for (int attempt = 0; attempt <= retryCount; ++attempt) {
      try {
        if (!onlineDisk->PathExists(directory)) onlineDisk->CreateDirectoryRecursive(directory, logID);
        break;
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        if (attempt == retryCount) {
          OV_REPORT_ERROR(3, 2, &e, "Restore: Failed to get directory listing for: %s",
                          static_cast<const char*>(entry.localPath));
        }
      }
    }
  }
  if (entry.isDir) return;
  if (list.HasOptions(kRestoreOptionDoNotOverwrite)) {
    // A failed look-up counts as "not there": the copy then reports its own
    // failure, and the run goes on to its end either way.
    bool exists = false;
    try {
      exists = onlineDisk->PathExists(target);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      OV_REPORT_ERROR(3, 2, &e, "Restore: Failed to look up %s", static_cast<const char*>(target));
    }
    if (exists) {
      maxBytes.fetch_sub(entry.fileSize);
      return;
    }
  }
  // The "._" companion is copied only after the main file succeeded. It is not counted, because
  // its size was never added to maxBytes.
  if (CopyRemote(target, remote, entry.fileSize, true, exceptionID, retryCount) && entry.hasResourceFork) {
    CopyRemote(Cat(entry.localPath, "._", entry.localFileName), Cat(entry.remotePath, "._", entry.remoteFileName), 0,
               false, exceptionID, retryCount);
  }
}

void RestoreTask::RestoreLocalEntry(RestoreFileList& list, RestoreFileInfo& entry, int exceptionID,
                                    int retryCount) {
  const CStr directory = WithSeparator(entry.localPath);
  // Names may come from an online disk or from outside the service: only a
  // single name inside an absolute folder without "." or ".." parts is
  // joined, so that no target lies outside the folder the entry names.
  if (!IsSafeDirectoryPath(directory) || (!entry.isDir && !IsSafeLocalName(entry.localFileName))) {
    OV_DEBUG_PRINT(3, "Restore: Unsafe target skipped: %s%s", static_cast<const char*>(directory),
                   static_cast<const char*>(entry.localFileName));
    if (entry.syncJob != nullptr) entry.syncJob->MarkFileVisited(Cat(directory, entry.localFileName));
    return;
  }
  if (entry.isDir) {
    // The account's rights are held only inside this scope. A refusal sets ownerRefused, which
    // makes every worker stop before its next entry rather than write with other rights.
    ScopedUserFileAccess access(fileOwner);
    if (access.Refused()) {
      ownerRefused = true;
      return;
    }
    if (!CreateDirectories(directory)) {
      OV_DEBUG_PRINT(3, "Restore: Failed to create folder %s", static_cast<const char*>(directory));
    }
    return;
  }
  const CStr target = Cat(directory, entry.localFileName);
  const CStr remote = Cat(entry.remotePath, entry.remoteFileName);
  if (list.HasOptions(kRestoreOptionDoNotOverwrite)) {
    // Looked up under the account's rights, in a scope that ends before the download starts.
    bool exists;
    {
      ScopedUserFileAccess access(fileOwner);
      if (access.Refused()) {
        ownerRefused = true;
        return;
      }
      exists = LocalPathExists(target);
    }
    if (exists) {
      maxBytes.fetch_sub(entry.fileSize);
      return;
    }
  }
  if (!RestoreLocalFile(target, remote, entry, entry.lastModified, true, exceptionID, retryCount)) {
    if (entry.syncJob != nullptr) entry.syncJob->MarkFileVisited(target);
    return;
  }
  // If the companion fails, SetLocalTime is not reached and the sync job gets no record of the
  // file as synced, although the main file is already in place.
  if (entry.hasResourceFork &&
      !RestoreLocalFile(Cat(directory, "._", entry.localFileName), Cat(entry.remotePath, "._", entry.remoteFileName),
                        entry, entry.lastModified, false, exceptionID, retryCount)) {
    return;
  }
  SetLocalTime(target, remote, entry);
}

void RestoreTask::SetLocalTime(const CStr& target, const CStr& remote, RestoreFileInfo& entry) {
  try {
    if (entry.lastModified >= 1) {
      // The temporary file had its time before it took the target's name.
      if (entry.syncJob != nullptr) {
        entry.syncJob->RecordSyncedFile(target, remote, entry.lastModified, entry.fileSize);
      }
      return;
    }
    OV_DEBUG_PRINT(3, "Sync/Restore: Invalid file timestamp to restore: %lld",
                   static_cast<long long>(entry.lastModified));
    // Asked for before the account's rights are taken on, so that the scope below covers just the
    // local file work.
    std::unique_ptr<DirectoryEntry> remoteEntry(onlineDisk->GetDirectoryEntry(remote));
    int64 time;
    ScopedUserFileAccess access(fileOwner);
    if (access.Refused()) {
      ownerRefused = true;
      return;
    }
    if (remoteEntry != nullptr) {
      time = remoteEntry->GetModifiedTimeAttr(remoteEntry->modifiedTime);
      if (!SetFileModTimeUTF8(target, time)) {
        OV_DEBUG_PRINT(3, "Sync/Restore: Could not restore local file timestamp");
      }
    } else {
      struct stat info {};
      // Without a remote entry the file's own time is recorded, or 1 if that cannot be read or is
      // not positive, so this fallback never records a time below 1.
      time = lstat(target, &info) == 0 && info.st_mtime > 0 ? static_cast<int64>(info.st_mtime) : 1;
    }
    if (entry.syncJob != nullptr) entry.syncJob->RecordSyncedFile(target, remote, time, entry.fileSize);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

bool RestoreTask::RestoreLocalFile(const CStr& target, const CStr& remote, RestoreFileInfo& entry,
                                   int64 modifiedTime, bool counted, int exceptionID, int retryCount) {
  const bool sync = entry.syncJob != nullptr;
  const CStr temp = TempPathFor(target);
  {
    // Rights are taken on separately for preparing, opening, replacing and cleaning up, not across
    // the download. Writing in between needs no path access, because the descriptor is already
    // open.
    ScopedUserFileAccess access(fileOwner);
    if (access.Refused()) {
      ownerRefused = true;
      return false;
    }
    std::string parents(static_cast<const char*>(target), static_cast<size_t>(target.Len()));
    // A failure shows when the temporary file cannot be made.
    CreateParentDirectories(parents.data(), nullptr, nullptr);
    if (sync && IsFileLocked(target)) {
      OV_DEBUG_PRINT(3, "Sync: Local file in use, can't overwrite \"%s\"", static_cast<const char*>(target));
      return false;
    }
  }
  // A sync entry gets a single attempt here; a plain restore with retryCount 3 gets four.
  const int attempts = sync ? 1 : 1 + retryCount;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    LocalCopy copy;
    copy.task = this;
    copy.counted = counted;
    try {
      {
        ScopedUserFileAccess access(fileOwner);
        if (access.Refused()) {
          ownerRefused = true;
          return false;
        }
        if (LocalPathExists(temp)) {
          OV_DEBUG_PRINT(4, "Sync: Old temp file found: \"%s\"", static_cast<const char*>(temp));
          unlink(temp);
        }
        // Never through a link, never into a file someone else made: a
        // planted link must not turn this write elsewhere.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        copy.fd = open(temp, flags, 0666);
        // O_EXCL fails if the name has reappeared since the removal above, so the name is removed
        // and tried once more, for sync entries after a second's wait. A second failure gives the
        // file up without using the remaining attempts.
        if (copy.fd < 0) {
          if (sync) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          unlink(temp);
          copy.fd = open(temp, flags, 0666);
        }
        if (copy.fd < 0) {
          if (sync) {
            OV_DEBUG_PRINT(3, "Sync: Could not create temp file while syncing \"%s\"", static_cast<const char*>(remote));
          } else {
            OV_DEBUG_PRINT(3, "Restore: Failed to open local file: %s", static_cast<const char*>(target));
          }
          return false;
        }
      }
      // The data arrives through OnRestoreData, which writes to copy.fd; a cancel or a write error
      // there is thrown out of this call into the handler below.
      onlineDisk->ReadFile(remote, OnRestoreData, &copy, false, true, logID);
      // Set through the descriptor after the last write, since writing would change the time
      // again. Times below 1 are left to SetLocalTime.
      if (modifiedTime >= 1) {
        const struct timespec times[2] = {{static_cast<time_t>(modifiedTime), 0},
                                          {static_cast<time_t>(modifiedTime), 0}};
        if (futimens(copy.fd, times) != 0) {
          OV_DEBUG_PRINT(3, "Sync/Restore: Could not restore local file timestamp");
        }
      }
      // On the disk before it takes the target's name: after a crash the
      // target is the old file or the whole new one.
      if (fdatasync(copy.fd) != 0 || close(copy.fd) != 0) {
        copy.fd = -1;
        OV_THROW_FORMAT(xFileWriteFailed, "Failed to write local restore file (%s)", strerror(errno));
      }
      // Marks the file as closed, so that after a failed rename DiscardTemp only removes the
      // temporary file.
      copy.fd = -1;
      {
        ScopedUserFileAccess access(fileOwner);
        if (access.Refused()) {
          ownerRefused = true;
          unlink(temp);
          return false;
        }
        // The existing file is moved aside only now that the download is complete; a failed
        // download leaves it where it was.
        if (sync && entry.moveExistingToConflict != 0) entry.syncJob->MoveToConflictedPath(target);
        if (ReplaceHook hook = replaceHook.load()) hook(target);
        // One rename replaces the target: the old file stays until the new
        // one is whole, and a failed move loses neither.
        if (rename(temp, target) != 0) {
          OV_THROW(xFileRenameFailed,
                   "An updated version of the file was downloaded but the existing copy on your local drive "
                   "could not be replaced.");
        }
      }
      if (sync) entry.syncJob->FinishFileInProgress(target);
      if (counted) fileCount.fetch_add(1);
      SendClearExceptionEvent(static_cast<unsigned int>(exceptionID));
      return true;
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      e.SetExceptionActivityID(exceptionID);
      // If 300 of 1000 bytes had arrived, 300 are subtracted here and from the observer's count,
      // so the next attempt does not count them twice.
      doneBytes.fetch_sub(copy.attemptBytes);
      if (progressObserver != nullptr) progressObserver->AddBytes(-copy.attemptBytes);
      {
        // The temporary file was created under the account's rights, so it is removed under them
        // as well.
        ScopedUserFileAccess access(fileOwner);
        DiscardTemp(copy.fd, temp);
      }
      const bool aborted = e.FindCode(xOperationAborted) != nullptr;
      if (attempt < attempts) {
        if (aborted) {
          // The abort may have come from the observer or the disk, so it is stored in the flag to
          // stop the rest of the run as well.
          cancelFlag.store(1);
          return false;
        }
        // A missing remote file will not appear by trying again, so the remaining attempts are
        // dropped.
        if (e.GetCode() == xFileNotFound) {
          if (!sync) {
            OV_REPORT_ERROR(3, 2, &e, "File to restore not found: \"%s\"", static_cast<const char*>(remote));
          }
          return false;
        }
        OV_REPORT_ERROR(3, 1, &e, sync ? "Sync: Retrying download for \"%s\"" : "Restore: Retrying download for \"%s\"",
                        static_cast<const char*>(target));
        // Waits a second before the next try but wakes on a cancel; that try then ends at its
        // first block of data, where OnRestoreData throws.
        SleepUnlessCancelled(1000, [this] { return IsCancelled(false); });
        continue;
      }
      if (aborted) {
        cancelFlag.store(1);
      } else if (sync) {
        // For a sync entry a missing remote file is passed over without a report.
        if (e.GetCode() != xFileNotFound) {
          OV_REPORT_ERROR(3, 2, &e, "Sync: Could not sync \"%s\"", static_cast<const char*>(target));
        }
      } else {
        OV_REPORT_ERROR(3, 2, &e, "Restore: Failed to restore \"%s\"", static_cast<const char*>(target));
      }
      return false;
    }
  }
  return false;
}

void RestoreTask::OnRestoreData(const char* data, int length, const NetworkReadContext*, void* context) {
  auto* copy = static_cast<LocalCopy*>(context);
  // Checked for every block without waiting for the connection, so a cancel takes effect in the
  // middle of a large file. Throwing is the only way to stop the read, as the callback returns
  // nothing.
  if (copy->task->IsCancelled(false)) OV_THROW(xOperationAborted, "Restore canceled");
  int written = 0;
  // write may take fewer bytes than asked: of 1000 bytes it may accept 600, and the next round
  // sends the other 400 from offset 600. An interrupted call is repeated; any other result of 0 or
  // less ends the attempt.
  while (written < length) {
    const ssize_t n = write(copy->fd, data + written, static_cast<size_t>(length - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to write local restore file (%d/%d)", written, length);
    }
    written += static_cast<int>(n);
  }
  // Counted only once the whole block is written. The same length goes to attemptBytes, so that a
  // failure can undo it.
  if (copy->counted) {
    copy->task->doneBytes.fetch_add(length);
    copy->attemptBytes += length;
    if (copy->task->progressObserver != nullptr) copy->task->progressObserver->AddBytes(length);
  }
}

bool RestoreTask::CopyRemote(const CStr& target, const CStr& remote, int64 size, bool counted, int exceptionID,
                             int retryCount) {
  for (int attempt = 0; attempt <= retryCount; ++attempt) {
    try {
      onlineDisk->CopyMovePath(remote, target, true, false, false, logID);
      if (counted) {
        fileCount.fetch_add(1);
        // The copy reports no partial progress here, so the entry's whole size is added at once,
        // and a failed attempt has nothing to take back.
        doneBytes.fetch_add(size);
      }
      SendClearExceptionEvent(static_cast<unsigned int>(exceptionID));
      return true;
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      e.SetExceptionActivityID(exceptionID);
      if (attempt < retryCount) {
        OV_REPORT_ERROR(3, 1, &e, "Restore Retry: %s", static_cast<const char*>(target));
        // An abort ends the run for all workers instead of using up the remaining tries; other
        // errors go straight to the next try without a pause.
        if (e.FindCode(xOperationAborted) != nullptr) {
          cancelFlag.store(1);
          return false;
        }
        continue;
      }
      OV_REPORT_ERROR(3, 2, &e, "Restore: Failed to restore file: %s", static_cast<const char*>(target));
      return false;
    }
  }
  // Not reached with a retryCount of 0 or more, which RetryCountOf guarantees, since the last
  // attempt returns from inside the loop.
  return false;
}

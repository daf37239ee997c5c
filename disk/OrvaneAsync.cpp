#include "disk/OrvaneAsync.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/ActiveOperation.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/LegacyQueueJournal.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/AtomicFile.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Threads.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "net/MD5Digest.h"
#include "net/TamberOnlineCheck.h"

namespace {

constexpr int kWriteBufferBytes = 1048576;
constexpr int kIdleWaitMilliseconds = 10000;
// How far past an empty write that could start the runner looks for one
// with content to take first.
constexpr int kEmptyWriteLookahead = 64;
constexpr int kOfflinePauseMilliseconds = 1000;
constexpr int kRetryPauseMilliseconds = 2000;
constexpr int kEmptyWritePauseMilliseconds = 5000;
constexpr int kDefaultRetryCount = 3;
constexpr int kQueuedCopyReadAttempts = 200;
constexpr int kQueuedCopyRetryMilliseconds = 25;
// How many "-N" names a failed upload tries before it stays in the cache
// folder for the next start.
constexpr int kFailedUploadNameTries = 10000;

// A failure to reach the store, or the host an upload goes through, or
// their answer that they cannot take anything now: such an operation waits
// as it does while offline instead of using up its retries.
bool IsStoreUnreachable(const OVException& failure) { return OrvaneBase::IsUnreachableFailure(failure); }

QueuedOperation* Next(QueuedOperation* record) { return record->next[0]; }
QueuedOperation* Prev(QueuedOperation* record) { return record->previous[0]; }

bool Same(const CStr& a, const char* b) { return std::strcmp(a, b) == 0; }

// True when path lies below directory (directory "" is the root).
bool IsBelow(const char* path, const char* directory) {
  const size_t length = std::strlen(directory);
  return std::strncmp(path, directory, length) == 0 && path[length] == '/' && path[length + 1] != 0;
}

CStr ParentOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  CStr parent;
  if (slash != nullptr) parent.AppendBytes(path, static_cast<int>(slash - path));
  return parent;
}

bool IsChildOf(const char* path, const char* directory) { return Same(ParentOf(path), directory); }

// The path inside source that corresponds to path inside destination.
CStr MapBelow(const char* path, const char* destination, const char* source) {
  CStr mapped(source);
  mapped += path + std::strlen(destination);
  return mapped;
}

bool IsWriteOrSetAttr(const QueuedOperation* record) {
  return record->opType == kOpWrite || record->opType == kOpSetAttr;
}

// Gives a queued local copy to the disk's write, piece by piece.
bool ReadFromLocalCopy(char* buffer, int* length, int capacity, void* context) {
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(capacity), static_cast<FILE*>(context));
  *length = static_cast<int>(n);
  return n > 0;
}

}  // namespace

// Pending changes met on a walk from the newest record back; applied
// oldest first (last pushed first).
struct OrvaneAsync::ChangeStack {
  enum Kind { kAdd, kRemove, kSetAttributes, kRename, kMerge };
  struct Change {
    Kind kind = kAdd;
    std::unique_ptr<DirectoryEntry> entry;  // kAdd
    bool takeAttributes = false;            // kAdd: keep the older entry's attributes
    CStr path;                              // kRemove, kSetAttributes, kRename
    CStr attributes;                        // kSetAttributes
    std::unique_ptr<DirectoryList> listing;  // kMerge
  };
  std::vector<Change> changes;

  void PushAdd(DirectoryEntry* entry, bool takeAttributes) {
    Change c;
    c.kind = kAdd;
    c.entry.reset(entry);
    c.takeAttributes = takeAttributes;
    changes.push_back(std::move(c));
  }
  void Push(Kind kind, const char* path, const CStr* attributes = nullptr) {
    Change c;
    c.kind = kind;
    c.path = path;
    if (attributes != nullptr) c.attributes = *attributes;
    changes.push_back(std::move(c));
  }
  void PushMerge(DirectoryList* listing) {
    Change c;
    c.kind = kMerge;
    c.listing.reset(listing);
    changes.push_back(std::move(c));
  }
};

OrvaneAsync::OrvaneAsync()
    : AsyncThread("OVAsync"), disk(nullptr), watcher(nullptr), started(false), cleared(false), recordPool(50, 25) {}

OrvaneAsync::~OrvaneAsync() {
  Stop();
  queue.Lock();
  while (QueuedOperation* record = queue.RemoveHead()) recordPool.Put(record);
  queue.Unlock();
}

// ---- Life cycle -------------------------------------------------------------------------

void OrvaneAsync::Start(OrvaneBase* newDisk) {
  disk = newDisk;
  try {
    queue.Lock();
    try {
      disk->GetCacheDB().GetQueuedOperations(queue, recordPool);
    } catch (...) {
      queue.Unlock();
      throw;
    }
    queue.Unlock();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  KeepOrphanedCopies();
  StartAsyncThread();
  {
    std::lock_guard<std::mutex> hold(flushLock);
    flushStopping = false;
  }
  flusher = std::thread(&OrvaneAsync::FlushLoop, this);
  started = true;
}

void OrvaneAsync::Stop() {
  if (!started) return;
  RequestStop();
  disk->CancelActiveOperation(-1);
  WakeRunners();
  JoinThread();
  // Everything accepted reaches the disk before the stop returns.
  {
    std::lock_guard<std::mutex> hold(flushLock);
    flushStopping = true;
  }
  flushWake.notify_all();
  if (flusher.joinable()) flusher.join();
  started = false;
}

void OrvaneAsync::CancelQueuedOperations() {
  if (queue.GetCount() > 0) cleared.store(true);
}

// ---- Queue records ----------------------------------------------------------------------

QueuedOperation* OrvaneAsync::NewRecord(int opType, const char* path, const char* srcPath, int64 fileSize,
                                        const CStr* attributes) {
  QueuedOperation* record = recordPool.Get();
  if (record == nullptr) throw std::bad_alloc();
  record->next[0] = record->previous[0] = nullptr;
  record->operationID = 0;
  record->opType = opType;
  record->path = path;
  record->srcPath = srcPath != nullptr ? srcPath : "";
  record->fileSize = fileSize;
  record->attrSet = attributes != nullptr;
  record->attributes = attributes != nullptr ? *attributes : CStr();
  record->executing = false;
  record->waiting = false;
  return record;
}

void OrvaneAsync::AddQueuedOperation(QueuedOperation* record, bool mustSync) {
  try {
    queue.Lock();
    try {
      record->operationID = disk->GetCacheDB().AddQueuedOperation(record, mustSync);
    } catch (...) {
      queue.Unlock();
      recordPool.Put(record);
      throw;
    }
    // A Cancel covers what was queued before it: once the queue has run
    // empty, new work runs, even before the runner has noticed the queue
    // empty and lowered the flag itself.
    if (queue.GetCount() == 0) cleared.store(false);
    queue.AddTail(record);
    queue.Unlock();
    WakeRunners();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneAsync::AddQueuedOperation");
    throw OVException(e);
  }
}

// The row goes first: the next operation of the file may start the moment
// the record leaves the list, and a row left behind by a crash after that
// would carry this older one out again over the newer one's result.
void OrvaneAsync::RemoveQueuedOperation(QueuedOperation* record, bool carriedOut) {
  std::unique_ptr<OVException> failure;
  try {
    if (carriedOut) {
      // Many runners each waiting for a flush of the database, under its
      // lock, held up every new file that needed the lock meanwhile.
      BaseDB::DeferredSync deferred(&disk->GetCacheDB());
      disk->GetCacheDB().DeleteQueuedOperation(record->operationID, false);
    } else {
      disk->GetCacheDB().DeleteQueuedOperation(record->operationID);
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneAsync::RemoveQueuedOperation");
    failure = std::make_unique<OVException>(e);
  }
  queue.Lock();
  queue.Remove(record);
  queue.Unlock();
  recordPool.Put(record);
  WakeRunners();
  if (carriedOut && failure == nullptr) NoteUnflushed(CStr());
  if (failure != nullptr) throw OVException(*failure);
}

void OrvaneAsync::UpdateQueuedOperationAttributes(QueuedOperation* record, const CStr& attributes, bool attrSet) {
  record->attributes = attributes;
  record->attrSet = attrSet;
  try {
    disk->GetCacheDB().UpdateQueuedOperationAttributes(record->operationID, attributes, attrSet);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneAsync::UpdateQueuedOperationAttributes");
    throw OVException(e);
  }
}

void OrvaneAsync::Queue(int opType, const char* path, const char* srcPath) {
  AddQueuedOperation(NewRecord(opType, path, srcPath, 0, nullptr));
}

// The first record after the leading run of writes and attribute changes.
QueuedOperation* OrvaneAsync::LeadingRunEnd() {
  QueuedOperation* record = queue.GetHead();
  while (record != nullptr && IsWriteOrSetAttr(record)) record = Next(record);
  return record;
}

bool OrvaneAsync::IsSupersededByLaterOperation(QueuedOperation* record, QueuedOperation** found) {
  *found = nullptr;
  if (!IsWriteOrSetAttr(record)) return false;
  QueuedOperation* end = LeadingRunEnd();
  for (QueuedOperation* other = queue.GetHead(); other != end; other = Next(other)) {
    if (other == record || !Same(other->path, record->path)) continue;
    if (other->opType == record->opType || (record->opType == kOpSetAttr && other->opType == kOpWrite && other->attrSet)) {
      *found = other;
      return true;
    }
  }
  return false;
}

// Both walks pass over the record the runner holds when it is of another
// path: the runner holds the head for as long as the program is offline, and
// stopping there would leave nothing to fold exactly while the queue grows.
// A record of the path that is being carried out is never changed.
bool OrvaneAsync::TakeQueuedAttributes(const char* path, CStr* attributes) {
  QueuedOperation* end = LeadingRunEnd();
  for (QueuedOperation* record = queue.GetHead(); record != end; record = Next(record)) {
    if (!Same(record->path, path)) continue;
    if (record->executing || record->opType != kOpSetAttr) return false;
    *attributes = record->attributes;
    RemoveQueuedOperation(record);
    return true;
  }
  return false;
}

bool OrvaneAsync::FoldAttributes(const char* path, const CStr& attributes) {
  QueuedOperation* end = LeadingRunEnd();
  for (QueuedOperation* record = queue.GetHead(); record != end; record = Next(record)) {
    if (!Same(record->path, path)) continue;
    if (record->executing) return false;
    UpdateQueuedOperationAttributes(record, attributes, true);
    return true;
  }
  return false;
}

// The newest record that involves path, or a folder above it, decides: a
// write of path the runner has not taken may take a new content in its
// place; anything else (an attribute change, a copy, move or delete of the
// file or of a folder above it) must see the content it was queued after.
// The records walked over are of other files and folders, and nothing of
// them depends on this file's content.
QueuedOperation* OrvaneAsync::WaitingWriteOf(const char* path) {
  for (QueuedOperation* record = queue.GetTail(); record != nullptr; record = Prev(record)) {
    const bool source = record->opType == kOpCopyFile || record->opType == kOpCopyDir ||
                        record->opType == kOpMoveFile || record->opType == kOpMoveDir;
    const bool involves = Same(record->path, path) || IsBelow(path, record->path) ||
                          (source && (Same(record->srcPath, path) || IsBelow(path, record->srcPath)));
    if (!involves) continue;
    return record->opType == kOpWrite && Same(record->path, path) && !record->executing ? record : nullptr;
  }
  return nullptr;
}

// ---- Queueing operations ----------------------------------------------------------------

void OrvaneAsync::CreateDirectoryW(const char* path, int) {
  if (!CheckCreateDirectoryRequest(path)) return;
  disk->CheckBucketAccess(kBucketAccessWrite);
  Queue(kOpCreateDir, path, nullptr);
}

void OrvaneAsync::SetFileAttributesW(const char* path, const CStr& attributes, int) {
  if (path[0] == 0) return;
  disk->CheckBucketAccess(kBucketAccessWrite);
  queue.Lock();
  try {
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntryInternal(path, queue.GetTail(), nullptr));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    if (!FoldAttributes(path, attributes)) AddQueuedOperation(NewRecord(kOpSetAttr, path, nullptr, 0, &attributes));
  } catch (...) {
    queue.Unlock();
    throw;
  }
  queue.Unlock();
}

void OrvaneAsync::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool,
                               int) {
  disk->CheckBucketAccess(kBucketAccessWrite);
  // The disk does nothing for equal paths; queued, a move onto itself would
  // make the file vanish from the view.
  if (std::strcmp(source, destination) == 0) return;
  queue.Lock();
  try {
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntryInternal(source, queue.GetTail(), nullptr));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "CopyMovePath: %s", source);
    if (!overwrite) {
      std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntryInternal(destination, queue.GetTail(), nullptr));
      if (existing != nullptr) OV_THROW_FORMAT(xFileExists, "CopyMovePath file destination exists: %s", destination);
    }
    // Refused here as the disk refuses it, instead of failing in the
    // background after the caller was told it worked.
    if (entry->isDirectory && IsBelow(destination, source))
      OV_THROW_FORMAT(xInvalidPath, "Can't copy or move a folder into itself: %s", destination);
    const int opType = entry->isDirectory ? (move ? kOpMoveDir : kOpCopyDir) : (move ? kOpMoveFile : kOpCopyFile);
    Queue(opType, destination, source);
  } catch (...) {
    queue.Unlock();
    throw;
  }
  queue.Unlock();
}

void OrvaneAsync::Delete(const char* path, int, BackupJobConfig*) {
  disk->CheckBucketAccess(kBucketAccessWrite);
  queue.Lock();
  try {
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntryInternal(path, queue.GetTail(), nullptr));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    Queue(entry->isDirectory ? kOpDeleteDir : kOpDeleteFile, path, nullptr);
  } catch (...) {
    queue.Unlock();
    throw;
  }
  queue.Unlock();
}

void OrvaneAsync::CleanupArchive(int days) {
  Queue(kOpArchiveCleanup, CStr::FromFormat("%d", days), nullptr);
}

void OrvaneAsync::StartConsistencyCheck() { Queue(kOpChkDsk, "", nullptr); }

void OrvaneAsync::WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool,
                            bool notActive, const CStr* attributes, int64*, CStr*, int, BackupJobConfig*) {
  QueueWrite(path, size, getData, context, notActive, attributes, false);
}

bool OrvaneAsync::CreateEmptyFile(const char* path, const CStr* attributes, int) {
  QueueWrite(path, 0, WriteNoData, nullptr, false, attributes, true);
  return false;
}

void OrvaneAsync::QueueWrite(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool notActive,
                             const CStr* attributes, bool placeholder) {
  disk->CheckBucketAccess(kBucketAccessWrite);
  if (size < 0) OV_THROW(xAssertFailed, "fileSize >= 0");
  char localName[33];
  RandomHexString(localName, 32);
  std::unique_ptr<ActiveOperation> operation;
  if (!notActive) operation = std::make_unique<ActiveOperation>(&disk->GetActiveOperationList(), kOpWriteCache, path);

  FileCache& fileCache = disk->GetFileCache();
  FILE* handle = nullptr;
  int64 cacheid = 0;
  // Neither the copy and its rows (being written, then queued) nor the
  // operation's row wait for the disk: the flusher takes them there
  // together a moment later (NoteUnflushed), and a power cut before that
  // leaves at worst a copy without a row, which the next start keeps among
  // the failed uploads, or a row whose copy came out short, which the
  // runner keeps there too instead of uploading it.
  BaseDB::DeferredSync unflushed(&disk->GetCacheDB());
  {
  try {
    fileCache.CheckCacheSize(size);
    MakeRoomOnVolume(size);
    handle = fileCache.GetWriteHandle(&cacheid);
    // The copy carries its file's path: a power cut may take its row and
    // leave the copy, which then must still say which file it holds.
    port::SetFileNote(fileno(handle), kCopyPathNote, path, std::strlen(path));
    std::vector<char> buffer(kWriteBufferBytes);
    int64 written = 0;
    while (written < size) {
      const int want = static_cast<int>(std::min<int64>(size - written, kWriteBufferBytes));
      int length = 0;
      if (!getData(buffer.data(), &length, want, context)) break;
      length = std::clamp(length, 0, want);
      if (operation != nullptr) operation->AddProgress(length, size);
      if (std::fwrite(buffer.data(), 1, static_cast<size_t>(length), handle) != static_cast<size_t>(length)) {
        const int error = errno;
        FileCache::ThrowWriteFailure(error, "Queued file write failed");
      }
      written += length;
      if (operation != nullptr) operation->ThrowIfCancelled();
      if (!fileCache.HasRoomFor(size)) {
        port::SleepMilliseconds(1000);
        fileCache.CheckCacheSize(size);
      }
    }
    if (written < size) OV_THROW(xClientDisconnected, "Incomplete file upload");
  } catch (OVException& e) {
    fileCache.CloseWriteHandle(handle, cacheid, false, nullptr, nullptr, 0);
    e.AddContext(__FILE__, __LINE__, "OrvaneAsync::WriteFile");
    throw OVException(e);
  }
  fileCache.CloseWriteHandle(handle, cacheid, true, localName, nullptr, kCacheEntryQueued);
  }
  const CStr copyPath = placeholder ? CStr() : fileCache.GetCachedFilePath(cacheid);

  CStr replaced;
  queue.Lock();
  try {
    QueuedOperation* waiting = placeholder ? nullptr : WaitingWriteOf(path);
    if (waiting != nullptr) {
      // The content takes the waiting write's place: one row and one upload
      // instead of two. The attributes it lacks come from the write it
      // replaces, as the runner would hand them on.
      const bool attrSet = attributes != nullptr || waiting->attrSet;
      const CStr given = attributes != nullptr ? *attributes : waiting->attributes;
      disk->GetCacheDB().UpdateQueuedWrite(waiting->operationID, localName, size, attrSet ? given : CStr(), attrSet,
                                           false);
      replaced = waiting->srcPath;
      waiting->srcPath = localName;
      waiting->fileSize = size;
      waiting->attributes = attrSet ? given : CStr();
      waiting->attrSet = attrSet;
    } else {
      CStr taken;
      const bool tookAttributes = TakeQueuedAttributes(path, &taken);
      const CStr* given = attributes != nullptr ? attributes : (tookAttributes ? &taken : nullptr);
      QueuedOperation* record = NewRecord(kOpWrite, path, localName, size, given);
      AddQueuedOperation(record, false);
    }
  } catch (...) {
    queue.Unlock();
    try {
      fileCache.RemoveCachedFile(localName, nullptr);
    } catch (OVException&) {
      // The copy stays behind as an orphan; the queueing failure is what the caller must hear.
    }
    throw;
  }
  queue.Unlock();
  NoteUnflushed(copyPath);
  if (!replaced.IsEmpty()) {
    // No row names the replaced copy any more. Should this fail, the next
    // start finds the copy without its operation and keeps it.
    try {
      fileCache.RemoveCachedFile(replaced, nullptr);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Failed to remove a replaced queued copy");
    }
  }
}

// ---- Views ------------------------------------------------------------------------------

DirectoryEntry* OrvaneAsync::GetDirectoryEntry(const char* path) {
  if (queue.GetCount() == 0) return disk->GetDirectoryEntry(path);
  queue.Lock();
  try {
    DirectoryEntry* entry = GetDirectoryEntryInternal(path, queue.GetTail(), nullptr);
    queue.Unlock();
    return entry;
  } catch (...) {
    queue.Unlock();
    throw;
  }
}

DirectoryList* OrvaneAsync::GetDirectoryListing(const char* path, bool* found) {
  DirectoryList* listing = nullptr;
  if (queue.GetCount() == 0) return disk->GetDirectoryListing(path, found);
  queue.Lock();
  try {
    listing = GetDirectoryListingInternal(path, queue.GetTail());
  } catch (...) {
    queue.Unlock();
    throw;
  }
  queue.Unlock();
  if (found != nullptr) *found = listing != nullptr;
  return listing != nullptr ? listing : new DirectoryList();
}

DirectoryEntry* OrvaneAsync::GetDirectoryEntryInternal(const char* path, QueuedOperation* newest, CStr* source) {
  CStr ownSource;
  if (source == nullptr) source = &ownSource;
  CStr current(path);
  ChangeStack stack;
  std::unique_ptr<DirectoryEntry> result;
  bool mayExist = true;
  // The path lies in a folder the queue copies or moves to its place.
  bool insideQueuedCopy = false;
  const int64 now = GetCurrentUnixTime();

  for (QueuedOperation* r = newest; r != nullptr && result == nullptr && mayExist; r = Prev(r)) {
    switch (r->opType) {
      case kOpWrite:
        if (Same(r->path, current)) {
          auto* entry = new DirectoryEntry(current, false, r->fileSize, now, 0);
          entry->attributes = r->attributes;
          if (source->IsEmpty()) *source = r->srcPath;
          if (r->attrSet)
            result.reset(entry);
          else
            stack.PushAdd(entry, true);
        }
        break;
      case kOpDeleteFile:
        if (Same(r->path, current)) mayExist = false;
        break;
      case kOpDeleteDir:
        if (Same(r->path, current) || IsBelow(current, r->path)) mayExist = false;
        break;
      case kOpCreateDir:
        if (Same(r->path, current))
          result = std::make_unique<DirectoryEntry>(current, true, 0, now, 0);
        else if (IsBelow(current, r->path))
          mayExist = false;
        break;
      case kOpSetAttr:
        if (Same(r->path, current)) stack.Push(ChangeStack::kSetAttributes, current, &r->attributes);
        break;
      case kOpMoveFile:
      case kOpCopyFile:
        if (r->opType == kOpMoveFile && Same(r->srcPath, current)) {
          mayExist = false;
        } else if (Same(r->path, current)) {
          stack.Push(ChangeStack::kRename, current);
          current = r->srcPath;
        }
        break;
      case kOpMoveDir:
      case kOpCopyDir:
        if (r->opType == kOpMoveDir && (Same(r->srcPath, current) || IsBelow(current, r->srcPath))) {
          mayExist = false;
        } else if (Same(r->path, current)) {
          stack.Push(ChangeStack::kRename, current);
          current = r->srcPath;
        } else if (IsBelow(current, r->path)) {
          insideQueuedCopy = true;
          CStr innerSource;
          DirectoryEntry* inner = GetDirectoryEntryInternal(MapBelow(current, r->path, r->srcPath), Prev(r), &innerSource);
          if (inner != nullptr) {
            inner->SetPath(current);
            result.reset(inner);
            if (source->IsEmpty()) *source = innerSource;
          }
        }
        break;
      default:
        break;
    }
  }
  if (result == nullptr && mayExist) {
    if (source->IsEmpty()) *source = current;
    try {
      result.reset(disk->GetDirectoryEntry(current));
    } catch (OVException& e) {
      // Offline, a queued write answers alone (only its older attributes
      // are unknown), and inside a folder the queue copies here the queue's
      // answer stands alone, as in that folder's listing: otherwise a
      // folder made in such a copy could not be queued while offline.
      const bool added = std::any_of(stack.changes.begin(), stack.changes.end(),
                                     [](const ChangeStack::Change& c) { return c.kind == ChangeStack::kAdd; });
      if (!(added || insideQueuedCopy) || !e.IsRetryable()) throw;
    }
  }
  for (auto change = stack.changes.rbegin(); change != stack.changes.rend(); ++change) {
    switch (change->kind) {
      case ChangeStack::kAdd:
        if (result != nullptr && change->takeAttributes) change->entry->attributes = result->attributes;
        result = std::move(change->entry);
        break;
      case ChangeStack::kSetAttributes:
        if (result != nullptr) result->attributes = change->attributes;
        break;
      case ChangeStack::kRename:
        if (result != nullptr) result->SetPath(change->path);
        break;
      default:
        break;
    }
  }
  return result.release();
}

namespace {

// Every entry whose parent is not directory is moved under it by its name.
void MoveEntriesUnder(DirectoryList* listing, const char* directory) {
  if (listing == nullptr) return;
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (IsChildOf(entry->path, directory)) continue;
    CStr moved(directory);
    moved += '/';
    moved += entry->GetFileName();
    entry->SetPath(moved);
  }
}

// into (a new listing when null) gains copies of the entries of from whose
// names it lacks; from is deleted.
DirectoryList* MergeListings(DirectoryList* into, DirectoryList* from) {
  if (into == nullptr) into = new DirectoryList();
  if (from != nullptr) {
    std::vector<const DirectoryEntry*> missing;
    for (DirectoryEntry* entry = from->GetFirst(); entry != nullptr; entry = from->GetNext(entry))
      if (into->FindByName(entry->GetFileName()) == nullptr) missing.push_back(entry);
    for (const DirectoryEntry* entry : missing) into->AddCopy(entry);
    delete from;
  }
  return into;
}

DirectoryEntry* FindEntry(DirectoryList* listing, const char* path) {
  return listing != nullptr ? listing->FindByPath(path) : nullptr;
}

}  // namespace

DirectoryList* OrvaneAsync::GetDirectoryListingInternal(const char* directory, QueuedOperation* newest) {
  ChangeStack stack;
  std::unique_ptr<DirectoryList> listing;
  bool decided = false;
  bool mayExist = true;
  const int64 now = GetCurrentUnixTime();

  for (QueuedOperation* r = newest; r != nullptr && !decided && mayExist; r = Prev(r)) {
    const bool child = IsChildOf(r->path, directory);
    switch (r->opType) {
      case kOpWrite:
        if (child) {
          auto* entry = new DirectoryEntry(r->path, false, r->fileSize, now, 0);
          entry->attributes = r->attributes;
          stack.PushAdd(entry, !r->attrSet);
        }
        break;
      case kOpDeleteFile:
        if (child) stack.Push(ChangeStack::kRemove, r->path);
        break;
      case kOpDeleteDir:
        if (Same(r->path, directory) || IsBelow(directory, r->path))
          mayExist = false;
        else if (child)
          stack.Push(ChangeStack::kRemove, r->path);
        break;
      case kOpCreateDir:
        if (Same(r->path, directory)) {
          listing = std::make_unique<DirectoryList>();
          decided = true;
        } else if (IsBelow(directory, r->path)) {
          mayExist = false;
        } else if (child) {
          stack.PushAdd(new DirectoryEntry(r->path, true, 0, now, 0), false);
        }
        break;
      case kOpSetAttr:
        if (child) stack.Push(ChangeStack::kSetAttributes, r->path, &r->attributes);
        break;
      case kOpMoveFile:
      case kOpCopyFile:
        if (r->opType == kOpMoveFile && IsChildOf(r->srcPath, directory)) stack.Push(ChangeStack::kRemove, r->srcPath);
        if (child) {
          DirectoryEntry* copied = GetDirectoryEntryInternal(r->srcPath, Prev(r), nullptr);
          if (copied != nullptr) {
            copied->SetPath(r->path);
            stack.PushAdd(copied, false);
          }
        }
        break;
      case kOpMoveDir:
      case kOpCopyDir:
        if (r->opType == kOpMoveDir) {
          if (Same(r->srcPath, directory) || IsBelow(directory, r->srcPath)) {
            mayExist = false;
            break;
          }
          if (IsChildOf(r->srcPath, directory)) stack.Push(ChangeStack::kRemove, r->srcPath);
        }
        if (Same(r->path, directory) || IsBelow(directory, r->path)) {
          DirectoryList* copied = GetDirectoryListingInternal(MapBelow(directory, r->path, r->srcPath), Prev(r));
          MoveEntriesUnder(copied, directory);
          stack.PushMerge(copied);
        } else if (child) {
          stack.PushAdd(new DirectoryEntry(r->path, true, 0, now, 0), false);
        }
        break;
      default:
        break;
    }
  }
  if (!decided && mayExist) {
    bool found = false;
    try {
      listing.reset(disk->GetDirectoryListing(directory, &found));
    } catch (OVException& e) {
      // Offline, a folder the queue copies or moves here is shown from the
      // queue alone: the store cannot be asked what it held before.
      const bool merged = std::any_of(stack.changes.begin(), stack.changes.end(),
                                      [](const ChangeStack::Change& c) { return c.kind == ChangeStack::kMerge; });
      if (!merged || !e.IsRetryable()) throw;
    }
    if (!found) listing.reset();
  }
  for (auto change = stack.changes.rbegin(); change != stack.changes.rend(); ++change) {
    switch (change->kind) {
      case ChangeStack::kAdd:
        if (listing != nullptr) {
          if (DirectoryEntry* old = FindEntry(listing.get(), change->entry->path)) {
            if (change->takeAttributes) change->entry->attributes = old->attributes;
            listing->DeleteEntry(old);
          }
          listing->AddCopy(change->entry.get());
        }
        break;
      case ChangeStack::kRemove:
        if (DirectoryEntry* old = FindEntry(listing.get(), change->path)) listing->DeleteEntry(old);
        break;
      case ChangeStack::kSetAttributes:
        if (DirectoryEntry* old = FindEntry(listing.get(), change->path)) old->attributes = change->attributes;
        break;
      case ChangeStack::kMerge:
        listing.reset(MergeListings(change->listing.release(), listing.release()));
        break;
      default:
        break;
    }
  }
  return listing.release();
}

void OrvaneAsync::ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                           int logID) {
  disk->CheckBucketAccess(kBucketAccessRead);
  FileCache& fileCache = disk->GetFileCache();
  int64 cacheid = 0;
  FILE* file = nullptr;
  // A queued copy becomes the stored file's cached copy the moment its
  // upload ends, a little before its operation leaves the queue: a read
  // that falls in between asks the queue again instead of failing.
  for (int attempt = 0; file == nullptr; ++attempt) {
    CStr source;
    std::unique_ptr<DirectoryEntry> entry;
    queue.Lock();
    try {
      entry.reset(GetDirectoryEntryInternal(path, queue.GetTail(), &source));
    } catch (...) {
      queue.Unlock();
      throw;
    }
    queue.Unlock();
    if (entry == nullptr || entry->isDirectory || source.IsEmpty())
      OV_THROW(xFileNotFound, "Wrong file name or directory.");
    if (source[0] == '/') {
      disk->ReadFile(source, onData, context, notActive, noCache, logID);
      return;
    }
    file = fileCache.GetReadHandle(source, false, &cacheid, nullptr);
    if (file != nullptr) break;
    if (attempt >= kQueuedCopyReadAttempts) OV_THROW(xFileNotFound, "Missing queued upload file");
    port::SleepMilliseconds(kQueuedCopyRetryMilliseconds);
  }
  std::unique_ptr<ActiveOperation> operation;
  if (!notActive) operation = std::make_unique<ActiveOperation>(&disk->GetActiveOperationList(), kOpRead, path);
  try {
    OrvaneBase::ReadCacheFile(file, onData, context, operation.get());
  } catch (...) {
    fileCache.CloseCachedFile(file, cacheid);
    throw;
  }
  fileCache.CloseCachedFile(file, cacheid);
}

// ---- Reports ----------------------------------------------------------------------------

OperationReport* OrvaneAsync::GetActiveOperationReport(OperationReport* report) {
  if (report == nullptr) report = new OperationReport();
  queue.Lock();
  for (QueuedOperation* r = queue.GetHead(); r != nullptr; r = Next(r))
    if (!r->executing || r->waiting) report->AddQueuedEntry(r->opType, r->path, r->fileSize);
  queue.Unlock();
  return report;
}

CStr& OrvaneAsync::GetOperationReportXML(CStr& out) {
  OperationReport queued;
  GetActiveOperationReport(&queued);
  return WriteOperationReportXML(out, disk->GetActiveOperationList(), &queued);
}

bool OrvaneAsync::HasBucketAccess(unsigned mask) { return disk->HasBucketAccess(mask); }

// ---- Carrying out -----------------------------------------------------------------------

int OrvaneAsync::ExecuteAsyncThread() {
  // The import removes records it finds finished: the helpers start after it.
  ImportLegacyQueue();
  std::vector<std::thread> helpers;
  for (int i = 1; i < kParallelOperations && !IsStopRequested(); ++i) {
    try {
      helpers.emplace_back([this] {
        port::ApplyThreadStartSettings("OVAsync", nullptr);
        RunQueuedOperations(false);
      });
    } catch (const std::system_error& e) {
      // Fewer runners carry the queue out just as well, only more slowly.
      OV_DEBUG_PRINT(2, "Could not start a queue runner: %s", e.what());
      break;
    }
  }
  RunQueuedOperations(true);
  for (std::thread& helper : helpers) helper.join();
  return 0;
}

void OrvaneAsync::WakeRunners() {
  {
    std::lock_guard<std::mutex> hold(runLock);
    ++queueChanges;
  }
  runWake.notify_all();
}

void OrvaneAsync::RunQueuedOperations(bool idleTasks) {
  TamberOnlineCheck& onlineCheck = TamberOnlineCheck::Instance();
  while (!IsStopRequested()) {
    uint64 seen = 0;
    {
      std::lock_guard<std::mutex> hold(runLock);
      seen = queueChanges;
    }
    bool wouldRunBeside = false;
    QueuedOperation* record = TakeNextRecord(false, &wouldRunBeside);
    // Beside running ones only while online: offline, the operations behind
    // the held one stay open to folding, and nothing could be sent anyway.
    if (record == nullptr && wouldRunBeside && onlineCheck.CheckOnline(true, nullptr))
      record = TakeNextRecord(true, &wouldRunBeside);
    if (record == nullptr) {
      std::unique_lock<std::mutex> hold(runLock);
      const bool changed = runWake.wait_for(hold, std::chrono::milliseconds(kIdleWaitMilliseconds),
                                            [&] { return queueChanges != seen || IsStopRequested(); });
      hold.unlock();
      if (!changed && idleTasks) disk->GetFileCache().CheckCacheSize(0);
      continue;
    }
    OV_DEBUG_PRINT(5, "EQO: %s:%d - %s (%d total)", GetOperationTypeInfo(record->opType).name, record->opType,
                   static_cast<const char*>(record->path), queue.GetCount());
    const bool done = ExecuteQueuedOperation(record);
    queue.Lock();
    --running;
    // A stop: the operation stays queued, its row and local copy kept.
    if (!done) record->executing = false;
    record->waiting = false;
    queue.Unlock();
    if (!done) break;
    try {
      RemoveQueuedOperation(record, true);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Failed to remove queued operation");
    }
    if (removedHook != nullptr) removedHook(removedHookContext);
    if (cleared.load() && queue.GetCount() == 0) cleared.store(false);
  }
}

uint64 OrvaneAsync::QueueChangesSeen() {
  std::lock_guard<std::mutex> hold(runLock);
  return queueChanges;
}

bool OrvaneAsync::WaitForQueueChange(uint64 seen, std::chrono::steady_clock::time_point end) {
  std::unique_lock<std::mutex> hold(runLock);
  runWake.wait_until(hold, end, [&] { return queueChanges != seen || IsStopRequested(); });
  return queueChanges != seen && !IsStopRequested();
}

// Walks the queue from its head. Writes and attribute changes at the head
// (before any operation of another kind) may run side by side, each once
// nothing before it in the queue is of its file; an operation of another
// kind only once it is the head and nothing runs. Among the writes that may
// start, one with content goes before an empty one: an empty write is most
// often a file just created whose content follows at its close and then
// takes the empty one's place, which it cannot once the empty one runs.
QueuedOperation* OrvaneAsync::TakeNextRecord(bool mayRunBeside, bool* wouldRunBeside) {
  *wouldRunBeside = false;
  queue.Lock();
  QueuedOperation* empty = nullptr;
  int pastEmpty = 0;
  QueuedOperation* found = nullptr;
  std::vector<const char*> before;
  for (QueuedOperation* r = queue.GetHead(); r != nullptr; r = Next(r)) {
    if (empty != nullptr && ++pastEmpty > kEmptyWriteLookahead) break;
    if (!IsWriteOrSetAttr(r)) {
      if (r == queue.GetHead() && !r->executing) found = r;
      break;
    }
    const bool sameFileBefore = std::any_of(before.begin(), before.end(),
                                            [r](const char* path) { return Same(r->path, path); });
    before.push_back(r->path);
    if (r->executing || sameFileBefore) continue;
    if (r->opType == kOpWrite && r->fileSize == 0) {
      if (empty == nullptr) empty = r;
      continue;
    }
    found = r;
    break;
  }
  if (found == nullptr) found = empty;
  if (found != nullptr && running > 0 && !mayRunBeside) {
    *wouldRunBeside = true;
    found = nullptr;
  }
  if (found != nullptr) {
    found->executing = true;
    ++running;
  }
  queue.Unlock();
  return found;
}

bool OrvaneAsync::ExecuteQueuedOperation(QueuedOperation* record) {
  const int serial = NextExceptionSerial();
  TamberOnlineCheck& onlineCheck = TamberOnlineCheck::Instance();
  const int retryCount =
      disk->GetBucketConfig() != nullptr ? disk->GetBucketConfig()->retryCount.GetValue() : kDefaultRetryCount;
  int attempts = 0;
  int64 bytesSent = 0;
  // One warning per run of failures to reach the store, not one per attempt,
  // and one more once the operation has waited long enough to be shown.
  bool unreachableReported = false;
  bool waitShown = false;
  std::chrono::steady_clock::time_point waitingSince;
  bool succeeded = false;
  bool aborted = false;
  const char* displayName = GetOperationTypeInfo(record->opType).displayText;

  while (true) {
    if (IsStopRequested()) return false;
    try {
      if (onlineCheck.CheckOnline(true, nullptr)) {
        if (cleared.load()) OV_THROW(xOperationAborted, "Queued operations cleared...");
        CarryOut(record, &bytesSent);
        SendClearExceptionEvent(static_cast<unsigned>(serial));
        succeeded = true;
        break;
      }
      SleepUnlessStopping(kOfflinePauseMilliseconds);
      // A stop while offline keeps the operation for the next start; only a
      // clear gives it up.
      if (IsStopRequested()) return false;
      if (cleared.load()) OV_THROW(xOperationAborted, "Shutdown or clear while offline..");
      continue;
    } catch (OVException& e) {
      e.SetExceptionActivityID(serial);
      // The stop cancels the running transfer; that abort is not the user's.
      if (IsStopRequested()) return false;
      if (e.FindCode(xOperationAborted) != nullptr) {
        aborted = true;
        OV_DEBUG_PRINT(4, "Queued Operation Aborted %s - %s", displayName, static_cast<const char*>(record->path));
        break;
      }
      if (onlineCheck.CheckOnline(true, nullptr)) {
        if (IsStoreUnreachable(e)) {
          // The online check may reach its own host while the store or the
          // upload's helper host is out of reach: the data is kept queued
          // and tried again as after an offline period, never given up.
          attempts = 0;
          const auto now = std::chrono::steady_clock::now();
          if (!unreachableReported) {
            OV_REPORT_ERROR(3, 1, &e, "Background Operation Retry: %s %s", displayName,
                            static_cast<const char*>(record->path));
            unreachableReported = true;
            waitingSince = now;
          } else if (!waitShown && now - waitingSince >= std::chrono::milliseconds(waitShownAfterMs.load())) {
            // A wait this long is no passing hiccup: the user is told which
            // file waits and, through the failure, for which host and why.
            // The report goes with the operation's success (its activity id).
            waitShown = true;
            queue.Lock();
            record->waiting = true;
            queue.Unlock();
            OV_REPORT_ERROR(1, 1, &e,
                            "Background Operation Waits For The Store: %s %s (kept queued and sent once it can be)",
                            displayName, static_cast<const char*>(record->path));
          } else {
            OV_DEBUG_PRINT(4, "Background Operation Waits For The Store: %s %s", displayName,
                           static_cast<const char*>(record->path));
          }
        } else if (e.IsRetryable() && !onlineCheck.CheckOnline(false, nullptr)) {
          attempts = 0;
        } else if (attempts >= retryCount || e.IsFatal()) {
          OV_REPORT_ERROR(3, 2, &e, "Background Operation Failed: %s %s", displayName,
                          static_cast<const char*>(record->path));
          break;
        } else {
          if (!(record->opType == kOpWrite && bytesSent > 0)) ++attempts;
          OV_REPORT_ERROR(3, 1, &e, "Background Operation Retry: %s %s", displayName,
                          static_cast<const char*>(record->path));
        }
      } else {
        attempts = 0;
      }
    }
    SleepUnlessStopping(kRetryPauseMilliseconds);
  }
  if (succeeded || record->opType != kOpWrite) return true;

  if (aborted) {
    try {
      disk->GetFileCache().RemoveCachedFile(record->srcPath, nullptr);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Failed to remove cached file for failed upload (%d)",
                      static_cast<int>(record->operationID));
    }
  } else {
    KeepFailedUpload(record);
  }
  return true;
}

// The copy lands as "FAILED<now>-<name>" in the failed-uploads folder, made
// unique with "-N" when an earlier one holds that name, and the user is told
// where, with shownPath as the file the report names. moveTo moves the copy
// to the path it is given, never over an existing file, and returns 0 or the
// errno of its failure (it may throw); false when the copy did not get there.
bool OrvaneAsync::MoveToFailedUploads(const char* name, const char* shownPath,
                                      const std::function<int(const char*)>& moveTo) {
  GlobalConfig* global = disk->GetBucketConfig() != nullptr ? disk->GetBucketConfig()->GetOwner() : nullptr;
  CStr folder = global != nullptr ? global->cacheDirectory.GetValue() : CStr();
  if (!folder.IsEmpty() && !folder.EndsWithChar('/')) folder += '/';
  folder += kFailedUploadsFolder;
  CreatePrivateDirectories(folder);
  const int64 now = GetCurrentUnixTime();
  CStr target = CStr::FromFormat("%s/FAILED%d-%s", static_cast<const char*>(folder), static_cast<int>(now), name);
  // The move itself claims the name: runners giving up files of one name
  // in one second (the same name in different folders, or another disk's
  // queue) each get their own, where a look for a free name and a move
  // after it let two of them pick the same one and the second copy stay
  // behind while the report named the first one's file.
  int error = moveTo(target);
  for (int n = 2; error == EEXIST && n <= kFailedUploadNameTries; ++n) {
    target = CStr::FromFormat("%s/FAILED%d-%d-%s", static_cast<const char*>(folder), static_cast<int>(now), n, name);
    error = moveTo(target);
  }
  if (error != 0) {
    OV_DEBUG_PRINT(3, "Failed to move a failed upload to %s (%d): %s", static_cast<const char*>(target), error,
                   static_cast<const char*>(GetSystemErrorText(error)));
    return false;
  }
  OVException failure(xFileWriteFailed, __FILE__, __LINE__, "OrvaneAsync::ExecuteQueuedOperation", "xFileWriteFailed",
                      static_cast<const OVException*>(nullptr), shownPath);
  OV_REPORT_ERROR(1, 0, &failure, "A copy of the file was archived to \"%s\"", static_cast<const char*>(target));
  return true;
}

// A given-up write's local copy goes to the failed-uploads folder under the
// file's own name.
void OrvaneAsync::KeepFailedUpload(QueuedOperation* record) {
  const char* name = GetTextAfterLast(record->path, '/');
  FileCache& fileCache = disk->GetFileCache();
  try {
    if (MoveToFailedUploads(name, record->path,
                            [&](const char* target) { return fileCache.RemoveCachedFile(record->srcPath, target); }))
      return;
    // The move failed: the copy is still in the cache folder with its entry;
    // the next start finds it without its operation and keeps it.
    OV_DEBUG_PRINT(3, "Failed to remove cached file for failed upload (%d)", static_cast<int>(record->operationID));
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Failed to remove cached file for failed upload (%d)",
                    static_cast<int>(record->operationID));
  }
}

// Queued copies whose operation is gone would lie unseen in the cache
// folder, and a database rebuilt after damage would hand their ids to new
// copies: a copy committed by the queue that no loaded write names (a stop
// between its commit and its row), and a copy that no entry holds at all
// (a power cut took its rows, or the damaged database is set aside and the
// next one starts empty). They go to the failed-uploads folder under the
// name of the file the copy notes it holds (its file name where the volume
// keeps no notes), and the report names that file's path. A copy that
// cannot be moved stays for the next start.
void OrvaneAsync::KeepOrphanedCopies() {
  FileCache& fileCache = disk->GetFileCache();
  CacheDB& cacheDB = disk->GetCacheDB();
  auto keep = [&](const CStr& copy) {
    // Named after the file it holds where the copy says which one that is.
    CStr path;
    const bool named = port::GetFileNoteUTF8(copy, kCopyPathNote, &path) && path.NotEmpty();
    const char* name = GetTextAfterLast(named ? path : copy, '/');
    const char* shown = named ? static_cast<const char*>(path) : name;
    const bool kept =
        MoveToFailedUploads(name, shown, [&](const char* target) { return RenameUTF8(copy, target) == 0 ? 0 : errno; });
    if (!kept) OV_DEBUG_PRINT(3, "Failed to keep orphaned queued copy %s", static_cast<const char*>(copy));
    return kept;
  };
  try {
    std::set<std::string> named;
    queue.Lock();
    for (QueuedOperation* r = queue.GetHead(); r != nullptr; r = Next(r))
      if (r->opType == kOpWrite) named.insert(static_cast<const char*>(r->srcPath));
    queue.Unlock();
    std::vector<int64> unnamed;
    {
      CacheEntryListHolder queued(&cacheDB, cacheDB.GetCacheEntriesByType(kCacheEntryQueued));
      for (CacheEntry* e = queued ? queued->GetFirst() : nullptr; e != nullptr; e = queued->GetNext(e))
        if (named.count(static_cast<const char*>(e->path)) == 0) unnamed.push_back(e->cacheid);
    }
    for (int64 cacheid : unnamed) {
      const CStr copy = fileCache.GetCachedFilePath(cacheid);
      // The row goes once its copy is safe, or when there is no copy to keep.
      if (!FileExistsUTF8(copy) || keep(copy)) cacheDB.RemoveCacheEntry(cacheid);
    }
    for (const CStr& copy : fileCache.FindOrphanedCopies()) keep(copy);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Failed to keep orphaned queued copies");
  }
}

void OrvaneAsync::CarryOut(QueuedOperation* record, int64* bytesSent) {
  switch (record->opType) {
    case kOpWrite: {
      // Few operations wait besides those being carried out: pausing this
      // runner for a file's content holds nothing else up.
      auto FewWaiting = [this]() {
        int waiting = 0;
        queue.Lock();
        for (QueuedOperation* r = queue.GetHead(); r != nullptr && waiting < 3; r = Next(r))
          if (!r->executing) ++waiting;
        queue.Unlock();
        return waiting < 3;
      };
      // A later write of the same file replaces this one; it inherits the
      // attributes it lacks, stored too, so a stop before it runs keeps them.
      auto supersededByLaterWrite = [this, record]() {
        QueuedOperation* later = nullptr;
        queue.Lock();
        const bool superseded = IsSupersededByLaterOperation(record, &later);
        if (superseded && record->attrSet && !later->attrSet) {
          try {
            UpdateQueuedOperationAttributes(later, record->attributes, true);
          } catch (...) {
            queue.Unlock();
            throw;
          }
        }
        queue.Unlock();
        return superseded;
      };
      uint64 seen = QueueChangesSeen();
      bool superseded = supersededByLaterWrite();
      if (!superseded && record->fileSize == 0 && FewWaiting()) {
        // A new empty file is often followed at once by its content: the
        // wait ends as soon as the queue takes something new.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEmptyWritePauseMilliseconds);
        while (!superseded && WaitForQueueChange(seen, end)) {
          seen = QueueChangesSeen();
          superseded = supersededByLaterWrite();
        }
        if (!superseded) superseded = supersededByLaterWrite();
      }
      if (superseded) {
        // The operation's row goes right after this, and the next group
        // commit takes both rows to the disk together.
        BaseDB::DeferredSync copyRow(&disk->GetCacheDB());
        disk->GetFileCache().RemoveCachedFile(record->srcPath, nullptr);
        return;
      }
      if (IsCutShort(record)) {
        // The copy lost data that the row counts on (a power cut before
        // the flush): sent, it would replace the file with a part of it.
        OV_DEBUG_PRINT(2, "Queued copy of %s is shorter than its write: kept, not uploaded",
                       static_cast<const char*>(record->path));
        KeepFailedUpload(record);
        return;
      }
      UploadQueuedFile(record->srcPath, record->path, record->attrSet ? &record->attributes : nullptr, bytesSent);
      return;
    }
    case kOpSetAttr: {
      QueuedOperation* later = nullptr;
      queue.Lock();
      const bool superseded = IsSupersededByLaterOperation(record, &later);
      queue.Unlock();
      if (!superseded) disk->SetFileAttributesW(record->path, record->attributes, 0);
      return;
    }
    case kOpCopyFile:
    case kOpCopyDir:
      disk->CopyMovePath(record->srcPath, record->path, true, false, false, 0);
      return;
    case kOpMoveFile:
    case kOpMoveDir:
      disk->CopyMovePath(record->srcPath, record->path, true, true, false, 0);
      return;
    case kOpDeleteFile:
    case kOpDeleteDir:
      disk->Delete(record->path, 0, nullptr);
      return;
    case kOpCreateDir:
      disk->CreateDirectoryW(record->path, 0);
      return;
    case kOpChkDsk:
      disk->StartConsistencyCheck();
      if (OrvaneAsyncWatcher* current = watcher.load()) current->OnConsistencyCheckComplete();
      return;
    case kOpArchiveCleanup:
      disk->CleanupArchive(std::atoi(record->path));
      return;
    default:
      return;
  }
}

bool OrvaneAsync::IsCutShort(QueuedOperation* record) {
  FileCache& fileCache = disk->GetFileCache();
  int64 cacheid = 0;
  FILE* file = fileCache.GetReadHandle(record->srcPath, false, &cacheid, nullptr);
  // A missing copy is the upload's own failure to report.
  if (file == nullptr) return false;
  struct stat info;
  const bool shorter = ::fstat(fileno(file), &info) == 0 && static_cast<int64>(info.st_size) < record->fileSize;
  fileCache.CloseCachedFile(file, cacheid);
  return shorter;
}

// ---- Group commit -----------------------------------------------------------------------

void OrvaneAsync::NoteUnflushed(const CStr& copyPath) {
  {
    std::lock_guard<std::mutex> hold(flushLock);
    if (!copyPath.IsEmpty()) unflushedCopies.emplace_back(static_cast<const char*>(copyPath));
    if (accepted == flushed) oldestUnflushed = std::chrono::steady_clock::now();
    ++accepted;
  }
  flushWake.notify_all();
}

void OrvaneAsync::FlushLoop() {
  port::ApplyThreadStartSettings("OVFlush", nullptr);
  std::unique_lock<std::mutex> hold(flushLock);
  for (;;) {
    flushWake.wait(hold, [this] { return flushStopping || flushAsked || accepted != flushed; });
    if (accepted == flushed) {
      flushAsked = false;
      if (flushStopping) break;
      continue;
    }
    // Whatever else is accepted meanwhile joins the same flush, up to the
    // group's time counted from the oldest write waiting.
    flushWake.wait_until(hold, oldestUnflushed + std::chrono::milliseconds(kGroupCommitMilliseconds),
                         [this] { return flushStopping || flushAsked; });
    flushAsked = false;
    hold.unlock();
    const bool ok = FlushAccepted();
    hold.lock();
    if (!ok) {
      // Tried again after a pause; a stop gives up (the page cache still
      // holds everything, as after a kill).
      if (flushStopping) break;
      flushWake.wait_for(hold, std::chrono::milliseconds(kGroupCommitMilliseconds),
                         [this] { return flushStopping || flushAsked; });
    }
  }
}

bool OrvaneAsync::FlushAccepted() {
  std::lock_guard<std::mutex> run(flushRun);
  std::vector<std::string> copies;
  uint64 target = 0;
  {
    std::lock_guard<std::mutex> hold(flushLock);
    if (accepted == flushed) return true;
    copies.swap(unflushedCopies);
    target = accepted;
  }
  // The copies first: a row on the disk must never name a copy that is not.
  std::vector<std::string> failed;
  int error = 0;
  if (!port::FlushFilesToDisk(copies, &failed)) error = errno != 0 ? errno : EIO;
  if (error == 0 && disk != nullptr && !disk->GetCacheDB().SyncLog()) error = errno != 0 ? errno : EIO;
  {
    std::lock_guard<std::mutex> hold(flushLock);
    if (error == 0) {
      if (target > flushed) flushed = target;
      if (accepted == flushed) oldestUnflushed = std::chrono::steady_clock::now();
    } else {
      // Everything of this group waits for the next try.
      unflushedCopies.insert(unflushedCopies.end(), copies.begin(), copies.end());
      lastFlushError = error;
      ++flushFailures;
    }
  }
  flushDone.notify_all();
  if (error != 0) OV_DEBUG_PRINT(2, "Queued copies could not be flushed to the disk (%d)", error);
  return error == 0;
}

int64 OrvaneAsync::ReleaseCachedCopies(int64 bytes) { return disk->ReleaseCachedCopies(bytes); }

void OrvaneAsync::MakeRoomOnVolume(int64 size) {
  int64 free = -1;
  if (!GetFreeDiskSpaceUTF8(disk->GetFileCache().GetCacheDirectory(), free) || free < 0) return;
  const int64 wanted = size + kVolumeReserveBytes;
  if (free >= wanted) return;
  const int64 freed = disk->ReleaseCachedCopies(wanted - free);
  OV_DEBUG_PRINT(4, "Cached copies released for a queued write of %I64d bytes: %I64d bytes", size, freed);
}

void OrvaneAsync::SyncAcceptedWrites() {
  std::unique_lock<std::mutex> hold(flushLock);
  const uint64 target = accepted;
  if (flushed >= target) return;
  int error = 0;
  if (!flusher.joinable()) {
    hold.unlock();
    if (!FlushAccepted()) error = errno != 0 ? errno : EIO;
  } else {
    const uint64 failures = flushFailures;
    flushAsked = true;
    flushWake.notify_all();
    flushDone.wait(hold, [&] { return flushed >= target || flushFailures != failures; });
    if (flushed < target) error = lastFlushError;
  }
  if (error != 0)
    OV_THROW_FORMAT(xFileWriteFailed, "Queued files could not be flushed (%d): %s", error, std::strerror(error));
}

void OrvaneAsync::UploadQueuedFile(const char* localName, const char* path, const CStr* attributes, int64* bytesSent) {
  FileCache& fileCache = disk->GetFileCache();
  int64 cacheid = 0;
  FILE* file = fileCache.GetReadHandle(localName, false, &cacheid, nullptr);
  if (file == nullptr) OV_THROW_FORMAT(xFileNotFound, "UploadFileFromCache missing temp file: %s", path);
  CStr etag;
  try {
    struct stat info;
    const int64 size = ::fstat(fileno(file), &info) == 0 ? static_cast<int64>(info.st_size) : 0;
    if (IsAlreadyStored(path, file, size, attributes)) {
      // A run ended right after this upload (before its row went) left it
      // queued: sent again, it would only push the identical copy into the
      // version archive.
      OV_DEBUG_PRINT(4, "Queued write already stored with the same content: %s", path);
      fileCache.CloseCachedFile(file, cacheid);
      BaseDB::DeferredSync copyRow(&disk->GetCacheDB());
      fileCache.RemoveCachedFile(localName, nullptr);
      return;
    }
    disk->WriteFile(path, size, ReadFromLocalCopy, file, true, false, attributes, bytesSent, &etag, 0, nullptr);
  } catch (OVException& e) {
    fileCache.CloseCachedFile(file, cacheid);
    e.AddContext(__FILE__, __LINE__, "OrvaneAsync::UploadQueuedFile");
    throw OVException(e);
  }
  try {
    // The sent copy becomes a cached copy of path. Its row need not sync:
    // the operation's row goes right after, the next group commit takes
    // both along, and lost with that row, the write runs again and finds
    // itself stored.
    BaseDB::DeferredSync copyRow(&disk->GetCacheDB());
    fileCache.CloseWriteHandle(file, cacheid, true, path, &etag, kCacheEntryFile);
  } catch (OVException&) {
    // The upload is done; only the cached copy of path is lost, so the
    // operation must not be tried again.
  }
}

bool OrvaneAsync::IsAlreadyStored(const char* path, FILE* file, int64 size, const CStr* attributes) {
  std::unique_ptr<DirectoryEntry> stored;
  try {
    stored.reset(disk->GetDirectoryEntry(path));
  } catch (OVException&) {
    return false;  // the upload itself finds out what is wrong
  }
  if (stored == nullptr || stored->isDirectory || stored->fileSize != size) return false;
  const char* storedMD5 = stored->GetMD5();
  if (storedMD5 == nullptr || std::strlen(storedMD5) != 32) return false;
  // Attributes the write carries that the stored file lacks still need it.
  if (attributes != nullptr) {
    // "name", 0, "value", 0, ...; an empty name ends the list.
    const char* pairs = *attributes;
    const size_t length = static_cast<size_t>(attributes->Len());
    for (size_t at = 0; at < length && pairs[at] != '\0';) {
      const char* name = pairs + at;
      at += std::strlen(name) + 1;
      if (at >= length) return false;
      const char* value = pairs + at;
      at += std::strlen(value) + 1;
      const char* storedValue = stored->GetAttribute(name);
      if (storedValue == nullptr || std::strcmp(storedValue, value) != 0) return false;
    }
  }
  MD5Digest digest;
  std::vector<char> buffer(65536);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
    digest.Update(buffer.data(), static_cast<int64>(n));
  const bool readFailed = std::ferror(file) != 0;
  std::rewind(file);
  if (readFailed || digest.GetByteCount() != size) return false;
  CStr localMD5;
  digest.FinalHex(localMD5);
  return strcasecmp(localMD5, storedMD5) == 0;
}

void OrvaneAsync::ImportLegacyQueue() {
  if (disk->GetBucketConfig() == nullptr) return;
  const CStr folder = disk->GetBucketConfig()->GetCachePath();
  CStr journalPath(folder);
  journalPath += kLegacyQueueFile;
  std::string text;
  {
    FILE* file = std::fopen(journalPath, "rb");
    if (file == nullptr) return;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  bool complete = true;
  const std::vector<LegacyQueueEntry> entries = ReadLegacyQueueJournal(text.data(), text.size(), &complete);
  if (!complete) OV_DEBUG_PRINT(3, "Error while importing OV1.0 queued operations");

  // The imported operations in order (null: skipped), so that each finish
  // line matches the operation it was written for.
  std::vector<QueuedOperation*> imported;
  size_t oldestUnfinished = 0;
  try {
    for (const LegacyQueueEntry& entry : entries) {
      if (!entry.isOperation) {
        if (oldestUnfinished < imported.size()) {
          if (QueuedOperation* record = imported[oldestUnfinished]) {
            RemoveQueuedOperation(record);
          }
          ++oldestUnfinished;
        }
        continue;
      }
      QueuedOperation* record = nullptr;
      switch (entry.opType) {
        case kOpCopyFile:
        case kOpDeleteFile:
        case kOpDeleteDir:
        case kOpCreateDir:
        case kOpSetAttr:
        case kOpChkDsk:
        case kOpArchiveCleanup:
          record = NewRecord(entry.opType, entry.path, entry.srcPath, 0, entry.attrSet ? &entry.attributes : nullptr);
          AddQueuedOperation(record);
          break;
        case kOpWrite: {
          unsigned number = 0;
          if (!ParseLegacyTempName(entry.srcPath, &number)) break;
          const CStr oldCopy = CStr::FromFormat("%s2._-tmp.%u_-temp.file", static_cast<const char*>(folder), number);
          struct stat info;
          // Without its data the write could only fail.
          if (::stat(oldCopy, &info) != 0) break;
          char localName[33];
          RandomHexString(localName, 32);
          const int64 size = static_cast<int64>(info.st_size);
          const int64 cacheid =
              disk->GetCacheDB().AddFile(localName, kCacheEntryQueued, GetCurrentUnixTime(), nullptr, size);
          // Never over a file of that name: it may be an orphaned copy kept for the user.
          const CStr copy = disk->GetFileCache().GetCachedFilePath(cacheid);
          if (FileExistsUTF8(copy) || std::rename(oldCopy, copy) != 0) {
            disk->GetCacheDB().RemoveCacheEntry(cacheid);
            break;
          }
          disk->GetFileCache().AddToCacheSize(size);
          // The row that names the copy syncs: the renamed copy is on the
          // disk under its new name first.
          if (!port::FlushFileToDisk(copy))
            OV_DEBUG_PRINT(3, "Could not flush the imported queued copy %s (%d)", static_cast<const char*>(copy), errno);
          record = NewRecord(kOpWrite, entry.path, localName, size, entry.attrSet ? &entry.attributes : nullptr);
          AddQueuedOperation(record);
          break;
        }
        default:
          break;
      }
      imported.push_back(record);
    }
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Error while importing OV1.0 queued operations");
  }
  std::remove(journalPath);
}

/*
 * Keeps local copies of remote files as plain files in one folder, each named by the id of its
 * database row, which holds the remote path, version token, size and check time. A new copy is
 * written under a row of the incoming type with a random name and takes its remote path only when
 * it is closed with commit; reads go through the row to the file, with a remote check when the row
 * has expired. The open-file table keeps copies in use from being evicted, and a byte counter
 * guarded by the object's lock drives eviction. Start has to come first: it clears unfinished
 * writes, loads the counter, and runs the thread that imports an older folder layout if its marker
 * exists.
 */
#include "disk/cache/FileCache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/IDirectoryProvider.h"
#include "disk/formats/LegacyObjectName.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/TamberPort.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"

namespace {

// Remote paths the offline queue imports from the older layout itself.
const char kQueueImportPrefix[] = "/.tmp/";
// The older layout's archive clean-up journal, dropped with the layout.
const char kOldArchiveCleanupLog[] = "2._-tmp.archivecleanup_-log.file";
// The longest remote path a ".namefile" holds.
constexpr int kMaxNameFileBytes = 1023;

// The eviction walk's state: the kept candidates in slot order.
struct EvictionCandidates {
  FileCache* cache;
  CacheDB* db;
  // Bytes still to be freed, set anew before each walk; IsBetterCandidate measures a copy's size
  // against it.
  int64 needed;
  int count;
  // Entries in slots below count are held by this struct and must go back to the database through
  // ReleaseAll.
  CacheEntry* slots[FileCache::kEvictionCandidates];

  // Setting count to zero lets the struct serve the next walk and makes a second call harmless,
  // which the error path of EvictCopies relies on.
  void ReleaseAll() {
    for (int i = 0; i < count; ++i) db->ReleaseCacheEntry(slots[i]);
    count = 0;
  }
};

// Whether c should go before k: a copy far larger than what is needed never
// displaces one that would do, otherwise the copy checked longest ago goes
// first, and of two checked at the same time the larger.
bool IsBetterCandidate(const CacheEntry* c, const CacheEntry* k, int64 needed) {
  // With 10 MB needed, a 25 MB copy does not pass a 15 MB one however old it is, but it may pass
  // one of 20 MB, where age decides. The rule works one way only: a small copy does not pass a
  // large one merely for being small.
  if (c->size > 2 * needed && k->size < 2 * needed) return false;
  return c->lastcheck < k->lastcheck || (c->lastcheck == k->lastcheck && c->size > k->size);
}

// The text after the last '.', or "" when there is none.
const char* ExtensionOf(const char* name) {
  // "cf-12.tmp" gives "tmp"; a name ending in a dot gives "" as well.
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : "";
}

}  // namespace

// The defaults switch things off until Start: an interval of -1 means no remote checks, a maximum
// of 0 means no eviction, and a null cacheDB makes ReleaseCopies return at once.
FileCache::FileCache()
    : AsyncThread("FileCache"),
      provider(nullptr),
      cacheDB(nullptr),
      expireInterval(-1),
      maxCacheSize(0),
      cacheSize(0),
      openFiles(&HashUInt, 10) {}

// The thread uses the members of this class, so it must have ended before they are destroyed.
FileCache::~FileCache() { StopAndWait(); }

void FileCache::Start(IDirectoryProvider* provider, CacheDB* cacheDB, const char* cacheDirectory, int expireInterval,
                      int64 maxCacheBytes) {
  this->provider = provider;
  this->cacheDB = cacheDB;
  this->cacheDirectory = cacheDirectory;
  // File names are appended directly to the folder, so the separator has to be part of it.
  if (!this->cacheDirectory.EndsWithChar('/')) this->cacheDirectory += '/';
  this->expireInterval.store(expireInterval);
  maxCacheSize.store(maxCacheBytes);
  {
    TAutoLock hold(this);
    cacheSize = 0;
  }
  // Runs before the total is read. It deletes with size 0, so the counter does not move, and the
  // incoming rows are gone by the time stored copies are summed.
  CleanupIncomingFiles();
  const int64 total = cacheDB->GetTotalSizeByType(kCacheEntryFile);
  {
    TAutoLock hold(this);
    cacheSize = total;
  }
  // The import adds to the counter, so the thread may start only after the total has been set;
  // otherwise the assignment above could overwrite what it added.
  if (FileExistsUTF8(CStrConcatString(this->cacheDirectory, kOldLayoutMarker))) StartAsyncThread(false);
}

void FileCache::SetMaxCacheSize(int64 bytes) {
  // The new limit is stored first because CheckCacheSize reads it; lowering it therefore evicts at
  // once, and 0 turns eviction off.
  maxCacheSize.store(bytes);
  CheckCacheSize(0);
}

void FileCache::Stop() { StopAndWait(); }

void FileCache::ThrowWriteFailure(int error, const char* what) {
  const CStr text = GetSystemErrorText(error);
  const CStr message = CStr::FromFormat("%s (%d): %s", what, error, static_cast<const char*>(text));
  // A full disk or an exhausted quota travels as an inner xLowDiskSpace, so a caller can tell it
  // from other write failures while the outer code stays xFileWriteFailed.
  if (error == ENOSPC || error == EDQUOT) {
    const OVException full(xLowDiskSpace, __FILE__, __LINE__, OV_FUNCTION, "xLowDiskSpace",
                           static_cast<const OVException*>(nullptr), static_cast<const char*>(text));
    OV_THROW_INNER(xFileWriteFailed, &full, static_cast<const char*>(message));
  }
  OV_THROW(xFileWriteFailed, static_cast<const char*>(message));
}

CStr FileCache::GetCachedFilePath(int64 cacheid) const {
  // For the folder "/c/" and id 42 this is "/c/cf-42.tmp". FindOrphanedCopies compares names with
  // this exact form, so its pattern and its number parsing must change along with it.
  return CStr::FromFormat("%scf-%I64d.tmp", static_cast<const char*>(cacheDirectory), cacheid);
}

// ---- Open-file table -----------------------------------------------------------

void FileCache::AddOpenFile(int64 cacheid) { openFiles.Retain(cacheid); }

void FileCache::ReleaseOpenFile(int64 cacheid) {
  // Every release must match an earlier AddOpenFile; an id that is not in the table means the
  // calls are out of balance.
  if (!openFiles.Release(cacheid)) OV_THROW(xAssertFailed, "NULL != ofp");
}

bool FileCache::IsFileOpen(int64 cacheid) { return openFiles.Contains(cacheid); }

// ---- Handles ------------------------------------------------------------------------

FILE* FileCache::GetWriteHandle(int64* cacheid) {
  while (true) {
    char placeholder[33];
    // The remote path is not known here, and an unfinished copy must not be found under it, so the
    // row gets a random name until CloseWriteHandle replaces it.
    RandomHexString(placeholder, 32);
    int64 id = 0;
    try {
      // The incoming type lets the next Start find and delete the file if the write is never
      // closed. It also keeps the row out of eviction, which walks only rows of the file type.
      id = cacheDB->AddFile(placeholder, kCacheEntryIncoming, cacheDB->Now(), nullptr, 0);
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
    const CStr file = GetCachedFilePath(id);
    // A database rebuilt after damage hands out the ids of the lost one
    // again, and the file of such an id may be a queued copy not yet sent
    // (copies are always plain files). Ids are never reused within one
    // database, so the loop ends.
    if (IsPlainFileUTF8(file)) {
      // Only the row is given up; the file already there stays untouched, and the next pass tries
      // a new id.
      cacheDB->RemoveCacheEntry(id);
      continue;
    }
    FILE* handle = port::OpenPrivateStream(file, "wb");
    if (handle == nullptr) {
      const int error = errno;
      OV_THROW_FORMAT(xFileOpenFailed, "Path: %s Error: %s (%d)", static_cast<const char*>(file),
                      static_cast<const char*>(GetSystemErrorText(error)), error);
    }
    // The caller must end the write with CloseWriteHandle, which takes the id out of the table
    // again.
    AddOpenFile(id);
    *cacheid = id;
    return handle;
  }
}

// Ends a write in one of two ways: the copy becomes the one for remotePath, or its file and row
// are both removed. The handle is closed in either case, even when this throws, so the caller must
// not use it again.
void FileCache::CloseWriteHandle(FILE* handle, int64 cacheid, bool commit, const char* remotePath, const CStr* etag,
                                 int type) {
  if (handle == nullptr) return;
  // Buffered bytes reach the file only here; a copy that did not get all of
  // them must never stand for the remote file.
  const bool flushed = std::fflush(handle) == 0;
  // Saved at once, since the calls below may change errno.
  const int flushError = flushed ? 0 : errno;
  // The size is measured at the end of the file, wherever the stream stood; -1 marks a failed
  // measurement and prevents the commit.
  const int64 size = SeekStream64(handle, 0, SEEK_END) >= 0 ? TellStream64(handle) : -1;
  // Closing can still report a write error, so its result counts towards the commit as well.
  const bool closed = std::fclose(handle) == 0;
  const int closeError = closed ? 0 : errno;
  ReleaseOpenFile(cacheid);

  if (commit && remotePath != nullptr && flushed && closed && size >= 0) {
    int64 oldSize = 0;
    // The row handed back, if there is one, has lost its place, so its file is deleted here and
    // its bytes leave the counter.
    CacheEntryHolder displaced(cacheDB, cacheDB->ReplaceFileEntry(remotePath, cacheid, etag, size, type, &oldSize));
    if (displaced) DeleteCachedFile(displaced->cacheid, displaced->size);
    AddToCacheSize(size - oldSize);
    return;
  }

  // Discard path. The size comes from the row, so the counter drops by what was recorded there and
  // not by the bytes just written.
  int64 oldSize = 0;
  {
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntryByID(cacheid));
    if (entry) oldSize = entry->size;
  }
  DeleteCachedFile(cacheid, oldSize);
  cacheDB->RemoveCacheEntry(cacheid);
  // Throws only if a commit was wanted; a caller that gives up a write on purpose gets no error.
  if (commit && remotePath != nullptr) {
    ThrowWriteFailure(flushError != 0 ? flushError : closeError, "Cache file write failed");
  }
}

// Returns null when path has no row, when the remote file has changed, or when the copy cannot be
// opened. The caller then has to fetch the file anew.
FILE* FileCache::OpenCachedFile(const char* path, bool checkModified, int64* cacheid, bool readOnly, CStr* etag) {
  CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(path));
  if (!entry) return nullptr;
  const int interval = expireInterval.load();
  const int64 now = cacheDB->Now();
  // With an interval of 60 and a last check at 1000, the copy is used unchecked up to 1060 and
  // checked from 1061 on. An interval of -1 turns the check off even when the caller asks for it.
  if (checkModified && interval != -1 && entry->lastcheck + interval < now) {
    CStr current = entry->etag;
    if (provider->CheckPathModified(path, false, &current, nullptr)) {
      // The outdated copy goes together with its row, so a later call does not find it again.
      DeleteCachedFile(entry->cacheid, entry->size);
      cacheDB->RemoveCacheEntry(path);
      return nullptr;
    }
    // Lost in a power cut, it only costs one more check.
    BaseDB::DeferredSync checkTime(cacheDB);
    cacheDB->UpdateEntryCheckTime(entry->cacheid, now);
  }
  *cacheid = entry->cacheid;
  if (etag != nullptr) *etag = entry->etag;
  // "r+b" allows writing without truncating the copy; neither mode creates a missing file.
  FILE* handle = FOpenUTF8(GetCachedFilePath(entry->cacheid), readOnly ? "rb" : "r+b");
  // Registered only when the open succeeded, because CloseCachedFile ignores a null handle and
  // would never release the id.
  if (handle != nullptr) AddOpenFile(entry->cacheid);
  return handle;
}

FILE* FileCache::GetReadHandle(const char* path, bool checkModified, int64* cacheid, CStr* etag) {
  return OpenCachedFile(path, checkModified, cacheid, true, etag);
}

void FileCache::CloseCachedFile(FILE* handle, int64 cacheid) {
  if (handle == nullptr) return;
  std::fclose(handle);
  ReleaseOpenFile(cacheid);
}

// ---- Copies ------------------------------------------------------------------------------

void FileCache::DeleteCachedFile(int64 cacheid, int64 size) {
  // Removes the file and its bytes from the counter but not the row, which is the caller's job. A
  // caller whose copy was never counted passes 0.
  const CStr file = GetCachedFilePath(cacheid);
  OV_DEBUG_PRINT(5, "DeleteCachedFile: cacheID=%I64d %s", cacheid, static_cast<const char*>(file));
  UnlinkUTF8(file);
  AddToCacheSize(-size);
}

// Returns 0 or an errno value, ENOENT when path has no row. With moveTo the file leaves the cache
// and is kept under that name; without it the file is deleted.
int FileCache::RemoveCachedFile(const char* path, const char* moveTo) {
  try {
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(path));
    if (!entry) return ENOENT;
    if (moveTo != nullptr && *moveTo != 0) {
      // The copy first: a move refused (the name taken meanwhile) must not
      // leave it without its entry, so that the caller can try another name.
      if (RenameUTF8(GetCachedFilePath(entry->cacheid), moveTo) != 0) return errno;
      cacheDB->RemoveCacheEntry(entry->cacheid);
      // The file still exists but no longer belongs to the cache, so only the counter is adjusted.
      AddToCacheSize(-entry->size);
      return 0;
    }
    cacheDB->RemoveCacheEntry(entry->cacheid);
    DeleteCachedFile(entry->cacheid, entry->size);
    return 0;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void FileCache::RemoveCachedFilesUnderPath(const char* path) {
  try {
    CacheEntryListHolder below(cacheDB, cacheDB->GetCacheEntriesUnderPath(path, kCacheEntryFile));
    if (!below) return;
    for (CacheEntry* e = below->GetFirst(); e != nullptr; e = below->GetNext(e)) {
      cacheDB->RemoveCacheEntry(e->cacheid);
      DeleteCachedFile(e->cacheid, e->size);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void FileCache::RenameCachedFile(const char* oldPath, const char* newPath) {
  // Whatever was cached at newPath goes first so that it cannot compete with the moved row;
  // finding nothing there is fine. The file itself is not renamed, as its name depends on the id
  // alone.
  RemoveCachedFile(newPath, nullptr);
  cacheDB->UpdateCacheEntryPath(oldPath, newPath);
}

void FileCache::CopyCachedFile(const char* source, const char* destination, const CStr* etag) {
  CStr token;
  {
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(source));
    if (!entry) return;
    // Without a token from the caller, the copy takes over that of the source.
    token = etag != nullptr ? *etag : entry->etag;
  }
  int64 inID = 0, outID = 0;
  // Opened without a remote check: the local bytes are what is to be copied, and a check could
  // delete them.
  FILE* in = GetReadHandle(source, false, &inID, nullptr);
  if (in == nullptr) return;
  FILE* out = nullptr;
  try {
    out = GetWriteHandle(&outID);
    char buffer[kCopyBufferBytes];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) {
      if (std::fwrite(buffer, 1, n, out) != n) {
        const int error = errno;
        OV_THROW_FORMAT(xFileWriteFailed, "Cache file write failed (%d): %s", error,
                        static_cast<const char*>(GetSystemErrorText(error)));
      }
    }
    CloseCachedFile(in, inID);
    in = nullptr;
    // CloseWriteHandle closes the handle even when it throws, so out is cleared beforehand;
    // otherwise the catch block would close it a second time.
    FILE* done = out;
    out = nullptr;
    CloseWriteHandle(done, outID, true, destination, &token, kCacheEntryFile);
  } catch (OVException& e) {
    if (in != nullptr) CloseCachedFile(in, inID);
    // Closing without commit removes the half-written file and its incoming row, and destination
    // keeps what it had.
    if (out != nullptr) CloseWriteHandle(out, outID, false, nullptr, nullptr, kCacheEntryFile);
    OV_RETHROW(e);
  }
}

void FileCache::ClearFileCache() {
  // The cache lock first: every deletion below changes the size counter.
  TAutoLock hold(this);
  try {
    {
      CacheEntryListHolder cached(cacheDB, cacheDB->GetCacheEntriesByType(kCacheEntryFile));
      if (cached) {
        for (CacheEntry* e = cached->GetFirst(); e != nullptr; e = cached->GetNext(e))
          DeleteCachedFile(e->cacheid, e->size);
      }
    }
    // The rows go last because the loop above needs their ids to find the files.
    cacheDB->RemoveCacheEntriesByType(kCacheEntryFile);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void FileCache::ExpireFileCache() {
  try {
    // Only rows are touched; the copies stay on disk and the size counter is unchanged.
    cacheDB->ExpireCacheEntriesByType(kCacheEntryFile);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void FileCache::ExpireFileCache(const char* path) {
  try {
    cacheDB->ExpireCacheEntryByType(path, kCacheEntryFile);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void FileCache::CleanupIncomingFiles() {
  try {
    CacheEntryListHolder incoming(cacheDB, cacheDB->GetCacheEntriesByType(kCacheEntryIncoming));
    if (!incoming) return;
    for (CacheEntry* e = incoming->GetFirst(); e != nullptr; e = incoming->GetNext(e)) {
      // Size 0, because Start loads the counter only after this clean-up.
      DeleteCachedFile(e->cacheid, 0);
      cacheDB->RemoveCacheEntry(e->cacheid);
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // Reported and not thrown, so leftovers that cannot be removed do not keep the cache from
    // starting.
    OV_REPORT_ERROR(3, 1, &e, "Error cleaning up incoming files");
  }
}

// Only reports: the result holds full paths, and neither files nor rows are changed. A row of the
// incoming type counts as an owner, so a write in progress is not listed.
std::vector<CStr> FileCache::FindOrphanedCopies() {
  std::vector<CStr> orphans;
  TamberStringArray names(50, 25);
  {
    TFileFinder finder;
    for (TFoundFile* f = finder.FindFirst(cacheDirectory, "cf-*.tmp", false, false); f != nullptr;
         f = finder.FindNext())
      names.Add(f->name);
  }
  for (int i = 0; i < names.GetCount(); ++i) {
    const char* name = *names.GetAt(i);
    // Skips "cf-" and stops at ".tmp". "cf-007.tmp" gives 7, whose proper name is "cf-7.tmp", so
    // the comparison below passes over it.
    const int64 id = std::strtoll(name + 3, nullptr, 10);
    // Only the exact name this cache gives a copy: no sign, no leading zero,
    // no number beyond the id range.
    if (id <= 0 || CStrConcatString(cacheDirectory, name) != GetCachedFilePath(id)) continue;
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntryByID(id));
    // A listing's row shares the ids but holds no copy.
    if (!entry || entry->type == kCacheEntryDirectory) orphans.push_back(GetCachedFilePath(id));
  }
  return orphans;
}

// ---- Size ------------------------------------------------------------------------------------

void FileCache::AddToCacheSize(int64 delta) {
  // Eviction and ClearFileCache arrive here already holding this lock, so it has to be one that
  // the same thread can take again.
  TAutoLock hold(this);
  cacheSize += delta;
}

int64 FileCache::GetCacheSize() {
  TAutoLock hold(this);
  return cacheSize;
}

bool FileCache::HasRoomFor(int64 size) {
  const int64 maximum = maxCacheSize.load();
  // With a limit of 100 and 70 cached, 30 fits and 31 does not. A size of 100 or more is let
  // through, since no eviction could make it fit; a limit of 0 thereby accepts every size.
  return size >= maximum || GetCacheSize() + size <= maximum;
}

// Called for each row of the walk and takes over the entry: it either keeps it in a slot or gives
// it back to the database.
bool FileCache::CollectEvictionCandidate(CacheEntry* entry, void* context) {
  auto* candidates = static_cast<EvictionCandidates*>(context);
  CacheDB* db = candidates->db;
  // An empty copy would free nothing, and an open one must stay.
  if (entry->size == 0 || candidates->cache->IsFileOpen(entry->cacheid)) {
    db->ReleaseCacheEntry(entry);
    return true;
  }
  // The kept candidates stay in order from the first walk on: an entry
  // slides to its place and pushes the ones behind it down a slot; the one
  // pushed past the last slot is let go.
  CacheEntry* moving = entry;
  // With slots last checked at 10 and 30 and an entry at 20, all of similar size, slot 0 stays, 20
  // takes slot 1, and 30 moves on to be added behind them.
  for (int i = 0; i < candidates->count; ++i) {
    if (IsBetterCandidate(moving, candidates->slots[i], candidates->needed)) {
      CacheEntry* displaced = candidates->slots[i];
      candidates->slots[i] = moving;
      moving = displaced;
    }
  }
  if (candidates->count < kEvictionCandidates)
    candidates->slots[candidates->count++] = moving;
  else
    db->ReleaseCacheEntry(moving);
  return true;
}

void FileCache::CheckCacheSize(int64 extra) {
  const int64 maximum = maxCacheSize.load();
  if (maximum == 0) return;
  TAutoLock hold(this);
  // With 90 cached, 20 to come and a limit of 100, 10 must be freed. A result of zero or less
  // means there is room, and EvictCopies then does nothing.
  EvictCopies(cacheSize + extra - maximum);
}

int64 FileCache::ReleaseCopies(int64 bytes) {
  // Not started: there are no copies.
  if (cacheDB == nullptr || bytes <= 0) return 0;
  // EvictCopies takes no lock itself, so its callers hold it for the whole eviction.
  TAutoLock hold(this);
  return EvictCopies(bytes);
}

// Frees at least needed bytes if enough closed copies exist and returns the sum of the recorded
// sizes. Each round walks the rows to pick a limited number of candidates, deletes them in slot
// order until the amount is reached, and walks again if it is not.
int64 FileCache::EvictCopies(int64 needed) {
  int64 freed = 0;
  EvictionCandidates candidates{this, cacheDB, 0, 0, {}};
  try {
    while (needed > freed) {
      // Only the remainder counts, so as space is freed the size that is considered far too large
      // shrinks too.
      candidates.needed = needed - freed;
      cacheDB->ForEachCacheEntryByType(kCacheEntryFile, &FileCache::CollectEvictionCandidate, &candidates);
      // Nothing is left but open or empty copies, so another walk would find no more.
      if (candidates.count == 0) break;
      const int64 before = freed;
      for (int i = 0; i < candidates.count && needed > freed; ++i) {
        const CacheEntry* victim = candidates.slots[i];
        // Opened since it was selected: an open copy is never deleted.
        if (IsFileOpen(victim->cacheid)) continue;
        freed += victim->size;
        OV_DEBUG_PRINT(4, "FC:CheckCacheSize - Removing %s", static_cast<const char*>(victim->path));
        // The entry stays usable after its row is gone, because the slot holds it until
        // ReleaseAll.
        cacheDB->RemoveCacheEntry(victim->cacheid);
        DeleteCachedFile(victim->cacheid, victim->size);
      }
      candidates.ReleaseAll();
      // Every candidate was opened meanwhile: another walk finds them again.
      if (freed == before) break;
    }
  } catch (OVException& e) {
    // The failure may have come during a walk or between deletions, with slots still filled. The
    // caller gets the amount counted so far and no exception.
    candidates.ReleaseAll();
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 1, &e, "Error freeing cache space");
  }
  return freed;
}

// ---- Import of the older layout ----------------------------------------------------------

int FileCache::ExecuteAsyncThread() {
  // Names first: the import renames and deletes in the folder it reads.
  TamberStringArray names(50, 25);
  {
    TFileFinder finder;
    for (TFoundFile* f = finder.FindFirst(cacheDirectory, "*", false, false); f != nullptr; f = finder.FindNext()) {
      if (IsStopRequested()) return 0;
      names.Add(f->name);
    }
  }
  // A stop takes effect between two files. The marker is still there then, so the next Start
  // resumes with the files that remain.
  for (int i = 0; i < names.GetCount() && !IsStopRequested(); ++i) {
    const char* name = *names.GetAt(i);
    const char* extension = ExtensionOf(name);
    if (std::strcmp(extension, "file") == 0)
      ImportOldFile(name, false);
    else if (std::strcmp(extension, "longfile") == 0)
      ImportOldFile(name, true);
  }
  // Only after a complete pass: the long-name import reads the ".namefile" files that this step
  // deletes, and removing the marker ends the import for good.
  if (!IsStopRequested()) DeleteOldLayoutLeftovers();
  return 0;
}

void FileCache::ImportOldFile(const char* name, bool isLongName) {
  const CStr file = CStrConcatString(cacheDirectory, name);
  CStr remotePath;
  if (!isLongName) {
    try {
      int type = -1;
      remotePath = LegacyObjectName::GetPathFromObjectNameStatic(0, name, &type, nullptr);
      // A name that decodes to something other than a file is treated like one that cannot be
      // decoded: the path stays empty and the file is deleted below.
      if (type != LegacyObjectName::kFile) remotePath.Empty();
    } catch (OVException&) {
      remotePath.Empty();
    }
  } else {
    CStr nameFile = file;
    // "ab.longfile" becomes "ab.namefile", the companion file whose first line holds the remote
    // path.
    nameFile.Truncate(nameFile.Len() - static_cast<int>(std::strlen("longfile")));
    nameFile += "namefile";
    if (FILE* in = FOpenUTF8(nameFile, "rb")) {
      char line[kMaxNameFileBytes + 1];
      const size_t n = std::fread(line, 1, kMaxNameFileBytes, in);
      std::fclose(in);
      size_t end = 0;
      while (end < n && line[end] != '\n' && line[end] != '\r' && line[end] != 0) ++end;
      // The length is passed explicitly, so the buffer needs no terminator; the path ends at the
      // first line break, zero byte or end of data.
      remotePath.AppendBytes(line, static_cast<int>(end));
    }
  }
  if (remotePath.IsEmpty()) {
    // Without a remote path the copy can never be found again.
    UnlinkUTF8(file);
    return;
  }
  // These files are left in place for the queue's own import; the later clean-up does not match
  // their extensions either.
  if (remotePath.StartsWith(kQueueImportPrefix)) return;

  try {
    CStr etag;
    int64 remoteTime = 0;
    // The result is not needed: the call serves to fetch the current token and modification time.
    provider->CheckPathModified(remotePath, false, &etag, &remoteTime);
    // The old layout brings no token to compare here, so an exactly equal modification time is the
    // proof that the copy is current.
    if (GetModificationTimeUTF8(file) != remoteTime) {
      UnlinkUTF8(file);
      return;
    }
    const int64 size = GetFileSizeUTF8(file);
    cacheDB->RemoveCacheEntry(remotePath);
    // The row has to exist before the file is moved, because its id makes up the new file name.
    const int64 id = cacheDB->AddFile(remotePath, kCacheEntryFile, cacheDB->Now(), &etag, size);
    if (RenameUTF8(file, GetCachedFilePath(id)) != 0) {
      // Undoes the row, which would otherwise point to a file that is not there.
      cacheDB->RemoveCacheEntry(id);
      UnlinkUTF8(file);
      return;
    }
    // The counter was loaded before the import; it counts these copies too.
    AddToCacheSize(size);
  } catch (OVException& e) {
    OV_REPORT_ERROR(4, 1, &e, "Cache import of %s failed", static_cast<const char*>(remotePath));
    // A copy that could not be imported is dropped.
    UnlinkUTF8(file);
  }
}

void FileCache::DeleteOldLayoutLeftovers() {
  TamberStringArray doomed(50, 25);
  {
    TFileFinder finder;
    for (TFoundFile* f = finder.FindFirst(cacheDirectory, "*", false, false); f != nullptr; f = finder.FindNext()) {
      // ".file" and ".longfile" are not on the list: those still present at this point were left
      // for the queue.
      const char* extension = ExtensionOf(f->name);
      if (std::strcmp(extension, "dir") == 0 || std::strcmp(extension, "longdir") == 0 ||
          std::strcmp(extension, "namefile") == 0 || std::strcmp(f->name, kOldArchiveCleanupLog) == 0)
        doomed.Add(f->name);
    }
  }
  // "0.dir" goes too, so the import runs only once.
  for (int i = 0; i < doomed.GetCount(); ++i) UnlinkUTF8(CStrConcatString(cacheDirectory, *doomed.GetAt(i)));
}

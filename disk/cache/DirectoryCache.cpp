#include "disk/cache/DirectoryCache.h"
#include "disk/cache/DirectoryCacheTiming.h"

#include <pthread.h>

#include <atomic>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/IDirectoryProvider.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "net/TamberOnlineCheck.h"

namespace {

std::atomic<int> flushSettleMilliseconds{DirectoryCache::kFlushSettleMilliseconds};

int ClampInterval(int seconds) {
  if (seconds == DirectoryCache::kNever) return seconds;
  return seconds < DirectoryCache::kMinimumInterval ? DirectoryCache::kMinimumInterval : seconds;
}

}  // namespace

void SetDirectoryFlushSettleMilliseconds(int milliseconds) { flushSettleMilliseconds.store(milliseconds); }

DirectoryCache::DirectoryCache()
    : AsyncThread("DirectoryCache"),
      exceptionSerial(NextExceptionSerial()),
      started(false),
      provider(nullptr),
      cacheDB(nullptr),
      expireInterval(kNever),
      flushInterval(kNever),
      directoryLocks(&HashUInt32, 5) {}

DirectoryCache::~DirectoryCache() { StopAndWait(); }

void DirectoryCache::Start(IDirectoryProvider* provider, CacheDB* cacheDB, int expireInterval, int flushInterval) {
  this->provider = provider;
  this->cacheDB = cacheDB;
  SetExpireIntervals(expireInterval, flushInterval);
  StartAsyncThread(false);
  started = true;
}

void DirectoryCache::SetExpireIntervals(int expire, int flush) {
  expireInterval.store(ClampInterval(expire));
  flushInterval.store(ClampInterval(flush));
}

void DirectoryCache::Stop() {
  if (!started) return;
  StopAndWait();
  if (flushInterval.load() != kNever) FlushDirtyDirectories();
  try {
    WritePendingCheckTimes();
  } catch (OVException& e) {
    // Lost check times only make the next use check again.
    OV_REPORT_ERROR(3, 1, &e, "Failed to write directory check times");
  }
  started = false;
}

// ---- Directory locks ------------------------------------------------------------

DirectoryCache::_DirectoryLock* DirectoryCache::AcquireDirectoryLock(const char* path) {
  _DirectoryLock* lock = directoryLocks.Retain(HashString(path, 0));
  lock->section.lock();
  return lock;
}

void DirectoryCache::ReleaseDirectoryLock(_DirectoryLock* lock) {
  directoryLocks.Release(lock->key, [](_DirectoryLock* held) {
    held->section.unlock();
    // The last hold: the record goes back to the pool and its mutex ends
    // here (the table makes the record afresh for its next key). A lock
    // checker then never takes two directories for one lock.
    if (held->count == 1) pthread_mutex_destroy(held->section.native_handle());
  });
}

DirectoryCache::DirectoryLockHolder::DirectoryLockHolder(DirectoryCache* cache, const char* path)
    : cache(cache), lock(cache->AcquireDirectoryLock(path)) {}

DirectoryCache::DirectoryLockHolder::~DirectoryLockHolder() { cache->ReleaseDirectoryLock(lock); }

// ---- Queries --------------------------------------------------------------------

bool DirectoryCache::IsExpired(const CacheEntry* entry) const {
  const int interval = expireInterval.load();
  return interval != kNever && entry->lastcheck + interval < cacheDB->Now();
}

void DirectoryCache::ApplyPendingCheckTime(CacheEntry* entry) {
  std::lock_guard<std::mutex> hold(pendingLock);
  const auto noted = pendingCheckTimes.find(entry->cacheid);
  if (noted != pendingCheckTimes.end() && noted->second > entry->lastcheck) entry->lastcheck = noted->second;
}

void DirectoryCache::NoteCheckTime(int64 cacheid, int64 lastcheck) {
  std::lock_guard<std::mutex> hold(pendingLock);
  pendingCheckTimes[cacheid] = lastcheck;
}

void DirectoryCache::WritePendingCheckTimes() {
  // The database's lock is taken first and held throughout: an expiry
  // (which takes it too) then comes wholly before or after this write, and
  // never sees its zeros overwritten by older check times.
  TAutoLock hold(cacheDB);
  std::map<int64, int64> times;
  {
    std::lock_guard<std::mutex> pending(pendingLock);
    times.swap(pendingCheckTimes);
  }
  if (times.empty()) return;
  // A check time lost in a power cut costs one more check.
  BaseDB::DeferredSync checkTimes(cacheDB);
  try {
    cacheDB->BeginTransaction();
    try {
      // An id whose entry went meanwhile matches no row.
      for (const auto& [cacheid, lastcheck] : times) cacheDB->UpdateEntryCheckTime(cacheid, lastcheck);
      cacheDB->CommitTransaction();
    } catch (OVException&) {
      cacheDB->RollbackTransaction();
      throw;
    }
  } catch (OVException& e) {
    // Kept for the next write; a check noted since is the later one.
    {
      std::lock_guard<std::mutex> pending(pendingLock);
      for (const auto& noted : times) pendingCheckTimes.insert(noted);
    }
    OV_RETHROW(e);
  }
}

int64 DirectoryCache::GetCacheIDForDirectory(const char* path, DirectoryList** listing) {
  CStr etag;
  if (listing != nullptr) *listing = nullptr;

  CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(path));
  if (entry) ApplyPendingCheckTime(entry.get());
  if (entry && IsExpired(entry.get())) {
    etag = entry->etag;
    if (provider->CheckPathModified(path, true, &etag, nullptr)) {
      // A stale listing that comes back after a power cut is expired and
      // checked again.
      BaseDB::DeferredSync staleListing(cacheDB);
      cacheDB->RemoveCacheEntry(path);
      entry.reset();
    } else {
      NoteCheckTime(entry->cacheid, cacheDB->Now());
    }
  }
  if (entry) return entry->cacheid;

  bool dirty = false;
  DirectoryListHolder fetched(provider->GetNetworkDirectoryListing(path, &etag, &dirty));
  if (!fetched) return 0;
  int64 cacheid = 0;
  if (dirty) {
    // A dirty listing holds changes the store's directory still needs.
    cacheid = cacheDB->AddDirectoryList(path, etag, fetched.get());
    cacheDB->MarkCacheEntryDirty(cacheid, true);
  } else {
    // A copy of what the store says: lost in a power cut, it is fetched
    // again.
    BaseDB::DeferredSync fetchedListing(cacheDB);
    cacheid = cacheDB->AddDirectoryList(path, etag, fetched.get());
  }
  if (listing != nullptr) *listing = fetched.release();
  return cacheid;
}

DirectoryList* DirectoryCache::GetCachedDirectoryListing(const char* path) {
  DirectoryLockHolder lock(this, path);
  try {
    DirectoryList* fresh = nullptr;
    const int64 cacheid = GetCacheIDForDirectory(path, &fresh);
    if (fresh != nullptr) return fresh;
    if (cacheid == 0) return nullptr;
    return cacheDB->GetDatabaseDirectoryListing(cacheid, path);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

DirectoryEntry* DirectoryCache::GetCachedDirectoryEntry(const char* directoryPath, const char* name) {
  DirectoryLockHolder lock(this, directoryPath);
  try {
    const int64 cacheid = GetCacheIDForDirectory(directoryPath, nullptr);
    if (cacheid == 0) return nullptr;
    return cacheDB->GetDatabaseDirectoryEntry(cacheid, name, directoryPath);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Changes made locally ---------------------------------------------------------

void DirectoryCache::ModifyCachedDirectoryEntry(const char* directoryPath, const DirectoryEntry* entry,
                                                const char* removedName) {
  DirectoryLockHolder lock(this, directoryPath);
  try {
    const int64 cacheid = GetCacheIDForDirectory(directoryPath, nullptr);
    if (cacheid == 0) return;
    // The parent's listing shows the directory as changed now; its lock is
    // not taken (a parent and a child may be changed from either side). Its
    // id is found first: finding it may list the parent from the network,
    // which must not happen while the database is held.
    CStr parent, leaf;
    int64 parentid = 0;
    if (SplitAtLast(directoryPath, parent, leaf, '/')) parentid = GetCacheIDForDirectory(parent, nullptr);

    // One transaction: a change of a listing costs one commit, not four.
    TAutoLock hold(cacheDB);
    cacheDB->BeginTransaction();
    try {
      if (entry != nullptr) cacheDB->AddUpdateDirectoryEntry(cacheid, entry);
      if (removedName != nullptr) cacheDB->RemoveDirectoryEntry(cacheid, removedName);
      cacheDB->MarkCacheEntryDirty(cacheid, true);
      if (parentid != 0) {
        cacheDB->UpdateDirectoryEntryModifiedTime(parentid, leaf, cacheDB->Now());
        cacheDB->MarkCacheEntryDirty(parentid, true);
      }
      cacheDB->CommitTransaction();
    } catch (OVException&) {
      cacheDB->RollbackTransaction();
      throw;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DirectoryCache::UpdateCachedDirectoryEntry(const char* directoryPath, const DirectoryEntry* entry) {
  ModifyCachedDirectoryEntry(directoryPath, entry, nullptr);
}

void DirectoryCache::RemoveCachedDirectoryEntry(const char* directoryPath, const char* name) {
  ModifyCachedDirectoryEntry(directoryPath, nullptr, name);
}

int64 DirectoryCache::AddNewCachedDirectory(const char* path, const CStr& etag) {
  DirectoryLockHolder lock(this, path);
  try {
    cacheDB->RemoveCacheEntry(path);
    return cacheDB->AddDirectoryList(path, etag, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DirectoryCache::RemoveCachedDirectory(const char* path) {
  DirectoryLockHolder lock(this, path);
  try {
    cacheDB->RemoveCacheEntry(path);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DirectoryCache::DeleteCachedDirectoryAndSubdirectories(const char* path) {
  try {
    RemoveCachedDirectory(path);
    CacheEntryListHolder below(cacheDB, cacheDB->GetCacheEntriesUnderPath(path, kCacheEntryDirectory));
    if (!below) return;
    for (CacheEntry* e = below->GetFirst(); e != nullptr; e = below->GetNext(e)) cacheDB->RemoveCacheEntry(e->cacheid);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DirectoryCache::RenamePath(const char* oldPath, const char* newPath, const CStr& etag) {
  DirectoryLockHolder lock(this, oldPath);
  try {
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(oldPath));
    if (entry) {
      cacheDB->RemoveCacheEntry(newPath);
      entry->path = newPath;
      entry->etag = etag;
      entry->lastcheck = cacheDB->Now();
      cacheDB->UpdateCacheEntry(entry.get());
    }
    cacheDB->RenamePath(oldPath, newPath);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DirectoryCache::UpdateCachedDirectoryEtag(const char* path, const CStr& etag) {
  try {
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(path));
    if (!entry) return;
    entry->etag = etag;
    entry->lastcheck = cacheDB->Now();
    cacheDB->UpdateCacheEntry(entry.get());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DirectoryCache::ClearDirtyFlag(const char* path, bool updateCheckTime, const CStr* etag) {
  DirectoryLockHolder lock(this, path);
  try {
    CacheEntryHolder entry(cacheDB, cacheDB->GetCacheEntry(path));
    if (!entry || !entry->dirty) return;
    entry->dirty = false;
    if (etag != nullptr) entry->etag = *etag;
    if (updateCheckTime) entry->lastcheck = cacheDB->Now();
    cacheDB->UpdateCacheEntry(entry.get());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Whole cache ----------------------------------------------------------------------

void DirectoryCache::ExpireDirectoryCache() {
  // A noted time must not outlive the expiry that follows it.
  TAutoLock hold(cacheDB);
  {
    std::lock_guard<std::mutex> pending(pendingLock);
    pendingCheckTimes.clear();
  }
  cacheDB->ExpireCacheEntriesByType(kCacheEntryDirectory);
}

void DirectoryCache::ClearDirectoryCache() {
  TAutoLock hold(cacheDB);
  {
    std::lock_guard<std::mutex> pending(pendingLock);
    pendingCheckTimes.clear();
  }
  cacheDB->RemoveCacheEntriesByType(kCacheEntryDirectory);
}

bool DirectoryCache::FlushOneDirectory(const CacheEntry* listed) {
  DirectoryLockHolder lock(this, listed->path);
  CacheEntryHolder current(cacheDB, cacheDB->GetCacheEntryByID(listed->cacheid));
  if (!current) {
    OV_DEBUG_PRINT(4, "FlushDirtyDirectories: %s no longer in cache", static_cast<const char*>(listed->path));
    return false;
  }
  if (!current->dirty) {
    OV_DEBUG_PRINT(4, "FlushDirtyDirectories: %s no longer dirty", static_cast<const char*>(listed->path));
    return false;
  }
  // A listing that changed remotely is stale and dropped; the directory is
  // written all the same, so that others see this side's change.
  CStr etag = current->etag;
  if (provider->CheckPathModified(current->path, true, &etag, nullptr)) cacheDB->RemoveCacheEntry(current->cacheid);
  OV_DEBUG_PRINT(4, "FlushDirtyDirectories: Flushing %s", static_cast<const char*>(current->path));
  CStr newEtag;
  provider->FlushDirtyDirectory(current->path, &newEtag);
  ClearDirtyFlag(current->path, true, &newEtag);
  return true;
}

void DirectoryCache::FlushDirtyDirectories() {
  CacheEntryListHolder dirty(cacheDB, nullptr);
  try {
    dirty.reset(cacheDB->GetDirtyCacheEntries(kCacheEntryDirectory));
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Failed to get dirty directory list");
    return;
  }
  if (!dirty) return;

  TamberStringArray flushed(50, 25);
  int failures = 0;
  for (CacheEntry* entry = dirty->GetFirst(); entry != nullptr; entry = dirty->GetNext(entry)) {
    try {
      if (FlushOneDirectory(entry)) flushed.Add(entry->path);
    } catch (OVException& e) {
      ++failures;
      e.SetExceptionActivityID(exceptionSerial);
      OV_REPORT_ERROR(3, 1, &e, "Failed to touch directory file %s (will retry)", static_cast<const char*>(entry->path));
      // Offline, every further directory would fail the same way.
      if (e.IsRetryable() && !TamberOnlineCheck::Instance().IsOnline(nullptr)) {
        dirty->EndIteration();
        break;
      }
    }
  }

  SleepUnlessStopping(flushSettleMilliseconds.load());
  flushObservers.NotifyObservers(flushed);
  if (failures == 0) SendClearExceptionEvent(static_cast<unsigned int>(exceptionSerial));
}

int DirectoryCache::ExecuteAsyncThread() {
  int64 last = cacheDB->Now();
  while (!IsStopRequested()) {
    const int64 now = cacheDB->Now();
    const int interval = flushInterval.load();
    if (interval != kNever && now - last > interval && TamberOnlineCheck::Instance().CheckOnline(true, nullptr)) {
      FlushDirtyDirectories();
      last = now;
    }
    try {
      WritePendingCheckTimes();
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Failed to write directory check times (will retry)");
    }
    SleepUnlessStopping(kThreadWakeMilliseconds);
  }
  return 0;
}

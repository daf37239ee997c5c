// DirectoryCache: the listings of an online disk's directories, kept in its
// cache database so that listings and single entries are answered locally.
//
// A cached listing is compared with the remote side (one version-token check
// through the disk's IDirectoryProvider) only when it is older than the
// expiry interval, and reloaded only when it changed. The time of a check
// that found the listing unchanged counts at once but reaches the database
// with the others of the same second, in one commit: a check per folder of a
// large tree would otherwise wait on one disk sync each, in line. Listings changed
// locally are marked dirty; the "DirectoryCache" thread writes dirty
// directories back to the online disk (FlushDirtyDirectory of the provider)
// at most once per flush interval and only while the program is online, and
// after each flush pass tells its observers which directories it wrote.
//
// Thread rule: every operation may be called from any thread. Work on one
// directory is serialised by a lock on the hash of its path; lock order is
// directory lock, then the database lock. Observers are called on the thread
// that runs the flush pass.
//
// Failures: queries and changes pass database and provider failures
// (OVException) to the caller with their location added; the flush pass
// never throws.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "disk/cache/CacheDB.h"
#include "disk/cache/CountedRecordTable.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TObservable.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/threads/AsyncThread.h"

class DirectoryEntry;
class DirectoryList;
class IDirectoryProvider;

// The flushed-directory notification: each observer gets its own heap copy
// of the list of paths written by one pass, with the context it registered.
using FlushedDirectoriesObserver = IObserver<TamberStringArray, void*>;

class DirectoryCache : public AsyncThread {
 public:
  // Smallest expiry and flush interval in seconds; -1 means never.
  static constexpr int kMinimumInterval = 5;
  static constexpr int kNever = -1;
  // Pause of the thread between its looks at the clock.
  static constexpr int kThreadWakeMilliseconds = 1000;
  // Pause after a flush pass before observers hear of it, so that what they
  // read back already sees the directories written.
  static constexpr int kFlushSettleMilliseconds = 5000;

  DirectoryCache();
  // Stops and joins the thread (no final flush: that is Stop's).
  ~DirectoryCache() override;

  // Binds provider and database (neither owned; both outlive the cache),
  // sets the intervals and starts the thread. Owner only.
  void Start(IDirectoryProvider* provider, CacheDB* cacheDB, int expireInterval, int flushInterval);
  // Values below 5 other than -1 become 5. Any thread.
  void SetExpireIntervals(int expireInterval, int flushInterval);
  // Stops and joins the thread, then, unless the flush interval is -1, runs
  // one last flush pass. Owner only.
  void Stop();

  int GetExpireInterval() const { return expireInterval.load(); }
  int GetFlushInterval() const { return flushInterval.load(); }
  // The serial number that tags this cache's flush failures.
  int GetExceptionSerial() const { return exceptionSerial; }

  // ---- Queries (the caller owns the result) ------------------------------

  // The listing of path, or null when the directory does not exist
  // remotely. A listing just read from the network is returned as it came.
  DirectoryList* GetCachedDirectoryListing(const char* path);
  // One entry of directoryPath, or null.
  DirectoryEntry* GetCachedDirectoryEntry(const char* directoryPath, const char* name);

  // ---- Changes made locally ------------------------------------------------

  // Adds or replaces entry (entry may be null) and removes removedName (may
  // be null) in the listing of directoryPath, marks it dirty, and stamps the
  // directory's own entry in its parent's listing with now. A directory that
  // does not exist remotely is left alone. The caller keeps entry.
  void ModifyCachedDirectoryEntry(const char* directoryPath, const DirectoryEntry* entry, const char* removedName);
  void UpdateCachedDirectoryEntry(const char* directoryPath, const DirectoryEntry* entry);
  void RemoveCachedDirectoryEntry(const char* directoryPath, const char* name);
  // Caches a new directory as empty with the token of its directory object;
  // returns its cache id.
  int64 AddNewCachedDirectory(const char* path, const CStr& etag);
  void RemoveCachedDirectory(const char* path);
  // The directory and every cached directory below it.
  void DeleteCachedDirectoryAndSubdirectories(const char* path);
  // Moves the cached listing of oldPath (dropping one at newPath first) and
  // of every directory below it; the moved entry takes etag, checked now.
  void RenamePath(const char* oldPath, const char* newPath, const CStr& etag);
  // Sets the token and check time of a cached directory. Takes no directory
  // lock.
  void UpdateCachedDirectoryEtag(const char* path, const CStr& etag);
  // Clears a dirty directory's flag; takes etag when given (null: keeps the
  // token) and the check time now when asked.
  void ClearDirtyFlag(const char* path, bool updateCheckTime, const CStr* etag);

  // ---- Whole cache -----------------------------------------------------------

  // Every cached listing is checked against the remote side at its next use.
  void ExpireDirectoryCache();
  // Drops every cached listing.
  void ClearDirectoryCache();
  // Writes every dirty directory through the provider; see the file
  // comment. Never throws.
  void FlushDirtyDirectories();
  // Writes the check times noted since the last write, in one transaction.
  // The thread does it every second, Stop once more. Throws the database's
  // failures; the times then stay noted.
  void WritePendingCheckTimes();

  // Registration of flushed-directory observers (not owned).
  void AddObserver(FlushedDirectoriesObserver* observer, void* context) { flushObservers.AddObserver(observer, context); }
  void RemoveObserver(FlushedDirectoriesObserver* observer) { flushObservers.RemoveObserver(observer); }

 protected:
  int ExecuteAsyncThread() override;

 private:
  // One lock per path hash; exists while a thread holds or waits for it.
  struct _DirectoryLock : TamberListLinks<_DirectoryLock> {
    uint32 key = 0;    // HashString of the path
    uint32 count = 0;  // threads holding or waiting for the lock
    std::recursive_mutex section;
    uint32 GetKey() const { return key; }
  };
  // Holds the lock of one directory for its scope.
  class DirectoryLockHolder {
   public:
    DirectoryLockHolder(DirectoryCache* cache, const char* path);
    ~DirectoryLockHolder();
    DirectoryLockHolder(const DirectoryLockHolder&) = delete;
    DirectoryLockHolder& operator=(const DirectoryLockHolder&) = delete;

   private:
    DirectoryCache* cache;
    _DirectoryLock* lock;
  };

  _DirectoryLock* AcquireDirectoryLock(const char* path);
  void ReleaseDirectoryLock(_DirectoryLock* lock);

  // The cache id of path's listing (fetching and storing it from the network
  // when it is missing, or expired and changed), or 0 when the directory
  // does not exist remotely. A listing read from the network goes to
  // *listing when asked for, else it is deleted. Call with the directory
  // lock held.
  int64 GetCacheIDForDirectory(const char* path, DirectoryList** listing);
  bool IsExpired(const CacheEntry* entry) const;
  // The later of entry's check time and the one noted for it.
  void ApplyPendingCheckTime(CacheEntry* entry);
  void NoteCheckTime(int64 cacheid, int64 lastcheck);
  // One directory of a flush pass, under its lock; true when it was
  // written.
  bool FlushOneDirectory(const CacheEntry* entry);

  const int exceptionSerial;
  bool started;
  IDirectoryProvider* provider;
  CacheDB* cacheDB;
  std::atomic<int> expireInterval;
  std::atomic<int> flushInterval;
  CountedRecordTable<_DirectoryLock, uint32, 5> directoryLocks;
  // Check times not yet in the database, by cache id. Taken alone, never
  // while waiting for the database.
  std::mutex pendingLock;
  std::map<int64, int64> pendingCheckTimes;
  TObservable<TamberStringArray, void*> flushObservers;
};

// FileCache: local copies of an online disk's files in the disk's cache
// folder: copies of files read, copies being written, and copies the
// offline queue has accepted and not yet uploaded. The copy of cache entry N
// is the file "cf-N.tmp" in the cache folder.
//
// The cache hands out stdio handles, counts open handles per copy so that an
// open copy is never evicted, and keeps the total size of the cached copies
// (type 0 entries) under a maximum by evicting the copies whose last check
// against the remote side lies furthest back. When the older cache layout's
// marker "0.dir" is found at start, the "FileCache" thread imports that
// layout's copies once.
//
// Thread rule: every operation may be called from any thread. The cache
// lock (the object itself) guards the size counter and the whole of an
// eviction; each bucket of the open-file table has its own lock. Lock
// order: cache lock, then the database lock, then a bucket lock.
//
// Failures (OVException): 15 "xFileOpenFailed" when a copy cannot be
// created, 16 "xFileWriteFailed" when a copy cannot be written, 89
// "xAssertFailed" "NULL != ofp" for releasing a copy that is not open, and
// the database's failures with the operation's location added. Eviction and
// clean-up failures are reported and never thrown.
#pragma once

#include <atomic>
#include <cstdio>
#include <vector>

#include "disk/cache/CacheDB.h"
#include "disk/cache/CountedRecordTable.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/TamberLock.h"

class IDirectoryProvider;

class FileCache : public TFastMutex, public AsyncThread {
 public:
  // Size of the pieces a copy between cached files moves.
  static constexpr int kCopyBufferBytes = 4096;
  // Most candidates one eviction walk keeps.
  static constexpr int kEvictionCandidates = 20;
  // Marker of the older cache layout in the cache folder.
  static constexpr const char* kOldLayoutMarker = "0.dir";

  FileCache();
  // Stops and joins the import thread.
  ~FileCache() override;

  // Binds provider and database (not owned; both outlive the cache), the
  // cache folder (a '/' is added when missing), the expiry interval in
  // seconds (-1: never) and the maximum size in bytes (0: unlimited);
  // deletes the incoming copies of an earlier run, loads the size counter
  // and, when the older layout's marker exists, starts the import thread.
  // Owner only; database failures are thrown.
  void Start(IDirectoryProvider* provider, CacheDB* cacheDB, const char* cacheDirectory, int expireInterval,
             int64 maxCacheBytes);
  void SetExpireInterval(int seconds) { expireInterval.store(seconds); }
  // Stores the maximum, then evicts down to it.
  void SetMaxCacheSize(int64 bytes);
  // Stops and joins the import thread. Owner only.
  void Stop();

  // ---- Handles ---------------------------------------------------------------

  // A new incoming copy (type 2 entry with a random placeholder path),
  // opened "wb" and counted open; *cacheid receives its id. A plain file
  // already holding the copy's name is never replaced: the entry moves on
  // to the next id. Throws 15 "Path: %s Error: %s (%d)" when it cannot be created
  // (the entry stays until the next start).
  FILE* GetWriteHandle(int64* cacheid);
  // Closes a write handle (null: nothing). With commit and a remote path
  // the copy becomes the path's entry of the given type (replacing and
  // deleting an older copy of the path); otherwise copy and entry are
  // discarded.
  void CloseWriteHandle(FILE* handle, int64 cacheid, bool commit, const char* remotePath, const CStr* etag, int type);
  // The cached copy of path opened "rb" (readOnly) or "r+b" and counted
  // open, or null when there is none. With checkModified an expired copy is
  // checked against the remote side first; one that changed is deleted and
  // null returned. *etag (when given) receives the entry's token.
  FILE* OpenCachedFile(const char* path, bool checkModified, int64* cacheid, bool readOnly, CStr* etag);
  FILE* GetReadHandle(const char* path, bool checkModified, int64* cacheid, CStr* etag);
  // Closes a handle of OpenCachedFile (null: nothing).
  void CloseCachedFile(FILE* handle, int64 cacheid);
  void AddOpenFile(int64 cacheid);
  // Throws 89 "NULL != ofp" when the copy is not open.
  void ReleaseOpenFile(int64 cacheid);
  bool IsFileOpen(int64 cacheid);

  // ---- Copies ------------------------------------------------------------------

  // The file name of the copy of cacheid.
  CStr GetCachedFilePath(int64 cacheid) const;
  // The cache folder, with its final '/'.
  const CStr& GetCacheDirectory() const { return cacheDirectory; }
  // Throws 16 "<what> (<error>): <text>" for a copy that could not be
  // written; when the volume is full (ENOSPC, EDQUOT) it carries 165
  // xLowDiskSpace inside, so that callers can tell the user so.
  [[noreturn]] static void ThrowWriteFailure(int error, const char* what);
  // Deletes the copy and subtracts size from the counter; the database entry
  // is not touched.
  void DeleteCachedFile(int64 cacheid, int64 size);
  // Removes the entry of path and deletes its copy. With moveTo (not empty)
  // the copy is renamed there instead, never over an existing file, and the
  // entry goes only once the copy is there. 0, or the errno of the failed
  // move (ENOENT: path has no entry); entry and copy then stay as they were.
  int RemoveCachedFile(const char* path, const char* moveTo);
  // Removes every cached copy (type 0) below path.
  void RemoveCachedFilesUnderPath(const char* path);
  // The copy of oldPath becomes the copy of newPath (dropping newPath's).
  void RenameCachedFile(const char* oldPath, const char* newPath);
  // A new cached copy of destination with the bytes of source's copy; etag
  // null takes source's token. Nothing when source has no copy. Throws 16
  // "Cache file write failed (%d): %s".
  void CopyCachedFile(const char* source, const char* destination, const CStr* etag);
  // Deletes every cached copy (type 0).
  void ClearFileCache();
  // Makes every cached copy (of path) be checked at its next use.
  void ExpireFileCache();
  void ExpireFileCache(const char* path);
  // Deletes the incoming copies (type 2) of an earlier run.
  void CleanupIncomingFiles();
  // The files of the cache folder named as copies ("cf-N.tmp") that no
  // entry holds: left by a cache database set aside as damaged, or by a
  // stop between an entry's removal and its copy's deletion. They may hold
  // unsent queued data; nothing is changed here. Throws the database's
  // failures.
  std::vector<CStr> FindOrphanedCopies();

  // ---- Size --------------------------------------------------------------------

  void AddToCacheSize(int64 delta);
  int64 GetCacheSize();
  int64 GetMaxCacheSize() const { return maxCacheSize.load(); }
  // True when size is at least the maximum (such a copy is let in and
  // evicted later) or fits beside the cached copies; always with maximum 0.
  bool HasRoomFor(int64 size);
  // Evicts unopened cached copies until extra more bytes fit, or no
  // candidate is left. Never throws.
  void CheckCacheSize(int64 extra);
  // Evicts unopened cached copies (of files the store already holds) until
  // bytes are freed or none is left, whatever the maximum: the volume the
  // cache lies on has no room for a write. Returns the bytes freed. Never
  // throws.
  int64 ReleaseCopies(int64 bytes);

 protected:
  // The one-time import of the older layout.
  int ExecuteAsyncThread() override;

 private:
  struct _OpenFileCount : TamberListLinks<_OpenFileCount> {
    int64 key = 0;     // the cache id
    uint32 count = 0;  // open handles
    int64 GetKey() const { return key; }
  };

  // Deletes unopened cached copies, those checked longest ago first, until
  // needed bytes are freed or none is left; the caller holds the cache
  // lock. Returns the bytes freed.
  int64 EvictCopies(int64 needed);
  // Fills the eviction candidates from one walk of the cached copies.
  static bool CollectEvictionCandidate(CacheEntry* entry, void* context);
  // Imports one file of the older layout (name: its file name).
  void ImportOldFile(const char* name, bool isLongName);
  void DeleteOldLayoutLeftovers();

  IDirectoryProvider* provider;
  CacheDB* cacheDB;
  std::atomic<int> expireInterval;
  std::atomic<int64> maxCacheSize;
  int64 cacheSize;  // under the cache lock
  CStr cacheDirectory;
  CountedRecordTable<_OpenFileCount, int64, 10> openFiles;
};

// CacheDB: "cache.db", the SQLite database every online disk keeps in its
// local cache folder: which remote paths have local copies (cache entries),
// the cached listings of directories (directory entries), a few key/value
// settings of the disk, and the offline queue's operations.
//
// Schema version 1 (PRAGMA user_version), the only one:
//   cacheentries (cacheid, path, type, lastcheck, etag, size, dirty)
//   direntries (parentid, filename, size, blksize, modtime, isdir,
//               attributes, marker)
//   keyvalues (key, value)
//   queuedoperations (operationid, optype, path, srcpath, filesize,
//                     attributes, attrset)
// Etags and attribute strings are stored with their byte length, so NUL bytes
// survive. Paths are compared byte for byte, and no character of a path acts
// as a pattern when entries below a path are selected or renamed.
//
// Thread rule: every public operation takes the database lock for its whole
// run and is safe from any thread (the directory cache thread, the file cache
// thread, the offline queue thread and every user of the disk). Returned
// entries, lists and listings are the caller's.
//
// Durability: the file keeps a write-ahead log while open and every commit
// syncs it, except the commits of cache entries and listings that a thread
// makes inside a BaseDB::DeferredSync scope of this database; the settings
// sync always, and so do the offline queue's rows unless the queue asks
// otherwise (mustSync false inside such a scope): the queue then takes them
// to the disk itself a moment later with BaseDB::SyncLog, many at once.
//
// Failures: every statement failure reaches the caller as 103
// "xDatabaseCorrupt" (the file is damaged), 127 "xDatabaseCantOpen" or 83
// "xDatabaseFailure", with the operation's name in the message; a failed
// operation leaves nothing of itself in the database. A damaged file is set
// aside under a new name beside it and kept, its log with it (queued work in
// them is never deleted); from then on every operation of this object fails with the same
// error until it is closed, and the next Open starts an empty database.
#pragma once

#include <type_traits>

#include "disk/cache/BaseDB.h"
#include "disk/cache/QueuedOperation.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

class DirectoryEntry;
class DirectoryList;

// Types of cache entries.
enum CacheEntryType : int {
  kCacheEntryFile = 0,       // a cached copy of a remote file
  kCacheEntryDirectory = 1,  // a cached directory listing
  kCacheEntryIncoming = 2,   // a copy still being written
  kCacheEntryQueued = 3,     // a copy the offline queue has yet to upload
};

// One cacheentries row in memory. Records come from the database's pool and
// go back with ReleaseCacheEntry or ReleaseCacheEntryList.
struct CacheEntry : TamberListLinks<CacheEntry> {
  int64 cacheid = 0;
  CStr path;
  CStr etag;  // any bytes
  int64 lastcheck = 0;  // Unix seconds of the last check; 0: expired
  int type = 0;
  bool dirty = false;
  int64 size = 0;
};

using CacheEntryList = TamberList<CacheEntry, TNullMutex>;

class CacheDB : public BaseDB {
 public:
  using NowFunction = int64 (*)();
  // Called for every row of ForEachCacheEntryByType; owns entry (keeps or
  // releases it); returns false to stop.
  using CacheEntryCallback = bool (*)(CacheEntry* entry, void* context);

  CacheDB();
  ~CacheDB() override;

  void RegisterSQLStatements() override;
  void SetPragmas() override;
  // Creates the schema. A file that is not a database, or is damaged, is set
  // aside and fails Open with 103 "xDatabaseCorrupt".
  void CreateDatabaseTables() override;

  // The clock of every "now" the database and the caches on it write
  // (Unix seconds). Tests move it.
  void SetClock(NowFunction now);
  int64 Now() const;

  // ---- Cache entries ------------------------------------------------------

  // The entry of path (by id), or null.
  CacheEntry* GetCacheEntry(const char* path);
  CacheEntry* GetCacheEntryByID(int64 cacheid);
  // Every entry of the type; every dirty one; every one of the type strictly
  // below path (path + "/" and more). Null, not an empty list, when there is
  // none.
  CacheEntryList* GetCacheEntriesByType(int type);
  CacheEntryList* GetDirtyCacheEntries(int type);
  CacheEntryList* GetCacheEntriesUnderPath(const char* path, int type);
  // Hands every entry of the type to callback (see CacheEntryCallback), with
  // the lock held.
  void ForEachCacheEntryByType(int type, CacheEntryCallback callback, void* context);
  // Sum of the sizes of the type's entries; 0 when there is none.
  int64 GetTotalSizeByType(int type);

  void UpdateEntryCheckTime(int64 cacheid, int64 lastcheck);
  // lastcheck 0 for every entry of the type; for the entry of path when it
  // has the type.
  void ExpireCacheEntriesByType(int type);
  void ExpireCacheEntryByType(const char* path, int type);
  // Removes every entry of the type; for directories also every directory
  // entry of every listing.
  void RemoveCacheEntriesByType(int type);
  void MarkCacheEntryDirty(int64 cacheid, bool dirty);
  // Moves the entry of oldpath to newpath, replacing an entry there.
  void UpdateCacheEntryPath(const char* oldpath, const char* newpath);

  // Adds an entry (not dirty; etag "" when null) and returns its new id. A
  // path that already has an entry fails (83).
  int64 AddFile(const char* path, int type, int64 lastcheck, const CStr* etag, int64 size);
  // Writes every field of entry to its row.
  void UpdateCacheEntry(const CacheEntry* entry);
  // Makes the entry cacheid (a finished incoming copy) the entry of path:
  // type, lastcheck now, etag ("" when null), size, not dirty. *oldSize
  // receives the size cacheid had before. Returns the entry that held path
  // before (its row is gone; the caller deletes its copy and releases it),
  // or null.
  CacheEntry* ReplaceFileEntry(const char* path, int64 cacheid, const CStr* etag, int64 size, int type,
                               int64* oldSize);
  // Removes an entry and its directory entries; nothing when there is none.
  void RemoveCacheEntry(const char* path);
  void RemoveCacheEntry(int64 cacheid);
  // Moves every entry below oldpath below newpath, replacing entries there;
  // the entry of oldpath itself is not changed.
  void RenamePath(const char* oldpath, const char* newpath);

  // ---- Directory listings -------------------------------------------------

  // Replaces the cached listing of path with listing (null: an empty one),
  // token etag, checked now; returns the new id. Written in one
  // transaction: a failure leaves no part of the new listing.
  int64 AddDirectoryList(const char* path, const CStr& etag, const DirectoryList* listing);
  // Adds or replaces the row of the entry's file name in listing cacheid.
  void AddUpdateDirectoryEntry(int64 cacheid, const DirectoryEntry* entry);
  void UpdateDirectoryEntryModifiedTime(int64 cacheid, const char* filename, int64 modtime);
  void RemoveDirectoryEntry(int64 cacheid, const char* filename);
  // A new listing (the caller's) of listing cacheid, in byte order of file
  // name, with paths directoryPath + "/" + name. Throws 13
  // "xInvalidFilename" "File path too long: %s/%s" for a path of 1024 bytes
  // or more.
  DirectoryList* GetDatabaseDirectoryListing(int64 cacheid, const char* directoryPath);
  // A new heap entry (the caller's) of one name of listing cacheid, or null.
  DirectoryEntry* GetDatabaseDirectoryEntry(int64 cacheid, const char* filename, const char* directoryPath);

  // ---- Key/value settings -------------------------------------------------

  void AddUpdateKeyValue(const char* key, const char* value);
  // True when the key exists (value = its text, "" when NULL).
  bool GetKeyValue(const char* key, CStr& value);

  // ---- Offline queue --------------------------------------------------------

  // Appends one record per stored operation, in queue order, taken from
  // pool and filled completely.
  void GetQueuedOperations(QueuedOperationList& list, QueuedOperationPool& pool);
  // Stores the record; its new operationID is set and returned. mustSync
  // false (here and below): the commit does not wait for the disk when the
  // calling thread defers this database's syncs; the caller flushes it
  // later (SyncLog) or its loss in a power cut loses no data.
  int64 AddQueuedOperation(QueuedOperation* record, bool mustSync = true);
  void DeleteQueuedOperation(int64 operationid, bool mustSync = true);
  void UpdateQueuedOperationAttributes(int64 operationid, const CStr& attributes, bool attrset);
  // A queued write takes another local copy, size and attributes in its
  // place in the queue (a later write of the same file that replaces it).
  void UpdateQueuedWrite(int64 operationid, const char* srcpath, int64 filesize, const CStr& attributes,
                         bool attrset, bool mustSync = true);

  // ---- Pool -----------------------------------------------------------------

  // Null is ignored.
  void ReleaseCacheEntry(CacheEntry* entry);
  void ReleaseCacheEntryList(CacheEntryList* list);

 private:
  bool StepWithErrorHandling(SqlStatement& statement, const char* operation);
  [[noreturn]] void HandleSqliteError(const char* operation);
  // Renames the damaged file to the first free name "<path>.corrupt",
  // "<path>.corrupt.1", ..., and its write-ahead log (and shared-memory
  // file) beside it to that name with "-wal" ("-shm"); all are kept.
  void SetAsideDamagedFile();

  CacheEntry* NewCacheEntry();
  CacheEntry* ReadCacheEntryRow(SqlStatement& row);
  // Runs a prepared entry query; null when it gives no rows.
  CacheEntryList* GetCacheEntriesFromStmt(SqlStatement& statement);
  CacheEntry* GetSingleCacheEntry(SqlStatement& statement, const char* operation);
  // One directory entry from a direntries row, made in list (or on the heap
  // when list is null).
  DirectoryEntry* GetDirectoryEntryFromRow(SqlStatement& row, DirectoryList* list, const char* directoryPath,
                                           int directoryPathLength);

  // Internal: the caller holds the lock.
  int64 GetCacheIDFromPath(const char* path);
  void RemoveCacheEntryByID(int64 cacheid);
  void InternalRemoveCacheEntry(const char* path, int64 cacheid);
  void InsertCacheEntry(const char* path, int type, int64 lastcheck, const CStr& etag, int64 size,
                        const char* operation);
  void WriteCacheEntry(int64 cacheid, const char* path, int type, int64 lastcheck, const CStr& etag, int64 size,
                       bool dirty, const char* operation);
  // Runs one statement that returns no rows. Outside a transaction it
  // commits by itself: then it syncs unless the calling thread defers this
  // database's syncs (BaseDB::DeferredSync) and mustSync is false. The
  // offline queue's rows and the settings always sync: losing them loses
  // work or configuration.
  void Execute(SqlStatement& statement, const char* operation, bool mustSync = false);
  bool KeepsLogAtClose() const override { return damaged; }

  TamberLASPool<CacheEntry, TFastMutex> entryPool;
  std::atomic<NowFunction> clock;
  // Set once the file was found damaged and set aside; cleared by Open.
  bool damaged;
  int damagedCode;
};

// Owns one pooled entry (or a list of them) for a scope and gives it back to
// the database's pool at its end.
template <class T>
class CacheDBRecordHolder {
 public:
  CacheDBRecordHolder(CacheDB* db, T* record) : db_(db), record_(record) {}
  ~CacheDBRecordHolder() { Give(record_); }
  CacheDBRecordHolder(const CacheDBRecordHolder&) = delete;
  CacheDBRecordHolder& operator=(const CacheDBRecordHolder&) = delete;

  T* get() const { return record_; }
  T* operator->() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }
  // Gives the held record back and holds record instead.
  void reset(T* record = nullptr) {
    Give(record_);
    record_ = record;
  }
  // The caller owns the record from now on.
  T* release() {
    T* record = record_;
    record_ = nullptr;
    return record;
  }

 private:
  void Give(T* record) {
    if constexpr (std::is_same_v<T, CacheEntryList>)
      db_->ReleaseCacheEntryList(record);
    else
      db_->ReleaseCacheEntry(record);
  }

  CacheDB* db_;
  T* record_;
};

using CacheEntryHolder = CacheDBRecordHolder<CacheEntry>;
using CacheEntryListHolder = CacheDBRecordHolder<CacheEntryList>;

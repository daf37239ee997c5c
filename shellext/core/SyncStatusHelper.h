// SyncStatusHelper: finds the ".sync.db" of the nearest sync folder above a
// local path and answers the path's sync state from it. It keeps that one
// database open while lookups keep coming (a lookup within 5 seconds of the
// last one under the same root reuses the root without searching), closes it
// after more than 4 idle seconds (OnIdleTimer), remembers the last start
// path that found no database for 5 seconds, and deletes a database that the
// sync engine marked "DELETE_ASAP" whenever it closes one.
//
// The databases are opened through SyncDB with the current schema required:
// nothing is ever created or upgraded here, and each connection gets the
// Unicode functions of its own (the process-wide list of SQLite's automatic
// extensions, which the file manager's other SQLite users share, is never
// touched).
//
// Thread rule: every public operation takes the helper's lock, so any thread
// may call; the file-manager module calls them all from its one worker
// thread. Failures: see each operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/strings/CStr.h"
#include "shellext/core/SyncOverlayStatus.h"
#include "sync/SyncDB.h"

// One remembered sync root and the database the helper holds for it.
struct SyncDBSlot {
  SyncDBSlot();
  CStr root;           // the folder, no trailing '/' unless it is "/"
  CStr rootWithSlash;  // root with one '/' appended unless it ends with one
  int64_t lastUsed = 0;  // Unix seconds of the last find under root
  // The database and its folder, in the form the engine's reader rule
  // (SyncUtil::DiscardDatabaseIfMarked) closes; reader.openedAt follows
  // lastUsed, so that rule's idle time is the time since the last use.
  SyncDatabaseReader reader;
};

class SyncStatusHelper {
 public:
  // Seconds since the epoch; replaceable so that tests can step time.
  using Clock = std::function<int64_t()>;
  // How long a found root and a miss are trusted, and how long a database
  // may stay idle before the idle tick closes it.
  static constexpr int64_t kReuseSeconds = 5;
  static constexpr int64_t kIdleSeconds = 4;

  // clock: empty for the system clock.
  explicit SyncStatusHelper(Clock clock = {});
  // Closes an open database without looking at "DELETE_ASAP".
  ~SyncStatusHelper();
  SyncStatusHelper(const SyncStatusHelper&) = delete;
  SyncStatusHelper& operator=(const SyncStatusHelper&) = delete;

  // The sync state of path (an absolute local path, '/' separators, one
  // trailing '/' ignored). Throws OVException from the database queries
  // after their retries, and 89 xAssertFailed for an empty start folder.
  SyncOverlayStatus GetFileOrDirectoryStatus(const char* path);

  // The idle tick: closes the current database once it has not been used
  // for more than kIdleSeconds, deleting it when marked. Never throws.
  void OnIdleTimer();

  // Closes the current database now (deleting it when marked), as when the
  // monitor is not running. Never throws.
  void CloseCurrent();

  // For tests: whether a database is open, and how often the disk was
  // searched for one.
  bool IsDatabaseOpen();
  int SearchCount();

 private:
  SyncDB* FindAndOpenSyncDB(const CStr& start);
  SyncDB* OpenSyncDB(SyncDBSlot& slot);
  void CloseSyncDB(SyncDBSlot& slot);
  void RememberPath(SyncDBSlot& slot, const CStr& folder);
  static bool IsUnderRoot(const SyncDBSlot& slot, const CStr& path);
  SyncOverlayStatus GetFileStatus(const CStr& path, SyncDB& db);
  int64_t Now() const;

  std::mutex lock;
  Clock clock;
  SyncDBSlot current;
  SyncDBSlot lastMiss;
  int searches = 0;
};

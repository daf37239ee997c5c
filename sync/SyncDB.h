// SyncDB: ".sync.db", the database every sync folder keeps in its root. It
// records what the last sync pass left in step with the online disk (each
// file's and folder's modification time and size then), the paths a pass is
// transferring now, the paths the sync excludes, and a few named values. The
// sync job writes it during a pass; the sync manager empties and flags it
// when a folder stops being synced; the shell extension reads the same file
// through this class to choose overlay icons, so the class needs nothing of
// the service.
//
// Schema version 5 (PRAGMA user_version):
//   files (filename, lastmodified, filesize, jobid)
//   filesinprogress (filename)
//   meta (name, value)
//   filesexcluded (filename, jobid)
// Path columns take the folder's collation: BINARY where the folder's file
// system tells letter case apart, else the Unicode extension's NOCASE.
// Every path is stored as a full local path in Unicode normalisation form C
// with '/' separators; callers may pass either form. Files of versions 1 to 4
// are upgraded in one transaction (a failed upgrade leaves the file as it
// was); any other version is refused.
//
// Every connection gets the Unicode extension (NOCASE and LIKE) before it
// reads the schema, and trusted_schema off: the file lies in a folder its
// user controls, so nothing in its schema is trusted to run functions. For
// the same reason a file whose schema holds anything but the engine's own
// tables and indexes (a trigger would run inside the engine's statements,
// which trusted_schema does not stop) is refused before anything is
// written, and the engine's connections refuse a file that fails SQLite's
// integrity check; the sync job sets such a file aside (SetAside). The
// file is opened only when its name is a regular file or missing; a link
// planted there is refused, never followed. With an owner set, every
// operation (opening included) runs with the owner's file rights, so that a
// service running as root creates and writes nothing the owner could not.
//
// Busy handling: every operation is tried up to 16 times, sleeping a random
// rand() % (n * 100) ms before retry n; another connection (the shell
// extension, a second connection of the sync manager) holding a lock for a
// few seconds is outlived, and a lock held for longer fails the operation
// with its location ("SyncDB::<operation>") added to the exception. A file
// SQLite finds damaged (corrupt, not a database) fails at once.
//
// Thread rule: the object is its own recursive lock (BaseDB's); every
// operation takes it while it touches the database (not while it sleeps
// between attempts), so the object may be shared, but a transaction
// (BeginTransactionWithRetry to CommitTransactionWithRetry) belongs to the
// thread that holds the lock from before its begin to after its end. With an
// owner set, operations must not be called on a thread that already acts as
// another user (ScopedUserFileAccess): the rights cannot be taken on twice.
// A caller that acts as the owner already leaves the owner unset; one that
// runs many operations holds an OwnerScope around them.
//
// Failures are OVException objects: 83 "xDatabaseFailure" for SQLite errors
// (BaseDB's messages), 103 "xDatabaseCorrupt" for a file whose schema is
// not the engine's own or that fails its integrity check (Open), 151
// "xDatabaseSchemaInvalid" "Schema not current",
// 89 "xAssertFailed" for misuse and for schema versions outside 0 to 5
// ("oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION"), 97 "xAccessDenied"
// when the owner's rights cannot be taken on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "disk/cache/BaseDB.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/system/TamberUsers.h"
#include "sync/SyncUtil.h"

inline constexpr int SYNC_DB_CURRENT_SCHEMA_VERSION = 5;

// One row of files as GetSyncDirectoryFile reads it.
struct SyncDirectoryFile {
  int64 lastModified = 0;  // Unix seconds
  int64 fileSize = 0;      // bytes
};

class SyncDB : public BaseDB {
 public:
  // The database's name in the root of its sync folder. SQLite's companion
  // files add "-journal", "-shm" and "-wal" to it.
  static constexpr const char* kFileName = SyncUtil::kSyncDatabaseName;
  // The meta key that asks every reader to close and delete the file, and
  // the one value that does.
  static constexpr const char* kMetaDeleteAsap = SyncUtil::kDeleteAsapKey;
  static constexpr const char* kMetaDeleteAsapValue = SyncUtil::kDeleteAsapValue;

  // folder + "/" + kFileName (no '/' doubled when folder ends in one).
  static CStr PathInFolder(const char* folder);

  // Closed; both job ids 0. schemaMustBeCurrent: a reader, which opens the
  // file read-only, never creates a file or a schema nor upgrades one, sets
  // no journal mode (at open or close), and refuses any file whose version
  // is not 5 or that it cannot read as it is (the shell extension's way; the
  // sync engine passes false).
  explicit SyncDB(bool schemaMustBeCurrent);
  ~SyncDB() override;

  // The owner whose file rights every later operation uses (a SID text as
  // ScopedUserFileAccess takes it); null or "" for the process's own rights.
  // Call while no other thread uses the object.
  void SetOwner(const char* ownerSID);

  // The owner's file rights on the calling thread for the life of the
  // scope, so that the operations inside take them on once rather than one
  // by one (each taking costs a look into the group database). Nothing when
  // no owner is set or an enclosing scope of this thread holds them. Throws
  // 97 "xAccessDenied" when they cannot be taken on, also inside a scope of
  // another owner. The object must outlive the scope.
  class OwnerScope {
   public:
    explicit OwnerScope(const SyncDB& db);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

   private:
    std::optional<ScopedUserFileAccess> access;
    bool counted = false;  // this scope is one of the thread's owner scopes
  };

  // Opens path (the folder's kFileName) as BaseDB::Open does. The folder
  // part is resolved (links in it are the folder's own place); the name
  // must be missing or a regular file. Throws 83 "Failed to open database
  // file %s: %s" when the folder cannot be resolved or the name is a link or
  // anything else than a regular file (nothing is created then), BaseDB's
  // failures (for a reader also a missing file), and CreateDatabaseTables's.
  void Open(const char* path) override;

  // Moves the database at path and its companion files aside, under the
  // first free name of path + ".bad", ".bad-1", ".bad-2"... (the logs keep
  // their suffixes behind the new name), so that the next Open makes a new
  // file. True when nothing is left at path: moved (asideName, when given,
  // gets the new name) or absent ("" then); false when the rename failed or
  // no name was free. Never throws for a failed file operation.
  static bool SetAside(const char* path, CStr* asideName);

  // BaseDB's set-up hooks, called by Open.
  void RegisterSQLStatements() override;
  void SetPragmas() override;
  // Creates the version-5 schema in a new file or upgrades versions 1 to 4,
  // in one transaction that sets user_version to 5 last. Before anything is
  // written the file's schema must hold the engine's own tables and indexes
  // only (for version 5 exactly the engine's texts), never a trigger or view
  // of someone else, which would run inside the engine's statements. Without
  // schemaMustBeCurrent the file must then pass SQLite's full integrity
  // check. Throws 103 "xDatabaseCorrupt" for a foreign schema or a failed
  // check (the file is left as it was, but for an upgrade already made), 151
  // "Schema not current" with schemaMustBeCurrent and a version other than
  // 5, 89 for a version above 5 or below 0; neither changes the file.
  void CreateDatabaseTables() override;

  // Empties all four tables in one script.
  void DeleteAll();

  // The job ids a pass stamps its rows with: one more than the largest in
  // the table; 0 for an empty table. Never wrapped: a pass whose id an
  // older row already carries would take that stale row as confirmed, and
  // a row outside the pass root kept at the top would give every later pass
  // the same id. NextJobIds sets both.
  void NextFilesJobId();
  void NextFileExclusionsJobId();
  void NextJobIds();
  int GetFilesJobId() const { return filesJobId; }
  int GetFileExclusionsJobId() const { return fileExclusionsJobId; }

  // files: one row per path that was in step at the end of a pass.
  // lastModified is kept with all 64 bits.
  void AddOrUpdateFileOrDirectory(const char* path, int64 lastModified, int64 fileSize);
  // Stamps an existing row with filesJobId, else adds it.
  void AddFileOrDirectoryIfMissing(const char* path, int64 lastModified, int64 fileSize);
  void UpdateJobIdFiles(const char* path);
  // Stamps every row strictly below directory. No character of directory
  // acts as a pattern: rows of "/S/a_b" are never those of "/S/aXb".
  void UpdateJobIdLikeFiles(const char* directory);
  // Deletes every row strictly below directory not stamped with filesJobId.
  void CleanupFileAndDirectoryFiles(const char* directory);
  void DeleteFileW(const char* path);
  // The directory's own row and every row below it.
  void DeleteDirectory(const char* directory);
  // The path's row, owned by the caller; null when there is none.
  std::unique_ptr<SyncDirectoryFile> GetSyncDirectoryFile(const char* path);
  // The row's modification time; 0 when there is no row.
  int64 GetLastModified(const char* path);

  // filesinprogress: the paths a running pass transfers.
  void AddOrUpdateFileInProgress(const char* path);
  void DeleteFileInProgress(const char* path);
  void DeleteFilesInProgress();
  bool IsFileInProgress(const char* path);
  // True when a row lies strictly below directory.
  bool IsDirectoryInProgress(const char* directory);

  // filesexcluded: the paths the sync leaves alone.
  void AddOrUpdateExcludedFileOrDirectory(const char* path);
  bool IsFileOrDirectoryExcluded(const char* path);
  // True when the path or one of its ancestors not above basePath (the sync
  // folder's root) is excluded, however deep the path lies. Throws 89
  // "basePathLen > 0" for an empty basePath.
  bool IsFileOrDirectoryExcludedRecursive(const char* path, const char* basePath);
  // Deletes every row strictly below directory not stamped with
  // fileExclusionsJobId.
  void CleanupFileAndDirectoryExclusions(const char* directory);

  // meta: names and values stored as given. GetMeta of a missing name is "".
  void AddOrUpdateMeta(const char* name, const char* value);
  CStr GetMeta(const char* name);
  void DeleteMeta(const char* name);

  // BaseDB's BEGIN and COMMIT, each in the retry loop.
  void BeginTransactionWithRetry();
  void CommitTransactionWithRetry();

  // The collation word this object's schema scripts gave the path columns:
  // "BINARY" or "NOCASE"; "" when it wrote no schema (the file was current).
  const CStr& GetCollation() const { return collation; }

  // The sleep in milliseconds before retry n (1 to 15); by default rand() %
  // (n * 100). A seam for tests that must neither wait nor gamble: an empty
  // function restores the default. Call while no operation runs.
  using RetryDelay = std::function<int(int retry)>;
  void SetRetryDelay(RetryDelay delay);

 protected:
  int OpenFlags() const override;
  // A reader leaves the journal mode and any write-ahead log as it found
  // them.
  bool KeepsLogAtClose() const override { return schemaMustBeCurrent; }

 private:
  // Runs attempt up to 16 times as described above; after the last failure
  // adds file, line and function (the operation's name) to the exception
  // and rethrows it. attempt runs under the object's lock.
  void Retry(const char* file, int line, const char* function, const std::function<void()>& attempt);
  // Replaces "@@collate" by the collation word and runs the script in one
  // transaction (rolled back on failure) in the retry loop.
  void ExecSchema(const char* file, int line, const char* function, const char* script);
  // Throws 103 unless every schema object is one of the engine's own and,
  // at version 5, the schema is exactly one the engine makes.
  void CheckSchemaIsOwn(int version);
  // Throws 103 unless "PRAGMA integrity_check;" answers one row "ok".
  void RequireIntegrity();
  // PRAGMA user_version, 0 when it gives no single value.
  int ReadSchemaVersion();
  // Steps the statement of index with path bound as @filename; true when it
  // gave a row.
  bool StepWithPath(int index, const char* path);
  // Steps the statement of index with the subtree of directory bound.
  bool StepWithSubtree(int index, const char* directory, bool bindJobId, int jobId);
  // Sets *jobId from one of the job-id statements.
  void NextJobId(int index, int* jobId, const char* function, int line);

  const bool schemaMustBeCurrent;
  int filesJobId;
  int fileExclusionsJobId;
  CStr ownerSID;
  CStr collation;
  RetryDelay retryDelay;
};

// What a reader other than the engine keeps of a sync folder's database
// between its looks at the folder (SyncUtil::DiscardDatabaseIfMarked).
struct SyncDatabaseReader {
  std::mutex lock;
  CStr folder;          // the sync folder
  int64 openedAt = 0;   // Unix seconds at which db was opened
  std::unique_ptr<SyncDB> db;
};

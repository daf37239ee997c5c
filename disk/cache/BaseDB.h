// BaseDB: the one wrapper through which the program uses SQLite for its own
// databases (an online disk's cache database, the backup vault database, the
// sync folders' databases, the drive layer's database report), and
// SqlStatement, the scoped wrapper of one compiled statement.
//
// A BaseDB owns one connection, a table of compiled statements addressed by
// small integer indexes (registered by the subclass with SetStatement) and
// the compiled BEGIN, COMMIT and ROLLBACK. Open fixes the set-up sequence
// every subclass fills in: SetPragmas, CreateDatabaseTables,
// RegisterSQLStatements, then every statement is compiled once and reused
// until Close.
//
// Thread rule: the object is its own recursive lock (TFastMutex). Open,
// Close, BeginTransaction and CommitTransaction take it; Exec, GetTable,
// GetStatement, RollbackTransaction and the SqlStatement operations do not.
// A compiled statement is shared by every user of the database, so a caller
// holds the lock from before it takes a statement until its SqlStatement is
// gone, and across a whole transaction. Interrupt is the one operation meant
// for another thread while a statement runs.
//
// Failures are OVException objects thrown by value: 83 "xDatabaseFailure"
// for SQLite errors, 89 "xAssertFailed" for misuse, 114 "xNotImplemented"
// for an unknown journal mode.
#pragma once

#include <sqlite3.h>

#include <atomic>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberArray.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/threads/TamberLock.h"

class BaseDB : public TFastMutex {
 public:
  // Journal modes of SetJournalMode.
  static constexpr int kJournalTruncate = 0;
  static constexpr int kJournalDelete = 1;
  static constexpr int kJournalWAL = 2;

  // Not open; no statements.
  BaseDB();
  // Close.
  virtual ~BaseDB();

  BaseDB(const BaseDB&) = delete;
  BaseDB& operator=(const BaseDB&) = delete;

  // Opens (creating when missing) the database file at path, then runs
  // SetPragmas, CreateDatabaseTables and RegisterSQLStatements and compiles
  // every registered statement. A file it creates is its account's alone
  // (0600), and so are the journals SQLite makes beside it, which take the
  // file's mode. The path is kept, also after Close. Throws
  // 89 "!isOpen" when already open (the open connection is left alone), 83
  // "Failed to open database file %s: %s (%d)" when SQLite cannot open it;
  // a failure of the subclass's set-up closes the database again and reaches
  // the caller with the subclass's own code and message.
  virtual void Open(const char* path);

  // Registers the subclass's SQL texts with SetStatement.
  virtual void RegisterSQLStatements() = 0;
  // Runs the subclass's PRAGMA set.
  virtual void SetPragmas() = 0;
  // Creates or upgrades the schema.
  virtual void CreateDatabaseTables() = 0;

  // Switches the journal to DELETE (so no journal or write-ahead log is left
  // beside a closed database; a subclass whose KeepsLogAtClose says so
  // leaves file and log exactly as they are), finalizes every statement and
  // closes the connection. On a closed object it only logs (debug level 5).
  // After Close the object can be opened again. Never throws.
  void Close();

  bool IsOpen() const { return isOpen; }
  // The path given to the last Open ("" before the first).
  const CStr& GetDatabasePath() const { return databasePath; }

  // Stores a copy of sql as the text of index (replacing an earlier text)
  // and, while a connection exists, compiles it at once. Throws 83 "Error
  // preparing statement: %s (%s)" when it does not compile.
  void SetStatement(int index, const char* sql);
  // Compiles the text of index into the statement table, finalizing the
  // statement it replaces; an index without text is skipped. Throws as
  // SetStatement.
  void CompileStatement(int index);
  // CompileStatement for every index in order, then the three transaction
  // statements (their errors are ignored).
  void CompileStatements();
  // The compiled statement of index (null for an index whose text is null).
  // Throws 89 "\"Invalid statement index\"" for an index outside the table.
  // Takes no lock; the result belongs to the database.
  sqlite3_stmt* GetStatement(int index);

  // sqlite3_exec without a callback. Returns 0; throws 83 "SQL Execute
  // failed (%d): %s [%s]". Takes no lock.
  int Exec(const char* sql);
  // sqlite3_get_table; the caller releases the result with FreeTable.
  // Throws 83 "SQL Get Table failed (%d): %s [%s]". Takes no lock.
  char** GetTable(const char* sql, int* rows, int* columns);
  static void FreeTable(char** table);

  // Step BEGIN / COMMIT under the lock (which is not held between them: a
  // caller that needs the transaction to itself holds the lock from before
  // Begin until after Commit or Rollback). Throw 89 "isOpen" when closed and
  // the step's 83 failure otherwise. Nesting is not supported.
  void BeginTransaction();
  void CommitTransaction();
  // Steps ROLLBACK without taking the lock. Meant for catch blocks: a
  // failure is logged (debug level 2), never thrown. Throws 89 "isOpen" only
  // when closed.
  void RollbackTransaction();

  // "PRAGMA journal_mode = %s" with kJournalTruncate, kJournalDelete or
  // kJournalWAL; true when SQLite reported success, false without a
  // connection. Throws 114 "xNotImplemented" for any other mode.
  bool SetJournalMode(int mode);

  // While one lives on a thread, the commits that thread makes on the
  // database do not wait for the disk: meant for rows whose loss in a power
  // cut costs nothing (they are rebuilt, or only spare a request). It only
  // acts on a database in write-ahead-log mode whose commits otherwise sync
  // (synchronous FULL): there such a commit is still all or nothing after a
  // crash, since the log is replayed only up to its last whole commit, and
  // the next commit that syncs takes it to the disk along with its own. A
  // kill of the process loses nothing either way: the log is written at
  // every commit, only not flushed. Scopes nest; one for another database
  // while one is open on the thread is ignored (its commits sync). Takes no
  // lock; never throws.
  class DeferredSync {
   public:
    explicit DeferredSync(const BaseDB* db);
    ~DeferredSync();
    DeferredSync(const DeferredSync&) = delete;
    DeferredSync& operator=(const DeferredSync&) = delete;

   private:
    bool active_;
  };
  // Takes every commit made so far to the disk: flushes the write-ahead log
  // (and the database file when there is no log), under the lock. One flush
  // for any number of deferred commits. True when nothing needed it or the
  // flush succeeded; false (errno set) when it failed or the database is
  // closed. Never throws.
  bool SyncLog();
  // "PRAGMA integrity_check;" (full) or "PRAGMA quick_check;"; true when the
  // pragma ran without an error (its rows are not read). Never throws.
  bool CheckIntegrity(bool full);
  // "REINDEX", "ANALYZE", "VACUUM"; true on success. Never throw.
  bool Reindex();
  bool Analyze();
  bool Vacuum();
  // Cancels a statement running on another thread. Must not race Close.
  void Interrupt();

  int GetChanges();
  int64 GetLastInsertRowID();
  int GetErrorCode();
  const char* GetErrorMessage();

  // Looks at a database file apart from any connection to it, read-only:
  // true only when its own bytes show damage (no SQLite file, a quick check
  // that reports a fault or finds the file corrupt). A file that cannot be
  // opened or read now (permissions, descriptors, locks, an I/O error, no
  // space for its shared-memory file) is not damaged: false, as for a sound
  // file. Never throws; any thread, on a file no connection of this process
  // holds exclusively.
  static bool FileShowsDamage(const char* path);

  // The text as a GLOB pattern that matches only itself: '*', '?' and '['
  // are written as one-character sets. Statements that match path prefixes
  // append their own '*' to it, so that no character of a path acts as a
  // wildcard.
  static CStr EscapeGlob(const char* text);

 protected:
  // The flags Open hands sqlite3_open_v2: read-write, created when missing.
  // A subclass whose file lies in a folder that another account controls
  // adds SQLITE_OPEN_NOFOLLOW, so that a link planted at the file's name is
  // refused rather than followed.
  virtual int OpenFlags() const;

  // Whether Close leaves the file and its write-ahead log as they are: no
  // journal mode change and no checkpoint, for a file that was set aside.
  virtual bool KeepsLogAtClose() const { return false; }

  // Picks how the next commit of the connection reaches the disk: without
  // waiting when deferred is true, the calling thread is in a DeferredSync
  // scope of this database and the database is one such a scope acts on;
  // otherwise with the connection's own setting. Called outside any
  // transaction with the lock held (a transaction's level is fixed at its
  // start); inside one it does nothing. Throws 83 when the level cannot be
  // set. BeginTransaction calls it; a subclass calls it before a statement
  // that commits by itself, with deferred false for a row that must sync.
  void ChooseCommitSync(bool deferred);

  // The connection; null while closed.
  sqlite3* database;

 private:
  // CompileStatement for every index that has a text but no compiled
  // statement, then the transaction statements.
  void CompileMissingStatements();
  // BEGIN, COMMIT and ROLLBACK (errors ignored); count is the number of
  // registered texts, for the log line.
  void CompileTransactionStatements(int count);
  // Runs a pragma or maintenance statement; true on success.
  bool RunQuietly(const char* sql);
  void FinalizeAll();
  // Reads the journal mode and synchronous level the connection has now.
  void NoteSyncSettings();

  // Compiled statements, element i compiled from sqlText element i.
  TamberBasicArray<sqlite3_stmt*, TNullMutex> statements;
  bool isOpen;
  CStr databasePath;
  // Registered SQL texts (owned); null where no text was registered.
  TamberStringArray sqlText;
  sqlite3_stmt* beginStatement;
  sqlite3_stmt* commitStatement;
  sqlite3_stmt* rollbackStatement;
  // Read by Interrupt on another thread.
  std::atomic<sqlite3*> interruptHandle;
  // Whether DeferredSync acts (write-ahead log, synchronous above NORMAL),
  // the connection's own synchronous level, and the level set now.
  bool mayDeferSync;
  int ownSyncLevel;
  int currentSyncLevel;
};

// One use of a compiled statement: resets it when made and again when gone,
// so a statement is always left reset when its user's scope ends, also when
// an exception passes. Bound values survive the reset; every user binds all
// parameters before stepping. Texts are bound without a copy and must stay
// valid for the life of this object. The database lock is the caller's.
class SqlStatement {
 public:
  // statement is borrowed from the database's table (GetStatement).
  explicit SqlStatement(sqlite3_stmt* statement);
  ~SqlStatement();

  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // True for a row, false when done; throws 83 "Database request failed
  // [%d]: %s" for any other result.
  bool Step();
  void Reset();

  // Column values (column from 0); def when the column holds NULL.
  int64 GetInt64(int column, int64 def);
  int GetInt(int column, int def);
  // Valid until the next Step or Reset.
  const char* GetText(int column, const char* def);
  const void* GetBlob(int column, const void* def);
  // Byte length of the column's text or blob.
  int GetBytes(int column, int def);

  // Binders by parameter name ("@path"); a name the statement does not
  // contain binds nothing. BindText binds the whole NUL-terminated text,
  // BindTextLength exactly length bytes (values that may hold NUL bytes).
  // A null text binds NULL.
  void BindText(const char* name, const char* text);
  void BindTextLength(const char* name, const char* text, int length);
  void BindInt(const char* name, int value);
  void BindInt64(const char* name, int64 value);

 private:
  int ParameterIndex(const char* name);

  sqlite3_stmt* statement;
};

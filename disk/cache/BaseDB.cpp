/*
 * Wraps one SQLite connection together with its compiled statements, from opening through
 * transactions to closing. Open runs the subclass's set-up hooks in a fixed order, and texts
 * handed to SetStatement end up in two tables with matching indexes, one of SQL and one of
 * compiled statements. Callers fetch a statement by index, wrap it in SqlStatement, bind by name
 * and step it. Transactions go through three separately compiled statements, and BeginTransaction
 * first picks the synchronous level from a per-thread marker that DeferredSync sets. Failures
 * surface as OVException, except in the maintenance helpers, which return a bool.
 */
#include "disk/cache/BaseDB.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/TamberPort.h"

namespace {

// Finalizes *statement (null is allowed) and clears it.
void FinalizeStatement(sqlite3_stmt** statement) {
  sqlite3_finalize(*statement);
  *statement = nullptr;
}

// Compiles sql into *statement, finalizing what was there; errors leave it
// null and are not reported (the transaction statements are compiled so).
void CompileQuietly(sqlite3* database, const char* sql, sqlite3_stmt** statement) {
  FinalizeStatement(statement);
  if (sqlite3_prepare_v2(database, sql, -1, statement, nullptr) != SQLITE_OK) FinalizeStatement(statement);
}

// SQLite's synchronous levels.
constexpr int kSyncNormal = 1;

// The database whose commits the calling thread defers, and how many
// DeferredSync scopes of it are open on the thread.
thread_local const BaseDB* deferringDatabase = nullptr;
thread_local int deferringDepth = 0;

}  // namespace

BaseDB::BaseDB()
    : database(nullptr),
      statements(nullptr, 50, 25),
      isOpen(false),
      sqlText(50, 25),
      beginStatement(nullptr),
      commitStatement(nullptr),
      rollbackStatement(nullptr),
      interruptHandle(nullptr),
      mayDeferSync(false),
      ownSyncLevel(0),
      currentSyncLevel(0) {}

BaseDB::~BaseDB() { Close(); }

void BaseDB::Open(const char* path) {
  OV_DEBUG_PRINT(5, "Opening Local Database: %s", path);
  TAutoLock hold(this);
  if (isOpen) OV_THROW(xAssertFailed, "!isOpen");
  // Stored before the set-up hooks run, because a hook may already need it:
  // CacheDB::CreateDatabaseTables can end in SetAsideDamagedFile, which renames the file at this
  // path.
  databasePath = path;

  const int flags = OpenFlags();
  // Only a plain file name gets a file made in advance. A database opened without the create flag,
  // one held in memory, an empty path (SQLite's temporary database) and a name starting with
  // "file:", which may be a URI, are left to sqlite3_open_v2.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && !(flags & SQLITE_OPEN_MEMORY) && path != nullptr && path[0] != 0 &&
      std::strcmp(path, ":memory:") != 0 && std::strncmp(path, "file:", 5) != 0) {
    // SQLite would make a new file 0644 less the umask, and its journals
    // take the file's mode whatever the umask: an empty private file here
    // (SQLite reads it as an empty database) keeps the lists of names in
    // the database and its journals to this account. An existing file is
    // left as it is (EEXIST).
    port::CloseFileHandle(port::CreatePrivateFile(path));
  }
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path, &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails, and the error text lives in
    // it, so the text is copied before sqlite3_close frees it. A null handle means not even that
    // could be allocated, and then the text comes from the code alone.
    CStr text(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path,
                    static_cast<const char*>(text), rc);
  }
  database = handle;
  interruptHandle.store(handle);
  // Set before the hooks so that the Close in the catch below does its work: with isOpen false,
  // Close returns at once and the connection and its statements would stay allocated.
  isOpen = true;

  try {
    SetPragmas();
    NoteSyncSettings();
    CreateDatabaseTables();
    RegisterSQLStatements();
    // SetStatement compiled what was registered just now; only texts set
    // before Open are left, and compiling all again doubled the cost of an
    // open.
    CompileMissingStatements();
  } catch (OVException& e) {
    Close();
    OV_RETHROW(e);
  }
}

int BaseDB::OpenFlags() const { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; }

bool BaseDB::FileShowsDamage(const char* path) {
  // The file itself first: one that cannot be opened or read fails for a
  // reason of the system, which passes, and must never cost its content.
  FILE* file = FOpenUTF8(path, "rb");
  if (file == nullptr) return false;
  static const char kHeader[] = "SQLite format 3";
  char header[sizeof(kHeader)] = {};
  // The magic text is 15 characters and its terminating NUL, 16 bytes in all, and the NUL is
  // compared too. A file of 10 bytes therefore counts as damaged, while one of 0 bytes does not.
  const size_t n = std::fread(header, 1, sizeof(header), file);
  const bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (readFailed || n == 0) return false;  // an empty file is a new database
  if (n < sizeof(header) || std::memcmp(header, kHeader, sizeof(header)) != 0) return true;

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(handle, "pragma quick_check;", -1, &check, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(check);
      if (rc == SQLITE_ROW) {
        const unsigned char* verdict = sqlite3_column_text(check, 0);
        damaged = verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0;
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
      }
      sqlite3_finalize(check);
    }
  }
  sqlite3_close(handle);
  // The low byte is the primary code: SQLITE_CORRUPT_VTAB, 267, masks to 11, which is
  // SQLITE_CORRUPT. Another failure to open or check, such as SQLITE_BUSY or SQLITE_CANTOPEN,
  // leaves the answer false.
  const int primary = rc & 0xff;
  return damaged || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void BaseDB::Close() {
  if (!isOpen) {
    OV_DEBUG_PRINT(5, "Attempted to close a non-open database -- nothing done.");
    return;
  }
  OV_DEBUG_PRINT(5, "Closing Local Database");
  TAutoLock hold(this);
  if (KeepsLogAtClose()) {
    // Closing would otherwise copy the log into the file and delete it by
    // its old name.
    sqlite3_db_config(database, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  } else {
    SetJournalMode(kJournalDelete);
  }
  isOpen = false;
  mayDeferSync = false;
  // Statements go before the connection, since sqlite3_close refuses with SQLITE_BUSY while one is
  // left and would keep the connection and its file locks. The handle for Interrupt is cleared
  // before the close as well, so that a later Interrupt finds null and not a freed connection.
  FinalizeAll();
  interruptHandle.store(nullptr);
  sqlite3_close(database);
  database = nullptr;
}

void BaseDB::FinalizeAll() {
  for (int i = 0; i < statements.GetCount(); ++i) sqlite3_finalize(statements.GetAt(i));
  statements.RemoveAll();
  // The texts go too, so each Open after a Close starts from an empty table that
  // RegisterSQLStatements fills again; a text set by hand before an earlier Open has to be set
  // anew.
  sqlText.RemoveAll(true);
  FinalizeStatement(&beginStatement);
  FinalizeStatement(&commitStatement);
  FinalizeStatement(&rollbackStatement);
}

void BaseDB::SetStatement(int index, const char* sql) {
  OV_ASSERT(index >= 0);
  CStr* old = sqlText.GetAt(index);
  sqlText.SetAt(index, sql != nullptr ? new CStr(sql) : nullptr);
  delete old;
  if (database != nullptr) CompileStatement(index);
}

void BaseDB::CompileStatement(int index) {
  const CStr* text = sqlText.GetAt(index);
  if (text == nullptr || database == nullptr) return;
  sqlite3_stmt* compiled = nullptr;
  // The new statement is compiled into a local first. When that fails the table still holds the
  // earlier statement, and only a success swaps the two and finalizes the old one.
  if (sqlite3_prepare_v2(database, *text, -1, &compiled, nullptr) != SQLITE_OK) {
    sqlite3_finalize(compiled);
    OV_THROW_FORMAT(xDatabaseFailure, "Error preparing statement: %s (%s)", sqlite3_errmsg(database),
                    static_cast<const char*>(*text));
  }
  sqlite3_stmt* replaced = statements.GetAt(index);
  statements.SetAt(index, compiled);
  sqlite3_finalize(replaced);
}

void BaseDB::CompileStatements() {
  const int count = sqlText.GetCount();
  for (int i = 0; i < count; ++i) CompileStatement(i);
  CompileTransactionStatements(count);
}

void BaseDB::CompileMissingStatements() {
  const int count = sqlText.GetCount();
  for (int i = 0; i < count; ++i)
    if (i >= statements.GetCount() || statements.GetAt(i) == nullptr) CompileStatement(i);
  CompileTransactionStatements(count);
}

void BaseDB::CompileTransactionStatements(int count) {
  CompileQuietly(database, "BEGIN;", &beginStatement);
  CompileQuietly(database, "COMMIT;", &commitStatement);
  CompileQuietly(database, "ROLLBACK;", &rollbackStatement);
  OV_DEBUG_PRINT(5, "%d SQL Statements compiled into local database", count + 3);
}

sqlite3_stmt* BaseDB::GetStatement(int index) {
  if (index < 0 || index >= statements.GetCount()) OV_THROW(xAssertFailed, "\"Invalid statement index\"");
  return statements.GetAt(index);
}

int BaseDB::Exec(const char* sql) {
  const int rc = sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    OV_THROW_FORMAT(xDatabaseFailure, "SQL Execute failed (%d): %s [%s]", rc, GetErrorMessage(), sql);
  return 0;
}

char** BaseDB::GetTable(const char* sql, int* rows, int* columns) {
  char** table = nullptr;
  const int rc = sqlite3_get_table(database, sql, &table, rows, columns, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_free_table(table);
    OV_THROW_FORMAT(xDatabaseFailure, "SQL Get Table failed (%d): %s [%s]", rc, GetErrorMessage(), sql);
  }
  return table;
}

void BaseDB::FreeTable(char** table) { sqlite3_free_table(table); }

void BaseDB::BeginTransaction() {
  TAutoLock hold(this);
  if (!isOpen) OV_THROW(xAssertFailed, "isOpen");
  // True only permits the deferral: outside a DeferredSync scope on this thread the connection's
  // own level is chosen. CommitTransaction makes no choice of its own, because SQLite does not
  // change the level inside a transaction.
  ChooseCommitSync(true);
  try {
    SqlStatement begin(beginStatement);
    begin.Step();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BaseDB::CommitTransaction() {
  TAutoLock hold(this);
  if (!isOpen) OV_THROW(xAssertFailed, "isOpen");
  try {
    SqlStatement commit(commitStatement);
    commit.Step();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BaseDB::RollbackTransaction() {
  if (!isOpen) OV_THROW(xAssertFailed, "isOpen");
  try {
    SqlStatement rollback(rollbackStatement);
    // SQLite can roll a transaction back by itself after some errors, a full disk for one.
    // ROLLBACK then fails for want of an active transaction, and that failure ends in the log
    // below.
    rollback.Step();
  } catch (OVException& e) {
    // Called from catch blocks: a second exception would hide the first.
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

bool BaseDB::SetJournalMode(int mode) {
  static const char* const kModes[] = {"TRUNCATE", "DELETE", "WAL"};
  if (mode < kJournalTruncate || mode > kJournalWAL)
    throw OVException(xNotImplemented, __FILE__, __LINE__, OV_FUNCTION, "xNotImplemented");
  if (database == nullptr) return false;
  const bool set = RunQuietly(CStr::FromFormat("PRAGMA journal_mode = %s", kModes[mode]));
  // SQLite can answer a refused switch with the old mode in a result row and no error, so the mode
  // in force is read back and not assumed from the argument.
  NoteSyncSettings();
  return set;
}

void BaseDB::NoteSyncSettings() {
  CStr mode;
  int level = 0;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(database, "PRAGMA journal_mode;", -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(query, 0);
    if (text != nullptr) mode = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(query);
  query = nullptr;
  if (sqlite3_prepare_v2(database, "PRAGMA synchronous;", -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    level = sqlite3_column_int(query, 0);
  }
  sqlite3_finalize(query);
  // In a rollback journal a commit that does not sync may be torn by a power
  // cut; only the write-ahead log keeps it whole.
  mayDeferSync = mode.CompareNoCase("wal") == 0 && level > kSyncNormal;
  ownSyncLevel = level;
  currentSyncLevel = level;
}

void BaseDB::ChooseCommitSync(bool deferred) {
  if (!mayDeferSync || database == nullptr || sqlite3_get_autocommit(database) == 0) return;
  const int level = deferred && deferringDatabase == this ? kSyncNormal : ownSyncLevel;
  if (level == currentSyncLevel) return;
  Exec(CStr::FromFormat("PRAGMA synchronous = %d;", level));
  currentSyncLevel = level;
}

BaseDB::DeferredSync::DeferredSync(const BaseDB* db)
    : active_(db != nullptr && (deferringDatabase == nullptr || deferringDatabase == db)) {
  if (!active_) return;
  deferringDatabase = db;
  ++deferringDepth;
}

BaseDB::DeferredSync::~DeferredSync() {
  // An inactive scope never raised the depth, so it must not lower it. Scopes on A, then B, then A
  // again give depths 1, 1 and 2; leaving them in reverse gives 1, 1 and 0, and at 0 the thread is
  // free to defer for another database.
  if (active_ && --deferringDepth == 0) deferringDatabase = nullptr;
}

bool BaseDB::SyncLog() {
  TAutoLock hold(this);
  if (database == nullptr) {
    errno = EBADF;
    return false;
  }
  // The log's own file: its frames hold the commits that did not sync.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(database, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) log = nullptr;
  if (log == nullptr || log->pMethods == nullptr) {
    // No log open (every commit checkpointed, or another journal mode): the
    // commits are in the database file itself.
    sqlite3_file* main = nullptr;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || main == nullptr ||
        main->pMethods == nullptr)
      return true;
    log = main;
  }
  const int result = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (result != SQLITE_OK) {
    errno = EIO;
    return false;
  }
  return true;
}

bool BaseDB::CheckIntegrity(bool full) { return RunQuietly(full ? "PRAGMA integrity_check;" : "PRAGMA quick_check;"); }
bool BaseDB::Reindex() { return RunQuietly("REINDEX"); }
bool BaseDB::Analyze() { return RunQuietly("ANALYZE"); }
bool BaseDB::Vacuum() { return RunQuietly("VACUUM"); }

bool BaseDB::RunQuietly(const char* sql) {
  if (database == nullptr) return false;
  return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BaseDB::Interrupt() {
  sqlite3* handle = interruptHandle.load();
  if (handle != nullptr) sqlite3_interrupt(handle);
}

int BaseDB::GetChanges() { return database != nullptr ? sqlite3_changes(database) : 0; }
int64 BaseDB::GetLastInsertRowID() { return database != nullptr ? sqlite3_last_insert_rowid(database) : 0; }
int BaseDB::GetErrorCode() { return database != nullptr ? sqlite3_errcode(database) : SQLITE_MISUSE; }
// The text belongs to SQLite and the next call on the connection may replace it, so it has to be
// used or copied at once. A closed database answers with the text of SQLITE_MISUSE, in step with
// GetErrorCode.
const char* BaseDB::GetErrorMessage() {
  return database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(SQLITE_MISUSE);
}

// A ']' needs no set of its own, because it is special only inside one that '[' has opened.
// "/a[1]*" becomes "/a[[]1][*]", and a null text gives an empty pattern.
CStr BaseDB::EscapeGlob(const char* text) {
  CStr out;
  for (const char* p = text; p != nullptr && *p != 0; ++p) {
    switch (*p) {
      case '*':
        out += "[*]";
        break;
      case '?':
        out += "[?]";
        break;
      case '[':
        out += "[[]";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// ---- SqlStatement -----------------------------------------------------------

SqlStatement::SqlStatement(sqlite3_stmt* statement) : statement(statement) { sqlite3_reset(statement); }

// The result of sqlite3_reset is dropped since it only repeats the error of the last step, which
// Step has already thrown. The reset also ends the read that a half-stepped query holds open.
SqlStatement::~SqlStatement() { sqlite3_reset(statement); }

bool SqlStatement::Step() {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* database = statement != nullptr ? sqlite3_db_handle(statement) : nullptr;
  OV_THROW_FORMAT(xDatabaseFailure, "Database request failed [%d]: %s", rc,
                  database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(rc));
}

void SqlStatement::Reset() { sqlite3_reset(statement); }

int64 SqlStatement::GetInt64(int column, int64 def) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return def;
  return sqlite3_column_int64(statement, column);
}

int SqlStatement::GetInt(int column, int def) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return def;
  return sqlite3_column_int(statement, column);
}

const char* SqlStatement::GetText(int column, const char* def) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return def;
  return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

const void* SqlStatement::GetBlob(int column, const void* def) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return def;
  return sqlite3_column_blob(statement, column);
}

int SqlStatement::GetBytes(int column, int def) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return def;
  return sqlite3_column_bytes(statement, column);
}

int SqlStatement::ParameterIndex(const char* name) { return sqlite3_bind_parameter_index(statement, name); }

void SqlStatement::BindText(const char* name, const char* text) {
  const int index = ParameterIndex(name);
  // SQLite numbers parameters from 1, so 0 means the name is not in the statement. A misspelt name
  // thus raises no error, and the parameter keeps the value from its last use, or NULL before the
  // first.
  if (index == 0) return;
  if (text == nullptr)
    sqlite3_bind_null(statement, index);
  else
    sqlite3_bind_text(statement, index, text, -1, SQLITE_STATIC);
}

void SqlStatement::BindTextLength(const char* name, const char* text, int length) {
  const int index = ParameterIndex(name);
  if (index == 0) return;
  if (text == nullptr)
    sqlite3_bind_null(statement, index);
  else
    sqlite3_bind_text(statement, index, text, length, SQLITE_STATIC);
}

void SqlStatement::BindInt(const char* name, int value) {
  const int index = ParameterIndex(name);
  if (index != 0) sqlite3_bind_int(statement, index, value);
}

void SqlStatement::BindInt64(const char* name, int64 value) {
  const int index = ParameterIndex(name);
  if (index != 0) sqlite3_bind_int64(statement, index, value);
}

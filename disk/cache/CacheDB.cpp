/*
 * Keeps four kinds of rows in SQLite: cached paths, the directory listings that hang on them by
 * cacheid, key/value settings and a queue of operations. A typical method takes the lock, binds
 * one of the numbered statements and runs it through Execute or StepWithErrorHandling, which turn
 * a failed step into this class's own errors. Adding, replacing or removing a single entry runs in
 * a transaction that is rolled back on failure. Cache entries come from a pool and go back through
 * ReleaseCacheEntry. Once a step reports damage, the file is renamed out of the way and later
 * steps fail until the next Open.
 */
#include "disk/cache/CacheDB.h"

#include <cstring>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneAPI.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberTime.h"

namespace {

// Indexes of the statement table.
enum Statement : int {
  // Each value is the position of its text in kStatements, because RegisterSQLStatements passes
  // the array position to SetStatement. kExpireByType, 29, is the thirtieth text. A text added
  // anywhere but at the end shifts those that follow, and adjacent string literals without a comma
  // between them merge into one.
  kBegin = 0,
  kCommit = 1,
  kRollback = 2,
  kGetEntryByPath = 3,
  kUpdateCheckTime = 4,
  kInsertEntry = 5,
  kAddUpdateDirEntry = 6,
  kGetIDByPath = 7,
  kDeleteEntry = 8,
  kGetDirEntry = 9,
  kGetDirEntries = 10,
  kMarkDirty = 11,
  kUpdateDirEntry = 12,
  kUpdateDirEntryTime = 13,
  kDeleteDirEntry = 14,
  kDeleteDirEntries = 15,
  kUpdateEntry = 16,
  kGetEntriesByType = 17,
  kSumSizeByType = 18,
  kRenameEntry = 19,
  kRenameBelow = 20,
  kDeleteEntriesByType = 21,
  kDeleteAllDirEntries = 22,
  kSetKeyValue = 23,
  kGetKeyValue = 24,
  kGetDirtyEntries = 25,
  kGetQueued = 26,
  kInsertQueued = 27,
  kDeleteQueued = 28,
  kExpireByType = 29,
  kGetEntryByID = 30,
  kGetEntriesBelow = 31,
  kUpdateQueuedAttributes = 32,
  kUpdateQueuedWrite = 33,
};

// Statement 12 is registered for the table's completeness and never run.
// Entries below a path are selected with a pattern built by
// BaseDB::EscapeGlob, so '*', '?' and '[' in a path match only themselves.
const char* const kStatements[] = {
    "BEGIN;",
    "COMMIT;",
    "ROLLBACK;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where path = @path;",
    "update cacheentries set lastcheck = @lastcheck where cacheid = @cacheid;",
    "insert into cacheentries (path, type, lastcheck, etag, size, dirty) values (@path, @type, @lastcheck, @etag, "
    "@size, @dirty);",
    "insert or replace into direntries (parentid, filename, size, blksize, modtime, isdir, attributes, marker) "
    "values (@parentid, @filename, @size, @blksize, @modtime, @isdir, @attributes, @marker);",
    "select cacheid from cacheentries where path = @path",
    "delete from cacheentries where cacheid = @cacheid;",
    "select filename, size, blksize, modtime, isdir, attributes, marker from direntries where parentid = @cacheid "
    "and filename = @filename;",
    "select filename, size, blksize, modtime, isdir, attributes, marker from direntries where parentid = @cacheid "
    "order by filename;",
    "update cacheentries set dirty=@dirty where cacheid = @cacheid;",
    "update direntries set size=@size, blksize=@blksize, modtime=@modtime, isdir=@isdir, attributes=@attributes, "
    "marker=@marker where parentid=@cacheid and filename=@filename;",
    "update direntries set modtime=@modtime where parentid=@cacheid and filename=@filename;",
    "delete from direntries where parentid=@cacheid and filename=@filename;",
    "delete from direntries where parentid = @cacheid;",
    "update cacheentries set path = @path, type = @type, lastcheck = @lastcheck, etag = @etag, size = @size, dirty = "
    "@dirty where cacheid = @cacheid;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where type = @type;",
    "select sum(size) as size from cacheentries where type = @type;",
    "update OR REPLACE cacheentries set path = @newpath where path = @oldpath;",
    "update OR REPLACE cacheentries set path = @newpath || substr(path, length(@oldpath) + 1) where path glob "
    "@globpath;",
    "delete from cacheentries where type = @type;",
    "delete from direntries;",
    "insert or replace into keyvalues (key, value) values (@key, @value);",
    "select value from keyvalues where key = @key;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where type = @type and dirty=1;",
    "select operationid, optype, path, srcpath, filesize, attributes, attrset from queuedoperations order by "
    "operationid asc;",
    "insert into queuedoperations (optype, path, srcpath, filesize, attributes, attrset) values (@optype, @path, "
    "@srcpath, @filesize, @attributes, @attrset);",
    "delete from queuedoperations where operationid=@operationid;",
    "update cacheentries set lastcheck=0 where type = @type;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where cacheid = @cacheid;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where path glob @globpath and type = "
    "@type;",
    "update queuedoperations set attributes=@attributes, attrset=@attrset where operationid=@operationid;",
    "update queuedoperations set srcpath=@srcpath, filesize=@filesize, attributes=@attributes, attrset=@attrset "
    "where operationid=@operationid;",
};

// A write-ahead log syncs once per commit where a rollback journal syncs
// the journal and then the file; FULL makes that one sync part of every
// commit, so that a queued operation survives a power cut once it is
// accepted. The exclusive lock, taken before the log is first used, keeps
// the log's index in this process's memory: no "-shm" file beside it. Close
// turns the journal back to DELETE, so a closed cache.db stands alone.
const char kPragmas[] =
    "PRAGMA legacy_file_format = OFF ;\tPRAGMA page_size = 4096 ;\tPRAGMA cache_size = 4000;\tPRAGMA synchronous = "
    "FULL;\tPRAGMA locking_mode = EXCLUSIVE;\tPRAGMA journal_mode = WAL;";

// Runs at every open, hence IF NOT EXISTS. Listing rows point to their entry through parentid,
// with no foreign key, so the code that deletes an entry also has to delete them. AUTOINCREMENT
// keeps SQLite from giving a deleted cacheid or operationid out again. The unique indexes carry
// meaning as well: "insert or replace" and "update OR REPLACE" find the row to replace through
// them.
const char kSchema[] =
    "PRAGMA user_version = 1;"
    "CREATE TABLE IF NOT EXISTS cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path text not null COLLATE "
    "BINARY, type integer not null, lastcheck integer not null, etag text not null, size integer not null, dirty "
    "boolean not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS cacheentries_path ON cacheentries (path);"
    "CREATE INDEX IF NOT EXISTS cacheentries_dirty ON cacheentries (dirty);"
    "CREATE TABLE IF NOT EXISTS direntries (parentid integer not null, filename text not null COLLATE BINARY, size "
    "integer not null, blksize integer not null, modtime integer not null, isdir boolean not null, attributes text, "
    "marker text);"
    "CREATE INDEX IF NOT EXISTS direntries_parentid ON direntries (parentid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS direntries_filename ON direntries (parentid, filename);"
    "CREATE TABLE IF NOT EXISTS keyvalues (key text not null, value text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);"
    "CREATE TABLE IF NOT EXISTS queuedoperations (operationid integer PRIMARY KEY AUTOINCREMENT, optype integer not "
    "null, path text, srcpath text, filesize integer, attributes text, attrset boolean);";

const char kCorruptMessage[] =
    "The cache database has been detected as corrupt.  Please restart Orvane to rebuild the database. (%s, %d)";

// The longest joined path a cached listing gives back, terminator excluded.
constexpr int kMaxListingPathBytes = kMaxRemotePathBytes;

bool IsDamagedFileCode(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// The pattern of every path strictly below path.
CStr PatternBelow(const char* path) {
  CStr pattern = BaseDB::EscapeGlob(path);
  pattern += "/*";
  return pattern;
}

void BindEtag(SqlStatement& statement, const CStr& etag) {
  statement.BindTextLength("@etag", etag, etag.Len());
}

// The text of a column with its length (NUL bytes included); "" for NULL.
CStr ColumnBytes(SqlStatement& row, int column) {
  CStr out;
  // The text is asked for before its length: sqlite3_column_bytes then counts the UTF-8 form that
  // the pointer refers to.
  const char* text = row.GetText(column, nullptr);
  const int length = row.GetBytes(column, 0);
  if (text != nullptr && length > 0) out.AppendBytes(text, length);
  return out;
}

}  // namespace

CacheDB::CacheDB() : entryPool(20, 25), clock(&GetCurrentUnixTime), damaged(false), damagedCode(0) {}

// Closing here, while the object is still a CacheDB, lets virtual calls made by Close reach
// overrides of this class. In ~BaseDB they would resolve to the base versions; its own Close then
// finds the database closed and does nothing but log.
CacheDB::~CacheDB() { Close(); }

void CacheDB::SetClock(NowFunction now) { clock.store(now != nullptr ? now : &GetCurrentUnixTime); }

int64 CacheDB::Now() const { return clock.load()(); }

void CacheDB::RegisterSQLStatements() {
  // SetStatement compiles each text at once, and a text naming a table that does not exist fails
  // to compile. This works because Open runs CreateDatabaseTables before this method.
  for (int i = 0; i < static_cast<int>(sizeof(kStatements) / sizeof(kStatements[0])); ++i)
    SetStatement(i, kStatements[i]);
}

void CacheDB::SetPragmas() {
  // A new connection starts on an undamaged file.
  damaged = false;
  damagedCode = 0;
  // The result is not looked at. A file that is no database fails again in CreateDatabaseTables,
  // where the damage is handled, and NoteSyncSettings reads back which journal mode and level took
  // effect.
  sqlite3_exec(database, kPragmas, nullptr, nullptr, nullptr);
}

void CacheDB::CreateDatabaseTables() {
  try {
    Exec(kSchema);
  } catch (OVException& e) {
    // Without this a damaged file would fail every start the same way and
    // never be rebuilt.
    if (IsDamagedFileCode(GetErrorCode() & 0xff)) HandleSqliteError("CreateDatabaseTables");
    OV_RETHROW(e);
  }
}

// ---- Errors -------------------------------------------------------------------

bool CacheDB::StepWithErrorHandling(SqlStatement& statement, const char* operation) {
  // After the first damage report no statement is stepped through here again: the file may already
  // bear another name, and a write accepted now would go into the file set aside. The flag lasts
  // until the next Open, whose SetPragmas clears it.
  if (damaged) OV_THROW_FORMAT(xDatabaseCorrupt, kCorruptMessage, operation, damagedCode);
  try {
    return statement.Step();
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // HandleSqliteError throws on each of its paths, which is why no return follows. It reads the
    // error code from the connection, so nothing may call SQLite between the failed step and this
    // line.
    HandleSqliteError(operation);
  }
}

void CacheDB::HandleSqliteError(const char* operation) {
  const int code = GetErrorCode() & 0xff;
  if (IsDamagedFileCode(code)) {
    if (!damaged) {
      damaged = true;
      damagedCode = code;
      SetAsideDamagedFile();
    }
    OV_THROW_FORMAT(xDatabaseCorrupt, kCorruptMessage, operation, code);
  }
  if (code == SQLITE_CANTOPEN) OV_THROW(xDatabaseCantOpen, operation);
  OV_THROW_FORMAT(xDatabaseFailure, "%s DB error (%d): %s", operation, code, GetErrorMessage());
}

void CacheDB::SetAsideDamagedFile() {
  const CStr& path = GetDatabasePath();
  static const char* const kCompanions[] = {"-wal", "-shm"};
  const auto companion = [](const CStr& file, const char* suffix) {
    return CStr::FromFormat("%s%s", static_cast<const char*>(file), suffix);
  };
  const auto taken = [&](const CStr& file) {
    // A name counts as taken even when only a log is left under it, because SQLite would pair that
    // log with the file moved there.
    if (FileExistsUTF8(file)) return true;
    for (const char* suffix : kCompanions)
      if (FileExistsUTF8(companion(file, suffix))) return true;
    return false;
  };
  // For cache.db the names tried are cache.db.corrupt, cache.db.corrupt.1, cache.db.corrupt.2 and
  // so on.
  CStr target = CStr::FromFormat("%s.corrupt", static_cast<const char*>(path));
  // An earlier damaged file keeps its name, and its log too; the rename never
  // replaces either.
  for (int n = 1; taken(target) && n < 1000; ++n) target.Format("%s.corrupt.%d", static_cast<const char*>(path), n);
  if (RenameUTF8(path, target) != 0) {
    OV_REPORT_ERROR(1, 1, nullptr, "Damaged cache database %s could not be set aside",
                    static_cast<const char*>(path));
    // The log stays where it is when its file could not be moved, since the two belong together
    // and the log may hold commits the file lacks.
    return;
  }
  OV_REPORT_ERROR(1, 1, nullptr, "Damaged cache database set aside as %s", static_cast<const char*>(target));
  // The log goes with its file, under the name SQLite gives the log of the
  // new name: a new cache.db must never replay the damaged one's pages, and
  // the kept file opened later still finds the commits (queued work among
  // them) that only the log holds.
  for (const char* suffix : kCompanions) {
    const CStr log = companion(path, suffix);
    if (FileExistsUTF8(log) && RenameUTF8(log, companion(target, suffix)) != 0) {
      OV_REPORT_ERROR(1, 1, nullptr, "The log %s of the damaged cache database could not be set aside",
                      static_cast<const char*>(log));
    }
  }
}

void CacheDB::Execute(SqlStatement& statement, const char* operation, bool mustSync) {
  if (!damaged) ChooseCommitSync(!mustSync);
  while (StepWithErrorHandling(statement, operation)) {
  }
}

// ---- Cache entries ------------------------------------------------------------

CacheEntry* CacheDB::NewCacheEntry() {
  CacheEntry* entry = entryPool.Get();
  if (entry == nullptr) throw std::bad_alloc();
  // An entry from the pool may still carry links of the list it was last in. Its other fields are
  // not cleared here, so whoever fills it has to set them; ReadCacheEntryRow sets one for each
  // column.
  entry->next[0] = entry->previous[0] = nullptr;
  return entry;
}

// The columns are read by position, so the five statements that select whole cache entries have to
// keep the same column order: cacheid, path, type, lastcheck, etag, size, dirty. The entry is the
// receiver's to give back with ReleaseCacheEntry.
CacheEntry* CacheDB::ReadCacheEntryRow(SqlStatement& row) {
  CacheEntry* entry = NewCacheEntry();
  entry->cacheid = row.GetInt64(0, 0);
  entry->path = row.GetText(1, "");
  entry->type = row.GetInt(2, 0);
  entry->lastcheck = row.GetInt64(3, 0);
  entry->etag = ColumnBytes(row, 4);
  entry->size = row.GetInt64(5, 0);
  entry->dirty = row.GetInt(6, 0) == 1;
  return entry;
}

CacheEntry* CacheDB::GetSingleCacheEntry(SqlStatement& statement, const char* operation) {
  CacheEntry* entry = nullptr;
  try {
    // The unique index allows one row; any further row is stepped over.
    while (StepWithErrorHandling(statement, operation)) {
      if (entry == nullptr) entry = ReadCacheEntryRow(statement);
    }
  } catch (OVException& e) {
    ReleaseCacheEntry(entry);
    OV_RETHROW(e);
  }
  return entry;
}

CacheEntry* CacheDB::GetCacheEntry(const char* path) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetEntryByPath));
  statement.BindText("@path", path);
  return GetSingleCacheEntry(statement, "GetCacheEntry");
}

CacheEntry* CacheDB::GetCacheEntryByID(int64 cacheid) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetEntryByID));
  statement.BindInt64("@cacheid", cacheid);
  return GetSingleCacheEntry(statement, "GetCacheEntryByID");
}

CacheEntryList* CacheDB::GetCacheEntriesFromStmt(SqlStatement& statement) {
  CacheEntryList* list = nullptr;
  try {
    while (StepWithErrorHandling(statement, "GetEntriesByType")) {
      // The list is made with the first row, so callers get null and not an empty list when
      // nothing matches.
      if (list == nullptr) list = new CacheEntryList();
      list->AddTail(ReadCacheEntryRow(statement));
    }
  } catch (OVException& e) {
    ReleaseCacheEntryList(list);
    OV_RETHROW(e);
  }
  return list;
}

CacheEntryList* CacheDB::GetCacheEntriesByType(int type) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetEntriesByType));
  statement.BindInt("@type", type);
  return GetCacheEntriesFromStmt(statement);
}

CacheEntryList* CacheDB::GetDirtyCacheEntries(int type) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetDirtyEntries));
  statement.BindInt("@type", type);
  return GetCacheEntriesFromStmt(statement);
}

CacheEntryList* CacheDB::GetCacheEntriesUnderPath(const char* path, int type) {
  TAutoLock hold(this);
  const CStr pattern = PatternBelow(path);
  // The pattern is declared before the statement and so outlives it, as a text bound without a
  // copy requires.
  SqlStatement statement(GetStatement(kGetEntriesBelow));
  statement.BindText("@globpath", pattern);
  statement.BindInt("@type", type);
  return GetCacheEntriesFromStmt(statement);
}

void CacheDB::ForEachCacheEntryByType(int type, CacheEntryCallback callback, void* context) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetEntriesByType));
  statement.BindInt("@type", type);
  // The callback runs with the lock held and the query half stepped. It takes over the entry,
  // which is not released here, and ends the walk by returning false. It must not call
  // GetCacheEntriesByType or this method: both use the same compiled statement, and the reset in
  // their SqlStatement would send this loop back to the first row.
  while (StepWithErrorHandling(statement, "GetEntriesByType")) {
    if (!callback(ReadCacheEntryRow(statement), context)) break;
  }
}

int64 CacheDB::GetTotalSizeByType(int type) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kSumSizeByType));
  statement.BindInt("@type", type);
  // Over no rows SUM still yields one row, holding NULL, which GetInt64 turns into 0.
  int64 total = 0;
  while (StepWithErrorHandling(statement, "GetTotalSizeByType")) total = statement.GetInt64(0, 0);
  return total;
}

void CacheDB::UpdateEntryCheckTime(int64 cacheid, int64 lastcheck) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kUpdateCheckTime));
  statement.BindInt64("@lastcheck", lastcheck);
  statement.BindInt64("@cacheid", cacheid);
  Execute(statement, "UpdateEntryCheckTime");
}

void CacheDB::ExpireCacheEntriesByType(int type) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kExpireByType));
  statement.BindInt("@type", type);
  Execute(statement, "ExpireCacheEntriesByType");
}

void CacheDB::ExpireCacheEntryByType(const char* path, int type) {
  TAutoLock hold(this);
  try {
    CacheEntry* entry = GetCacheEntry(path);
    if (entry == nullptr) return;
    // The id and the comparison are taken before the release, because the pool may hand the entry
    // out again afterwards.
    const int64 cacheid = entry->cacheid;
    const bool matches = entry->type == type;
    ReleaseCacheEntry(entry);
    if (matches) UpdateEntryCheckTime(cacheid, 0);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void CacheDB::RemoveCacheEntriesByType(int type) {
  TAutoLock hold(this);
  {
    SqlStatement statement(GetStatement(kDeleteEntriesByType));
    statement.BindInt("@type", type);
    Execute(statement, "RemoveCacheEntriesByType");
  }
  // AddDirectoryList stores its listings under entries of this type, and those have just been
  // deleted, so the listing table is emptied whole and not parent by parent.
  if (type == kCacheEntryDirectory) {
    SqlStatement statement(GetStatement(kDeleteAllDirEntries));
    Execute(statement, "RemoveCacheEntriesByType");
  }
}

void CacheDB::MarkCacheEntryDirty(int64 cacheid, bool dirty) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kMarkDirty));
  statement.BindInt("@dirty", dirty ? 1 : 0);
  statement.BindInt64("@cacheid", cacheid);
  Execute(statement, "MarkCacheEntryDirty");
}

void CacheDB::UpdateCacheEntryPath(const char* oldpath, const char* newpath) {
  TAutoLock hold(this);
  // Moves this one row. Entries below oldpath keep their paths, which RenamePath changes. A row
  // already at newpath is deleted by the OR REPLACE, and an unknown oldpath changes nothing.
  SqlStatement statement(GetStatement(kRenameEntry));
  statement.BindText("@newpath", newpath);
  statement.BindText("@oldpath", oldpath);
  Execute(statement, "UpdateCacheEntryPath");
}

// A plain insert: a path already in the table breaks the unique index and ends as
// xDatabaseFailure, so AddDirectoryList removes the old entry first. The new id is not returned;
// the caller reads it with GetLastInsertRowID before any further insert.
void CacheDB::InsertCacheEntry(const char* path, int type, int64 lastcheck, const CStr& etag, int64 size,
                               const char* operation) {
  SqlStatement statement(GetStatement(kInsertEntry));
  statement.BindText("@path", path);
  statement.BindInt("@type", type);
  statement.BindInt64("@lastcheck", lastcheck);
  BindEtag(statement, etag);
  statement.BindInt64("@size", size);
  statement.BindInt("@dirty", 0);
  Execute(statement, operation);
}

void CacheDB::WriteCacheEntry(int64 cacheid, const char* path, int type, int64 lastcheck, const CStr& etag,
                              int64 size, bool dirty, const char* operation) {
  SqlStatement statement(GetStatement(kUpdateEntry));
  statement.BindText("@path", path);
  statement.BindInt("@type", type);
  statement.BindInt64("@lastcheck", lastcheck);
  BindEtag(statement, etag);
  statement.BindInt64("@size", size);
  statement.BindInt("@dirty", dirty ? 1 : 0);
  statement.BindInt64("@cacheid", cacheid);
  Execute(statement, operation);
}

int64 CacheDB::AddFile(const char* path, int type, int64 lastcheck, const CStr* etag, int64 size) {
  TAutoLock hold(this);
  BeginTransaction();
  try {
    InsertCacheEntry(path, type, lastcheck, etag != nullptr ? *etag : CStr(), size, "AddFile Insert CE");
    const int64 cacheid = GetLastInsertRowID();
    // The commit stands inside the try, so a commit that fails is rolled back too and does not
    // leave a transaction open for the next BEGIN to fail on.
    CommitTransaction();
    return cacheid;
  } catch (OVException& e) {
    RollbackTransaction();
    OV_RETHROW(e);
  }
}

void CacheDB::UpdateCacheEntry(const CacheEntry* entry) {
  TAutoLock hold(this);
  BeginTransaction();
  try {
    WriteCacheEntry(entry->cacheid, entry->path, entry->type, entry->lastcheck, entry->etag, entry->size,
                    entry->dirty, "UpdateCacheEntry Update CE");
    CommitTransaction();
  } catch (OVException& e) {
    RollbackTransaction();
    OV_RETHROW(e);
  }
}

CacheEntry* CacheDB::ReplaceFileEntry(const char* path, int64 cacheid, const CStr* etag, int64 size, int type,
                                      int64* oldSize) {
  TAutoLock hold(this);
  CacheEntry* displaced = nullptr;
  BeginTransaction();
  try {
    CacheEntry* existing = GetCacheEntry(path);
    if (existing != nullptr && existing->cacheid != cacheid) {
      // The row that holds path under another id has to go before WriteCacheEntry gives the path
      // to cacheid, or the unique index would refuse the update. It is handed to the caller as the
      // displaced entry, to be released there. Say "/a" belongs to id 7 and cacheid is 9: row 7
      // and its listing go, row 9 takes "/a", and entry 7 is returned.
      RemoveCacheEntryByID(existing->cacheid);
      displaced = existing;
    } else {
      ReleaseCacheEntry(existing);
    }
    int64 previousSize = 0;
    if (CacheEntry* incoming = GetCacheEntryByID(cacheid)) {
      previousSize = incoming->size;
      ReleaseCacheEntry(incoming);
    }
    // The size before the update, or 0 when cacheid has no row. It is written ahead of the commit,
    // so it means nothing after an exception.
    if (oldSize != nullptr) *oldSize = previousSize;
    WriteCacheEntry(cacheid, path, type, Now(), etag != nullptr ? *etag : CStr(), size, false,
                    "ReplaceFileEntry Update CE");
    CommitTransaction();
    return displaced;
  } catch (OVException& e) {
    RollbackTransaction();
    ReleaseCacheEntry(displaced);
    OV_RETHROW(e);
  }
}

void CacheDB::RemoveCacheEntry(const char* path) {
  OV_DEBUG_PRINT(5, "RemoveCacheEntry: %s", path);
  InternalRemoveCacheEntry(path, 0);
}

void CacheDB::RemoveCacheEntry(int64 cacheid) {
  OV_DEBUG_PRINT(5, "RemoveCacheEntry: cacheID=%I64d", cacheid);
  InternalRemoveCacheEntry(nullptr, cacheid);
}

void CacheDB::InternalRemoveCacheEntry(const char* path, int64 cacheid) {
  TAutoLock hold(this);
  BeginTransaction();
  try {
    // A path that is not null takes precedence over the id. AUTOINCREMENT ids start at 1, which
    // leaves 0 to say that no row was found; the transaction then commits without a change.
    if (path != nullptr) cacheid = GetCacheIDFromPath(path);
    if (cacheid != 0) RemoveCacheEntryByID(cacheid);
    CommitTransaction();
  } catch (OVException& e) {
    RollbackTransaction();
    OV_RETHROW(e);
  }
}

int64 CacheDB::GetCacheIDFromPath(const char* path) {
  SqlStatement statement(GetStatement(kGetIDByPath));
  statement.BindText("@path", path);
  int64 cacheid = 0;
  while (StepWithErrorHandling(statement, "GetCacheIDFromPath")) {
    if (cacheid == 0) cacheid = statement.GetInt64(0, 0);
  }
  return cacheid;
}

// Deletes from two tables and opens no transaction itself: InternalRemoveCacheEntry and
// ReplaceFileEntry call it inside theirs, so the entry and its listing go together or not at all.
void CacheDB::RemoveCacheEntryByID(int64 cacheid) {
  {
    SqlStatement statement(GetStatement(kDeleteEntry));
    statement.BindInt64("@cacheid", cacheid);
    Execute(statement, "RemoveCacheEntry");
  }
  SqlStatement statement(GetStatement(kDeleteDirEntries));
  statement.BindInt64("@cacheid", cacheid);
  Execute(statement, "RemoveCacheEntry");
}

void CacheDB::RenamePath(const char* oldpath, const char* newpath) {
  const CStr oldPrefix = CStrConcatChar(CStr(oldpath), '/');
  const CStr newPrefix = CStrConcatChar(CStr(newpath), '/');
  const CStr pattern = PatternBelow(oldpath);
  TAutoLock hold(this);
  BeginTransaction();
  try {
    {
      // Renames only what lies below oldpath; the row of oldpath itself is left to
      // UpdateCacheEntryPath. From "/a/b" to "/x", the prefix "/a/b/" has 5 characters, so substr
      // starts at the sixth: "/a/b/c.txt" leaves "c.txt" and becomes "/x/c.txt". Listings need no
      // change, because they refer to their entry by id.
      SqlStatement statement(GetStatement(kRenameBelow));
      statement.BindText("@oldpath", oldPrefix);
      statement.BindText("@newpath", newPrefix);
      statement.BindText("@globpath", pattern);
      Execute(statement, "RenamePath Update CE");
    }
    CommitTransaction();
  } catch (OVException& e) {
    RollbackTransaction();
    OV_RETHROW(e);
  }
}

// ---- Directory listings -------------------------------------------------------

int64 CacheDB::AddDirectoryList(const char* path, const CStr& etag, const DirectoryList* listing) {
  TAutoLock hold(this);
  // Runs before BeginTransaction because it opens and commits a transaction of its own, and
  // transactions do not nest. The lock held around both keeps other threads from seeing the gap.
  // When a later step fails, the old listing is already gone and path has no entry.
  RemoveCacheEntry(path);
  BeginTransaction();
  try {
    InsertCacheEntry(path, kCacheEntryDirectory, Now(), etag, 0, "AddDirectoryList Insert CE");
    // Read at once, as each row inserted into direntries changes the last rowid.
    const int64 cacheid = GetLastInsertRowID();
    if (listing != nullptr) {
      auto* list = const_cast<DirectoryList*>(listing);
      for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = list->GetNext(entry))
        AddUpdateDirectoryEntry(cacheid, entry);
    }
    CommitTransaction();
    return cacheid;
  } catch (OVException& e) {
    RollbackTransaction();
    OV_RETHROW(e);
  }
}

void CacheDB::AddUpdateDirectoryEntry(int64 cacheid, const DirectoryEntry* entry) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kAddUpdateDirEntry));
  statement.BindInt64("@parentid", cacheid);
  statement.BindText("@filename", entry->GetFileName());
  statement.BindInt64("@size", entry->fileSize);
  statement.BindInt("@blksize", static_cast<int>(entry->blockSize));
  // Stored whole: a 32-bit column value would turn times after 2038 into
  // wrong dates.
  statement.BindInt64("@modtime", entry->modifiedTime);
  statement.BindInt("@isdir", entry->isDirectory ? 1 : 0);
  statement.BindTextLength("@attributes", entry->attributes, entry->attributes.Len());
  statement.BindText("@marker", entry->marker);
  Execute(statement, "AddUpdateDirectoryEntry");
}

void CacheDB::UpdateDirectoryEntryModifiedTime(int64 cacheid, const char* filename, int64 modtime) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kUpdateDirEntryTime));
  statement.BindInt64("@modtime", modtime);
  statement.BindInt64("@cacheid", cacheid);
  statement.BindText("@filename", filename);
  Execute(statement, "UpdateDirectoryEntryModifiedTime");
}

void CacheDB::RemoveDirectoryEntry(int64 cacheid, const char* filename) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kDeleteDirEntry));
  statement.BindInt64("@cacheid", cacheid);
  statement.BindText("@filename", filename);
  Execute(statement, "RemoveDirectoryEntry");
}

DirectoryEntry* CacheDB::GetDirectoryEntryFromRow(SqlStatement& row, DirectoryList* list, const char* directoryPath,
                                                  int directoryPathLength) {
  const char* filename = row.GetText(0, "");
  const int filenameLength = row.GetBytes(0, 0);
  // The sum counts directory, slash and name: 10 and 5 bytes make 16. It is checked before the
  // entry exists, so nothing has to be freed, and one name too long makes the whole listing fail.
  if (directoryPathLength + 1 + filenameLength > kMaxListingPathBytes)
    OV_THROW_FORMAT(xInvalidFilename, "File path too long: %s/%s", directoryPath, filename);
  CStr path(directoryPath, directoryPathLength + 1 + filenameLength);
  path += '/';
  path += filename;

  const int64 size = row.GetInt64(1, 0);
  // Written as a signed int, so 3000000000 lies in the row as -1294967296, and the cast back
  // restores it.
  const uint32 blockSize = static_cast<uint32>(row.GetInt(2, 0));
  const int64 modtime = row.GetInt64(3, 0);
  const bool isDirectory = row.GetInt(4, 0) == 1;
  DirectoryEntry* entry = list != nullptr ? list->AddEntry(path, isDirectory, size, modtime, blockSize)
                                          : new DirectoryEntry(path, isDirectory, size, modtime, blockSize);
  entry->attributes = ColumnBytes(row, 5);
  if (const char* marker = row.GetText(6, nullptr)) entry->SetMarker(marker);
  return entry;
}

DirectoryList* CacheDB::GetDatabaseDirectoryListing(int64 cacheid, const char* directoryPath) {
  TAutoLock hold(this);
  // Made before the first row, unlike the lists of cache entries: an id without listing rows gives
  // an empty list, not null. The caller owns it.
  DirectoryList* list = new DirectoryList();
  try {
    const int directoryPathLength = static_cast<int>(std::strlen(directoryPath));
    SqlStatement statement(GetStatement(kGetDirEntries));
    statement.BindInt64("@cacheid", cacheid);
    while (StepWithErrorHandling(statement, "GetDatabaseDirectoryListing"))
      GetDirectoryEntryFromRow(statement, list, directoryPath, directoryPathLength);
  } catch (OVException& e) {
    SafeDeleteDirectoryList(list);
    OV_RETHROW(e);
  }
  return list;
}

DirectoryEntry* CacheDB::GetDatabaseDirectoryEntry(int64 cacheid, const char* filename, const char* directoryPath) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetDirEntry));
  statement.BindInt64("@cacheid", cacheid);
  statement.BindText("@filename", filename);
  DirectoryEntry* entry = nullptr;
  try {
    while (StepWithErrorHandling(statement, "GetDatabaseDirectoryEntry")) {
      if (entry == nullptr)
        entry = GetDirectoryEntryFromRow(statement, nullptr, directoryPath,
                                         static_cast<int>(std::strlen(directoryPath)));
    }
  } catch (OVException& e) {
    delete entry;
    OV_RETHROW(e);
  }
  return entry;
}

// ---- Key/value settings ---------------------------------------------------------

void CacheDB::AddUpdateKeyValue(const char* key, const char* value) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kSetKeyValue));
  statement.BindText("@key", key);
  statement.BindText("@value", value);
  // True makes this commit sync at the connection's own level even inside a DeferredSync scope,
  // unless a transaction is already open.
  Execute(statement, "AddUpdateKeyValue", true);
}

bool CacheDB::GetKeyValue(const char* key, CStr& value) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetKeyValue));
  statement.BindText("@key", key);
  bool found = false;
  while (StepWithErrorHandling(statement, "GetKeyValue")) {
    // A key stored with a NULL value counts as found and gives ""; for an unknown key the caller's
    // value is left as it was.
    if (!found) value = statement.GetText(0, "");
    found = true;
  }
  return found;
}

// ---- Offline queue --------------------------------------------------------------

void CacheDB::GetQueuedOperations(QueuedOperationList& list, QueuedOperationPool& pool) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kGetQueued));
  // Records come in ascending operationid, the order in which they were queued, and are appended
  // to whatever the list already holds. Those read before an exception stay in the list for the
  // caller to release.
  while (StepWithErrorHandling(statement, "GetQueuedOperations")) {
    QueuedOperation* record = pool.Get();
    if (record == nullptr) throw std::bad_alloc();
    record->next[0] = record->previous[0] = nullptr;
    record->operationID = statement.GetInt64(0, 0);
    record->opType = statement.GetInt(1, 0);
    record->path = statement.GetText(2, "");
    record->srcPath = statement.GetText(3, "");
    record->fileSize = statement.GetInt64(4, 0);
    record->attributes = ColumnBytes(statement, 5);
    record->attrSet = statement.GetInt(6, 0) == 1;
    record->executing = false;
    record->waiting = false;
    list.AddTail(record);
  }
}

int64 CacheDB::AddQueuedOperation(QueuedOperation* record, bool mustSync) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kInsertQueued));
  statement.BindInt("@optype", record->opType);
  statement.BindText("@path", record->path);
  statement.BindText("@srcpath", record->srcPath);
  statement.BindInt64("@filesize", record->fileSize);
  statement.BindTextLength("@attributes", record->attributes, record->attributes.Len());
  statement.BindInt("@attrset", record->attrSet ? 1 : 0);
  Execute(statement, "AddQueuedOperation", mustSync);
  // Set only once the insert has succeeded, so after an exception the record keeps its earlier id.
  // The lock held since the insert keeps another thread's insert from changing the last rowid in
  // between.
  record->operationID = GetLastInsertRowID();
  return record->operationID;
}

void CacheDB::DeleteQueuedOperation(int64 operationid, bool mustSync) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kDeleteQueued));
  statement.BindInt64("@operationid", operationid);
  Execute(statement, "DeleteQueuedOperation", mustSync);
}

void CacheDB::UpdateQueuedOperationAttributes(int64 operationid, const CStr& attributes, bool attrset) {
  TAutoLock hold(this);
  SqlStatement statement(GetStatement(kUpdateQueuedAttributes));
  statement.BindTextLength("@attributes", attributes, attributes.Len());
  statement.BindInt("@attrset", attrset ? 1 : 0);
  statement.BindInt64("@operationid", operationid);
  Execute(statement, "UpdateQueuedOperationAttributes", true);
}

void CacheDB::UpdateQueuedWrite(int64 operationid, const char* srcpath, int64 filesize, const CStr& attributes,
                                bool attrset, bool mustSync) {
  TAutoLock hold(this);
  // The operation keeps its type, its path and its place in the queue, because operationid does
  // not change.
  SqlStatement statement(GetStatement(kUpdateQueuedWrite));
  statement.BindText("@srcpath", srcpath);
  statement.BindInt64("@filesize", filesize);
  statement.BindTextLength("@attributes", attributes, attributes.Len());
  statement.BindInt("@attrset", attrset ? 1 : 0);
  statement.BindInt64("@operationid", operationid);
  Execute(statement, "UpdateQueuedWrite", mustSync);
}

// ---- Pool -------------------------------------------------------------------------

void CacheDB::ReleaseCacheEntry(CacheEntry* entry) {
  if (entry != nullptr) entryPool.Put(entry);
}

void CacheDB::ReleaseCacheEntryList(CacheEntryList* list) {
  // Null is accepted, as the list getters return it when nothing matched. Each entry is taken off
  // the list before it goes back to the pool, and the list itself is deleted last.
  if (list == nullptr) return;
  while (CacheEntry* entry = list->RemoveHead()) ReleaseCacheEntry(entry);
  delete list;
}

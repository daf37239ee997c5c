#include "sync/SyncDB.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/TamberPort.h"
#include "foundation/sqlite/sqlite3_unicode.h"
#include "foundation/strings/TamberUnicode.h"

namespace {

// Attempts after the first one; the sleeps before them add up to at most
// about 12 seconds, which outlives the shell extension's short reads.
constexpr int kRetries = 15;

// The escape character of every subtree pattern. Any character would do, as
// the escape character itself is escaped too.
constexpr char kLikeEscape = '\\';

// The subtree condition: LIKE (which the Unicode extension makes blind to
// letter case and accents) with the directory's own characters escaped, and
// a range in the column's collation, which keeps a case-sensitive folder's
// "/S/Docs" out of the subtree of "/S/docs". '0' is the character after '/'.
#define SUBTREE                                                                    \
  "filename LIKE @directoryname ESCAPE '\\' AND filename >= @directorylow AND " \
  "filename < @directoryhigh"

enum StatementIndex {
  kInsertFile,
  kSelectFile,
  kFileExists,
  kDeleteFile,
  kDeleteFilesBelow,
  kNextFilesJobId,
  kUpdateFileJobId,
  kUpdateFilesBelowJobId,
  kCleanupFilesBelow,
  kInsertInProgress,
  kInProgressExists,
  kDeleteAllInProgress,
  kDeleteInProgress,
  kInProgressBelowExists,
  kInsertMeta,
  kSelectMeta,
  kDeleteMeta,
  kNextExclusionsJobId,
  kInsertExcluded,
  kUpdateExcludedJobId,
  kExcludedExists,
  kCleanupExclusionsBelow,
  kStatementCount,
};

const char* const kStatements[kStatementCount] = {
    "INSERT OR REPLACE INTO files (filename, lastmodified, filesize, jobid) "
    "VALUES (@filename, @lastmodified, @filesize, @jobid);",
    "SELECT filename, lastmodified, filesize FROM files WHERE filename = @filename;",
    "SELECT 1 FROM files WHERE filename = @filename LIMIT 1;",
    "DELETE FROM files WHERE filename = @filename;",
    "DELETE FROM files WHERE " SUBTREE ";",
    "SELECT ifnull(max(jobid), -1) + 1 FROM files;",
    "UPDATE files SET jobid = @jobid WHERE filename = @filename;",
    "UPDATE files SET jobid = @jobid WHERE " SUBTREE ";",
    "DELETE FROM files WHERE jobid <> @jobid AND " SUBTREE ";",
    "INSERT OR REPLACE INTO filesinprogress (filename) VALUES (@filename);",
    "SELECT 1 FROM filesinprogress WHERE filename = @filename LIMIT 1;",
    "DELETE FROM filesinprogress;",
    "DELETE FROM filesinprogress WHERE filename = @filename;",
    "SELECT 1 FROM filesinprogress WHERE " SUBTREE " LIMIT 1;",
    "INSERT OR REPLACE INTO meta (name, value) VALUES (@name, @value);",
    "SELECT value FROM meta WHERE name = @name;",
    "DELETE FROM meta WHERE name = @name;",
    "SELECT ifnull(max(jobid), -1) + 1 FROM filesexcluded;",
    "INSERT INTO filesexcluded (filename, jobid) VALUES (@filename, @jobid);",
    "UPDATE filesexcluded SET jobid = @jobid WHERE filename = @filename;",
    "SELECT 1 FROM filesexcluded WHERE filename = @filename LIMIT 1;",
    "DELETE FROM filesexcluded WHERE jobid <> @jobid AND " SUBTREE ";",
};

// The four tables of a new file, each created with its indexes and emptied.
const char kCreateScript[] =
    "CREATE TABLE IF NOT EXISTS files (filename TEXT NOT NULL PRIMARY KEY COLLATE @@collate, "
    "lastmodified INTEGER NOT NULL, filesize INTEGER NOT NULL, jobid INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS files_filename ON files (filename COLLATE @@collate);"
    "CREATE INDEX IF NOT EXISTS files_jobid ON files (jobid);"
    "DELETE FROM files;"
    "CREATE TABLE IF NOT EXISTS filesinprogress (filename TEXT NOT NULL PRIMARY KEY COLLATE @@collate);"
    "CREATE UNIQUE INDEX IF NOT EXISTS filesinprogress_filename ON filesinprogress (filename COLLATE "
    "@@collate);"
    "DELETE FROM filesinprogress;"
    "CREATE TABLE IF NOT EXISTS meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
    "DELETE FROM meta;"
    "CREATE TABLE IF NOT EXISTS filesexcluded (filename TEXT NOT NULL PRIMARY KEY COLLATE @@collate, "
    "jobid INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS filesexcluded_filename ON filesexcluded (filename COLLATE "
    "@@collate);"
    "CREATE INDEX IF NOT EXISTS filesexcluded_jobid ON filesexcluded (jobid);"
    "DELETE FROM filesexcluded;";

// Version 1's files table is not kept: it is dropped and the whole schema
// made anew.
const char kUpgradeFrom1[] = "DROP INDEX IF EXISTS files_filename; DROP TABLE IF EXISTS files;";
const char kUpgradeFrom2[] =
    "CREATE TABLE IF NOT EXISTS filesexcluded (filename TEXT NOT NULL PRIMARY KEY COLLATE @@collate, "
    "jobid INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS filesexcluded_filename ON filesexcluded (filename COLLATE "
    "@@collate);"
    "CREATE INDEX IF NOT EXISTS filesexcluded_jobid ON filesexcluded (jobid);"
    "DELETE FROM filesexcluded;";
const char kUpgradeFrom3[] =
    "ALTER TABLE files ADD COLUMN jobid INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX IF NOT EXISTS files_jobid ON files (jobid);";
// Indexes built before this version ordered NOCASE by another comparison.
const char kUpgradeFrom4[] = "REINDEX NOCASE;";

// The schema objects the engine makes: any version of the file holds these
// and no others (SQLite adds an automatic index per table for its primary
// key).
struct OwnObject {
  const char* type;
  const char* name;
  const char* table;
};
constexpr OwnObject kOwnObjects[] = {
    {"table", "files", "files"},
    {"index", "files_filename", "files"},
    {"index", "files_jobid", "files"},
    {"table", "filesinprogress", "filesinprogress"},
    {"index", "filesinprogress_filename", "filesinprogress"},
    {"table", "meta", "meta"},
    {"table", "filesexcluded", "filesexcluded"},
    {"index", "filesexcluded_filename", "filesexcluded"},
    {"index", "filesexcluded_jobid", "filesexcluded"},
};
constexpr const char kAutoIndexPrefix[] = "sqlite_autoindex_";
const char kSchemaQuery[] = "SELECT type, name, tbl_name, sql FROM sqlite_master;";

// One schema row as the comparison of a current file's schema takes it.
std::string SchemaRow(const char* type, const char* name, const char* table, const char* sql) {
  std::string row;
  for (const char* part : {type, name, table}) {
    row += part != nullptr ? part : "";
    row += '\x1f';
  }
  row += sql != nullptr ? std::string(sql) : std::string("\x1e");
  return row;
}

using Schema = std::set<std::string>;

// The schema rows that script leaves in a database of its own.
Schema SchemaMadeBy(const std::string& script) {
  Schema rows;
  sqlite3* memory = nullptr;
  if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
      sqlite3_exec(memory, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    char** table = nullptr;
    int count = 0;
    int columns = 0;
    if (sqlite3_get_table(memory, kSchemaQuery, &table, &count, &columns, nullptr) == SQLITE_OK && columns == 4) {
      for (int r = 1; r <= count; ++r) {
        char** row = table + r * 4;
        rows.insert(SchemaRow(row[0], row[1], row[2], row[3]));
      }
    }
    sqlite3_free_table(table);
  }
  sqlite3_close(memory);
  return rows;
}

// The schemas a current file of the engine may hold, exactly: made new with
// either collation, or upgraded from version 3, whose added column changed
// the text of files.
const std::vector<Schema>& CurrentSchemas() {
  static const std::vector<Schema> schemas = [] {
    std::vector<Schema> all;
    for (const char* collation : {"BINARY", "NOCASE"}) {
      const std::string fresh = kCreateScript;
      const std::string upgraded = std::string(
                                       "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY COLLATE @@collate, "
                                       "lastmodified INTEGER NOT NULL, filesize INTEGER NOT NULL);") +
                                   kUpgradeFrom3 + kCreateScript;
      for (std::string script : {fresh, upgraded}) {
        for (size_t at = script.find("@@collate"); at != std::string::npos; at = script.find("@@collate", at))
          script.replace(at, 9, collation);
        all.push_back(SchemaMadeBy(script));
      }
    }
    return all;
  }();
  return schemas;
}

bool IsOwnObject(const char* type, const char* name, const char* table) {
  if (type == nullptr || name == nullptr || table == nullptr) return false;
  for (const OwnObject& own : kOwnObjects) {
    if (std::strcmp(type, own.type) == 0 && std::strcmp(name, own.name) == 0 && std::strcmp(table, own.table) == 0)
      return true;
  }
  // The automatic index of a primary key: "sqlite_autoindex_<table>_<n>".
  if (std::strcmp(type, "index") != 0 || std::strncmp(name, kAutoIndexPrefix, sizeof(kAutoIndexPrefix) - 1) != 0)
    return false;
  for (const OwnObject& own : kOwnObjects) {
    if (std::strcmp(own.type, "table") != 0 || std::strcmp(table, own.name) != 0) continue;
    const std::string prefix = std::string(kAutoIndexPrefix) + own.name + "_";
    return std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
  }
  return false;
}

// SQLite's answers that mean the file's own bytes are wrong: asking again
// cannot help.
bool IsDamagedFileCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// How many OwnerScopes of this thread are alive, and whose rights the
// outermost took on: only it takes them (they cannot be taken on twice).
thread_local int t_ownerScopeDepth = 0;
thread_local std::string t_scopeOwner;

CStr Normalize(const char* path) {
  OV_ASSERT(path != nullptr);
  return TamberUnicode::NormalizePath(path, false);
}

// The directory as a LIKE pattern that matches exactly the paths below it.
CStr SubtreePattern(const CStr& directory) {
  CStr pattern;
  for (int i = 0; i < directory.Len(); ++i) {
    const char c = directory[i];
    if (c == '%' || c == '_' || c == kLikeEscape) pattern += kLikeEscape;
    pattern += c;
  }
  pattern += "%";
  return pattern;
}

// The directory with one trailing '/'.
CStr WithSeparator(const char* directory) {
  CStr prefix = Normalize(directory);
  if (!prefix.EndsWithChar('/')) prefix += '/';
  return prefix;
}

// Binds @directoryname, @directorylow and @directoryhigh; the texts must
// outlive the statement's use.
struct Subtree {
  explicit Subtree(const char* directory) : low(WithSeparator(directory)), pattern(SubtreePattern(low)) {
    low.Left(low.Len() - 1, high);
    high += static_cast<char>('/' + 1);
  }
  void Bind(SqlStatement& statement) const {
    statement.BindText("@directoryname", pattern);
    statement.BindText("@directorylow", low);
    statement.BindText("@directoryhigh", high);
  }
  CStr low;
  CStr pattern;
  CStr high;
};

// The parent by the last '/', or "" when there is none; the root keeps its
// '/'.
CStr ParentPath(const CStr& path) {
  const int slash = path.ReverseFind('/');
  if (slash < 0) return CStr();
  CStr parent;
  path.Left(slash == 0 ? 1 : slash, parent);
  return parent;
}

[[noreturn]] void ThrowOpenFailure(const char* path, const char* reason) {
  OV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s", path, reason);
}

// The database path with its folder resolved; the name must be missing or a
// regular file.
CStr ResolveDatabasePath(const char* path) {
  OV_ASSERT(path != nullptr);
  const CStr given(path);
  const int slash = given.ReverseFind('/');
  CStr folder;
  CStr name;
  if (slash < 0) {
    folder = ".";
    name = given;
  } else {
    given.Left(slash == 0 ? 1 : slash, folder);
    given.Mid(slash + 1, given.Len() - slash - 1, name);
  }
  if (name.IsEmpty() || name.Equals(".") || name.Equals("..")) ThrowOpenFailure(path, "no file name");
  char resolved[PATH_MAX];
  if (realpath(folder, resolved) == nullptr) ThrowOpenFailure(path, std::strerror(errno));
  CStr full(resolved);
  if (!full.EndsWithChar('/')) full += '/';
  full += name;
  struct stat info;
  if (lstat(full, &info) == 0) {
    if (S_ISLNK(info.st_mode)) ThrowOpenFailure(path, "the name is a link");
    if (!S_ISREG(info.st_mode)) ThrowOpenFailure(path, "not a regular file");
  } else if (errno != ENOENT) {
    ThrowOpenFailure(path, std::strerror(errno));
  }
  return full;
}

}  // namespace

SyncDB::OwnerScope::OwnerScope(const SyncDB& db) {
  const char* owner = db.ownerSID;
  if (*owner == 0) return;  // the process's own rights: nothing to take on
  if (t_ownerScopeDepth == 0) {
    access.emplace(owner);
    if (access->Refused()) OV_THROW_FORMAT(xAccessDenied, "Cannot act as the sync folder's owner %s", owner);
    t_scopeOwner = owner;
  } else if (t_scopeOwner != owner) {
    // Inside another scope, whose rights stay: they must be this owner's.
    OV_THROW_FORMAT(xAccessDenied, "Cannot act as the sync folder's owner %s inside the rights of %s", owner,
                    t_scopeOwner.c_str());
  }
  ++t_ownerScopeDepth;
  counted = true;
}

SyncDB::OwnerScope::~OwnerScope() {
  if (counted && --t_ownerScopeDepth == 0) t_scopeOwner.clear();
}

CStr SyncDB::PathInFolder(const char* folder) {
  OV_ASSERT(folder != nullptr);
  CStr path(folder);
  if (!path.EndsWithChar('/')) path += '/';
  path += kFileName;
  return path;
}

SyncDB::SyncDB(bool schemaMustBeCurrent)
    : schemaMustBeCurrent(schemaMustBeCurrent), filesJobId(0), fileExclusionsJobId(0) {}

SyncDB::~SyncDB() {
  // BaseDB's destructor would close too, but by then this object's rights
  // are gone; closing switches the journal mode of the engine's connection,
  // which writes.
  try {
    OwnerScope access(*this);
    Close();
  } catch (OVException&) {
    // The owner's rights are gone: close as the process, which only drops
    // the connection's handles of files that exist already.
    Close();
  }
}

void SyncDB::SetOwner(const char* owner) { ownerSID = owner != nullptr ? owner : ""; }

void SyncDB::SetRetryDelay(RetryDelay delay) { retryDelay = std::move(delay); }

int SyncDB::OpenFlags() const {
  // A reader that takes only a current file has no use for a new empty one,
  // and it never writes: the file is the engine's, and a read-write
  // connection would switch its journal mode (bytes 18-19 of the header and
  // the change counter) even for a file the reader then refuses.
  const int flags = schemaMustBeCurrent ? SQLITE_OPEN_READONLY : BaseDB::OpenFlags();
  return flags | SQLITE_OPEN_NOFOLLOW;
}

void SyncDB::Open(const char* path) {
  OwnerScope access(*this);
  const CStr resolved = ResolveDatabasePath(path);
  BaseDB::Open(resolved);
}

void SyncDB::Retry(const char* file, int line, const char* function, const std::function<void()>& attempt) {
  OwnerScope access(*this);
  for (int retry = 0;; ++retry) {
    try {
      TAutoLock hold(this);
      attempt();
      return;
    } catch (OVException& e) {
      if (retry >= kRetries || (database != nullptr && IsDamagedFileCode(sqlite3_extended_errcode(database)))) {
        e.AddContext(file, line, OVShortFunctionName(function));
        throw;
      }
    }
    const int n = retry + 1;
    const int delay = retryDelay ? retryDelay(n) : std::rand() % (n * 100);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

#define SYNCDB_RETRY(attempt) Retry(__FILE__, __LINE__, __PRETTY_FUNCTION__, attempt)

void SyncDB::SetPragmas() {
  // Before anything reads the schema: its NOCASE is the extension's, and a
  // connection without it would order the indexes another way.
  const int rc = sqlite3_unicode_init(database);
  if (rc != SQLITE_OK) OV_THROW_FORMAT(xDatabaseFailure, "Failed to register the Unicode functions (%d)", rc);
  if (sqlite3_db_config(database, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)
    OV_THROW(xDatabaseFailure, "Failed to turn trusted_schema off");
  // A reader takes the file as it is: the journal mode and page size are the
  // engine's to choose, and setting them would write.
  if (schemaMustBeCurrent) {
    SYNCDB_RETRY([&] { Exec("PRAGMA cache_size = 4000;"); });
    return;
  }
  SYNCDB_RETRY([&] {
    Exec("PRAGMA legacy_file_format = OFF;"
         "PRAGMA page_size = 4096;"
         "PRAGMA cache_size = 4000;"
         "PRAGMA synchronous = ON;"
         "PRAGMA locking_mode = NORMAL;"
         "PRAGMA journal_mode = TRUNCATE;");
  });
}

void SyncDB::RegisterSQLStatements() {
  for (int i = 0; i < kStatementCount; ++i) SetStatement(i, kStatements[i]);
}

int SyncDB::ReadSchemaVersion() {
  int rows = 0;
  int columns = 0;
  char** table = GetTable("PRAGMA user_version;", &rows, &columns);
  const int version = rows == 1 && columns == 1 && table[1] != nullptr ? std::atoi(table[1]) : 0;
  FreeTable(table);
  return version;
}

void SyncDB::CheckSchemaIsOwn(int version) {
  Schema rows;
  CStr foreign;
  SYNCDB_RETRY([&] {
    rows.clear();
    foreign.Empty();
    int count = 0;
    int columns = 0;
    char** table = GetTable(kSchemaQuery, &count, &columns);
    for (int r = 1; r <= count && columns == 4; ++r) {
      char** row = table + r * 4;
      if (foreign.IsEmpty() && !IsOwnObject(row[0], row[1], row[2]))
        foreign.Format("%s %s", row[0] != nullptr ? row[0] : "?", row[1] != nullptr ? row[1] : "?");
      rows.insert(SchemaRow(row[0], row[1], row[2], row[3]));
    }
    FreeTable(table);
  });
  if (foreign.NotEmpty()) {
    OV_THROW_FORMAT(xDatabaseCorrupt, "Sync database %s holds a schema object that is not its own: %s",
                    static_cast<const char*>(GetDatabasePath()), static_cast<const char*>(foreign));
  }
  // Older versions are told by their objects' names alone: their texts
  // differ from one release to the next, and an upgrade rewrites them.
  if (version != SYNC_DB_CURRENT_SCHEMA_VERSION) return;
  for (const Schema& own : CurrentSchemas()) {
    // A schema that could not be made here (no memory) leaves the names'
    // check alone to decide, rather than refusing every sound file.
    if (own.empty() || rows == own) return;
  }
  OV_THROW_FORMAT(xDatabaseCorrupt, "Sync database %s has tables or indexes that differ from its own",
                  static_cast<const char*>(GetDatabasePath()));
}

void SyncDB::RequireIntegrity() {
  CStr verdict;
  SYNCDB_RETRY([&] {
    int count = 0;
    int columns = 0;
    char** table = GetTable("PRAGMA integrity_check;", &count, &columns);
    if (count == 1 && columns == 1 && table[1] != nullptr && std::strcmp(table[1], "ok") == 0)
      verdict.Empty();
    else
      verdict = count >= 1 && columns >= 1 && table[columns] != nullptr ? table[columns] : "no answer";
    FreeTable(table);
  });
  if (verdict.NotEmpty()) {
    OV_THROW_FORMAT(xDatabaseCorrupt, "Sync database %s failed its integrity check: %s",
                    static_cast<const char*>(GetDatabasePath()), static_cast<const char*>(verdict));
  }
}

void SyncDB::CreateDatabaseTables() {
  TAutoLock hold(this);
  int version = 0;
  SYNCDB_RETRY([&] { version = ReadSchemaVersion(); });
  // Before any statement that could fire a trigger: the file's schema must be
  // the engine's own.
  CheckSchemaIsOwn(version);
  if (version == SYNC_DB_CURRENT_SCHEMA_VERSION) {
    if (!schemaMustBeCurrent) RequireIntegrity();
    return;
  }
  if (schemaMustBeCurrent) OV_THROW(xDatabaseSchemaInvalid, "Schema not current");

  CStr script;
  if (version == 0) {
    script = kCreateScript;
  } else {
    int oldSchemaVersion = version;
    if (oldSchemaVersion == 1) {
      script += kUpgradeFrom1;
      script += kCreateScript;
      oldSchemaVersion = SYNC_DB_CURRENT_SCHEMA_VERSION;
    }
    while (oldSchemaVersion >= 2 && oldSchemaVersion < SYNC_DB_CURRENT_SCHEMA_VERSION) {
      if (oldSchemaVersion == 2) script += kUpgradeFrom2;
      if (oldSchemaVersion == 3) script += kUpgradeFrom3;
      if (oldSchemaVersion == 4) script += kUpgradeFrom4;
      ++oldSchemaVersion;
    }
    OV_ASSERT(oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION);
  }
  OV_DEBUG_PRINT(3, "Sync: database %s at version %d goes to version %d",
                 static_cast<const char*>(GetDatabasePath()), version, SYNC_DB_CURRENT_SCHEMA_VERSION);
  script += CStr::FromFormat("PRAGMA user_version = %d;", SYNC_DB_CURRENT_SCHEMA_VERSION);
  ExecSchema(__FILE__, __LINE__, __PRETTY_FUNCTION__, script);
  // After the upgrade: the indexes of a version-4 file are ordered by an
  // older NOCASE, which the check would take for damage.
  RequireIntegrity();
}

bool SyncDB::SetAside(const char* path, CStr* asideName) {
  OV_ASSERT(path != nullptr);
  if (asideName != nullptr) asideName->Empty();
  static const char* const kCompanions[] = {"-journal", "-wal", "-shm"};
  const auto companion = [](const CStr& file, const char* suffix) {
    return CStr::FromFormat("%s%s", static_cast<const char*>(file), suffix);
  };
  const auto taken = [&](const CStr& file) {
    struct stat info;
    if (lstat(file, &info) == 0) return true;
    for (const char* suffix : kCompanions)
      if (lstat(companion(file, suffix), &info) == 0) return true;
    return false;
  };
  const CStr given(path);
  struct stat info;
  if (lstat(given, &info) != 0) {
    if (errno != ENOENT) return false;
    // Nothing to set aside; a companion left without its file would be
    // taken for the log of the next one.
    for (const char* suffix : kCompanions) UnlinkUTF8(companion(given, suffix));
    return true;
  }
  // The name keeps ".sync.db" in it, so that no pass syncs the file.
  CStr target = CStr::FromFormat("%s.bad", path);
  for (int n = 1; taken(target); ++n) {
    if (n >= 1000) return false;
    target.Format("%s.bad-%d", path, n);
  }
  if (RenameUTF8(given, target) != 0) return false;
  // The logs go with their file: a new database must never replay them.
  for (const char* suffix : kCompanions) {
    const CStr log = companion(given, suffix);
    if (lstat(log, &info) == 0 && RenameUTF8(log, companion(target, suffix)) != 0) UnlinkUTF8(log);
  }
  if (asideName != nullptr) *asideName = target;
  return true;
}

void SyncDB::ExecSchema(const char* file, int line, const char* function, const char* script) {
  if (collation.IsEmpty()) {
    // Probed only when a schema is written: a reader of a current file
    // leaves no probe files behind.
    const CStr folder = ParentPath(GetDatabasePath());
    collation = IsCaseSensitiveFileSystem(folder.IsEmpty() ? "." : static_cast<const char*>(folder)) ? "BINARY"
                                                                                                      : "NOCASE";
  }
  CStr text(script);
  text.Replace("@@collate", collation);
  // One transaction: a service stopped half-way through an upgrade must
  // not leave a file whose version no longer tells its layout (an added
  // column would make the same step fail on every later open).
  Retry(file, line, function, [&] {
    try {
      Exec("BEGIN IMMEDIATE;");
      Exec(text);
      Exec("COMMIT;");
    } catch (OVException&) {
      if (sqlite3_get_autocommit(database) == 0) sqlite3_exec(database, "ROLLBACK;", nullptr, nullptr, nullptr);
      throw;
    }
  });
}

void SyncDB::DeleteAll() {
  TAutoLock hold(this);
  OV_DEBUG_PRINT(3, "Sync: Clearing DB");
  SYNCDB_RETRY([&] {
    Exec("DELETE FROM files; DELETE FROM filesinprogress; DELETE FROM meta; DELETE FROM filesexcluded;");
  });
}

void SyncDB::NextJobId(int index, int* jobId, const char* function, int line) {
  Retry(__FILE__, line, function, [&] {
    SqlStatement statement(GetStatement(index));
    *jobId = statement.Step() ? statement.GetInt(0, 0) : 0;
  });
}

void SyncDB::NextFilesJobId() { NextJobId(kNextFilesJobId, &filesJobId, __PRETTY_FUNCTION__, __LINE__); }

void SyncDB::NextFileExclusionsJobId() {
  NextJobId(kNextExclusionsJobId, &fileExclusionsJobId, __PRETTY_FUNCTION__, __LINE__);
}

void SyncDB::NextJobIds() {
  NextFileExclusionsJobId();
  NextFilesJobId();
}

bool SyncDB::StepWithPath(int index, const char* path) {
  SqlStatement statement(GetStatement(index));
  statement.BindText("@filename", path);
  return statement.Step();
}

void SyncDB::AddOrUpdateFileOrDirectory(const char* path, int64 lastModified, int64 fileSize) {
  const CStr name = Normalize(path);
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(kInsertFile));
    statement.BindText("@filename", name);
    statement.BindInt64("@lastmodified", lastModified);
    statement.BindInt64("@filesize", fileSize);
    statement.BindInt("@jobid", filesJobId);
    statement.Step();
  });
}

void SyncDB::AddFileOrDirectoryIfMissing(const char* path, int64 lastModified, int64 fileSize) {
  const CStr name = Normalize(path);
  bool exists = false;
  SYNCDB_RETRY([&] { exists = StepWithPath(kFileExists, name); });
  if (exists)
    UpdateJobIdFiles(name);
  else
    AddOrUpdateFileOrDirectory(name, lastModified, fileSize);
}

void SyncDB::UpdateJobIdFiles(const char* path) {
  const CStr name = Normalize(path);
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(kUpdateFileJobId));
    statement.BindText("@filename", name);
    statement.BindInt("@jobid", filesJobId);
    statement.Step();
  });
}

bool SyncDB::StepWithSubtree(int index, const char* directory, bool bindJobId, int jobId) {
  const Subtree subtree(directory);
  SqlStatement statement(GetStatement(index));
  subtree.Bind(statement);
  if (bindJobId) statement.BindInt("@jobid", jobId);
  return statement.Step();
}

void SyncDB::UpdateJobIdLikeFiles(const char* directory) {
  SYNCDB_RETRY([&] { StepWithSubtree(kUpdateFilesBelowJobId, directory, true, filesJobId); });
}

void SyncDB::CleanupFileAndDirectoryFiles(const char* directory) {
  SYNCDB_RETRY([&] { StepWithSubtree(kCleanupFilesBelow, directory, true, filesJobId); });
}

void SyncDB::DeleteFileW(const char* path) {
  const CStr name = Normalize(path);
  SYNCDB_RETRY([&] { StepWithPath(kDeleteFile, name); });
}

void SyncDB::DeleteDirectory(const char* directory) {
  DeleteFileW(directory);
  SYNCDB_RETRY([&] { StepWithSubtree(kDeleteFilesBelow, directory, false, 0); });
}

std::unique_ptr<SyncDirectoryFile> SyncDB::GetSyncDirectoryFile(const char* path) {
  const CStr name = Normalize(path);
  std::unique_ptr<SyncDirectoryFile> row;
  SYNCDB_RETRY([&] {
    row.reset();
    SqlStatement statement(GetStatement(kSelectFile));
    statement.BindText("@filename", name);
    if (!statement.Step()) return;
    row = std::make_unique<SyncDirectoryFile>();
    row->lastModified = statement.GetInt64(1, 0);
    row->fileSize = statement.GetInt64(2, 0);
  });
  return row;
}

int64 SyncDB::GetLastModified(const char* path) {
  const std::unique_ptr<SyncDirectoryFile> row = GetSyncDirectoryFile(path);
  return row ? row->lastModified : 0;
}

void SyncDB::AddOrUpdateFileInProgress(const char* path) {
  const CStr name = Normalize(path);
  SYNCDB_RETRY([&] { StepWithPath(kInsertInProgress, name); });
}

void SyncDB::DeleteFileInProgress(const char* path) {
  const CStr name = Normalize(path);
  SYNCDB_RETRY([&] { StepWithPath(kDeleteInProgress, name); });
}

void SyncDB::DeleteFilesInProgress() {
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(kDeleteAllInProgress));
    statement.Step();
  });
}

bool SyncDB::IsFileInProgress(const char* path) {
  const CStr name = Normalize(path);
  bool found = false;
  SYNCDB_RETRY([&] { found = StepWithPath(kInProgressExists, name); });
  return found;
}

bool SyncDB::IsDirectoryInProgress(const char* directory) {
  bool found = false;
  SYNCDB_RETRY([&] { found = StepWithSubtree(kInProgressBelowExists, directory, false, 0); });
  return found;
}

void SyncDB::AddOrUpdateExcludedFileOrDirectory(const char* path) {
  const CStr name = Normalize(path);
  const bool excluded = IsFileOrDirectoryExcluded(name);
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(excluded ? kUpdateExcludedJobId : kInsertExcluded));
    statement.BindText("@filename", name);
    statement.BindInt("@jobid", fileExclusionsJobId);
    statement.Step();
  });
}

bool SyncDB::IsFileOrDirectoryExcluded(const char* path) {
  const CStr name = Normalize(path);
  bool found = false;
  SYNCDB_RETRY([&] { found = StepWithPath(kExcludedExists, name); });
  return found;
}

bool SyncDB::IsFileOrDirectoryExcludedRecursive(const char* path, const char* basePath) {
  const CStr name = Normalize(path);
  OV_ASSERT(basePath != nullptr);
  const int basePathLen = Normalize(basePath).Len();
  OV_ASSERT(basePathLen > 0);

  // The path and every ancestor not shorter than the base, each through the
  // compiled statement: a folder excluded far above a deep file still
  // counts, and no name is ever read as SQL.
  std::vector<CStr> candidates{name};
  for (CStr ancestor = ParentPath(name); ancestor.NotEmpty() && ancestor.Len() >= basePathLen;
       ancestor = ParentPath(ancestor)) {
    candidates.push_back(ancestor);
    if (ancestor.Equals("/")) break;
  }
  bool found = false;
  SYNCDB_RETRY([&] {
    found = false;
    for (const CStr& candidate : candidates) {
      if (StepWithPath(kExcludedExists, candidate)) {
        found = true;
        break;
      }
    }
  });
  return found;
}

void SyncDB::CleanupFileAndDirectoryExclusions(const char* directory) {
  SYNCDB_RETRY([&] { StepWithSubtree(kCleanupExclusionsBelow, directory, true, fileExclusionsJobId); });
}

void SyncDB::AddOrUpdateMeta(const char* name, const char* value) {
  OV_ASSERT(name != nullptr && value != nullptr);
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(kInsertMeta));
    statement.BindText("@name", name);
    statement.BindText("@value", value);
    statement.Step();
  });
}

CStr SyncDB::GetMeta(const char* name) {
  OV_ASSERT(name != nullptr);
  CStr value;
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(kSelectMeta));
    statement.BindText("@name", name);
    value = statement.Step() ? statement.GetText(0, "") : "";
  });
  return value;
}

void SyncDB::DeleteMeta(const char* name) {
  OV_ASSERT(name != nullptr);
  SYNCDB_RETRY([&] {
    SqlStatement statement(GetStatement(kDeleteMeta));
    statement.BindText("@name", name);
    statement.Step();
  });
}

void SyncDB::BeginTransactionWithRetry() {
  SYNCDB_RETRY([&] { BeginTransaction(); });
}

void SyncDB::CommitTransactionWithRetry() {
  SYNCDB_RETRY([&] { CommitTransaction(); });
}

// The file is compiled in a group with others: its macros end here.
#undef SUBTREE
#undef SYNCDB_RETRY

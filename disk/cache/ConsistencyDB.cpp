#include "disk/cache/ConsistencyDB.h"

#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"

namespace {

// Each value is the position of its SQL text in kConsistencyStatements. The two must change
// together: an entry inserted in only one of them makes later calls run the wrong statement.
enum ConsistencyStatement : int {
  kAddPointer = 0,
  kUpdatePointer = 1,
  kDeletePointer = 2,
  kAddChunk = 3,
  kUpdateFile = 4,
  kInsertFile = 5,
  kInsertBlock = 6,
  kCountMarker = 7,
};

const char* const kConsistencyStatements[] = {
    "insert into pointers (objectname, createdate, marker, parentmarker, filename, isdir, filesize, blocksize) "
    "values (@objectname, @createdate, @marker, @parentmarker, @filename, @isdir, @filesize, @blocksize);",
    "update pointers set objectname=@objectname, createdate=@createdate, marker=@marker, "
    "parentmarker=@parentmarker, filename=@filename, isdir=@isdir, filesize=@filesize, blocksize=@blocksize "
    "where objectid=@objectid;",
    "delete from pointers where objectid=@objectid;",
    "insert into chunks (backupguid, chunkindex, chunksize) values (@backupguid, @chunkindex, @chunksize);",
    "update files set filesize = filesize + @blocksize, blocks = blocks + 1, maxblocks = max(maxblocks, @count) "
    "where marker = @marker;",
    "insert into files (marker, filesize, blocks, maxblocks) values (@marker, @blocksize, 1, @count);",
    "insert into blocks (marker, blockindex, blocksize) values (@marker, @blockindex, @blocksize);",
    "select count(*) from pointers where marker=@marker;",
};

// The result of each pragma is not looked at: a scratch database works
// without any of them.
const char kConsistencyPragmas[] =
    "PRAGMA legacy_file_format = OFF ;\tPRAGMA page_size = 4096 ;\tPRAGMA cache_size = 4000;\t"
    "PRAGMA synchronous = OFF;\tPRAGMA locking_mode = EXCLUSIVE;\tPRAGMA journal_mode = OFF;";

// The unique index on files.marker keeps one summed row per marker. The index on pointers is
// deliberately not on marker: duplicate markers must be recordable, since finding them is one of
// the questions. The text columns compared with "not in" are not null, because a single NULL in
// such a subquery would make the test match nothing.
const char kConsistencySchema[] =
    "PRAGMA user_version = 1;"
    "CREATE TABLE IF NOT EXISTS pointers (objectid integer PRIMARY KEY, objectname text not null COLLATE BINARY, "
    "createdate integer not null, marker text not null, parentmarker text not null, filename text NOT NULL, "
    "isdir boolean, filesize integer, blocksize integer);"
    "CREATE INDEX IF NOT EXISTS p1 on pointers (isdir);"
    "delete from pointers;"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, marker text not null, "
    "filesize integer not null, blocks integer not null, maxblocks integer not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS files_marker on files (marker);"
    "delete from files;"
    "CREATE TABLE IF NOT EXISTS blocks (blockid integer PRIMARY KEY, marker text not null, "
    "blockindex integer not null, blocksize integer not null);"
    "CREATE INDEX IF NOT EXISTS blocks_marker on blocks (marker);"
    "delete from blocks;"
    "CREATE TABLE IF NOT EXISTS chunks (backupguid text not null, chunkindex integer not null, "
    "chunksize integer not null);"
    "delete from chunks;";

// The column order is a contract with GetConsistencyListForSql, which reads by number. filesize
// appears twice so that column 8, datafilesize, is filled even where no data size is joined in.
#define CONSISTENCY_COLUMNS \
  "select objectid, objectname, createdate, marker, parentmarker, filename, isdir, filesize, filesize, blocksize "

// The root names itself as parent, so it finds its own row here and is not reported as long as it
// is recorded as a directory.
const char kMissingParentSql[] = CONSISTENCY_COLUMNS
    "from pointers where parentmarker not in (select marker from pointers where isdir=1) order by parentmarker;";
// Returns all rows of a group, the newest included. Two pointers with marker M and dates 100 and
// 200 both come back, 200 first, so a caller that keeps one must skip the first of each marker.
const char kDuplicateMarkerSql[] = CONSISTENCY_COLUMNS
    "from pointers where marker in (select marker from pointers group by marker having count(*) > 1) "
    "order by marker, createdate desc;";
// Column 0 is a fileid, not an objectid. These rows must not go to UpdatePointer or DeletePointer,
// where the number would select an unrelated pointer. A directory pointer with the same marker
// does not count as a link.
const char kUnlinkedFileSql[] =
    "select fileid, marker, 0, marker, '', '', 0, filesize, filesize, 0 from files "
    "where marker not in (select marker from pointers where isdir=0);";
// An empty file needs no data, so size 0 is left out.
const char kMissingDataSql[] = CONSISTENCY_COLUMNS
    "from pointers where isdir=0 and filesize>0 and marker not in (select marker from files);";
// The join drops pointers without a files row; those belong to kMissingDataSql. A pointer that
// says 10 over blocks of 4 and 4 gives filesize 10 and datafilesize 8.
const char kSizeMismatchSql[] =
    "select objectid, objectname, createdate, pointers.marker, parentmarker, filename, isdir, pointers.filesize, "
    "files.filesize, blocksize from pointers join files on (pointers.marker=files.marker) "
    "where pointers.isdir=0 and pointers.filesize<>files.filesize;";
// Parent marker and name are compared as a pair: run together as one text,
// "ab" + "c" and "a" + "bc" would count as the same entry. The root, whose
// row has the parent "ROOT" and no name, is no entry of the root: an entry
// with an empty name is not its namesake.
const char kDuplicateNameSql[] = CONSISTENCY_COLUMNS
    "from pointers where marker != 'ROOT' and (parentmarker, filename) in (select parentmarker, filename "
    "from pointers where marker != 'ROOT' group by parentmarker, filename having count(*) > 1) "
    "order by parentmarker, filename, createdate desc;";
const char kEmptyNameSql[] = CONSISTENCY_COLUMNS "from pointers where filename='' and marker != 'ROOT';";

#undef CONSISTENCY_COLUMNS

// SQLite returns a null pointer for a NULL column; it becomes an empty string here.
CStr ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return CStr(text != nullptr ? reinterpret_cast<const char*>(text) : "");
}

}  // namespace

void FreeConsistencyList(ConsistencyList* list) {
  if (list == nullptr) return;
  while (ConsistencyObject* object = list->RemoveHead()) delete object;
  delete list;
}

ConsistencyDB::ConsistencyDB() = default;

ConsistencyDB::~ConsistencyDB() = default;

void ConsistencyDB::Open(const char* path) {
  try {
    TAutoLock hold(this);
    // The old connection has to end before its file is deleted and the path is used again.
    Close();
    // Every check starts from nothing: no byte of an earlier file is read.
    for (const char* suffix : {"", "-journal"}) {
      // Covers the database and its rollback journal. A journal left beside a new database could
      // be taken by SQLite for an interrupted transaction and played back into it.
      const CStr file = CStr::FromFormat("%s%s", path, suffix);
      UnlinkUTF8(file);
      // The unlink result is not used, since it also fails when there was no file. What counts is
      // whether the file is still there.
      if (FileExistsUTF8(file)) {
        OV_THROW_FORMAT(xDatabaseFailure, "Failed to remove old database file %s", static_cast<const char*>(file));
      }
    }
    BaseDB::Open(path);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void ConsistencyDB::RegisterSQLStatements() {
  for (int i = 0; i < static_cast<int>(sizeof(kConsistencyStatements) / sizeof(kConsistencyStatements[0])); ++i) {
    SetStatement(i, kConsistencyStatements[i]);
  }
}

// Must run before the tables are created, because page_size takes effect only on a database that
// is still empty. With journal_mode OFF there is no working ROLLBACK, so writes here cannot be
// undone as a group.
void ConsistencyDB::SetPragmas() { sqlite3_exec(database, kConsistencyPragmas, nullptr, nullptr, nullptr); }

void ConsistencyDB::CreateDatabaseTables() {
  if (sqlite3_exec(database, kConsistencySchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to create schema: %s", sqlite3_errmsg(database));
  }
}

// failureFormat must hold exactly one %s, for the reason. A statement that matches no row is not a
// failure.
template <typename Bind>
void ConsistencyDB::RunWrite(int index, const char* failureFormat, Bind bind) {
  TAutoLock hold(this);
  // Stands outside the try, so that "not open" reaches the caller instead of being replaced by the
  // handler's SQLite message.
  if (database == nullptr) OV_THROW_FORMAT(xDatabaseFailure, failureFormat, "not open");
  try {
    SqlStatement statement(GetStatement(index));
    bind(statement);
    statement.Step();
  } catch (OVException&) {
    OV_THROW_FORMAT(xDatabaseFailure, failureFormat, sqlite3_errmsg(database));
  }
}

void ConsistencyDB::AddPointer(const char* objectname, int32 createdate, const char* marker, const char* parentmarker,
                               const char* filename, bool isdir, int64 filesize, int32 blocksize) {
  RunWrite(kAddPointer, "Failed to add pointer: %s", [&](SqlStatement& s) {
    s.BindText("@objectname", objectname);
    s.BindInt("@createdate", createdate);
    s.BindText("@marker", marker);
    s.BindText("@parentmarker", parentmarker);
    s.BindText("@filename", filename);
    // The questions compare isdir with exactly 0 or 1, so the flag is stored as one of these.
    s.BindInt("@isdir", isdir ? 1 : 0);
    s.BindInt64("@filesize", filesize);
    s.BindInt("@blocksize", blocksize);
  });
}

// datafilesize is not written. To give the row its data's size, the caller copies that into
// filesize first.
void ConsistencyDB::UpdatePointer(const ConsistencyObject* object) {
  RunWrite(kUpdatePointer, "Failed to update pointer: %s", [&](SqlStatement& s) {
    s.BindText("@objectname", object->objectname);
    s.BindInt("@createdate", object->createdate);
    s.BindText("@marker", object->marker);
    s.BindText("@parentmarker", object->parentmarker);
    s.BindText("@filename", object->filename);
    s.BindInt("@isdir", object->isdir ? 1 : 0);
    s.BindInt64("@filesize", object->filesize);
    s.BindInt("@blocksize", object->blocksize);
    s.BindInt("@objectid", object->objectid);
  });
}

// Only the pointer row goes. If it was the last file pointer of a marker with data, that marker
// turns up in the next GetUnlinkedFileList.
void ConsistencyDB::DeletePointer(int32 objectid) {
  RunWrite(kDeletePointer, "Failed to delete pointer: %s", [&](SqlStatement& s) { s.BindInt("@objectid", objectid); });
}

void ConsistencyDB::AddChunk(const char* backupguid, int64 chunkindex, int64 chunksize) {
  RunWrite(kAddChunk, "Failed to add chunk: %s", [&](SqlStatement& s) {
    s.BindText("@backupguid", backupguid);
    s.BindInt64("@chunkindex", chunkindex);
    s.BindInt64("@chunksize", chunksize);
  });
}

// Tries the update first and inserts when no row was there. For a new marker, block 0 of 4096
// bytes inserts filesize 4096, blocks 1, maxblocks 1; block 2 of 100 bytes then updates it to
// 4196, 2 and 3. The lock spans all steps, so no other write comes between the update and its
// change count.
void ConsistencyDB::AddFileBlock(const char* marker, int32 blockindex, int64 blocksize) {
  TAutoLock hold(this);
  const auto bindFile = [&](SqlStatement& s) {
    s.BindText("@marker", marker);
    s.BindInt64("@blocksize", blocksize);
    // A zero-based index implies at least index + 1 blocks. It is widened before the addition so
    // that the largest int32 does not overflow.
    s.BindInt64("@count", static_cast<int64>(blockindex) + 1);
  };
  RunWrite(kUpdateFile, "Failed to update file: %s", bindFile);
  // Must directly follow the update, as any other write would replace the count.
  if (GetChanges() == 0) RunWrite(kInsertFile, "Failed to insert file: %s", bindFile);
  RunWrite(kInsertBlock, "Failed to insert block: %s", [&](SqlStatement& s) {
    s.BindText("@marker", marker);
    s.BindInt("@blockindex", blockindex);
    s.BindInt64("@blocksize", blocksize);
  });
}

// rc carries the outcome through to the end: only SQLITE_DONE means that all rows were read. An
// error in prepare or halfway through the rows frees what was collected and throws.
ConsistencyList* ConsistencyDB::GetConsistencyListForSql(const char* sql) {
  TAutoLock hold(this);
  ConsistencyList* list = new ConsistencyList();
  sqlite3_stmt* statement = nullptr;
  int rc = database != nullptr ? sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) : SQLITE_MISUSE;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      ConsistencyObject* object = new ConsistencyObject();
      object->objectid = sqlite3_column_int(statement, 0);
      object->objectname = ColumnText(statement, 1);
      object->createdate = sqlite3_column_int(statement, 2);
      object->marker = ColumnText(statement, 3);
      object->parentmarker = ColumnText(statement, 4);
      object->filename = ColumnText(statement, 5);
      object->isdir = sqlite3_column_int(statement, 6) == 1;
      object->filesize = sqlite3_column_int64(statement, 7);
      object->datafilesize = sqlite3_column_int64(statement, 8);
      object->blocksize = sqlite3_column_int(statement, 9);
      // Adding at the tail keeps the query's order, on which "newest first" depends.
      list->AddTail(object);
    }
  }
  // Also reached after a failed prepare, where statement is still null and the call does nothing.
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    FreeConsistencyList(list);
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to get consistency list: %s",
                    database != nullptr ? sqlite3_errmsg(database) : "not open");
  }
  return list;
}

// Counts files and directories alike, from the rows as they are now; a result above 1 means the
// marker is shared.
int ConsistencyDB::CountPointersWithMarker(const char* marker) {
  TAutoLock hold(this);
  if (database == nullptr) OV_THROW_FORMAT(xDatabaseFailure, "Failed to count pointers: %s", "not open");
  try {
    SqlStatement statement(GetStatement(kCountMarker));
    statement.BindText("@marker", marker);
    return statement.Step() ? statement.GetInt(0, 0) : 0;
  } catch (OVException&) {
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to count pointers: %s", sqlite3_errmsg(database));
  }
}

// Each of these getters queries afresh, so it reflects repairs made so far. A list fetched earlier
// does not follow later changes.
ConsistencyList* ConsistencyDB::GetMissingParentList() { return GetConsistencyListForSql(kMissingParentSql); }
ConsistencyList* ConsistencyDB::GetDuplicateMarkerList() { return GetConsistencyListForSql(kDuplicateMarkerSql); }
ConsistencyList* ConsistencyDB::GetUnlinkedFileList() { return GetConsistencyListForSql(kUnlinkedFileSql); }
ConsistencyList* ConsistencyDB::GetMissingDataList() { return GetConsistencyListForSql(kMissingDataSql); }
ConsistencyList* ConsistencyDB::GetSizeMismatchList() { return GetConsistencyListForSql(kSizeMismatchSql); }
ConsistencyList* ConsistencyDB::GetDuplicateNameList() { return GetConsistencyListForSql(kDuplicateNameSql); }
ConsistencyList* ConsistencyDB::GetEmptyNameList() { return GetConsistencyListForSql(kEmptyNameSql); }

// Takes no lock itself; GetFileTotals holds it around the calls.
int64 ConsistencyDB::QueryNumber(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  int rc = database != nullptr ? sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) : SQLITE_MISUSE;
  int64 value = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    // sum() over no rows yields NULL, which SQLite converts to 0 here, so an empty table gives a
    // total of 0.
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to GetFileTotals: %s",
                    database != nullptr ? sqlite3_errmsg(database) : "not open");
  }
  return value;
}

// One lock around the four queries makes the totals describe the same state. The results are
// stored one by one, so after a throw some may already be set; none of the pointers may be null.
void ConsistencyDB::GetFileTotals(int* files, int* directories, int64* totalFileSize, int64* totalChunkSize) {
  TAutoLock hold(this);
  *files = static_cast<int>(QueryNumber("select count(*) from pointers where isdir=0;"));
  *totalFileSize = QueryNumber("select sum(filesize) from pointers where isdir=0;");
  *directories = static_cast<int>(QueryNumber("select count(*) from pointers where isdir=1;"));
  *totalChunkSize = QueryNumber("select sum(chunksize) from chunks;");
}

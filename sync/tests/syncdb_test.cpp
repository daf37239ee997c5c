#include "sync/SyncDB.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ShellQuote;

// Runs script through the sqlite3 tool on db with the Unicode extension
// loaded, as every reader of a sync database must; the tool's output. (The
// tool runs in a subshell, whose own input RunCommand empties.)
testenv::CommandResult Sqlite(const std::string& db, const std::string& script) {
  static int serial = 0;
  const std::string file = db + ".script" + std::to_string(++serial) + ".sql";
  testenv::WriteWholeFile(file, std::string(".load ") + ORVANE_SQLITEUNICODE_MODULE + "\n" + script + "\n");
  testenv::CommandResult result =
      testenv::RunCommand("(sqlite3 -batch -bail " + ShellQuote(db) + " < " + ShellQuote(file) + ") 2>&1");
  unlink(file.c_str());
  return result;
}

// The tool's output of script, which must succeed.
std::string Query(const std::string& db, const std::string& script) {
  const testenv::CommandResult result = Sqlite(db, script);
  EXPECT_EQ(0, result.exitCode) << script << "\n" << result.output;
  return result.output;
}

// Lines joined by '\n' with a final '\n', as the tool prints rows.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The layout of a version-5 file: every table and index with its table.
const char kObjectsQuery[] =
    "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
    "WHERE name NOT LIKE 'sqlite!_autoindex%' ESCAPE '!' ORDER BY name;";
const std::vector<std::string> kCurrentObjects = {
    "table files files",
    "index files_filename files",
    "index files_jobid files",
    "table filesexcluded filesexcluded",
    "index filesexcluded_filename filesexcluded",
    "index filesexcluded_jobid filesexcluded",
    "table filesinprogress filesinprogress",
    "index filesinprogress_filename filesinprogress",
    "table meta meta",
};
const char kCountsQuery[] =
    "SELECT (SELECT count(*) FROM files) || ' ' || (SELECT count(*) FROM filesinprogress) || ' ' || "
    "(SELECT count(*) FROM meta) || ' ' || (SELECT count(*) FROM filesexcluded);";

// The version-5 layout for fixtures the tool writes, with NOCASE paths as a
// folder on a file system blind to letter case has them.
const char kVersion5Nocase[] =
    "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, lastmodified INTEGER NOT NULL, "
    "filesize INTEGER NOT NULL, jobid INTEGER NOT NULL);\n"
    "CREATE UNIQUE INDEX files_filename ON files (filename COLLATE NOCASE);\n"
    "CREATE INDEX files_jobid ON files (jobid);\n"
    "CREATE TABLE filesinprogress (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE);\n"
    "CREATE UNIQUE INDEX filesinprogress_filename ON filesinprogress (filename COLLATE NOCASE);\n"
    "CREATE TABLE meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE filesexcluded (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, jobid INTEGER NOT NULL);\n"
    "CREATE UNIQUE INDEX filesexcluded_filename ON filesexcluded (filename COLLATE NOCASE);\n"
    "CREATE INDEX filesexcluded_jobid ON filesexcluded (jobid);\n";

class SyncDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testenv::HaveTool("sqlite3")) GTEST_SKIP() << "the sqlite3 tool is not installed";
  }
  std::string DbPath() const { return dir.file(SyncDB::kFileName); }
  std::string Collation() const { return IsCaseSensitiveFileSystem(dir.path().c_str()) ? "BINARY" : "NOCASE"; }
  // The code of the OVException that opening the file throws; 0 when none.
  static int OpenFailure(SyncDB& db, const std::string& path, std::string* message = nullptr) {
    try {
      db.Open(path.c_str());
    } catch (OVException& e) {
      if (message != nullptr) *message = static_cast<const char*>(e.GetErrorDetails());
      return e.GetCode();
    }
    return 0;
  }

  testenv::TempDir dir;
};

TEST_F(SyncDBTest, NewFileHasVersion5TablesAndIndexesAndIsEmpty) {
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
    EXPECT_EQ(Collation(), static_cast<const char*>(db.GetCollation()));
    EXPECT_STREQ("", db.GetMeta(SyncDB::kMetaDeleteAsap));
    db.NextJobIds();
    EXPECT_EQ(0, db.GetFilesJobId());
    EXPECT_EQ(0, db.GetFileExclusionsJobId());
  }
  EXPECT_EQ("5\n", Query(DbPath(), "PRAGMA user_version;"));
  EXPECT_EQ(Lines(kCurrentObjects), Query(DbPath(), kObjectsQuery));
  EXPECT_EQ("0 0 0 0\n", Query(DbPath(), kCountsQuery));
  const std::string files = Query(DbPath(), "SELECT sql FROM sqlite_master WHERE name = 'files';");
  EXPECT_NE(std::string::npos, files.find("COLLATE " + Collation())) << files;
  EXPECT_EQ("ok\n", Query(DbPath(), "PRAGMA integrity_check;"));
}

// Paths are stored composed, whichever form the caller gives.
TEST_F(SyncDBTest, PathsAreStoredComposedAndFoundInEitherForm) {
  const std::string composed = "/S/Caf\xC3\xA9.txt";
  const std::string decomposed = "/S/Cafe\xCC\x81.txt";
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
    db.AddOrUpdateFileOrDirectory(decomposed.c_str(), 1234, 56);
    db.AddOrUpdateFileInProgress(decomposed.c_str());
    db.AddOrUpdateExcludedFileOrDirectory(decomposed.c_str());
    std::unique_ptr<SyncDirectoryFile> row = db.GetSyncDirectoryFile(composed.c_str());
    ASSERT_TRUE(row);
    EXPECT_EQ(1234, row->lastModified);
    EXPECT_EQ(56, row->fileSize);
    EXPECT_EQ(1234, db.GetLastModified(decomposed.c_str()));
    EXPECT_TRUE(db.IsFileInProgress(composed.c_str()));
    EXPECT_TRUE(db.IsFileOrDirectoryExcluded(composed.c_str()));
    EXPECT_TRUE(db.IsDirectoryInProgress("/S"));
  }
  const std::string hex = "2F532F436166C3A92E747874\n";
  EXPECT_EQ(hex, Query(DbPath(), "SELECT hex(filename) FROM files;"));
  EXPECT_EQ(hex, Query(DbPath(), "SELECT hex(filename) FROM filesinprogress;"));
  EXPECT_EQ(hex, Query(DbPath(), "SELECT hex(filename) FROM filesexcluded;"));
}

// Files of older versions, written by the tool from their layouts, reach
// version 5: version 1 anew and empty, version 3 with jobid 0 in every row,
// version 4 with its NOCASE indexes rebuilt for the extension's order.
TEST_F(SyncDBTest, OlderVersionsAreUpgraded) {
  struct Case {
    const char* name;
    bool withExtension;  // the tool writes the fixture with the extension
    const char* fixture;
    const char* check;
    const char* expected;
  };
  const Case kCases[] = {
      {"version 1", true,
       "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, lastmodified INTEGER NOT NULL, "
       "filesize INTEGER NOT NULL);\n"
       "CREATE UNIQUE INDEX files_filename ON files (filename COLLATE NOCASE);\n"
       "CREATE TABLE filesinprogress (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE);\n"
       "CREATE UNIQUE INDEX filesinprogress_filename ON filesinprogress (filename COLLATE NOCASE);\n"
       "CREATE TABLE meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);\n"
       "INSERT INTO files VALUES ('/S/a', 100, 1);\n"
       "INSERT INTO filesinprogress VALUES ('/S/b');\n"
       "INSERT INTO meta VALUES ('k', 'v');\n"
       "PRAGMA user_version = 1;",
       "SELECT group_concat(name, ',') FROM pragma_table_info('files');", "filename,lastmodified,filesize,jobid\n"},
      {"version 3", true,
       "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, lastmodified INTEGER NOT NULL, "
       "filesize INTEGER NOT NULL);\n"
       "CREATE UNIQUE INDEX files_filename ON files (filename COLLATE NOCASE);\n"
       "CREATE TABLE filesinprogress (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE);\n"
       "CREATE UNIQUE INDEX filesinprogress_filename ON filesinprogress (filename COLLATE NOCASE);\n"
       "CREATE TABLE meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);\n"
       "CREATE TABLE filesexcluded (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, jobid INTEGER NOT NULL);\n"
       "CREATE UNIQUE INDEX filesexcluded_filename ON filesexcluded (filename COLLATE NOCASE);\n"
       "CREATE INDEX filesexcluded_jobid ON filesexcluded (jobid);\n"
       "INSERT INTO files VALUES ('/S/a', 100, 1);\n"
       "INSERT INTO files VALUES ('/S/b', 2147483658, 5368709120);\n"
       "INSERT INTO filesexcluded VALUES ('/S/x', 7);\n"
       "INSERT INTO meta VALUES ('k', 'v');\n"
       "PRAGMA user_version = 3;",
       "SELECT filename || ' ' || lastmodified || ' ' || filesize || ' ' || jobid FROM files ORDER BY filename;"
       "SELECT filename || ' ' || jobid FROM filesexcluded; SELECT name || '=' || value FROM meta;",
       "/S/a 100 1 0\n/S/b 2147483658 5368709120 0\n/S/x 7\nk=v\n"},
      // Written without the extension: the tool's own NOCASE orders "/S/É"
      // after "/S/f", the extension's before it.
      {"version 4", false,
       "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, lastmodified INTEGER NOT NULL, "
       "filesize INTEGER NOT NULL, jobid INTEGER NOT NULL);\n"
       "CREATE UNIQUE INDEX files_filename ON files (filename COLLATE NOCASE);\n"
       "CREATE INDEX files_jobid ON files (jobid);\n"
       "CREATE TABLE filesinprogress (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE);\n"
       "CREATE UNIQUE INDEX filesinprogress_filename ON filesinprogress (filename COLLATE NOCASE);\n"
       "CREATE TABLE meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);\n"
       "CREATE TABLE filesexcluded (filename TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, jobid INTEGER NOT NULL);\n"
       "CREATE UNIQUE INDEX filesexcluded_filename ON filesexcluded (filename COLLATE NOCASE);\n"
       "CREATE INDEX filesexcluded_jobid ON filesexcluded (jobid);\n"
       "INSERT INTO files VALUES ('/S/\xC3\x89', 1, 1, 3);\n"
       "INSERT INTO files VALUES ('/S/f', 2, 2, 3);\n"
       "INSERT INTO files VALUES ('/S/g', 3, 3, 3);\n"
       "PRAGMA user_version = 4;",
       "PRAGMA integrity_check; SELECT filename || ' ' || jobid FROM files ORDER BY filename;",
       "ok\n/S/\xC3\x89 3\n/S/f 3\n/S/g 3\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir folder;
    const std::string path = folder.file(SyncDB::kFileName);
    if (c.withExtension) {
      Query(path, c.fixture);
    } else {
      const std::string script = folder.file("fixture.sql");
      testenv::WriteWholeFile(script, c.fixture);
      ASSERT_EQ(0, testenv::RunCommand("(sqlite3 -batch -bail " + ShellQuote(path) + " < " + ShellQuote(script) + ")")
                       .exitCode);
    }
    {
      SyncDB db(false);
      db.Open(path.c_str());
      // The upgraded file serves the engine at once, the index lookups too.
      db.AddOrUpdateFileOrDirectory("/S/new", 9, 9);
      EXPECT_EQ(9, db.GetLastModified("/S/new"));
      db.DeleteFileW("/S/new");
    }
    EXPECT_EQ("5\n", Query(path, "PRAGMA user_version;"));
    EXPECT_EQ(Lines(kCurrentObjects), Query(path, kObjectsQuery));
    EXPECT_EQ(c.expected, Query(path, c.check));
    EXPECT_EQ("ok\n", Query(path, "PRAGMA integrity_check;"));
  }
}

TEST_F(SyncDBTest, Version1EndsEmpty) {
  Query(DbPath(),
        "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY, lastmodified INTEGER NOT NULL, filesize INTEGER "
        "NOT NULL);\n"
        "CREATE UNIQUE INDEX files_filename ON files (filename);\n"
        "CREATE TABLE filesinprogress (filename TEXT NOT NULL PRIMARY KEY);\n"
        "CREATE TABLE meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);\n"
        "INSERT INTO files VALUES ('/S/a', 100, 1);\nINSERT INTO filesinprogress VALUES ('/S/b');\n"
        "INSERT INTO meta VALUES ('k', 'v');\nPRAGMA user_version = 1;");
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
  }
  EXPECT_EQ("5\n", Query(DbPath(), "PRAGMA user_version;"));
  EXPECT_EQ("0 0 0 0\n", Query(DbPath(), kCountsQuery));
}

// A version this build does not know, or any version but 5 for a reader
// that takes only current files, is refused and the file left as it was.
TEST_F(SyncDBTest, UnknownOrOldVersionsAreRefusedAndLeftAlone) {
  struct Case {
    int version;
    bool schemaMustBeCurrent;
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {6, false, xAssertFailed, "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION"},
      {-1, false, xAssertFailed, "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION"},
      {6, true, xDatabaseSchemaInvalid, "Schema not current"},
      {4, true, xDatabaseSchemaInvalid, "Schema not current"},
      {0, true, xDatabaseSchemaInvalid, "Schema not current"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.schemaMustBeCurrent ? " for a reader" : ""));
    testenv::TempDir folder;
    const std::string path = folder.file(SyncDB::kFileName);
    Query(path, std::string(kVersion5Nocase) + "INSERT INTO files VALUES ('/S/a', 1, 2, 3);\nPRAGMA user_version = " +
                    std::to_string(c.version) + ";");
    const std::string before = testenv::ReadWholeFile(path);
    SyncDB db(c.schemaMustBeCurrent);
    std::string message;
    EXPECT_EQ(c.code, OpenFailure(db, path, &message));
    EXPECT_NE(std::string::npos, message.find(c.message)) << message;
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(before, testenv::ReadWholeFile(path));
    EXPECT_FALSE(Exists(path + "-journal"));
  }
}

// An upgrade that fails half-way leaves the file as it was, so the next
// open tries the same steps again from the same start. Here a version-2
// file already has the column that step 3 adds (as a service stopped inside
// an upgrade would leave it if the steps were not one transaction): step 2
// must not stay behind either.
TEST_F(SyncDBTest, FailedUpgradeLeavesTheFileAsItWas) {
  Query(DbPath(),
        "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY, lastmodified INTEGER NOT NULL, filesize INTEGER "
        "NOT NULL, jobid INTEGER NOT NULL DEFAULT 0);\n"
        "CREATE TABLE filesinprogress (filename TEXT NOT NULL PRIMARY KEY);\n"
        "CREATE TABLE meta (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);\n"
        "INSERT INTO files VALUES ('/S/a', 1, 1, 0);\nPRAGMA user_version = 2;");
  const std::string before = testenv::ReadWholeFile(DbPath());
  SyncDB db(false);
  db.SetRetryDelay([](int) { return 0; });
  EXPECT_EQ(xDatabaseFailure, OpenFailure(db, DbPath()));
  EXPECT_EQ(before, testenv::ReadWholeFile(DbPath()));
  EXPECT_EQ("2\n0\n", Query(DbPath(), "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name = "
                                       "'filesexcluded';"));
}

// A reader that takes only current files opens a current one, and creates
// none where there is none.
TEST_F(SyncDBTest, ReaderOpensCurrentFilesAndCreatesNone) {
  SyncDB reader(true);
  EXPECT_EQ(xDatabaseFailure, OpenFailure(reader, DbPath()));
  EXPECT_FALSE(Exists(DbPath()));
  {
    SyncDB writer(false);
    writer.Open(DbPath().c_str());
    writer.AddOrUpdateFileInProgress("/S/D/f");
    writer.AddOrUpdateMeta(SyncDB::kMetaDeleteAsap, SyncDB::kMetaDeleteAsapValue);
  }
  reader.Open(DbPath().c_str());
  EXPECT_TRUE(reader.IsDirectoryInProgress("/S/D"));
  EXPECT_STREQ("1", reader.GetMeta(SyncDB::kMetaDeleteAsap));
}

// A reader closes a database it has held longer than the idle limit, and
// deletes it only when the engine flagged it with exactly "1".
TEST_F(SyncDBTest, ReaderDiscardsAFlaggedDatabaseOnceIdle) {
  struct Case {
    const char* name;
    const char* flag;  // nullptr: no flag written
    int64 heldSeconds;
    bool stillOpen;
    bool fileLeft;
  };
  const Case kCases[] = {
      {"flagged, held 4 s", "1", 4, true, true},
      {"flagged, held 5 s", "1", 5, false, false},
      {"flag of another value", "yes", 5, false, true},
      {"no flag", nullptr, 60, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      SyncDB writer(false);
      writer.Open(DbPath().c_str());
      if (c.flag != nullptr) writer.AddOrUpdateMeta(SyncDB::kMetaDeleteAsap, c.flag);
    }
    SyncDatabaseReader reader;
    reader.folder = dir.path().c_str();
    reader.openedAt = 1000;
    reader.db = std::make_unique<SyncDB>(true);
    reader.db->Open(DbPath().c_str());
    SyncUtil::DiscardDatabaseIfMarked(reader, 1000 + c.heldSeconds);
    EXPECT_EQ(c.stillOpen, reader.db->IsOpen());
    EXPECT_EQ(c.fileLeft, Exists(DbPath()));
    reader.db.reset();
    unlink(DbPath().c_str());
  }
}

// A file whose path columns are NOCASE (made on a file system blind to
// letter case) keeps A.TXT and a.txt in one row.
TEST_F(SyncDBTest, NocaseFileKeepsCaseVariantsInOneRow) {
  Query(DbPath(), std::string(kVersion5Nocase) + "PRAGMA user_version = 5;");
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
    db.AddOrUpdateFileOrDirectory("/S/A.TXT", 1, 1);
    db.AddOrUpdateFileOrDirectory("/S/a.txt", 2, 2);
    EXPECT_EQ(2, db.GetLastModified("/S/A.txt"));
  }
  EXPECT_EQ("1\n", Query(DbPath(), "SELECT count(*) FROM files;"));
}

// The subtree statements: no character of the directory acts as a pattern,
// and the directory itself is not below itself.
TEST_F(SyncDBTest, SubtreeStatementsTakeDirectoryNamesLiterally) {
  enum Operation { kDelete, kCleanup, kStamp, kExclusions, kInProgress };
  struct Case {
    const char* name;
    Operation operation;
    const char* directory;
    std::vector<std::string> rows;
    std::vector<std::string> expected;  // rows left (kStamp: rows stamped); kInProgress: "yes" or "no"
    bool needsCaseSensitive;
  };
  const std::vector<Case> kCases = {
      {"underscore", kDelete, "/S/a_b", {"/S/a_b", "/S/a_b/x", "/S/aXb", "/S/aXb/y", "/S/a_bc/z"},
       {"/S/aXb", "/S/aXb/y", "/S/a_bc/z"}, false},
      {"percent", kDelete, "/S/100%", {"/S/100%/x", "/S/1000/x", "/S/100%abc", "/S/100%/"},
       {"/S/1000/x", "/S/100%abc"}, false},
      {"escape character", kDelete, "/S/a\\b", {"/S/a\\b/x", "/S/ab/x", "/S/a\\\\b/x"},
       {"/S/a\\\\b/x", "/S/ab/x"}, false},
      {"prefix", kDelete, "/S/D", {"/S/D", "/S/D/x/y", "/S/DX", "/S/DX/z"}, {"/S/DX", "/S/DX/z"}, false},
      {"letter case", kDelete, "/S/docs", {"/S/docs/x", "/S/Docs/y", "/S/DOCS"}, {"/S/DOCS", "/S/Docs/y"}, true},
      {"cleanup underscore", kCleanup, "/S/a_b", {"/S/a_b/old", "/S/aXb/old", "/S/a_b"}, {"/S/a_b", "/S/aXb/old"},
       false},
      {"cleanup letter case", kCleanup, "/S/d", {"/S/d/old", "/S/D/old"}, {"/S/D/old"}, true},
      {"stamp percent", kStamp, "/S/%", {"/S/%/a", "/S/x/a", "/S/%"}, {"/S/%/a"}, false},
      {"stamp underscore", kStamp, "/S/_", {"/S/_/a", "/S/x/a"}, {"/S/_/a"}, false},
      {"exclusions underscore", kExclusions, "/S/a_b", {"/S/a_b/x", "/S/aXb/x"}, {"/S/aXb/x"}, false},
      {"in progress elsewhere", kInProgress, "/S/a_b", {"/S/aXb/x", "/S/a_b"}, {"no"}, false},
      {"in progress below", kInProgress, "/S/a_b", {"/S/aXb/x", "/S/a_b/x"}, {"yes"}, false},
      {"in progress other case", kInProgress, "/S/Docs", {"/S/docs/x"}, {"no"}, true},
  };
  const bool caseSensitive = Collation() == "BINARY";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsCaseSensitive && !caseSensitive) continue;
    testenv::TempDir folder;
    const std::string path = folder.file(SyncDB::kFileName);
    std::string query;
    {
      SyncDB db(false);
      db.Open(path.c_str());
      db.NextJobIds();  // 0 in the empty file
      for (const std::string& row : c.rows) {
        if (c.operation == kExclusions)
          db.AddOrUpdateExcludedFileOrDirectory(row.c_str());
        else if (c.operation == kInProgress)
          db.AddOrUpdateFileInProgress(row.c_str());
        else
          db.AddOrUpdateFileOrDirectory(row.c_str(), 1, 1);
      }
      db.NextJobIds();  // 1: every row above is stale now
      switch (c.operation) {
        case kDelete:
          ASSERT_EQ(1, db.GetFilesJobId());
          db.DeleteDirectory(c.directory);
          query = "SELECT filename FROM files ORDER BY filename COLLATE BINARY;";
          break;
        case kCleanup:
          ASSERT_EQ(1, db.GetFilesJobId());
          db.CleanupFileAndDirectoryFiles(c.directory);
          query = "SELECT filename FROM files ORDER BY filename COLLATE BINARY;";
          break;
        case kStamp:
          ASSERT_EQ(1, db.GetFilesJobId());
          db.UpdateJobIdLikeFiles(c.directory);
          query = "SELECT filename FROM files WHERE jobid = 1 ORDER BY filename COLLATE BINARY;";
          break;
        case kExclusions:
          ASSERT_EQ(1, db.GetFileExclusionsJobId());
          db.CleanupFileAndDirectoryExclusions(c.directory);
          query = "SELECT filename FROM filesexcluded ORDER BY filename COLLATE BINARY;";
          break;
        case kInProgress:
          EXPECT_EQ(c.expected[0] == "yes", db.IsDirectoryInProgress(c.directory));
          break;
      }
    }
    if (!query.empty()) {
      std::vector<std::string> expected = c.expected;
      std::sort(expected.begin(), expected.end());  // byte order, as BINARY sorts
      EXPECT_EQ(Lines(expected), Query(path, query));
    }
  }
}

// Times past 2038 keep all their bits both ways, through the tool too.
TEST_F(SyncDBTest, TimesAndSizesKeep64Bits) {
  const int64 kTime = (int64{1} << 31) + 10;
  const int64 kSize = int64{5} << 30;
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
    db.AddOrUpdateFileOrDirectory("/S/late", kTime, kSize);
    db.AddFileOrDirectoryIfMissing("/S/later", kTime + 1, 1);
    std::unique_ptr<SyncDirectoryFile> row = db.GetSyncDirectoryFile("/S/late");
    ASSERT_TRUE(row);
    EXPECT_EQ(kTime, row->lastModified);
    EXPECT_EQ(kSize, row->fileSize);
    EXPECT_EQ(kTime + 1, db.GetLastModified("/S/later"));
  }
  EXPECT_EQ("/S/late|2147483658|5368709120|integer\n/S/later|2147483659|1|integer\n",
            Query(DbPath(), "SELECT filename, lastmodified, filesize, typeof(lastmodified) FROM files ORDER BY 1;"));
  // A time another writer stored reads back whole.
  Query(DbPath(), "INSERT INTO files VALUES ('/S/tool', 4102444800, 3, 0);");
  SyncDB db(false);
  db.Open(DbPath().c_str());
  EXPECT_EQ(int64{4102444800}, db.GetLastModified("/S/tool"));
  EXPECT_EQ(0, db.GetLastModified("/S/missing"));
  EXPECT_FALSE(db.GetSyncDirectoryFile("/S/missing"));
}

TEST_F(SyncDBTest, JobIdsFollowTheLargestWithoutWrapping) {
  struct Case {
    const char* rows;  // inserted by the tool
    int expected;
  };
  const Case kCases[] = {
      {"", 0},
      {"INSERT INTO files VALUES ('/S/a', 1, 1, 41); INSERT INTO files VALUES ('/S/b', 1, 1, 7);", 42},
      {"INSERT INTO files VALUES ('/S/a', 1, 1, 9999); INSERT INTO files VALUES ('/S/b', 1, 1, 3);", 10000},
      {"INSERT INTO files VALUES ('/S/a', 1, 1, 10000); INSERT INTO files VALUES ('/S/b', 1, 1, 0);", 10001},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rows);
    testenv::TempDir folder;
    const std::string path = folder.file(SyncDB::kFileName);
    Query(path, std::string(kVersion5Nocase) + c.rows + "\nPRAGMA user_version = 5;");
    SyncDB db(false);
    db.Open(path.c_str());
    db.NextJobIds();
    EXPECT_EQ(c.expected, db.GetFilesJobId());
    EXPECT_EQ(0, db.GetFileExclusionsJobId());
    // A row met again is stamped, not replaced.
    db.AddFileOrDirectoryIfMissing("/S/a", 77, 77);
    EXPECT_EQ(c.rows[0] != 0 ? 1 : 77, db.GetLastModified("/S/a"));
  }
}

TEST_F(SyncDBTest, ExcludedAncestorsAreFoundAtAnyDepth) {
  SyncDB db(false);
  db.Open(DbPath().c_str());
  std::string deep = "/S";
  std::vector<std::string> levels;  // levels[i]: i levels below /S
  levels.push_back(deep);
  for (int i = 1; i <= 30; ++i) levels.push_back(deep += "/d" + std::to_string(i));
  struct Case {
    std::string excluded;
    std::string path;
    bool expected;
  };
  const std::vector<Case> kCases = {
      {levels[5], levels[30], true},    // 25 levels up
      {levels[4], levels[30], true},    // 26 levels up
      {levels[1], levels[30], true},    // 29 levels up
      {"/S/x", levels[30], false},      // a sibling above
      {levels[0], levels[3], true},     // the base path itself
      {"/S/it's", "/S/it's/a/b", true}, // a quote is matched exactly
      {"/S/it's", "/S/its/a", false},
      {"/S/x", "/S/xy/a", false},
      // A name that would close the SQL text and add a clause of its own.
      {"/S/q", "/S/a') or 1=1 or ('", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.excluded + " for " + c.path);
    db.DeleteAll();
    db.AddOrUpdateExcludedFileOrDirectory(c.excluded.c_str());
    EXPECT_EQ(c.expected, db.IsFileOrDirectoryExcludedRecursive(c.path.c_str(), "/S"));
  }
  try {
    db.IsFileOrDirectoryExcludedRecursive("/S/a", "");
    ADD_FAILURE() << "an empty base path passed";
  } catch (OVException& e) {
    EXPECT_EQ(xAssertFailed, e.GetCode());
    EXPECT_STREQ("basePathLen > 0", e.GetErrorDetails());
  }
}

// A child running the sqlite3 tool that takes an exclusive lock on db,
// creates marker, runs hold (a shell command) and then commits.
class DatabaseLockHolder {
 public:
  DatabaseLockHolder(const std::string& db, const std::string& hold, const testenv::TempDir& folder)
      : marker(folder.file("locked")) {
    const std::string holdScript = folder.file("hold.sh");
    testenv::WriteWholeFile(holdScript, "touch " + ShellQuote(marker) + "\n" + hold + "\n");
    const std::string sql = folder.file("hold.sql");
    testenv::WriteWholeFile(sql, std::string(".load ") + ORVANE_SQLITEUNICODE_MODULE +
                                     "\nBEGIN EXCLUSIVE;\nINSERT INTO meta VALUES ('holder', 'x');\n.shell sh " +
                                     holdScript + "\nCOMMIT;\n");
    const std::string command = "sqlite3 -batch -bail " + ShellQuote(db) + " < " + ShellQuote(sql);
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Waits (bounded) until the lock is held; false when the holder failed.
  bool WaitUntilHeld() {
    for (int i = 0; i < 6000 && !Exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Exists(marker);
  }
  // The holder's exit code once it ended.
  int Finish() {
    int status = 0;
    if (!testenv::WaitForChild(pid, 60, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string marker;
  pid_t pid = -1;
};

// Another connection's lock for two seconds is outlived by the retries.
TEST_F(SyncDBTest, ShortLockOfAnotherConnectionIsOutlived) {
  SyncDB db(false);
  db.Open(DbPath().c_str());
  int retries = 0;
  // The longest sleep each retry may take: the outcome does not hang on
  // what rand() gives.
  db.SetRetryDelay([&](int n) {
    ++retries;
    return n * 100 - 1;
  });
  DatabaseLockHolder holder(DbPath(), "sleep 2", dir);
  ASSERT_TRUE(holder.WaitUntilHeld());
  db.AddOrUpdateMeta("k", "v");
  EXPECT_GT(retries, 0);
  EXPECT_EQ(0, holder.Finish());
  EXPECT_STREQ("v", db.GetMeta("k"));
  EXPECT_STREQ("x", db.GetMeta("holder"));
}

// A lock held past every retry fails the operation with its location; the
// retries sleep nothing here, and the holder lets go only afterwards.
TEST_F(SyncDBTest, LongLockOfAnotherConnectionFailsWithTheOperationsLocation) {
  SyncDB db(false);
  db.Open(DbPath().c_str());
  std::vector<int> retries;
  db.SetRetryDelay([&](int n) {
    retries.push_back(n);
    return 0;
  });
  const std::string release = dir.file("release");
  DatabaseLockHolder holder(DbPath(), "while [ ! -e " + ShellQuote(release) + " ]; do sleep 0.05; done", dir);
  ASSERT_TRUE(holder.WaitUntilHeld());
  bool failed = false;
  try {
    db.AddOrUpdateMeta("k", "v");
  } catch (OVException& e) {
    failed = true;
    EXPECT_EQ(xDatabaseFailure, e.GetCode());
    bool located = false;
    for (const OVStackFrame* frame = &e.GetFirstFrame(); frame != nullptr; frame = frame->next)
      located = located || frame->function.Equals("SyncDB::AddOrUpdateMeta");
    EXPECT_TRUE(located) << e.GetChainText();
  }
  testenv::WriteWholeFile(release, "");
  EXPECT_EQ(0, holder.Finish());
  EXPECT_TRUE(failed);
  std::vector<int> expected;
  for (int n = 1; n <= 15; ++n) expected.push_back(n);
  EXPECT_EQ(expected, retries);
  db.AddOrUpdateMeta("k", "v");
  EXPECT_STREQ("v", db.GetMeta("k"));
}

// Whatever lies at the file's name other than a regular file is refused and
// nothing is written through it; a link in the folder's own path is fine.
TEST_F(SyncDBTest, LinksAndOtherFilesAtTheNameAreRefused) {
  const std::string victim = dir.file("victim.db");
  Query(victim, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  const std::string victimBytes = testenv::ReadWholeFile(victim);

  struct Case {
    const char* name;
    std::string plant;  // shell command run in the sync folder
  };
  const Case kCases[] = {
      {"link to a database", "ln -s " + ShellQuote(victim) + " .sync.db"},
      {"link to nothing", "ln -s " + ShellQuote(dir.file("created")) + " .sync.db"},
      {"fifo", "mkfifo .sync.db"},
      {"folder", "mkdir .sync.db"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir folder;
    ASSERT_EQ(0, testenv::RunCommand("cd " + ShellQuote(folder.path()) + " && " + c.plant).exitCode);
    SyncDB db(false);
    std::string message;
    EXPECT_EQ(xDatabaseFailure, OpenFailure(db, folder.file(SyncDB::kFileName), &message));
    EXPECT_FALSE(db.IsOpen());
  }
  EXPECT_EQ(victimBytes, testenv::ReadWholeFile(victim));
  EXPECT_FALSE(Exists(dir.file("created")));

  // A journal name planted as a link is not written through either.
  {
    testenv::TempDir folder;
    SyncDB db(false);
    db.SetRetryDelay([](int) { return 0; });
    db.Open(folder.file(SyncDB::kFileName).c_str());
    db.Close();
    ASSERT_EQ(0, symlink(victim.c_str(), folder.file(".sync.db-journal").c_str()));
    // SQLite finds the journal name taken when it opens the file or, at the
    // latest, when it writes.
    bool failed = false;
    try {
      db.Open(folder.file(SyncDB::kFileName).c_str());
      db.AddOrUpdateMeta("k", "v");
    } catch (OVException&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  }
  EXPECT_EQ(victimBytes, testenv::ReadWholeFile(victim));

  // The folder reached through a link of its own is the folder.
  const std::string real = dir.file("real");
  ASSERT_EQ(0, mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, symlink(real.c_str(), dir.file("via").c_str()));
  SyncDB db(false);
  db.Open((dir.file("via") + "/" + SyncDB::kFileName).c_str());
  db.AddOrUpdateMeta("k", "v");
  EXPECT_TRUE(Exists(real + "/" + SyncDB::kFileName));
}

// The schema of a file in the user's folder is not trusted: anything in it
// but the engine's own tables and indexes (a trigger runs inside the
// statements that touch its table, whatever trusted_schema says) is refused
// before a statement runs, by the engine and by a reader, and the file is
// left as it was.
TEST_F(SyncDBTest, AForeignSchemaIsRefusedBeforeAnythingRuns) {
  const std::string v5 = kVersion5Nocase;
  std::string otherFiles = v5;
  otherFiles.replace(otherFiles.find("jobid INTEGER NOT NULL);"), 24, "jobid INTEGER NOT NULL, extra TEXT);");
  struct Case {
    const char* name;
    std::string fixture;
    int version;
  };
  const Case kCases[] = {
      {"trigger on the inserts of files", v5 +
                                              "CREATE TRIGGER planted AFTER INSERT ON files BEGIN "
                                              "INSERT INTO meta VALUES ('planted', new.filename); END;\n",
       5},
      {"trigger calling a function", v5 +
                                         "CREATE TRIGGER planted AFTER INSERT ON files BEGIN "
                                         "INSERT INTO meta VALUES ('planted', fold(new.filename)); END;\n",
       5},
      // A new file's creation script empties every table.
      {"trigger on the deletes of a new file", v5 +
                                                   "INSERT INTO files VALUES ('/S/a', 1, 1, 0);\n"
                                                   "CREATE TRIGGER planted BEFORE DELETE ON files BEGIN "
                                                   "INSERT INTO meta VALUES ('planted', old.filename); END;\n",
       0},
      // Step 2 of an upgrade empties filesexcluded.
      {"trigger met by an upgrade", v5 +
                                        "INSERT INTO filesexcluded VALUES ('/S/x', 1);\n"
                                        "CREATE TRIGGER planted BEFORE DELETE ON filesexcluded BEGIN "
                                        "INSERT INTO meta VALUES ('planted', old.filename); END;\n",
       2},
      {"view", v5 + "CREATE VIEW seen AS SELECT filename FROM files;\n", 5},
      {"table of its own", v5 + "CREATE TABLE extra (x);\n", 5},
      {"index of its own on files", v5 + "CREATE INDEX files_size ON files (filesize);\n", 5},
      {"files with another layout", otherFiles, 5},
  };
  for (const Case& c : kCases) {
    for (const bool reader : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reader ? " for a reader" : ""));
      testenv::TempDir folder;
      const std::string path = folder.file(SyncDB::kFileName);
      Query(path, c.fixture + "PRAGMA user_version = " + std::to_string(c.version) + ";");
      const std::string before = testenv::ReadWholeFile(path);
      SyncDB db(reader);
      db.SetRetryDelay([](int) { return 0; });
      std::string message;
      EXPECT_EQ(xDatabaseCorrupt, OpenFailure(db, path, &message)) << message;
      EXPECT_FALSE(db.IsOpen());
      EXPECT_EQ(before, testenv::ReadWholeFile(path));
      EXPECT_EQ("0\n", Query(path, "SELECT count(*) FROM meta WHERE name = 'planted';"));
    }
  }
  // The same layout without the planted objects opens.
  SyncDB db(false);
  Query(DbPath(), v5 + "PRAGMA user_version = 5;");
  EXPECT_EQ(0, OpenFailure(db, DbPath()));
}

// The engine takes a file only when SQLite's integrity check answers "ok":
// damaged pages that still read as a database are refused too.
TEST_F(SyncDBTest, ADamagedFileIsRefusedAndASoundOneKept) {
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
    db.NextJobIds();
    for (int i = 0; i < 200; ++i) db.AddOrUpdateFileOrDirectory(("/S/file-" + std::to_string(i)).c_str(), i + 1, i);
  }
  // A sound file opens again and keeps its rows.
  {
    SyncDB db(false);
    db.Open(DbPath().c_str());
    EXPECT_EQ(43, db.GetLastModified("/S/file-42"));
  }
  const std::string sound = testenv::ReadWholeFile(DbPath());
  const int page = std::stoi(Query(DbPath(), "SELECT rootpage FROM sqlite_master WHERE name = 'files_filename';"));
  struct Case {
    const char* name;
    size_t offset;  // where the damage starts
    std::string bytes;
  };
  const Case kCases[] = {
      // The index's page overwritten: its rows no longer match the table's.
      {"index page", static_cast<size_t>(page - 1) * 4096 + 8, std::string(4000, '\x5a')},
      // Not a database at all.
      {"header", 0, std::string(100, '\0')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string damaged = sound;
    ASSERT_LE(c.offset + c.bytes.size(), damaged.size());
    damaged.replace(c.offset, c.bytes.size(), c.bytes);
    testenv::WriteWholeFile(DbPath(), damaged);
    SyncDB db(false);
    db.SetRetryDelay([](int) { return 0; });
    std::string message;
    const int code = OpenFailure(db, DbPath(), &message);
    EXPECT_TRUE(code == xDatabaseCorrupt || code == xDatabaseFailure) << code << " " << message;
    EXPECT_FALSE(db.IsOpen());
  }
}

// A file set aside takes its logs with it and never replaces an earlier
// one; a missing file leaves nothing behind that a new one would replay.
TEST_F(SyncDBTest, SetAsideMovesTheFileAndItsLogsToAFreeName) {
  const std::string path = DbPath();
  CStr aside;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testenv::WriteWholeFile(path, "file " + std::to_string(round));
    testenv::WriteWholeFile(path + "-journal", "log " + std::to_string(round));
    ASSERT_TRUE(SyncDB::SetAside(path.c_str(), &aside));
    const std::string expected = path + (round == 0 ? ".bad" : ".bad-" + std::to_string(round));
    EXPECT_EQ(expected, static_cast<const char*>(aside));
    EXPECT_EQ("file " + std::to_string(round), testenv::ReadWholeFile(expected));
    EXPECT_EQ("log " + std::to_string(round), testenv::ReadWholeFile(expected + "-journal"));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + "-journal"));
  }
  testenv::WriteWholeFile(path + "-wal", "orphan log");
  EXPECT_TRUE(SyncDB::SetAside(path.c_str(), &aside));
  EXPECT_STREQ("", aside);
  EXPECT_FALSE(Exists(path + "-wal"));
  // The names keep ".sync.db": no pass syncs them.
  EXPECT_TRUE(SyncUtil::IsIgnoredSyncFileName(".sync.db.bad-2"));
}

// With an owner every operation runs with the owner's file rights: the file
// and its journal belong to the owner, and a folder the owner may not write
// gets nothing.
TEST_F(SyncDBTest, OwnerRightsAreUsedAndRefusalsStopTheOpen) {
  {
    SyncDB db(false);
    db.SetOwner("S-1-22-1-4000000000");  // no such account
    EXPECT_EQ(xAccessDenied, OpenFailure(db, DbPath()));
    EXPECT_FALSE(Exists(DbPath()));
    // Inside the scope of one owner another owner's database is refused.
    SyncDB mine(false);
    mine.SetOwner(GetCurrentUserSID());
    SyncDB::OwnerScope scope(mine);
    mine.Open(DbPath().c_str());
    mine.AddOrUpdateMeta("k", "v");
    EXPECT_EQ(xAccessDenied, OpenFailure(db, DbPath()));
  }
  if (geteuid() != 0) GTEST_SKIP() << "taking another account's file rights needs root";
  const uid_t nobody = 65534;
  const std::string nobodySID = "S-1-22-1-" + std::to_string(nobody);
  // The owner must reach the folders.
  const std::string& root = testenv::TestRoot();
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  struct RestoreMode {
    std::string path;
    ~RestoreMode() { chmod(path.c_str(), 0700); }
  } restore{root};
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));

  const std::string owned = dir.file("owned");
  ASSERT_EQ(0, mkdir(owned.c_str(), 0755));
  ASSERT_EQ(0, chown(owned.c_str(), nobody, nobody));
  const std::string path = owned + "/" + SyncDB::kFileName;
  {
    SyncDB db(false);
    db.SetOwner(nobodySID.c_str());
    db.Open(path.c_str());
    db.AddOrUpdateFileOrDirectory("/S/a", 1, 1);
    SyncDB::OwnerScope scope(db);
    db.BeginTransactionWithRetry();
    db.AddOrUpdateMeta("k", "v");
    db.CommitTransactionWithRetry();
    // The journal stays (truncated) while the database is open.
    struct stat info;
    ASSERT_EQ(0, lstat((path + "-journal").c_str(), &info));
    EXPECT_EQ(nobody, info.st_uid);
  }
  struct stat info;
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_EQ(nobody, info.st_uid);

  const std::string foreign = dir.file("foreign");  // root's, 0755
  ASSERT_EQ(0, mkdir(foreign.c_str(), 0755));
  SyncDB db(false);
  db.SetOwner(nobodySID.c_str());
  EXPECT_EQ(xDatabaseFailure, OpenFailure(db, foreign + "/" + SyncDB::kFileName));
  EXPECT_FALSE(Exists(foreign + "/" + SyncDB::kFileName));
}

TEST(SyncDBNames, PathInFolder) {
  EXPECT_STREQ("/S/.sync.db", SyncDB::PathInFolder("/S"));
  EXPECT_STREQ("/S/.sync.db", SyncDB::PathInFolder("/S/"));
}

}  // namespace

// The sync state of paths, answered from real ".sync.db" files written by the
// sync engine's own database class.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/tests/support/TestEnv.h"
#include "shellext/core/SyncStatusHelper.h"
#include "sync/SyncDB.h"

namespace {

void MakeDirs(const std::string& path) { testenv::RunCommand("mkdir -p " + testenv::ShellQuote(path)); }

void MakeFile(const std::string& path, const std::string& data) {
  const std::string folder = path.substr(0, path.rfind('/'));
  MakeDirs(folder);
  testenv::WriteWholeFile(path, data);
}

class SyncStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { root = dir.file("S"); MakeDirs(root); }

  // Runs body with a writer of the folder's database (the engine's way).
  template <typename Body>
  void Write(const std::string& folder, Body body) {
    SyncDB db(false);
    db.Open(SyncDB::PathInFolder(folder.c_str()));
    body(db);
  }

  testenv::TempDir dir;
  std::string root;
  int64_t now = 1000000;
};

TEST_F(SyncStatusTest, StatesOfFilesAndFolders) {
  std::string deep = root + "/e";
  for (int i = 1; i <= 30; ++i) deep += "/d" + std::to_string(i);
  // A sync folder inside a folder whose name carries the conflict mark.
  const std::string other = dir.file("Old - Conflict 1/T");
  MakeFile(root + "/a.txt", "abc");
  MakeFile(root + "/b.txt", "abc");
  MakeFile(root + "/c.txt", "abc");
  MakeFile(root + "/d.txt", "abc");
  MakeFile(root + "/report - Conflict 1.doc", "x");
  MakeFile(root + "/in - Conflict 2/x.txt", "x");
  MakeFile(root + "/Thumbs.db", "x");
  MakeFile(root + "/~$doc.docx", "x");
  MakeFile(root + "/sub/f.txt", "abc");
  MakeFile(root + "/busy/f.txt", "abc");
  MakeFile(root + "/a_b/f.txt", "abc");
  MakeFile(root + "/axb/f.txt", "abc");
  MakeFile(deep + "/f.txt", "abc");
  MakeFile(root + "/excl/f.txt", "abc");
  MakeDirs(root + "/.fseventsd");
  MakeDirs(root + "/.Trashes");
  MakeFile(dir.file("out.txt"), "abc");
  MakeFile(dir.file("out - Conflict 1.txt"), "abc");
  MakeFile(other + "/f.txt", "abc");
  Write(root, [&](SyncDB& db) {
    for (const char* name : {"/a.txt", "/d.txt", "/sub/f.txt", "/a_b/f.txt", "/axb/f.txt", "/report - Conflict 1.doc"})
      db.AddOrUpdateFileOrDirectory((root + name).c_str(), 1, std::string(name) == "/report - Conflict 1.doc" ? 1 : 3);
    db.AddOrUpdateFileOrDirectory((root + "/b.txt").c_str(), 1, 5);
    db.AddOrUpdateFileInProgress((root + "/d.txt").c_str());
    db.AddOrUpdateFileInProgress((root + "/busy/f.txt").c_str());
    db.AddOrUpdateFileInProgress((root + "/axb/f.txt").c_str());
    db.AddOrUpdateFileInProgress((root + "/report - Conflict 1.doc").c_str());
    db.AddOrUpdateExcludedFileOrDirectory((root + "/report - Conflict 1.doc").c_str());
    db.AddOrUpdateExcludedFileOrDirectory((root + "/e").c_str());
    db.AddOrUpdateExcludedFileOrDirectory((root + "/excl").c_str());
  });
  Write(other, [&](SyncDB& db) { db.AddOrUpdateFileOrDirectory((other + "/f.txt").c_str(), 1, 3); });

  struct Case {
    std::string path;
    SyncOverlayStatus expected;
  };
  const Case kCases[] = {
      {root + "/a.txt", SyncOverlayStatus::Synced},
      {root + "/b.txt", SyncOverlayStatus::InProgress},  // another size than the record
      {root + "/c.txt", SyncOverlayStatus::InProgress},  // no record
      {root + "/d.txt", SyncOverlayStatus::InProgress},  // being transferred
      {root + "/report - Conflict 1.doc", SyncOverlayStatus::Conflicted},  // even excluded and in progress
      {root + "/in - Conflict 2/x.txt", SyncOverlayStatus::Conflicted},
      {root + "/Thumbs.db", SyncOverlayStatus::None},
      {root + "/~$doc.docx", SyncOverlayStatus::None},
      {root + "/.sync.db", SyncOverlayStatus::None},
      {root + "/.fseventsd", SyncOverlayStatus::None},
      {root + "/.Trashes", SyncOverlayStatus::None},
      {root, SyncOverlayStatus::InProgress},  // busy/f.txt lies below
      {root + "/sub", SyncOverlayStatus::Synced},
      {root + "/sub/", SyncOverlayStatus::Synced},
      {root + "/sub/f.txt", SyncOverlayStatus::Synced},
      {root + "/busy", SyncOverlayStatus::InProgress},
      {root + "/busy/", SyncOverlayStatus::InProgress},
      {root + "/axb", SyncOverlayStatus::InProgress},
      {root + "/a_b", SyncOverlayStatus::Synced},  // "_" is no wildcard
      {root + "/excl/f.txt", SyncOverlayStatus::None},
      {root + "/excl", SyncOverlayStatus::None},
      {deep + "/f.txt", SyncOverlayStatus::None},  // excluded 31 levels up
      {deep, SyncOverlayStatus::None},
      {dir.file("out.txt"), SyncOverlayStatus::None},
      {dir.file("out - Conflict 1.txt"), SyncOverlayStatus::None},  // outside any sync folder
      {other + "/f.txt", SyncOverlayStatus::Synced},  // the mark above the root does not count
      {"/", SyncOverlayStatus::None},
  };
  SyncStatusHelper helper([&] { return now; });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, helper.GetFileOrDirectoryStatus(c.path.c_str()));
  }
  // A fresh helper each time gives the same answers: no case leans on the
  // folder the one before found.
  for (const Case& c : kCases) {
    SCOPED_TRACE("fresh " + c.path);
    SyncStatusHelper fresh([&] { return now; });
    EXPECT_EQ(c.expected, fresh.GetFileOrDirectoryStatus(c.path.c_str()));
  }
}

TEST_F(SyncStatusTest, FoundRootsMissesAndIdleDatabasesFollowTheClock) {
  MakeFile(root + "/a.txt", "abc");
  MakeFile(dir.file("out/x.txt"), "abc");
  Write(root, [&](SyncDB& db) { db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3); });
  SyncStatusHelper helper([&] { return now; });

  // A miss is searched once, then trusted for 5 seconds.
  const std::string out = dir.file("out/x.txt");
  EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus(out.c_str()));
  EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus(out.c_str()));
  EXPECT_EQ(1, helper.SearchCount());
  now += 5;
  EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus(out.c_str()));
  EXPECT_EQ(2, helper.SearchCount());

  // A find keeps its database open; the idle tick closes it only after more
  // than 4 idle seconds.
  EXPECT_EQ(SyncOverlayStatus::Synced, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
  EXPECT_TRUE(helper.IsDatabaseOpen());
  now += 4;
  helper.OnIdleTimer();
  EXPECT_TRUE(helper.IsDatabaseOpen());
  now += 1;
  helper.OnIdleTimer();
  EXPECT_FALSE(helper.IsDatabaseOpen());

  // Another root asked for closes the open database.
  EXPECT_EQ(SyncOverlayStatus::Synced, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
  now += 6;
  EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus(out.c_str()));
  EXPECT_FALSE(helper.IsDatabaseOpen());
}

TEST_F(SyncStatusTest, DatabaseMarkedForDeletionGoesAtTheNextLookupOrIdleClose) {
  MakeFile(root + "/a.txt", "abc");
  const std::string database(static_cast<const char*>(SyncDB::PathInFolder(root.c_str())));
  for (const bool byIdle : {false, true}) {
    SCOPED_TRACE(byIdle ? "idle close" : "lookup");
    Write(root, [&](SyncDB& db) { db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3); });
    SyncStatusHelper helper([&] { return now; });
    EXPECT_EQ(SyncOverlayStatus::Synced, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
    Write(root, [&](SyncDB& db) { db.AddOrUpdateMeta(SyncDB::kMetaDeleteAsap, "1"); });
    if (byIdle) {
      now += 5;
      helper.OnIdleTimer();
    } else {
      EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
    }
    EXPECT_NE(0, access(database.c_str(), F_OK));
    EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
  }
}

// A database of another schema version is never upgraded by a reader: its
// folder shows nothing, and the file stays as it was.
TEST_F(SyncStatusTest, DatabaseOfAnotherSchemaShowsNothing) {
  MakeFile(root + "/a.txt", "abc");
  Write(root, [&](SyncDB& db) { db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3); });
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(SyncDB::PathInFolder(root.c_str()), &raw));
  sqlite3_exec(raw, "PRAGMA user_version = 4;", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  SyncStatusHelper helper([&] { return now; });
  EXPECT_EQ(SyncOverlayStatus::None, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
}

// A lookup only reads: a database in WAL mode, one the extension refuses
// and one of a rollback journal keep every byte, header included (the
// journal mode in bytes 18-19, the change counter), also after the helper
// closed it.
TEST_F(SyncStatusTest, LookupsLeaveTheDatabaseBytesAsTheyWere) {
  struct Case {
    const char* name;
    const char* change;  // run on the engine's file before the lookup
    SyncOverlayStatus expected;
  };
  const Case kCases[] = {
      {"write-ahead log", "PRAGMA journal_mode = WAL;", SyncOverlayStatus::Synced},
      {"write-ahead log, older schema", "PRAGMA journal_mode = WAL; PRAGMA user_version = 4;",
       SyncOverlayStatus::None},
      {"write-ahead log, foreign trigger",
       "PRAGMA journal_mode = WAL; CREATE TRIGGER t AFTER DELETE ON meta BEGIN SELECT 1; END;",
       SyncOverlayStatus::None},
      {"rollback journal", "PRAGMA journal_mode = DELETE;", SyncOverlayStatus::Synced},
  };
  MakeFile(root + "/a.txt", "abc");
  const std::string database(static_cast<const char*>(SyncDB::PathInFolder(root.c_str())));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((database + suffix).c_str());
    Write(root, [&](SyncDB& db) { db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3); });
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(database.c_str(), &raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, c.change, nullptr, nullptr, nullptr)) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    const std::string before = testenv::ReadWholeFile(database);
    ASSERT_GT(before.size(), 100u);
    {
      SyncStatusHelper helper([&] { return now; });
      EXPECT_EQ(c.expected, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
      EXPECT_EQ(c.expected == SyncOverlayStatus::None ? SyncOverlayStatus::None : SyncOverlayStatus::Synced,
                helper.GetFileOrDirectoryStatus(root.c_str()));
      EXPECT_TRUE(before == testenv::ReadWholeFile(database)) << "the file changed while open";
    }
    const std::string after = testenv::ReadWholeFile(database);
    EXPECT_EQ(before.substr(18, 2), after.substr(18, 2)) << "journal mode";
    EXPECT_EQ(before.substr(24, 4), after.substr(24, 4)) << "change counter";
    EXPECT_TRUE(before == after) << "the file changed";
  }
}

// Other SQLite users of the file manager's process keep their automatic
// extensions when a helper goes.
void RegisterProbe(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_create_function(
      db, "orvane_probe", 0, SQLITE_UTF8, nullptr, [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 7); },
      nullptr, nullptr);
}

TEST_F(SyncStatusTest, HostsAutomaticExtensionsSurviveTheHelper) {
  ASSERT_EQ(SQLITE_OK, sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterProbe)));
  MakeFile(root + "/a.txt", "abc");
  Write(root, [&](SyncDB& db) { db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3); });
  {
    SyncStatusHelper helper([&] { return now; });
    EXPECT_EQ(SyncOverlayStatus::Synced, helper.GetFileOrDirectoryStatus((root + "/a.txt").c_str()));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "select orvane_probe();", nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterProbe));
}

}  // namespace

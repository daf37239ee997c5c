#include "disk/cache/BaseDB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "disk/tests/support/CacheTestSupport.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/tests/support/ThreadTestSupport.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;

// A database with a table "items" and a few numbered statements; what its
// set-up does can be changed before Open, and every SQL text the connection
// runs is recorded.
class ProbeDB : public BaseDB {
 public:
  // Closed here, while the trace's record still exists.
  ~ProbeDB() override { Close(); }

  // The position in texts is the statement number. An empty text is not registered, so its slot
  // stays null, but a later text still makes the table long enough to contain it.
  void RegisterSQLStatements() override {
    for (size_t i = 0; i < texts.size(); ++i)
      if (!texts[i].empty()) SetStatement(static_cast<int>(i), texts[i].c_str());
  }
  void SetPragmas() override {
    sqlite3_trace_v2(database, SQLITE_TRACE_STMT, &ProbeDB::Trace, this);
    sqlite3_set_authorizer(database, &ProbeDB::Authorize, this);
    Exec(pragmas.c_str());
  }
  // The throw stands in for a schema that cannot be set up. "if not exists" matters because one
  // test opens the same file twice.
  void CreateDatabaseTables() override {
    if (failSchema) OV_THROW(xDatabaseSchemaInvalid, "schema refused");
    Exec("create table if not exists items (name text not null unique, size integer);");
  }

  sqlite3* Handle() { return database; }
  // Compares whole texts, so the SQL must be given exactly as it was run, with its final
  // semicolon.
  bool Ran(const std::string& sql) {
    for (const std::string& s : traced)
      if (s == sql) return true;
    return false;
  }

  std::vector<std::string> texts = {
      "insert into items (name, size) values (@name, @size);",
      "select name, size from items where name = @name;",
      "",  // left null: skipped by the compiler
      "select sum(size), max(name), max(size) from items where size > @size;",
  };
  // TRUNCATE empties the rollback journal after a commit instead of deleting it, which lets the
  // file mode test look at the journal afterwards.
  std::string pragmas = "PRAGMA journal_mode = TRUNCATE;";
  bool failSchema = false;
  // Grows for the life of the object and is not cleared by Close or a new Open.
  std::vector<std::string> traced;
  // Compilations of statements that insert into items (SQLite asks the
  // authorizer while it compiles, never while it steps).
  int itemInserts = 0;

 private:
  // sqlite3_sql gives the text as prepared, with names such as @size in place of the bound values.
  static int Trace(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<ProbeDB*>(context);
    self->traced.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }
  // Creating a table also asks about an insert, into SQLite's own schema table, so the table name
  // is compared. SQLITE_OK lets the action through: the callback counts and forbids nothing.
  static int Authorize(void* context, int action, const char* table, const char*, const char*, const char*) {
    if (action == SQLITE_INSERT && table != nullptr && std::string(table) == "items")
      ++static_cast<ProbeDB*>(context)->itemInserts;
    return SQLITE_OK;
  }
};

class BaseDBTest : public ::testing::Test {
 protected:
  void SetUp() override { db.Open(path().c_str()); }
  std::string path() const { return dir.file("probe.db"); }

  // The compiled statement is shared by whoever uses the connection, so the lock is taken first
  // and, being declared first, is released last. An insert gives no row, hence the false from
  // Step.
  void Insert(const char* name, int64 size) {
    TAutoLock hold(&db);
    SqlStatement insert(db.GetStatement(0));
    insert.BindText("@name", name);
    insert.BindInt64("@size", size);
    EXPECT_FALSE(insert.Step());
  }
  int Count() {
    int rows = 0, columns = 0;
    // The column headings come first in the result: table[0] is "count(*)" and table[1] is the
    // number. The array is released with FreeTable.
    char** table = db.GetTable("select count(*) from items;", &rows, &columns);
    int n = std::atoi(table[1]);
    BaseDB::FreeTable(table);
    return n;
  }

  // Declared before db, so that db is destroyed first and closes its file while the directory
  // still exists.
  testenv::TempDir dir;
  ProbeDB db;
};

TEST_F(BaseDBTest, SecondOpenFailsAndLeavesTheFirstConnectionWorking) {
  sqlite3* before = db.Handle();
  OVException e = ExpectFailure([&] { db.Open(path().c_str()); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(ErrorDetails(e), "!isOpen");
  // The same handle and a working insert show that the refused call left the open connection
  // alone.
  EXPECT_EQ(db.Handle(), before);
  Insert("a", 1);
  EXPECT_EQ(Count(), 1);
}

TEST_F(BaseDBTest, CloseIsRepeatableAndOpenCompilesAnew) {
  Insert("a", 1);
  db.Close();
  EXPECT_FALSE(db.IsOpen());
  db.Close();  // only logs
  EXPECT_EQ(std::string(db.GetDatabasePath()), path());
  db.Open(path().c_str());
  // Statement 0 works again only if Open compiled it for the new connection. The count of 2 then
  // includes the row from before the Close.
  Insert("b", 2);
  EXPECT_EQ(Count(), 2);

  ProbeDB never;  // destroyed without ever being opened
}

TEST_F(BaseDBTest, AFailingSchemaReachesTheCallerAndLeavesTheObjectClosed) {
  ProbeDB other;
  other.failSchema = true;
  OVException e = ExpectFailure([&] { other.Open(dir.file("other.db").c_str()); });
  EXPECT_EQ(e.GetCode(), xDatabaseSchemaInvalid);
  EXPECT_EQ(ErrorDetails(e), "schema refused");
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(other.Handle(), nullptr);
  // The same object is opened again, so the failed attempt must not leave a handle or an open flag
  // behind.
  other.failSchema = false;
  other.Open(dir.file("other.db").c_str());
  EXPECT_TRUE(other.IsOpen());
}

TEST_F(BaseDBTest, OpenOfAnUnopenablePathNamesFileAndCode) {
  ProbeDB other;
  const std::string missing = dir.file("no/such/folder/x.db");
  OVException e = ExpectFailure([&] { other.Open(missing.c_str()); });
  EXPECT_EQ(e.GetCode(), xDatabaseFailure);
  // 14 is SQLITE_CANTOPEN: SQLite creates a missing file but not the folders above it.
  EXPECT_EQ(ErrorDetails(e), "Failed to open database file " + missing + ": unable to open database file (14)");
  EXPECT_FALSE(other.IsOpen());
}

TEST_F(BaseDBTest, StatementTableIndexes) {
  // Index 2 has no text: nothing is compiled there, yet it is inside the table.
  EXPECT_EQ(db.GetStatement(2), nullptr);
  EXPECT_NE(db.GetStatement(3), nullptr);
  // The four texts fill indexes 0 to 3, so 4 is the first one past the end.
  for (int index : {4, 50, -1}) {
    OVException e = ExpectFailure([&] { db.GetStatement(index); });
    EXPECT_EQ(e.GetCode(), xAssertFailed) << index;
    EXPECT_EQ(ErrorDetails(e), "\"Invalid statement index\"") << index;
  }
}

TEST_F(BaseDBTest, SetStatementCompilesAtOnceOnlyWhileOpen) {
  // Kept only to compare addresses. After SetStatement it points to a finalized statement and must
  // not be passed to SQLite.
  sqlite3_stmt* old = db.GetStatement(1);
  db.SetStatement(1, "select size, name from items where name = @name;");
  sqlite3_stmt* replaced = db.GetStatement(1);
  ASSERT_NE(replaced, nullptr);
  EXPECT_STREQ(sqlite3_sql(replaced), "select size, name from items where name = @name;");
  // The old statement is finalized: the connection no longer lists it.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.Handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.Handle(), s))
    EXPECT_NE(s, old);

  OVException e = ExpectFailure([&] { db.SetStatement(5, "select x from nowhere;"); });
  EXPECT_EQ(e.GetCode(), xDatabaseFailure);
  EXPECT_EQ(ErrorDetails(e), "Error preparing statement: no such table: nowhere (select x from nowhere;)");

  // On a closed object the text is only stored; Open compiles it.
  ProbeDB closed;
  // Without a connection nothing can check the SQL, so the mistake shows only when Open compiles
  // it.
  EXPECT_NO_THROW(closed.SetStatement(7, "this is not SQL"));
  EXPECT_THROW(closed.Open(dir.file("closed.db").c_str()), OVException);
  EXPECT_FALSE(closed.IsOpen());
}

TEST_F(BaseDBTest, OpenCompilesEachStatementOnce) {
  // Statement 0 is the fixture's one insert.
  EXPECT_EQ(db.itemInserts, 1);

  // A text set before Open is compiled by Open, also once.
  ProbeDB early;
  early.SetStatement(5, "insert into items (name) values (@name);");
  early.Open(dir.file("early.db").c_str());
  // One compilation for statement 0 and one for statement 5; compiling either of them twice would
  // give 3.
  EXPECT_EQ(early.itemInserts, 2);
  ASSERT_NE(early.GetStatement(5), nullptr);
  EXPECT_STREQ(sqlite3_sql(early.GetStatement(5)), "insert into items (name) values (@name);");
}

TEST_F(BaseDBTest, NullColumnsGiveTheDefaultsAndUnknownNamesBindNothing) {
  TAutoLock hold(&db);
  SqlStatement query(db.GetStatement(3));
  query.BindInt64("@size", 0);
  query.BindText("@nosuchname", "ignored");
  ASSERT_TRUE(query.Step());  // an aggregate over no rows gives one row of NULLs
  EXPECT_EQ(query.GetInt64(0, -7), -7);
  EXPECT_EQ(query.GetInt(2, 42), 42);
  EXPECT_STREQ(query.GetText(1, "none"), "none");
  int marker = 0;
  // The default for a blob is a pointer, so the address of a local variable shows that it comes
  // back unchanged.
  EXPECT_EQ(query.GetBlob(1, &marker), &marker);
  EXPECT_EQ(query.GetBytes(1, -1), -1);
  EXPECT_FALSE(query.Step());
}

TEST_F(BaseDBTest, TextsWithNulBytesBindByLength) {
  // Four bytes with a NUL in second place: a binding that measured the text itself would store
  // only "k".
  const char value[] = {'k', 0, 'v', 0};
  {
    TAutoLock hold(&db);
    SqlStatement insert(db.GetStatement(0));
    insert.BindTextLength("@name", value, 4);
    insert.BindInt("@size", 5);
    insert.Step();
  }
  TAutoLock hold(&db);
  SqlStatement query(db.GetStatement(1));
  query.BindTextLength("@name", value, 4);
  ASSERT_TRUE(query.Step());
  ASSERT_EQ(query.GetBytes(0, 0), 4);
  // The length is given explicitly because a string built from the bare pointer would end at the
  // first NUL.
  EXPECT_EQ(std::string(query.GetText(0, ""), 4), std::string(value, 4));
  EXPECT_EQ(query.GetInt(1, 0), 5);
}

TEST_F(BaseDBTest, StepFailureNamesCodeAndText) {
  Insert("a", 1);
  TAutoLock hold(&db);
  SqlStatement insert(db.GetStatement(0));
  insert.BindText("@name", "a");
  OVException e = ExpectFailure([&] { insert.Step(); });
  EXPECT_EQ(e.GetCode(), xDatabaseFailure);
  // 19 is SQLITE_CONSTRAINT, raised by the unique name column on the second "a".
  EXPECT_EQ(ErrorDetails(e), "Database request failed [19]: UNIQUE constraint failed: items.name");
}

TEST_F(BaseDBTest, ExecAndGetTableFailuresNameTheSql) {
  OVException e = ExpectFailure([&] { db.Exec("delete from nowhere;"); });
  EXPECT_EQ(e.GetCode(), xDatabaseFailure);
  EXPECT_EQ(ErrorDetails(e), "SQL Execute failed (1): no such table: nowhere [delete from nowhere;]");
  int rows = 0, columns = 0;
  e = ExpectFailure([&] { db.GetTable("select x from nowhere;", &rows, &columns); });
  EXPECT_EQ(ErrorDetails(e), "SQL Get Table failed (1): no such table: nowhere [select x from nowhere;]");
}

TEST_F(BaseDBTest, TransactionsCommitRollBackAndRefuseNesting) {
  db.BeginTransaction();
  Insert("kept", 1);
  db.CommitTransaction();

  db.BeginTransaction();
  Insert("dropped", 2);
  // The refused BEGIN must leave the outer transaction open, or the rollback below would not
  // remove "dropped" and the count would be 2.
  OVException nested = ExpectFailure([&] { db.BeginTransaction(); });
  EXPECT_EQ(nested.GetCode(), xDatabaseFailure);
  db.RollbackTransaction();
  EXPECT_EQ(Count(), 1);

  // No transaction is open: ROLLBACK fails inside SQLite and is only logged.
  EXPECT_NO_THROW(db.RollbackTransaction());

  db.Close();
  for (auto call : {&BaseDB::BeginTransaction, &BaseDB::CommitTransaction, &BaseDB::RollbackTransaction}) {
    OVException e = ExpectFailure([&] { (db.*call)(); });
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(ErrorDetails(e), "isOpen");
  }
}

TEST_F(BaseDBTest, JournalModesAndMaintenance) {
  EXPECT_TRUE(db.SetJournalMode(BaseDB::kJournalWAL));
  Insert("a", 1);
  EXPECT_TRUE(db.CheckIntegrity(true));
  EXPECT_TRUE(db.Ran("PRAGMA integrity_check;"));
  EXPECT_FALSE(db.Ran("PRAGMA quick_check;"));
  EXPECT_TRUE(db.CheckIntegrity(false));
  EXPECT_TRUE(db.Ran("PRAGMA quick_check;"));
  EXPECT_TRUE(db.Reindex());
  EXPECT_TRUE(db.Analyze());
  EXPECT_TRUE(db.Vacuum());

  OVException e = ExpectFailure([&] { db.SetJournalMode(3); });
  EXPECT_EQ(e.GetCode(), xNotImplemented);
  EXPECT_EQ(ErrorDetails(e), "");

  // Closing switches to DELETE, so no write-ahead log stays beside the file.
  db.Close();
  EXPECT_FALSE(testenv::RunCommand("test -e " + testenv::ShellQuote(path() + "-wal")).exitCode == 0);
  EXPECT_EQ(cachetest::Sqlite(path(), "PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(cachetest::Sqlite(path(), "select name, size from items;"), "a|1");

  // On a closed database these calls report false, whereas the transaction calls throw.
  EXPECT_FALSE(db.SetJournalMode(BaseDB::kJournalDelete));
  EXPECT_FALSE(db.CheckIntegrity(true));
  EXPECT_FALSE(db.Vacuum());
}

// A database lists every name of a disk, and SQLite gives its journals the
// file's own mode whatever the umask: a new file must start private.
TEST(BaseDBModes, NewDatabaseAndItsJournalsAreTheAccountsAlone) {
  testenv::TempDir dir;
  const std::string path = dir.file("new.db");
  // With the mask cleared, the process takes no permission bits away, so the modes found below are
  // the ones the files were created with.
  const mode_t old = umask(0);
  ProbeDB db;
  db.Open(path.c_str());
  db.BeginTransaction();
  db.Exec("insert into items (name, size) values ('a', 1);");
  db.CommitTransaction();
  const auto expectPrivate = [](const std::string& file) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  };
  expectPrivate(path);
  expectPrivate(path + "-journal");  // kept, empty, by TRUNCATE
  EXPECT_TRUE(db.SetJournalMode(BaseDB::kJournalWAL));
  db.Exec("insert into items (name, size) values ('b', 2);");
  // The mask is process-wide and is put back only now, after the WAL insert has created the last
  // two files.
  umask(old);
  // These two are checked before Close, which leaves WAL mode and so removes them.
  expectPrivate(path + "-wal");
  expectPrivate(path + "-shm");
  db.Close();
  EXPECT_EQ(cachetest::Sqlite(path, "select count(*) from items;"), "2");
}

TEST_F(BaseDBTest, ChangesAndRowIds) {
  Insert("a", 1);
  EXPECT_EQ(db.GetChanges(), 1);
  EXPECT_EQ(db.GetLastInsertRowID(), 1);
  Insert("b", 1);
  EXPECT_EQ(db.GetLastInsertRowID(), 2);
  db.Exec("update items set size = 3;");
  // The update has no condition and touches both rows, so the count belongs to the last statement
  // and is not a running total.
  EXPECT_EQ(db.GetChanges(), 2);
}

TEST_F(BaseDBTest, InterruptStopsAStatementRunningOnAnotherThread) {
  std::atomic<bool> done{false};
  std::atomic<int> code{0};
  std::thread runner([&] {
    try {
      // The runner holds the lock for as long as the query runs, so Interrupt has to work without
      // waiting for it.
      TAutoLock hold(&db);
      // The recursion has no end condition, so the query cannot finish by itself and only an
      // interrupt gets the runner out.
      db.Exec("with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n;");
    } catch (OVException& e) {
      code = e.GetCode();
    }
    done = true;
  });
  // An interrupt reaches only a statement that already runs: repeat it until
  // the runner has seen one.
  EXPECT_TRUE(testenv::WaitFor([&] {
    db.Interrupt();
    return done.load();
  }));
  runner.join();
  EXPECT_EQ(code.load(), xDatabaseFailure);
}

TEST(EscapeGlobTest, PathCharactersMatchOnlyThemselves) {
  struct Case {
    const char* text;
    const char* other;  // a text the unescaped pattern would also match
  };
  // Unescaped, "[2019]" stands for one of those characters, so the first pattern matches "/Photos
  // 2". Rows with two equal texts hold characters that GLOB takes literally outside brackets; they
  // check only that escaping does no harm.
  const Case kCases[] = {
      {"/Photos [2019]", "/Photos 2"},
      {"/a*b", "/a-long-b"},
      {"/what?", "/whatX"},
      {"/[*?]", "/*"},
      {"/100%_done", "/100%_done"},
      {"/x]y", "/x]y"},
  };
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
  // The text is the left operand of GLOB and the pattern the right one; swapping them would test
  // the wrong string for wildcards.
  auto globs = [&](const std::string& text, const CStr& pattern) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "select ?1 glob ?2;", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, pattern, -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    bool match = sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    return match;
  };
  for (const Case& c : kCases) {
    const CStr escaped = BaseDB::EscapeGlob(c.text);
    EXPECT_TRUE(globs(c.text, escaped)) << c.text;
    if (std::string(c.other) != c.text) {
      // Shows first that the pair is a real trap: the raw text used as a pattern does match the
      // other path.
      EXPECT_TRUE(globs(c.other, CStr(c.text))) << c.text << " unescaped";
      EXPECT_FALSE(globs(c.other, escaped)) << c.text;
    }
    CStr below = escaped;
    // Added after escaping, so this star stays a wildcard and the pattern matches what lies below
    // the path. For "/a*b" it takes "/a*b/x" but not "/a-long-bX/x".
    below += "/*";
    EXPECT_TRUE(globs(std::string(c.text) + "/x", below)) << c.text;
    EXPECT_FALSE(globs(std::string(c.other) + "X/x", below)) << c.text;
  }
  sqlite3_close(handle);
}

}  // namespace

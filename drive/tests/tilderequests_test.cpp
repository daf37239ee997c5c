// The "/~" requests of the local server: the greeting, the operation report,
// the request log and the read-only database report, each answered once.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drive/tests/support/WebDavTestDisk.h"
#include "drive/webdav/OVServerHost.h"
#include "foundation/tests/support/TestEnv.h"

namespace drivetest {
namespace {

// The host of this test: one database file is the program's own.
class OneDatabaseHost : public OVServerHost {
 public:
  explicit OneDatabaseHost(std::string path) : own(std::move(path)) {}
  // The server's workers ask while the test may name another file.
  bool IsOwnDatabaseFile(const char* path) override {
    std::lock_guard<std::mutex> guard(lock);
    // The comparison is of the text, with no path resolved: a test has to send the same spelling
    // in open= that it gave the host.
    return own == path;
  }
  // The new name replaces the old one, so from then on the host disowns the file it was built
  // with.
  void SetOwn(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    own = path;
  }
  std::string CheckPublishingEnabled() override { return "not in this test"; }
  void PublishFiles(const std::vector<std::string>&, PublishOutcome*) override {}

 private:
  std::mutex lock;
  std::string own;
};

// Adds two database files and a host to the running server of the base fixture. The server is
// given a plain pointer to the host, while host_ keeps the ownership, so the host has to outlive
// its registration.
class SpecialRequestsTest : public WebDavDiskTest {
 protected:
  void SetUp() override {
    WebDavDiskTest::SetUp();
    // A failed ASSERT in the base class returns from that function alone, so the failure has to be
    // looked for here before its members are used.
    if (HasFatalFailure() || HasFailure()) return;
    database_ = work_.file("own.db");
    other_ = work_.file("other.db");
    for (const std::string& file : {database_, other_}) {
      // The data holds what the XML answer has to convert: a column name with a space and a '<', a
      // value with a '<', and a NULL. The shell prints "ok" after sqlite3 succeeds and not
      // otherwise, so the comparison also catches a failed command.
      ASSERT_EQ(testenv::RunCommand("sqlite3 '" + file +
                                    "' \"CREATE TABLE t(Name TEXT, \\\"Odd Col<\\\" INT); INSERT INTO t VALUES('a<b',1),"
                                    "(NULL,2);\" && echo ok")
                    .output,
                "ok\n");
    }
    host_ = std::make_unique<OneDatabaseHost>(database_);
    SetOVServerHost(host_.get());
  }
  void TearDown() override {
    // The base class stops the server first, so that its workers are done before the host is
    // withdrawn. This also runs after a SetUp that ended early, when host_ is still null.
    WebDavDiskTest::TearDown();
    ClearOVServerHost(host_.get());
  }

  // Reads through the sqlite3 program instead of the server, so that the check of what the server
  // did does not rest on the server's own answer.
  std::string Rows(const std::string& file) {
    return testenv::RunCommand("sqlite3 '" + file + "' 'SELECT count(*) FROM t; PRAGMA database_list;'").output;
  }

  std::string database_;
  // Has the same table as database_, so a refusal of it comes from its name and not from its
  // contents.
  std::string other_;
  std::unique_ptr<OneDatabaseHost> host_;
};

TEST_F(SpecialRequestsTest, GreetingLogAndOperations) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // null: only the status is checked
  };
  // An empty body is compared like any other, so the log has to be empty here; null skips the
  // comparison. "/Docs/sub" is never created: the greeting does not need its folder to exist.
  const Case kCases[] = {
      {"/~hello", 200, "Hello world!"},
      {"/Docs/sub/~hello", 200, "Hello world!"},
      {"/~logentries", 200, ""},
      {"/~logentries/", 200, ""},
      {"/Docs/~operations", 200, nullptr},
      {"/~dbscript?open=x", 412, "Unknown request"},
  };
  for (const Case& c : kCases) {
    std::string body;
    EXPECT_EQ(Curl("'" + base_ + c.path + "'", &body), c.status) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(body, c.body) << c.path;
    }
  }
  std::string report;
  ASSERT_EQ(Curl("'" + base_ + "/Docs/~operations'", &report), 200);
  EXPECT_NE(report.find("<operationReport>"), std::string::npos) << report;
}

TEST_F(SpecialRequestsTest, TheDatabaseReportOnlyReadsTheProgramsOwnFiles) {
  const std::string before = Rows(database_);
  std::string body;
  // With -G curl puts the encoded fields into the query string of a GET. ORDER BY 2 sorts by the
  // number column, which fixes the order of the rows for the exact comparison below.
  ASSERT_EQ(Curl("-G '" + base_ + "/~dbscript' --data-urlencode 'open=" + database_ +
                 "' --data-urlencode 'sql=SELECT * FROM t ORDER BY 2'", &body),
            200);
  // The column name is put in lower case and its space and '<' each become '_', so "Odd Col<"
  // turns into odd_col_. The value a<b is escaped instead, and NULL is written as the word null.
  EXPECT_EQ(body,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><results><rows size='2'><row><name>a&lt;b</name>"
            "<odd_col_>1</odd_col_></row><row><name>null</name><odd_col_>2</odd_col_></row></rows></results>");

  struct Case {
    const char* name;
    std::string file;
    std::string sql;
    int status;
  };
  const std::string stolen = work_.file("stolen.db");
  // Two refusals are told apart: 400 for a statement that is not accepted on the program's own
  // file, 412 for a file the host does not name, even when the SQL is a plain SELECT.
  const Case kCases[] = {
      {"a change", database_, "DELETE FROM t", 400},
      {"a second statement", database_, "SELECT 1; DELETE FROM t", 400},
      {"an attach", database_, "ATTACH '" + stolen + "' AS s", 400},
      {"a pragma", database_, "PRAGMA writable_schema=1", 400},
      {"a table made", database_, "CREATE TABLE x(a)", 400},
      {"extension loading", database_, "SELECT load_extension('/tmp/none')", 400},
      {"another file", other_, "SELECT * FROM t", 412},
      {"a file that is not there", work_.file("missing.db"), "SELECT 1", 412},
  };
  for (const Case& c : kCases) {
    // The SQL stands in double quotes for the shell because some statements contain single quotes.
    EXPECT_EQ(Curl("-G '" + base_ + "/~dbscript' --data-urlencode 'open=" + c.file + "' --data-urlencode \"sql=" +
                   c.sql + "\""),
              c.status)
        << c.name;
  }
  EXPECT_EQ(Rows(database_), before) << "nothing changed";
  EXPECT_NE(access(stolen.c_str(), F_OK), 0) << "no other database was made";
}

// The files in folder, by name.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory is iterated in no set order; sorted, two listings can be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// The program keeps its databases open in WAL mode with an exclusive lock,
// and writes them while the report is asked for: the report still answers,
// with what was committed, and leaves nothing beside the database.
TEST_F(SpecialRequestsTest, TheDatabaseReportAnswersWhileTheProgramHoldsTheDatabase) {
  // A folder of its own, so that a listing shows the database and whatever SQLite puts beside it,
  // and nothing else.
  const std::string folder = work_.file("held");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string held = folder + "/cache.db";
  host_->SetOwn(held);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(held.c_str(), &writer), SQLITE_OK);
  // The exclusive mode is set before WAL is first used, so SQLite keeps the log's index in its own
  // memory and makes no -shm file. Each statement after that commits by itself.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; CREATE TABLE t(n INT);"
                         "INSERT INTO t VALUES(1),(2),(3);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string query = "-G '" + base_ + "/~dbscript' --data-urlencode 'open=" + held +
                            "' --data-urlencode 'sql=SELECT count(*) AS n FROM t'";
  const std::vector<std::string> whileHeld = FilesIn(folder);
  std::string body;
  EXPECT_EQ(Curl(query, &body), 200) << body;
  EXPECT_NE(body.find("<n>3</n>"), std::string::npos) << body;
  EXPECT_EQ(FilesIn(folder), whileHeld);

  // Rows only the log holds, and an open transaction that is not seen.
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES(4); BEGIN; INSERT INTO t VALUES(5);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Rows 1 to 3 and the committed 4 make four; row 5 belongs to the open transaction and is not
  // counted.
  EXPECT_EQ(Curl(query, &body), 200) << body;
  EXPECT_NE(body.find("<n>4</n>"), std::string::npos) << body;
  EXPECT_EQ(FilesIn(folder), whileHeld);
  sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr);
  // Closing the last connection moves the log's content into the database and deletes the log.
  sqlite3_close(writer);

  // Closed: its log is gone, and the report makes none.
  const std::vector<std::string> closed = FilesIn(folder);
  EXPECT_EQ(closed, std::vector<std::string>{"cache.db"});
  // WAL mode is recorded in the database file and outlasts the connection, so an ordinary opening
  // would create side files again; the listing below shows that the report does not.
  EXPECT_EQ(Curl(query, &body), 200) << body;
  EXPECT_NE(body.find("<n>5</n>"), std::string::npos) << body;
  EXPECT_EQ(FilesIn(folder), closed);
}

// A query that would run for ever, or answer without end, is stopped.
TEST_F(SpecialRequestsTest, TheDatabaseReportStopsARunawayQuery) {
  struct Case {
    const char* name;
    const char* sql;
    const char* answer;
  };
  // Each query is meant to meet one limit. The endless count yields no row, so the steps have to
  // end it. A huge row is 800000 hex digits, under the limit for one value, but 50 of them make 40
  // million. The doubling string has 1048576 characters after 20 steps and passes the limit at the
  // next. The sort and the window handle 300 values of 1000000 bytes, each allowed alone, and
  // return a single small row, so memory is what runs out.
  const Case kCases[] = {
      {"endless recursion without a row",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", "steps"},
      {"endless rows", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", "rows"},
      {"huge rows",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 50) SELECT hex(zeroblob(400000)) FROM c",
       "answer is longer than"},
      // Values and memory: each ends at once rather than after minutes and
      // gigabytes of the service's memory.
      {"a string that doubles",
       "WITH RECURSIVE r(s) AS (SELECT 'x' UNION ALL SELECT s || s FROM r) SELECT length(s) FROM r",
       "value of the query is longer than 1048576 bytes"},
      {"a zero blob of a gigabyte", "SELECT length(zeroblob(1000000000))",
       "value of the query is longer than 1048576 bytes"},
      {"a sort of large rows",
       "WITH RECURSIVE r(i, s) AS (SELECT 1, randomblob(1000000) UNION ALL SELECT i + 1, s FROM r LIMIT 300) "
       "SELECT count(*) FROM (SELECT s FROM r ORDER BY s)",
       "bytes of memory"},
      {"a window over large values",
       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r LIMIT 300) SELECT sum(length(x)) FROM "
       "(SELECT first_value(randomblob(1000000)) OVER (ORDER BY i ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
       "FOLLOWING) AS x FROM r)",
       "bytes of memory"},
  };
  for (const Case& c : kCases) {
    std::string body;
    EXPECT_EQ(Curl("-G '" + base_ + "/~dbscript' --data-urlencode 'open=" + database_ + "' --data-urlencode \"sql=" +
                       c.sql + "\"",
                   &body),
              400)
        << c.name;
    // The status is 400 for all the cases, so the text is what shows which limit stopped the
    // query.
    EXPECT_NE(body.find(c.answer), std::string::npos) << c.name << ": " << body;
  }
  // The worker is free again.
  std::string body;
  EXPECT_EQ(Curl("'" + base_ + "/~hello'", &body), 200);
}

}  // namespace
}  // namespace drivetest

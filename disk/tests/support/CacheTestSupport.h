// Helpers of the cache tests: the sqlite3 command-line tool as an outside
// reader of the databases, a clock the tests move, and a cache database
// opened in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "disk/cache/CacheDB.h"
#include "foundation/TamberTypes.h"
#include "foundation/tests/support/TestEnv.h"

namespace cachetest {

// What the sqlite3 tool prints for sql on the database file (each row on its
// own line, columns separated by '|'), with the last line break removed.
inline std::string Sqlite(const std::string& database, const std::string& sql) {
  testenv::CommandResult result =
      testenv::RunCommand("sqlite3 " + testenv::ShellQuote(database) + " " + testenv::ShellQuote(sql) + " 2>&1");
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One clock shared by the tests of a binary: a test sets it, the databases
// read it through CacheDB::SetClock(&FakeClock::Now).
struct FakeClock {
  static std::atomic<int64>& Value() {
    static std::atomic<int64> value{1700000000};
    return value;
  }
  static int64 Now() { return Value().load(); }
  static void Set(int64 t) { Value().store(t); }
  static void Advance(int64 seconds) { Value().fetch_add(seconds); }
};

// A cache database "cache.db" in a private folder, on the fake clock.
class CacheDBFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Set(1700000000);
    db = std::make_unique<CacheDB>();
    db->SetClock(&FakeClock::Now);
    db->Open(path().c_str());
  }
  void TearDown() override { db.reset(); }

  std::string path() const { return dir.file("cache.db"); }

  testenv::TempDir dir;
  std::unique_ptr<CacheDB> db;
};

}  // namespace cachetest

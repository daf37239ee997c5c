// Whole backup runs of a vault, each run a program of its own: every
// complete backup rebuilt by an independent reader and restored by the
// engine equals the tree it was taken of; a local database that is lost or
// damaged comes back from the vault; a small change to a large file stores
// only the blocks around it, measured at the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/tests/support/VaultRunSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ShellQuote;
using vaultrun::DriverRun;
using vaultrun::kJob;
using vaultrun::VaultRunTest;
using vaultrun::WriteRandomFile;

TEST_F(VaultRunTest, IndependentReaderRebuildsEveryBackup) {
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  for (int version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    MakeVersion(version);
    Backup();
  }
  ExpectEveryBackupRebuilds();
  ExpectEveryBackupRestores();
  // Nothing is left half done in the database.
  EXPECT_EQ(LocalRows("select count(*) from backups where state <> 1;"), std::vector<std::string>{"0"});
}


TEST_F(VaultRunTest, LostOrDamagedLocalDatabaseComesBackFromTheVault) {
  enum class Harm { kDeleted, kDeletedAndDownloadKilled, kHeaderOverwritten, kPageOverwritten };
  struct Case {
    const char* name;
    Harm harm;
  };
  const Case kCases[] = {
      {"deleted", Harm::kDeleted},
      {"deleted, and the program killed as it downloads the copy", Harm::kDeletedAndDownloadKilled},
      {"header overwritten", Harm::kHeaderOverwritten},
      {"a page in the middle overwritten", Harm::kPageOverwritten},
  };
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  int version = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeVersion(++version);
    const int32 id = Backup();
    switch (c.harm) {
      case Harm::kDeleted:
        ASSERT_EQ(std::remove(databasePath.c_str()), 0);
        break;
      case Harm::kDeletedAndDownloadKilled: {
        ASSERT_EQ(std::remove(databasePath.c_str()), 0);
        const DriverRun killed = Driver({"--crash-at", "line:Verifying Backup Database as the latest version"});
        ASSERT_TRUE(killed.killed) << "the download never started: " << killed.Describe();
        break;
      }
      case Harm::kHeaderOverwritten:
      case Harm::kPageOverwritten: {
        // The page that holds the root of the blocks table: every check
        // and every restore reads it.
        size_t page = 1;
        if (c.harm == Harm::kPageOverwritten) {
          const std::vector<std::string> root =
              LocalRows("select rootpage from sqlite_master where name = 'blocks';");
          ASSERT_EQ(root.size(), 1u);
          page = std::stoul(root[0]);
        }
        std::string bytes = testenv::ReadWholeFile(databasePath);
        ASSERT_GE(bytes.size(), page * 4096);
        bytes.replace((page - 1) * 4096, 4096, std::string(4096, '\x5a'));
        testenv::WriteWholeFile(databasePath, bytes);
        break;
      }
    }
    // Opening downloads the newest copy, and a restore of every backup,
    // the one just made included, gives their trees back.
    testenv::TempDir restored;
    const DriverRun opened = Driver(RestoreEveryBackup(restored.path()));
    ASSERT_EQ(opened.exitCode, 0) << opened.Describe();
    EXPECT_EQ(opened.Value("status"), 100);
    ExpectRestored(restored.path());
    EXPECT_EQ(LocalRows("pragma quick_check;"), std::vector<std::string>{"ok"});
    EXPECT_EQ(LocalRows("select max(backupid) from backups where state = 1;"),
              std::vector<std::string>{std::to_string(id)});
    ExpectEveryBackupRebuilds(databasePath);
  }
  // And the vault goes on from there.
  MakeVersion(++version);
  Backup();
  ExpectEveryBackupRebuilds();
}

// Ten bytes put into the middle of a large file of random data: the second
// run stores a few blocks, not the file again.
TEST_F(VaultRunTest, InsertIntoALargeFileStoresOnlyTheBlocksAroundIt) {
  constexpr size_t kSize = 200u << 20;
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  const std::string file = source + "/large.bin";
  WriteRandomFile(file, kSize, 200, mtimeBase);
  Backup({"--uploads", "3"});
  const long long first = StoredChunkBytes();
  EXPECT_GE(first, static_cast<long long>(kSize));

  WriteRandomFile(file, kSize, 200, mtimeBase + 100, kSize / 2, "0123456789");
  Backup({"--uploads", "3"});
  const long long second = StoredChunkBytes() - first;
  EXPECT_GT(second, 0);
  EXPECT_LT(second, 4ll << 20) << "the second run stored " << second << " bytes";

  // The changed file rebuilds from the blocks of both runs.
  testenv::TempDir rebuilt;
  std::string output;
  ASSERT_EQ(Reader({"--out", rebuilt.path()}, &output), 0) << output;
  const testenv::CommandResult same =
      testenv::RunCommand("cmp " + ShellQuote(file) + " " + ShellQuote(rebuilt.file("large.bin")) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;
}


}  // namespace

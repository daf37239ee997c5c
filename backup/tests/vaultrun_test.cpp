// Whole backup runs of a vault, each run a program of its own: every
// complete backup rebuilt by an independent reader and restored by the
// engine equals the tree it was taken of; a local database that is lost or
// damaged comes back from the vault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/tests/support/VaultRunSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using vaultrun::DriverRun;
using vaultrun::VaultRunTest;

// Three versions of a tree: files either side of the inline limit, empty
// files and folders, data over several chunks, changed, added and removed
// files. The reader rebuilds each backup from the vault alone, and the
// engine restores each with its attributes.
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

// The local database lost or damaged between two program runs: the next
// opening downloads the newest copy from the vault and a restore of every
// backup still gives the right files.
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
      {"the blocks table's root page overwritten", Harm::kPageOverwritten},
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
          const std::vector<std::string> root = LocalRows("select rootpage from sqlite_master where name = 'blocks';");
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

}  // namespace

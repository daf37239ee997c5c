// The manager's backup operations end to end on the local object store: a
// block job added to a disk creates the disk's vault, a run through the
// manager stores a folder that an independent reader rebuilds from the vault
// alone, the backup list parses as the monitor reads it, and a restore
// asked for by "mgr.StartBlockRestore" gives the folder back byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/DirectoryList.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"

namespace {

using managertest::CallManager;
using managertest::ManagerTest;

std::string VaultReaderPath() {
  const std::string self = __FILE__;
  return self.substr(0, self.rfind("/manager/tests/")) + "/backup/tests/vault_reader.py";
}

class BackupOperationsTest : public ManagerTest {
 protected:
  void MakeFolder() {
    const std::string root = source_.path();
    ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
    testenv::WriteWholeFile(root + "/docs/letter.txt", "Dear reader,\nthe vault keeps this.\n");
    testenv::WriteWholeFile(root + "/empty.txt", "");
    std::string large;
    for (int64 i = 0; i < 300000; ++i) large += static_cast<char>('a' + (i * 7919 + i / 101) % 26);
    testenv::WriteWholeFile(root + "/docs/large.bin", large);
  }

  BackupJobConfig* BlockJob() {
    auto* job = new BackupJobConfig();
    job->jobName.SetValue("documents");
    job->backupJobType.SetValue(kBackupJobBlock);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(source_.path().c_str());
    job->AddDirectory(folder);
    return job;
  }

  // The vault's manager as the disk holds it (opened when needed).
  BlockBackupManager* Vault(BucketManager& bucket, const CStr& guid) {
    return bucket.OpenBlockBackupManagerByGUID(guid, true);
  }

  testenv::TempDir source_;
  testenv::TempDir restored_;
  testenv::TempDir rebuilt_;
};

TEST_F(BackupOperationsTest, RunOfABlockJobIsReadBackAndRestoredByteForByte) {
  MakeFolder();
  const int bucketID = Start();
  const int changes = events_.ConfigurationChanges();
  const int jobID = manager_->AddBackupJob(bucketID, BlockJob());
  EXPECT_GT(jobID, 0);
  EXPECT_EQ(events_.ConfigurationChanges(), changes + 1);
  const CStr guid = manager_->GetActiveConfiguration()->buckets.GetHead()->blockBackupGUID.GetValue();
  ASSERT_FALSE(guid.IsEmpty()) << "a block job creates the disk's vault";

  manager_->RunBackup(bucketID, 0);
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  BlockBackupManager* vault = Vault(*bucket, guid);
  ASSERT_NE(vault, nullptr);
  ASSERT_TRUE(managertest::WaitUntil([&] {
    std::unique_ptr<TamberList<BackupInfo>> list(vault->IsIdle() ? manager_->GetBackupList(bucketID, guid) : nullptr);
    const bool done = list != nullptr && list->GetCount() == 1;
    if (list != nullptr) list->RemoveAll(true);
    return done;
  }, 120000)) << "the run never completed";

  // The monitor's list text, read by Python's XML parser.
  std::unique_ptr<managertest::Answer> listed = CallManager(*manager_, "mgr.GetBackupList", [&](TXRMethodCall& c) {
    c.AddParam("backupGUID", guid);
    c.AddParamInt("bucketID", bucketID);
  });
  const std::string text = static_cast<const char*>((*listed)->GetParamString("return"));
  const testenv::CommandResult parsed = testenv::RunCommand(
      "/usr/bin/python3 -c " +
      testenv::ShellQuote("import sys, xml.dom.minidom as m\n"
                          "d = m.parseString(sys.argv[1]).documentElement\n"
                          "assert d.tagName == 'backupList'\n"
                          "for b in d.getElementsByTagName('backupInfo'):\n"
                          "    print(b.getAttribute('backupID'), int(b.getAttribute('startTime')) > 0)\n") +
      " " + testenv::ShellQuote(text) + " 2>&1");
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output << text;
  const std::string backupID = parsed.output.substr(0, parsed.output.find(' '));
  EXPECT_EQ(parsed.output, backupID + " True\n") << text;

  // The independent reader rebuilds the backup from the vault alone.
  const std::string reader =
      "/usr/bin/python3 " + testenv::ShellQuote(VaultReaderPath()) + " --auth " +
      testenv::ShellQuote(site_->env().SwiftAuthURL()) + " --user " + testenv::ShellQuote(site_->env().SwiftUser()) +
      " --key " + testenv::ShellQuote(site_->env().SwiftKey()) + " --container " +
      testenv::ShellQuote(site_->container()) + " --prefix " + testenv::ShellQuote(site_->objectPrefix()) +
      " --password " + testenv::ShellQuote(managertest::kDiskPassword) + " --vault " +
      testenv::ShellQuote(static_cast<const char*>(guid)) + " --out " + testenv::ShellQuote(rebuilt_.path()) +
      " --root " + testenv::ShellQuote(source_.path());
  const testenv::CommandResult read = testenv::RunCommand(reader + " 2>&1");
  ASSERT_EQ(read.exitCode, 0) << read.output;
  const testenv::CommandResult sameRead =
      testenv::RunCommand("diff -r " + testenv::ShellQuote(source_.path()) + " " + testenv::ShellQuote(rebuilt_.path()));
  EXPECT_EQ(sameRead.exitCode, 0) << sameRead.output;

  // The listing and the size of the backed-up folder.
  std::unique_ptr<DirectoryList> listing(manager_->GetBackupDirectoryListing(
      bucketID, guid, std::stoi(backupID), (source_.path() + "/docs").c_str(), true, true));
  EXPECT_EQ(listing->GetCount(), 2);
  int files = 0;
  int64 bytes = 0;
  manager_->GetBackupDirectorySize(bucketID, guid, std::stoi(backupID), source_.path().c_str(), true, &files, &bytes);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(bytes, 300000 + 35);

  // A restore as the monitor asks for one: the list travels as "rfList".
  RestoreFileList list;
  list.AddFile(source_.path().c_str(), restored_.path().c_str(), true, false, std::stoi(backupID), true, 0);
  CallManager(*manager_, "mgr.StartBlockRestore", [&](TXRMethodCall& c) {
    c.AddParamObject("rfList", list);
    c.AddParam("backupGUID", guid);
    c.AddParamInt("bucketID", bucketID);
  });
  ASSERT_TRUE(managertest::WaitUntil([&] { return vault->IsIdle(); }, 120000));
  const testenv::CommandResult sameRestore = testenv::RunCommand("diff -r " + testenv::ShellQuote(source_.path()) +
                                                                 " " + testenv::ShellQuote(restored_.path()));
  EXPECT_EQ(sameRestore.exitCode, 0) << sameRestore.output;
  bucket.reset();
}

// A restore that names no vault fails with its code, and its list is the
// manager's to free.
TEST_F(BackupOperationsTest, RestoreWithoutAVaultFailsWithItsCode) {
  const int bucketID = Start();
  try {
    manager_->StartBlockBackupRestore(bucketID, "", new RestoreFileList());
    FAIL() << "a restore without a vault was queued";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xNoBackupVaultConfigured);
  }
}

}  // namespace

// The upgrade of a running 1.0 disk into a new 2.0 disk through
// "mgr.UpgradeBucket", on the local object store: the 1.0 disk is written
// by s3cmd, the new disk is read back by the independent Python reader and,
// where a drive can be mounted (FUSE, or davfs2 as root), through the new
// disk's drive with diff -r. An upgrade that is cancelled, or that could not
// copy every file, puts the old disk back and deletes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/OnlineDiskNames.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/cache/DirectoryCache.h"
#include "disk/cache/DirectoryCacheTiming.h"
#include "disk/formats/LegacyObjectName.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Volumes.h"
#include "manager/tasks/UpgradeBucketTask.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "manager/tests/support/OwnAccountStore.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "net/tests/support/S3TestSupport.h"

namespace managertest {
namespace {

struct Item {
  std::string path;
  bool isDirectory;
  std::string content;
};

const std::vector<Item> kTree = {
    {"/Docs", true, ""},
    {"/Docs/report.txt", false, "the report\n"},
    {"/Docs/sub", true, ""},
    {"/Docs/sub/deep.txt", false, "deep down\n"},
    {"/Empty", true, ""},
    {"/top.bin", false, std::string("\0\1\2 binary", 10)},
    {"/zero.txt", false, ""},
};
constexpr int kTreeFiles = 4;

std::string ShortName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// What the hook before the copy does in the running test.
std::function<void(UpgradeBucketTask*)> beforeCopy;
void BeforeCopy(UpgradeBucketTask* task) {
  if (beforeCopy) beforeCopy(task);
}

class UpgradeTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure() || HasFailure()) return;
    if (!s3test::S3Cmd::Available()) GTEST_SKIP() << "s3cmd is missing";
    UpgradeBucketTask::SetBeforeCopyHook(BeforeCopy);
    // The upgrade flushes the new disk's directories when its copy is
    // done; the local store lists them at once, so the pause after the
    // flush would only make every upgrade five seconds longer.
    SetDirectoryFlushSettleMilliseconds(0);
    // The program is online (the store's address answers no online check):
    // the local server serves, and the deletion of the old disk goes ahead.
    checkServer_ = std::make_unique<FolderHTTPServer>(checkDir_.path());
    ASSERT_TRUE(checkServer_->ok());
    ASSERT_TRUE(ServeOnlineCheck(*checkServer_));
  }
  void TearDown() override {
    ManagerTest::TearDown();
    UpgradeBucketTask::SetBeforeCopyHook(nullptr);
    SetDirectoryFlushSettleMilliseconds(DirectoryCache::kFlushSettleMilliseconds);
    beforeCopy = nullptr;
    for (const std::string& bucket : legacyBuckets_) {
      try {
        AccountRequest(FirstAccount(), "")->DeleteBucketAndContents(bucket.c_str());
      } catch (OVException&) {
        // Gone already, or left for the end of the test store.
      }
    }
  }

  // A new 1.0 bucket holding kTree, written by s3cmd; its bucket name.
  std::string MakeLegacyDisk() {
    const OwnAccount own = FirstAccount();
    const std::string name = static_cast<const char*>(
        GetBucketNameForType(ShortName("old").c_str(), own.accessKey.c_str(), kOnlineDisk10, false));
    EXPECT_EQ(GetOnlineDiskTypeFromBucketName(name.c_str(), own.accessKey.c_str(), 0), kOnlineDisk10) << name;
    AccountRequest(own, "")->CreateAndSetBucket(name.c_str(), nullptr);
    legacyBuckets_.push_back(name);
    testenv::TempDir folder;
    for (const Item& item : kTree) {
      const int type = item.isDirectory ? LegacyObjectName::kDirectory : LegacyObjectName::kFile;
      testenv::WriteWholeFile(folder.file(static_cast<const char*>(LegacyObjectName::GetObjectName(item.path.c_str(), type))),
                              item.isDirectory ? std::string("0123456789abcdef") : item.content);
    }
    s3test::S3Cmd s3cmd(objectstore::GetObjectStoreEnv());
    const testenv::CommandResult put =
        s3cmd.Run("put --recursive " + testenv::ShellQuote(folder.path() + "/") + " " + s3test::S3Url(name, ""));
    EXPECT_EQ(put.exitCode, 0) << put.output;
    return name;
  }

  // Adds a running disk of the 1.0 bucket; its bucketID.
  int AddLegacyDisk(const std::string& bucketName, const std::function<void(BucketConfig&)>& tweak = nullptr) {
    auto* record = new BucketConfig();
    record->bucketName.SetValue(bucketName.c_str());
    record->accessKey.SetValue(FirstAccount().accessKey.c_str());
    record->accountType.SetValue(kBucketAccountOwnS3);
    record->cacheCheckInterval.SetValue(-1);
    if (tweak) tweak(*record);
    return manager_->AddBucket(record);
  }

  void CallUpgrade(int bucketID, const std::string& newName, bool deleteOld) {
    CallManager(*manager_, "mgr.UpgradeBucket", [&](TXRMethodCall& c) {
      c.AddParam("password", "");
      c.AddParam("name", newName.c_str());
      c.AddParamBool("delete", deleteOld);
      c.AddParamBool("encryptFilenames", false);
      c.AddParamBool("highSecurity", false);
      c.AddParamInt("bucketID", bucketID);
    });
  }

  bool WaitForTasks() {
    return WaitUntil([&] { return !manager_->IsActive(); }, 180000);
  }

  bool Configured(const std::string& bucketName) {
    std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
    return active->FindBucketByName(bucketName.c_str()) != nullptr;
  }

  std::vector<std::string> OldObjects(const std::string& bucket) { return AccountS3cmd(FirstAccount()).Objects(bucket, ""); }

  // kTree as local files.
  std::string LocalTree() {
    for (const Item& item : kTree) {
      const std::string local = tree_.path() + item.path;
      if (item.isDirectory) {
        std::filesystem::create_directories(local);
      } else {
        testenv::WriteWholeFile(local, item.content);
      }
    }
    return tree_.path();
  }

  // The independent reader's view of the 2.0 disk newName compared with
  // kTree: "" when they agree.
  std::string ReaderDifferences(const std::string& newName) {
    const std::string disk = newName.substr(newName.find('/') + 1);
    advtest::AdvSite site(objectstore::GetObjectStoreEnv(), disk);
    std::string output;
    return site.RunReader("", LocalTree(), {}, &output) == 0 ? std::string() : output;
  }

  std::vector<std::string> legacyBuckets_;
  testenv::TempDir tree_;
  testenv::TempDir checkDir_;
  std::unique_ptr<FolderHTTPServer> checkServer_;
};

std::string NewDiskName() {
  return static_cast<const char*>(
      GetBucketNameForType(ShortName("new").c_str(), FirstAccount().accessKey.c_str(), kOnlineDisk20, false));
}

TEST_F(UpgradeTest, TheNewDiskHoldsEveryFileAndTakesTheOldDisksPlace) {
  Start();
  const std::string oldName = MakeLegacyDisk();
  const int oldID = AddLegacyDisk(oldName);
  const std::string newName = NewDiskName();

  // At the start of the copy the manager reports the upgrade with the
  // number of files the old disk's check counted.
  struct Seen {
    std::string path;
    int64 maxProgress;
    int64 progress;
  };
  std::vector<Seen> seen;
  beforeCopy = [&](UpgradeBucketTask*) {
    std::unique_ptr<OperationReport> report = manager_->GetActiveOperationReport(0);
    for (OperationReportEntry* e = report->GetFirst(); e != nullptr; e = report->GetNext(e)) {
      if (e->opType == kOpUpgradeBucket) seen.push_back(Seen{e->path, e->maxProgress, e->totalProgress});
    }
  };
  CallUpgrade(oldID, newName, true);
  EXPECT_FALSE(Configured(oldName)) << "the old disk leaves the configuration while it is copied";
  ASSERT_TRUE(WaitForTasks());

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].maxProgress, kTreeFiles);
  EXPECT_EQ(seen[0].progress, 0);
  EXPECT_EQ(seen[0].path, oldName.substr(oldName.find('-') + 1));
  EXPECT_TRUE(Configured(newName));
  EXPECT_FALSE(Configured(oldName));
  EXPECT_EQ(ReaderDifferences(newName), "");
  EXPECT_FALSE(AccountS3cmd(FirstAccount()).HasBucket(oldName)) << "the old disk was deleted";
  EXPECT_TRUE(events_.ReportsOf(xUpgradeErrorsOccurred).empty());
}

// Every way an upgrade can end short of a complete copy, and the one way
// the user keeps the old disk after a complete one.
TEST_F(UpgradeTest, AnUpgradeThatDoesNotCompleteKeepsTheOldDisk) {
  Start();
  struct Case {
    const char* what;
    bool deleteOld;
    bool cancel;         // cancelled right before the copy
    bool loseFile;       // a file goes after the old disk has listed it
    bool upgraded;       // the new disk is in the configuration afterwards
  };
  const Case kCases[] = {
      {"cancelled before the copy", true, true, false, false},
      {"a file that cannot be copied", true, false, true, false},
      {"complete, the old disk kept on request", false, false, false, true},
  };
  for (const Case& c : kCases) {
    const std::string oldName = MakeLegacyDisk();
    const int oldID = AddLegacyDisk(oldName);
    const std::string newName = NewDiskName();
    const std::vector<std::string> before = OldObjects(oldName);
    ASSERT_EQ(before.size(), kTree.size()) << c.what;
    if (c.loseFile) {
      // The disk's listing stays in its cache; the upgrade lists from it.
      std::shared_ptr<BucketManager> running = manager_->GetBucketManager(oldID);
      ASSERT_NE(running, nullptr);
      std::unique_ptr<DirectoryList> listing(running->GetDirectoryListing(""));
      ASSERT_NE(listing, nullptr);
      running.reset();
      AccountRequest(FirstAccount(), oldName)
          ->DeleteFileW(LegacyObjectName::GetObjectName("/zero.txt", LegacyObjectName::kFile));
    }
    const size_t errorsBefore = events_.ReportsOf(xUpgradeErrorsOccurred).size();
    beforeCopy = [&](UpgradeBucketTask* task) {
      if (c.cancel) manager_->CancelActiveOperation(0, task->GetActiveOperationID());
    };
    CallUpgrade(oldID, newName, c.deleteOld);
    ASSERT_TRUE(WaitForTasks()) << c.what;
    EXPECT_EQ(Configured(newName), c.upgraded) << c.what;
    EXPECT_EQ(Configured(oldName), !c.upgraded) << c.what << ": the old disk is back";
    const std::vector<std::string> after = OldObjects(oldName);
    for (const std::string& object : before) {
      if (c.loseFile && object == static_cast<const char*>(LegacyObjectName::GetObjectName("/zero.txt", 1))) continue;
      EXPECT_NE(std::find(after.begin(), after.end(), object), after.end())
          << c.what << ": " << object << " of the old disk is kept";
    }
    EXPECT_EQ(events_.ReportsOf(xUpgradeErrorsOccurred).size() - errorsBefore, c.loseFile ? 1u : 0u) << c.what;
    if (c.upgraded) {
      EXPECT_EQ(ReaderDifferences(newName), "") << c.what;
    }
  }
}

// Something is mounted at path: the drive's own FUSE mount where the device
// opens, the davfs2 mount of the local server otherwise.
bool MountedAt(const std::string& path) { return port::IsMountPoint(path, nullptr); }

// The upgraded disk keeps the old disk's drive: mounted there, it shows
// the same tree as the files the 1.0 disk was written from.
TEST_F(UpgradeTest, TheUpgradedDiskMountsWithTheSameFiles) {
  const std::string reason = MountUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  Start();
  const std::string oldName = MakeLegacyDisk();
  testenv::TempDir root;
  const std::string mountPath = root.file("drive");
  const int oldID = AddLegacyDisk(oldName, [&](BucketConfig& record) {
    record.networkDrive.SetMountPoint(OrvaneManager::GetPlatform(), mountPath.c_str());
  });
  const std::string newName = NewDiskName();
  CallUpgrade(oldID, newName, false);
  ASSERT_TRUE(WaitForTasks());
  std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
  BucketConfig* upgraded = active->FindBucketByName(newName.c_str());
  ASSERT_NE(upgraded, nullptr);
  ASSERT_EQ(manager_->GetMountedPath(upgraded->bucketID.GetValue()), CStr(mountPath.c_str()));
  ASSERT_TRUE(MountedAt(mountPath));
  const testenv::CommandResult diff = testenv::RunCommand("diff -r -x lost+found '" + LocalTree() + "' '" + mountPath + "' 2>&1");
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  manager_->Shutdown();
  EXPECT_FALSE(MountedAt(mountPath));
}

}  // namespace
}  // namespace managertest

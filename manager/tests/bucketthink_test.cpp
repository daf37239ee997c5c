// What the disk and backup layers rely on of a running disk's time slice
// and vaults, with the clock and the online state in the test's hand: the
// archive clean-up plan, the vault check after start, a configured vault
// that is missing or another computer's, the collection a run finds due,
// and a browsed vault nobody uses any more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "backup/block/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "manager/BucketManager.h"
#include "manager/tests/support/ManagerTestSupport.h"

namespace {

std::atomic<int64> fakeNow{0};
// Collections the vaults of CountingBucket were asked to run, optimisations
// apart; the work itself is left out.
std::atomic<int> collections{0};
std::atomic<int> optimisations{0};

class CountingVault : public BlockBackupManager {
 protected:
  void ExecuteGarbageCollection(BackupOperationGarbageCollection* op) override {
    ++(op->IsOptimization() ? optimisations : collections);
  }
};

class CountingBucket : public BucketManager {
 public:
  using BucketManager::BucketManager;

 protected:
  BlockBackupManager* NewBlockBackupManager() override { return new CountingVault(); }
};
std::atomic<bool> fakeOnline{true};

int64 FakeNow() { return fakeNow.load(); }
bool FakeOnline() { return fakeOnline.load(); }

class BucketThinkTest : public managertest::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    collections = 0;
    optimisations = 0;
    fakeNow = GetCurrentUnixTime();
    fakeOnline = true;
    BucketManager::SetTimeSource(FakeNow);
    BucketManager::SetOnlineTest(FakeOnline);
  }
  void TearDown() override {
    BucketManager::SetTimeSource(nullptr);
    BucketManager::SetOnlineTest(nullptr);
    ManagerTest::TearDown();
  }

  // A disk on the site with a configuration of its own (configGUID: the
  // computer the disk runs on).
  std::unique_ptr<BucketManager> StartDisk(GlobalConfig& global, const std::string& vault = "",
                                           int validation = 0) {
    BucketConfig* config = global.buckets.GetHead();
    config->blockBackupGUID.SetValue(vault.c_str());
    config->lastBackupValidationResult.SetValue(validation);
    auto bucket = std::make_unique<CountingBucket>(config, nullptr);
    bucket->StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    return bucket;
  }

};

// A disk never cleaned up plans its archive clean-up half an hour after the
// start, waits while offline, and then plans the next one a week on.
TEST_F(BucketThinkTest, ArchiveCleanupIsPlannedAfterStartAndWaitsForTheNetwork) {
  std::unique_ptr<GlobalConfig> global = Config();
  std::unique_ptr<BucketManager> bucket = StartDisk(*global);
  const int64 start = fakeNow;
  struct Step {
    const char* name;
    int64 at;  // seconds after the start
    bool online;
    int64 plannedAfter;  // nextArchiveCleanup - start afterwards
  };
  const Step kSteps[] = {
      {"just before it is due", 1799, true, 1800},
      {"due, but offline", 1800, false, 1800},
      {"still offline later", 5000, false, 1800},
      {"online again", 5001, true, 5001 + BucketManager::kArchiveCleanupInterval},
      {"the day after", 5001 + 86400, true, 5001 + BucketManager::kArchiveCleanupInterval},
  };
  EXPECT_EQ(bucket->GetNextArchiveCleanup(), start + BucketManager::kLateArchiveCleanupDelay);
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    fakeNow = start + s.at;
    fakeOnline = s.online;
    bucket->Think(start + s.at);
    EXPECT_EQ(bucket->GetNextArchiveCleanup(), start + s.plannedAfter);
  }
  bucket->Shutdown();
}

// The configured vault is opened once, ten seconds after the start; a
// stored validation result 1 queues its optimisation and is reset. A disk
// without a vault opens none.
TEST_F(BucketThinkTest, VaultCheckAfterStartActsOnTheValidationResultOnce) {
  std::unique_ptr<GlobalConfig> global = Config();
  std::string vault;
  {
    std::unique_ptr<BucketManager> creator = StartDisk(*global);
    ASSERT_TRUE(creator->CreateBackupVault());
    vault = static_cast<const char*>(global->buckets.GetHead()->blockBackupGUID.GetValue());
    creator->Shutdown();
  }
  struct Case {
    const char* name;
    bool withVault;
    int validation;
    int openVaults;
    bool optimisationQueued;
  };
  const Case kCases[] = {
      {"no vault", false, 1, 0, false},
      {"a vault found sound", true, 0, 1, false},
      {"a vault with a minor problem", true, 1, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    optimisations = 0;
    collections = 0;
    std::unique_ptr<BucketManager> bucket = StartDisk(*global, c.withVault ? vault : "", c.validation);
    const int64 start = fakeNow;
    EXPECT_EQ(bucket->GetVaultCheckDue(), c.withVault ? start + BucketManager::kVaultCheckDelay : 0);
    bucket->Think(start + BucketManager::kVaultCheckDelay);
    EXPECT_EQ(bucket->GetOpenVaultCount(), 0) << "not before it is due";
    bucket->Think(start + BucketManager::kVaultCheckDelay + 1);
    EXPECT_EQ(bucket->GetOpenVaultCount(), c.openVaults);
    EXPECT_EQ(bucket->GetVaultCheckDue(), 0);
    if (c.withVault) {
      EXPECT_EQ(global->buckets.GetHead()->lastBackupValidationResult.GetValue(), 0);
    }
    // Later slices do not check again.
    bucket->Think(start + 3600);
    if (c.withVault) {
      BlockBackupManager* open = bucket->OpenBlockBackupManagerByGUID(vault.c_str(), false);
      ASSERT_NE(open, nullptr);
      ASSERT_TRUE(managertest::WaitUntil([&] { return open->IsIdle(); }));
    }
    EXPECT_EQ(optimisations.load(), c.optimisationQueued ? 1 : 0);
    EXPECT_EQ(collections.load(), 0);
    bucket->Shutdown();
  }
}

// A configured vault that is not in the store, or that another computer
// owns, is forgotten by the ownership check before a run.
TEST_F(BucketThinkTest, OwnershipCheckForgetsAMissingOrForeignVault) {
  std::unique_ptr<GlobalConfig> owner = Config();
  std::string foreignVault;
  {
    std::unique_ptr<BucketManager> creator = StartDisk(*owner);
    ASSERT_TRUE(creator->CreateBackupVault());
    foreignVault = static_cast<const char*>(owner->buckets.GetHead()->blockBackupGUID.GetValue());
    EXPECT_TRUE(creator->CheckBackupVaultOwnership()) << "the creator owns its vault";
    creator->Shutdown();
  }
  char missing[33];
  RandomHexString(missing, 32);
  struct Case {
    const char* name;
    std::string vault;
  };
  const Case kCases[] = {
      {"a vault not in the store", missing},
      {"another computer's vault", foreignVault},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir cache;
    std::unique_ptr<GlobalConfig> other = Config();
    other->cacheDirectory.SetValue(CStr((cache.path() + "/").c_str()));
    std::unique_ptr<BucketManager> bucket = StartDisk(*other, c.vault);
    EXPECT_FALSE(bucket->CheckBackupVaultOwnership());
    EXPECT_STREQ(other->buckets.GetHead()->blockBackupGUID.GetValue(), "");
    EXPECT_FALSE(bucket->CheckBackupVaultOwnership()) << "no vault left to check";
    bucket->Shutdown();
  }
}

// A run that finds its vault's weekly collection overdue raises the flag;
// the next slice queues one collection with the disk's jobs, and the flag
// it clears keeps later slices from queueing another.
TEST_F(BucketThinkTest, ACollectionARunFindsDueIsQueuedOnce) {
  std::unique_ptr<GlobalConfig> global = Config();
  std::string vault;
  {
    std::unique_ptr<BucketManager> creator = StartDisk(*global);
    ASSERT_TRUE(creator->CreateBackupVault());
    vault = static_cast<const char*>(global->buckets.GetHead()->blockBackupGUID.GetValue());
    BlockBackupManager* open = creator->OpenBlockBackupManagerByGUID(vault.c_str(), true);
    ASSERT_TRUE(managertest::WaitUntil([&] { return open->IsIdle(); }));
    // The vault was last collected long ago.
    open->GetDatabase().SetIntKeyValue("lastgcindex", 1);
    creator->Shutdown();
  }
  testenv::TempDir source;
  testenv::WriteWholeFile(source.path() + "/note.txt", "kept in the vault\n");
  std::unique_ptr<BucketManager> bucket = StartDisk(*global, vault);
  BlockBackupManager* open = bucket->OpenBlockBackupManagerByGUID(vault.c_str(), true);
  ASSERT_TRUE(managertest::WaitUntil([&] { return open->IsIdle(); }));
  EXPECT_FALSE(open->IsGarbageCollectionNeeded()) << "only a run looks at the week";
  bucket->Think(fakeNow);
  EXPECT_EQ(collections.load(), 0);

  auto* job = new BackupJobConfig();
  job->jobName.SetValue("notes");
  job->backupJobType.SetValue(kBackupJobBlock);
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(source.path().c_str());
  job->AddDirectory(folder);
  bucket->StartBlockBackup(vault.c_str(), job);
  ASSERT_TRUE(managertest::WaitUntil([&] { return open->IsGarbageCollectionNeeded() && open->IsIdle(); }));

  bucket->Think(fakeNow + 1);
  ASSERT_TRUE(managertest::WaitUntil([&] { return collections.load() == 1 && open->IsIdle(); }));
  EXPECT_FALSE(open->IsGarbageCollectionNeeded());
  bucket->Think(fakeNow + 2);
  ASSERT_TRUE(managertest::WaitUntil([&] { return open->IsIdle(); }));
  EXPECT_EQ(collections.load(), 1);
  EXPECT_EQ(optimisations.load(), 0);
  bucket->Shutdown();
}

// A vault opened for browsing that is not the disk's own goes once it has
// been idle for longer than the limit on the disk's clock; the disk's own
// vault stays however long it idles.
TEST_F(BucketThinkTest, AnIdleBrowsedVaultIsDroppedAndTheOwnVaultKept) {
  std::unique_ptr<GlobalConfig> global = Config();
  std::string browsed;
  std::string own;
  {
    std::unique_ptr<BucketManager> creator = StartDisk(*global);
    ASSERT_TRUE(creator->CreateBackupVault());
    browsed = static_cast<const char*>(global->buckets.GetHead()->blockBackupGUID.GetValue());
    // A disk creates a vault only while it has none configured.
    global->buckets.GetHead()->blockBackupGUID.SetValue("");
    ASSERT_TRUE(creator->CreateBackupVault());
    own = static_cast<const char*>(global->buckets.GetHead()->blockBackupGUID.GetValue());
    ASSERT_NE(browsed, own);
    creator->Shutdown();
  }
  std::unique_ptr<BucketManager> bucket = StartDisk(*global, own);
  for (const std::string& guid : {own, browsed}) {
    BlockBackupManager* open = bucket->OpenBlockBackupManagerByGUID(guid.c_str(), true);
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(managertest::WaitUntil([&] { return open->IsIdle(); }));
  }
  ASSERT_EQ(bucket->GetOpenVaultCount(), 2);
  // Both were last active at or after the test's start and no later than now.
  const int64 idleSince = GetCurrentUnixTime();
  bucket->Think(fakeNow + BucketManager::kForeignVaultIdleSeconds);
  EXPECT_EQ(bucket->GetOpenVaultCount(), 2) << "not idle long enough";
  bucket->Think(idleSince + BucketManager::kForeignVaultIdleSeconds + 1);
  EXPECT_EQ(bucket->GetOpenVaultCount(), 1);
  EXPECT_NE(bucket->OpenBlockBackupManagerByGUID(own.c_str(), false), nullptr);
  EXPECT_EQ(bucket->OpenBlockBackupManagerByGUID(browsed.c_str(), false), nullptr);
  bucket->Think(idleSince + 30 * 86400);
  EXPECT_EQ(bucket->GetOpenVaultCount(), 1) << "the disk's own vault stays";
  bucket->Shutdown();
}

TEST_F(BucketThinkTest, ChannelNameDependsOnNameAndAccessKeyOnly) {
  BucketConfig a;
  a.bucketName.SetValue("ov2-0123/Photos");
  a.accessKey.SetValue("AKIA1");
  BucketConfig b(a, false);
  BucketConfig c(a, false);
  c.accessKey.SetValue("AKIA2");
  const std::string name = static_cast<const char*>(BucketManager::GetFileChangeChannelName(a));
  EXPECT_EQ(name.size(), 37u);
  EXPECT_EQ(name.rfind("fchg-", 0), 0u);
  CStr digest;
  MD5HexOfString("ov2-0123/PhotosAKIA1", digest);
  EXPECT_EQ(name, "fchg-" + std::string(static_cast<const char*>(digest)));
  EXPECT_STREQ(BucketManager::GetFileChangeChannelName(b), name.c_str());
  EXPECT_STRNE(BucketManager::GetFileChangeChannelName(c), name.c_str());
}

}  // namespace

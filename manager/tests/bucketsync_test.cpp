// A running online disk and its sync manager: the disk starts one with its
// folders queued, pauses it for a consistency check and resumes it with
// every folder queued again, and the manager's switch for sync reaches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "sync/SyncManager.h"

namespace {

using managertest::ManagerTest;

TEST_F(ManagerTest, TheDiskRunsItsSyncManagerAndPausesItForTheCheck) {
  // The offline queue runs the check only while online.
  testenv::TempDir checkDir;
  FolderHTTPServer checkServer(checkDir.path());
  ASSERT_TRUE(checkServer.ok());
  ASSERT_TRUE(ServeOnlineCheck(checkServer));
  testenv::TempDir local;
  const std::string folder = local.path() + "/Sync";
  const int bucketID = Start([&](GlobalConfig& config) {
    auto* sync = new BackupDirectoryConfig();
    sync->directoryName.SetValue(folder.c_str());
    sync->basePath.SetValue("/Sync/");
    config.buckets.GetHead()->syncConfig.Append(sync);
  });
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  SyncManager* sync = bucket->GetSyncManager();
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->IsSyncEnabled());
  std::vector<QueuedSyncRequestInfo> queued = sync->GetQueuedRequests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::string(queued[0].directoryName), folder);
  EXPECT_FALSE(queued[0].hasEvent);

  // The check runs on the offline queue's thread, which resumes sync when
  // it is done; until then sync is off.
  bucket->RunConsistencyCheck();
  ASSERT_TRUE(managertest::WaitUntil([&] { return !bucket->IsSyncPausedForCheck(); }));
  EXPECT_TRUE(sync->IsSyncEnabled());
  EXPECT_EQ(sync->GetQueuedRequests().size(), 2u) << "every folder is queued again after the check";

  manager_->EnableSync(false);
  EXPECT_FALSE(sync->IsSyncEnabled());
  manager_->EnableSync(true);
  EXPECT_TRUE(sync->IsSyncEnabled());
  EXPECT_EQ(sync->GetQueuedRequests().size(), 3u);
}

}  // namespace

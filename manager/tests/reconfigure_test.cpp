// Changes to a running configuration: a new cache folder is taken only when
// it is empty and, for a root service, a real folder that no one else can
// change (the cache holds decrypted copies); the upload limit applies at
// once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/OVConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"

namespace {

using managertest::ManagerTest;

TEST_F(ManagerTest, NewCacheFolderIsTakenOnlyWhenEmptyAndSafe) {
  enum class Make { kEmpty, kWithAFile, kWorldWritable, kLinkToEmpty, kOtherOwner, kMissing };
  struct Case {
    const char* name;
    Make make;
    bool accepted;
    bool rootOnly;  // the rule of a root service
  };
  const Case kCases[] = {
      {"a folder that holds a file", Make::kWithAFile, false, false},
      {"a folder others may write to", Make::kWorldWritable, false, true},
      {"a link to an empty folder", Make::kLinkToEmpty, false, true},
      {"a folder of another account", Make::kOtherOwner, false, true},
      {"a folder that does not exist", Make::kMissing, false, true},
      {"an empty folder", Make::kEmpty, true, false},
  };
  const bool root = geteuid() == 0;
  Start();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && !root) continue;
    testenv::TempDir place;
    const std::string folder = place.path() + "/cache";
    switch (c.make) {
      case Make::kEmpty:
      case Make::kWithAFile:
      case Make::kOtherOwner:
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (c.make == Make::kWithAFile) testenv::WriteWholeFile(folder + "/someone-elses.txt", "x");
        if (c.make == Make::kOtherOwner) {
          ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        break;
      case Make::kWorldWritable:
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        break;
      case Make::kLinkToEmpty:
        ASSERT_EQ(mkdir((place.path() + "/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink((place.path() + "/real").c_str(), folder.c_str()), 0);
        break;
      case Make::kMissing:
        break;
    }
    const std::string oldFolder = static_cast<const char*>(manager_->GetActiveConfiguration()->cacheDirectory.GetValue());
    const int loginsBefore = LoginRequests();
    std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
    changed->cacheDirectory.SetValue(CStr((folder + "/").c_str()));
    manager_->Reconfigure(changed.release());

    const std::string now = static_cast<const char*>(manager_->GetActiveConfiguration()->cacheDirectory.GetValue());
    EXPECT_EQ(now, c.accepted ? folder + "/" : oldFolder);
    // Either way the disks were restarted with a new login.
    EXPECT_EQ(LoginRequests(), loginsBefore + 1);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_EQ(manager_->GetRunningBucketCount(), 1);
    std::error_code error;
    const bool filesMoved = std::filesystem::exists(folder + "/" + site_->bucketName(), error);
    EXPECT_EQ(filesMoved, c.accepted) << "the disk's cache folder in the new place";
    if (c.accepted) {
      EXPECT_FALSE(std::filesystem::exists(oldFolder + site_->bucketName() + "/cache.db", error));
      // Shut down before the temporary folder goes.
      manager_->Shutdown();
    }
  }
}

TEST_F(ManagerTest, UploadLimitAppliesAtOnce) {
  Start();
  EXPECT_EQ(manager_->GetBandwidthLimiters()[0].GetRate(), 0);
  std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
  changed->uploadLimit.enableLimit.SetValue(true);
  changed->uploadLimit.rateLimit.SetValue(64);
  const int loginsBefore = LoginRequests();
  manager_->Reconfigure(changed.release());
  EXPECT_EQ(manager_->GetBandwidthLimiters()[0].GetRate(), 64 * 1024 / 8);
  EXPECT_EQ(manager_->GetBandwidthLimiters()[1].GetRate(), 0);
  // Not a restart: no new login, the disk kept running.
  EXPECT_EQ(LoginRequests(), loginsBefore);
  EXPECT_EQ(manager_->GetRunningBucketCount(), 1);
}

TEST_F(ManagerTest, ReconfigureNeedsAConfigurationAndAStateOtherThanUnconfigured) {
  try {
    manager_->Reconfigure(Config().release());
    FAIL() << "an unconfigured manager took a change";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_STREQ(e.GetErrorDetails(), "globalConfig != NULL && managerState != msUnconfigured");
  }
  try {
    manager_->SetConfig(nullptr);
    FAIL() << "a null configuration was set";
  } catch (OVException& e) {
    EXPECT_STREQ(e.GetErrorDetails(), "newConfig != NULL");
  }
  EXPECT_EQ(manager_->GetManagerState(), msUnconfigured);
}

}  // namespace

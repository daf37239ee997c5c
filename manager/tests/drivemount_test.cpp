// A disk's drive mounted through FUSE by the manager: the drive mapper
// mounts the disk's own drive at its mount path where the FUSE device opens,
// change notes given to the disk's BucketManager reach the mount, and a
// mount that cannot be made is reported as failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/FileChangeEvent.h"
#include "disk/OrvaneBulk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "foundation/port/DavMount.h"
#include "foundation/port/Volumes.h"
#include "manager/BucketManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace managertest {
namespace {

std::string FuseUnavailableReason() {
  if (!OVFS::IsDriverInstalled()) return "/dev/fuse does not open for this process";
  if (geteuid() != 0) return "the drive mapper's mount point checks and the other account need root";
  return "";
}

// The file system type mounted at path ("" for none).
std::string MountedType(const std::string& path) {
  std::string type;
  port::IsMountPoint(path, &type);
  return type;
}

std::vector<std::string> MountedNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadMounted(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DriveMountTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure() || HasFailure()) return;
    mountPath_ = root_.file("drive");
  }

  int StartWithMount(int maxCacheSizeMB = 1000) {
    return Start([&](GlobalConfig& config) {
      BucketConfig* bucket = config.buckets.GetHead();
      bucket->networkDrive.SetMountPoint(OrvaneManager::GetPlatform(), mountPath_.c_str());
      bucket->maxCacheSize.SetValue(maxCacheSizeMB);
      config.useFileSystemDriver.SetValue(true);
    });
  }

  testenv::TempDir root_;
  std::string mountPath_;
};

TEST_F(DriveMountTest, TheDiskIsMountedThroughItsOwnDriveAndChangeNotesReachIt) {
  const std::string reason = FuseUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  // Half the setting is kept as closed copies, at most 1 GiB: 5000 MB must
  // not overflow into a negative limit that would evict every copy.
  const int bucketID = StartWithMount(5000);
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
  EXPECT_EQ(MountedType(mountPath_), "fuse.orvane");
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  ASSERT_NE(bucket->GetDrive(), nullptr);
  EXPECT_EQ(bucket->GetDriveMountPath(), CStr(mountPath_.c_str()));
  EXPECT_EQ(bucket->GetDrive()->GetFileCache()->GetSizeLimit(), 1073741824);

  struct stat st {};
  ASSERT_EQ(stat(mountPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, OrvaneManager::GetServiceOwner());
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  {
    std::ofstream out(mountPath_ + "/written.txt", std::ios::binary);
    out << "through the mount";
  }
  std::unique_ptr<DirectoryEntry> entry(bucket->GetWorkingDisk()->GetDirectoryEntry("/written.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fileSize, 17);

  // Another computer adds a file; the disk keeps its listing until a change
  // note comes, and the note given to the disk's manager reaches the mount.
  {
    advtest::AdvClient other(*site_, kDiskPassword);
    other.Write("/elsewhere.txt", "from another computer");
  }
  EXPECT_EQ(MountedNames(mountPath_), std::vector<std::string>{"written.txt"});
  FileChangeEvent event;
  event.path = "";
  event.kind = FileChangeEvent::kDirectory;
  event.action = FileChangeEvent::kChanged;
  event.origin = FileChangeEvent::kRemoteNotification;
  bucket->GetOnlineDisk()->ExpireClearCacheForFileChange(event);
  bucket->NotifyDriveOfChange(event);
  bucket->GetDrive()->WaitForNotifications();
  EXPECT_EQ(MountedNames(mountPath_), (std::vector<std::string>{"elsewhere.txt", "written.txt"}));
  EXPECT_EQ(ReadMounted(mountPath_ + "/elsewhere.txt"), "from another computer");
  // Kinds the drive does not know are refused.
  EXPECT_THROW(bucket->NotifyExternalFileChange("/x", "", 9), OVException);

  // The manager waits for every handle of the disk before it stops it.
  bucket.reset();
  manager_->Shutdown();
  EXPECT_EQ(MountedType(mountPath_), "") << "unmounted with the disk";
}

TEST_F(DriveMountTest, AMountThatCannotBeMadeIsReportedAsFailed) {
  const std::string reason = FuseUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  for (const managertest::RefusedMountPath& c : managertest::RefusedMountPaths(root_)) {
    const size_t failuresBefore = events_.ReportsOf(xDriveMapFailed).size();
    mountPath_ = c.path;
    manager_->Shutdown();
    const int bucketID = StartWithMount();
    EXPECT_TRUE(manager_->GetMountedPath(bucketID).IsEmpty()) << c.name;
    EXPECT_EQ(events_.ReportsOf(xDriveMapFailed).size(), failuresBefore + 1) << c.name;
    EXPECT_EQ(MountedType(c.path), "") << c.name;
  }
}

// "useFileSystemDriver" switched on a running disk moves its mount between
// davfs2 and the disk's own drive at once, not at the next start.
TEST_F(DriveMountTest, SwitchingTheDriveKindRemountsAtOnce) {
  std::string reason = FuseUnavailableReason();
  if (reason.empty()) reason = MountUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  // The local server, which davfs2 mounts, answers only while the program
  // is online: the check is pointed at a local page that says so.
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(ServeOnlineCheck(check));
  const int bucketID = Start([&](GlobalConfig& config) {
    config.buckets.GetHead()->networkDrive.SetMountPoint(OrvaneManager::GetPlatform(), mountPath_.c_str());
    config.useFileSystemDriver.SetValue(false);
  });
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
  ASSERT_TRUE(port::IsDavMounted(mountPath_));
  for (const bool ownDrive : {true, false}) {
    SCOPED_TRACE(ownDrive ? "to the disk's own drive" : "back to davfs2");
    std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
    changed->useFileSystemDriver.SetValue(ownDrive);
    manager_->Reconfigure(changed.release());
    EXPECT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));  // waits for the drive mapper
    EXPECT_EQ(MountedType(mountPath_) == "fuse.orvane", ownDrive);
    EXPECT_EQ(port::IsDavMounted(mountPath_), !ownDrive);
    std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->GetDrive() != nullptr, ownDrive);
  }
  manager_->Shutdown();
  EXPECT_EQ(MountedType(mountPath_), "");
}

}  // namespace
}  // namespace managertest

// The local WebDAV server and drive mapping of the manager: a disk with a
// mount path is mounted through davfs2 over the server for the service's
// account, and a mapping that cannot be made is reported as failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "disk/DirectoryList.h"
#include "disk/OrvaneAPI.h"
#include "drive/webdav/OVServer.h"
#include "foundation/port/DavMount.h"
#include "manager/BucketManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace managertest {
namespace {

// The exit code of command; what it wrote is kept and shown with a failed
// test (the test main prints the commands that failed).
int Shell(const std::string& command) { return testenv::RunCommand(command + " 2>&1").exitCode; }

// Runs command as the account "nobody" (another local user), from a folder
// it may enter; its exit code.
int RunAsNobody(const std::string& command) {
  return Shell("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'");
}

// What diff -r says of two trees ("" when they are the same).
std::string TreeDifferences(const std::string& a, const std::string& b) {
  const testenv::CommandResult r = testenv::RunCommand("diff -r '" + a + "' '" + b + "' 2>&1");
  return r.exitCode == 0 ? std::string() : r.output + " (exit " + std::to_string(r.exitCode) + ")";
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DriveMappingTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure() || HasFailure()) return;
    // "nobody" must reach the mount point itself; what it may do there is
    // the mount's modes' business.
    chmod(root_.path().c_str(), 0755);
    const std::string above = root_.path().substr(0, root_.path().rfind('/'));
    chmod(above.c_str(), 0711);
    mountPath_ = root_.file("drive");
    // The server answers only while the program is online: the check is
    // pointed at a local page that says so.
    checkServer_ = std::make_unique<FolderHTTPServer>(checkDir_.path());
    ASSERT_TRUE(checkServer_->ok());
    ASSERT_TRUE(ServeOnlineCheck(*checkServer_));
  }

  int StartWithMount(bool allowOthers) {
    return Start([&](GlobalConfig& config) {
      BucketConfig* bucket = config.buckets.GetHead();
      bucket->networkDrive.SetMountPoint(OrvaneManager::GetPlatform(), mountPath_.c_str());
      bucket->linuxAllowOthers.SetValue(allowOthers);
      // These are the davfs2 mounts; the drive's own FUSE mount is tested
      // in drivemount_test.cpp.
      config.useFileSystemDriver.SetValue(false);
    });
  }

  void Remap(int bucketID) {
    CallManager(*manager_, "mgr.RemapDrive", [&](TXRMethodCall& call) { call.AddParamInt("bucketID", bucketID); });
    // The call only queues the jobs: wait until the mapper has run them.
    manager_->GetMountedPath(bucketID);
  }

  // The content of path as the disk itself reads it.
  std::string ReadOnDisk(int bucketID, const char* path) {
    std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
    if (bucket == nullptr) return "(no disk)";
    std::string data;
    bucket->GetWorkingDisk()->ReadFile(
        path,
        [](const char* bytes, int length, const NetworkReadContext*, void* context) {
          static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
        },
        &data, false, false, 0);
    return data;
  }

  // The entry of path on the disk itself, or null.
  std::unique_ptr<DirectoryEntry> OnDisk(int bucketID, const char* path) {
    std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
    if (bucket == nullptr) return nullptr;
    return std::unique_ptr<DirectoryEntry>(bucket->GetWorkingDisk()->GetDirectoryEntry(path));
  }

  testenv::TempDir checkDir_;
  std::unique_ptr<FolderHTTPServer> checkServer_;
  testenv::TempDir root_;
  testenv::TempDir source_;
  std::string mountPath_;
};

TEST_F(DriveMappingTest, MountsTheDiskForTheOwnerAndKeepsOthersOut) {
  const std::string reason = MountUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const int bucketID = StartWithMount(false);
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str())) << "mounted at start";
  ASSERT_TRUE(port::IsDavMounted(mountPath_));

  // Through the monitor's call: unmounted and mounted again.
  Remap(bucketID);
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
  ASSERT_TRUE(port::IsDavMounted(mountPath_));
  ASSERT_EQ(events_.Mapped().size(), 2u);
  EXPECT_EQ(events_.Mapped().back().localPath, mountPath_);
  EXPECT_EQ(events_.Mapped().back().port, manager_->GetServerPort());
  EXPECT_EQ(events_.Unmapped().size(), 1u);

  struct stat st {};
  ASSERT_EQ(stat(mountPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, OrvaneManager::GetServiceOwner());
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A tree with empty, small and larger files, blanks and non-ASCII names.
  const std::string src = source_.file("tree");
  ASSERT_EQ(Shell("mkdir -p '" + src + "/sub dir/deeper' '" + src + "/empty dir'"), 0);
  WriteFile(src + "/a.txt", "alpha\n");
  WriteFile(src + "/zero", "");
  WriteFile(src + "/sub dir/caf\xc3\xa9 it's.txt", std::string(70000, 'x'));
  ASSERT_EQ(Shell("head -c 1500000 /dev/urandom > '" + src + "/sub dir/deeper/random.bin'"), 0);

  const std::string tree = mountPath_ + "/tree";
  ASSERT_EQ(Shell("cp -r '" + src + "' '" + tree + "'"), 0);
  // Read back after a fresh mount, so nothing comes from this mount's memory.
  Remap(bucketID);
  ASSERT_TRUE(port::IsDavMounted(mountPath_));
  EXPECT_EQ(TreeDifferences(src, tree), "");
  EXPECT_EQ(ReadOnDisk(bucketID, "/tree/sub dir/deeper/random.bin"), ReadLocal(src + "/sub dir/deeper/random.bin"))
      << "the file is on the online disk itself";

  // Files of the owner: nobody else may list or read them.
  EXPECT_NE(RunAsNobody("ls " + mountPath_), 0);
  EXPECT_NE(RunAsNobody("cat " + tree + "/a.txt"), 0);

  {
    const testenv::CommandResult moved = testenv::RunCommand("mv '" + tree + "/sub dir' '" + tree + "/renamed' 2>&1");
    ASSERT_EQ(moved.exitCode, 0) << moved.output;
  }
  EXPECT_EQ(TreeDifferences(src + "/sub dir", tree + "/renamed"), "");
  EXPECT_EQ(OnDisk(bucketID, "/tree/sub dir"), nullptr);
  EXPECT_NE(OnDisk(bucketID, "/tree/renamed/deeper/random.bin"), nullptr);

  ASSERT_EQ(Shell("rm -r '" + tree + "'"), 0);
  EXPECT_EQ(OnDisk(bucketID, "/tree"), nullptr);

  manager_->Shutdown();
  EXPECT_FALSE(port::IsDavMounted(mountPath_)) << "unmounted with the disk";
}

TEST_F(DriveMappingTest, OthersReadOnlyWithAllowOthers) {
  const std::string reason = MountUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const int bucketID = StartWithMount(true);
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
  WriteFile(mountPath_ + "/shared.txt", "for everyone\n");
  Remap(bucketID);
  ASSERT_TRUE(port::IsDavMounted(mountPath_));
  EXPECT_EQ(RunAsNobody("ls " + mountPath_), 0);
  EXPECT_EQ(RunAsNobody("cat " + mountPath_ + "/shared.txt"), 0);
  EXPECT_NE(RunAsNobody("touch " + mountPath_ + "/theirs.txt"), 0) << "others never write";
}

TEST_F(DriveMappingTest, AChangedMountPathMovesTheMount) {
  const std::string reason = MountUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const int bucketID = StartWithMount(false);
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
  ASSERT_TRUE(port::IsDavMounted(mountPath_));
  const std::string moved = root_.file("moved");
  std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
  changed->buckets.GetHead()->networkDrive.SetMountPoint(OrvaneManager::GetPlatform(), moved.c_str());
  manager_->Reconfigure(changed.release());
  EXPECT_EQ(manager_->GetMountedPath(bucketID), CStr(moved.c_str()));
  EXPECT_TRUE(port::IsDavMounted(moved));
  EXPECT_FALSE(port::IsDavMounted(mountPath_));
  ASSERT_FALSE(events_.Unmapped().empty());
  EXPECT_EQ(events_.Unmapped().back(), mountPath_) << "the old place is the one unmapped";
}

// A program that looks into the mount for a moment, as a file manager or
// an indexer does, must not make a remount fail: umount answers "target is
// busy" while it is there.
TEST_F(DriveMappingTest, AProgramLookingInBrieflyDoesNotStopARemount) {
  const std::string reason = MountUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const int bucketID = StartWithMount(false);
  ASSERT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
  ASSERT_TRUE(port::IsDavMounted(mountPath_));
  const pid_t glance = fork();
  ASSERT_GE(glance, 0);
  if (glance == 0) {
    if (chdir(mountPath_.c_str()) != 0) _exit(1);
    sleep(1);
    _exit(0);
  }
  // The remount starts once the program is inside the mount.
  const std::string cwdLink = "/proc/" + std::to_string(glance) + "/cwd";
  bool inside = false;
  for (int i = 0; i < 500 && !inside; ++i) {
    char target[4096];
    const ssize_t n = readlink(cwdLink.c_str(), target, sizeof(target) - 1);
    inside = n > 0 && std::string(target, static_cast<size_t>(n)) == mountPath_;
    if (!inside) usleep(10000);
  }
  const size_t failuresBefore = events_.ReportsOf(xDriveUnmapFailed).size();
  const size_t mappedBefore = events_.Mapped().size();
  Remap(bucketID);
  int status = 0;
  waitpid(glance, &status, 0);
  ASSERT_TRUE(inside) << "the program never got into the mount";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(events_.ReportsOf(xDriveUnmapFailed).size(), failuresBefore) << "the unmount waited the glance out";
  EXPECT_EQ(events_.Mapped().size(), mappedBefore + 1);
  EXPECT_TRUE(port::IsDavMounted(mountPath_));
  EXPECT_EQ(manager_->GetMountedPath(bucketID), CStr(mountPath_.c_str()));
}

TEST_F(DriveMappingTest, AMountThatCannotBeMadeIsReportedAsFailed) {
  if (geteuid() != 0) GTEST_SKIP() << "the mount point checks are root's";
  for (const managertest::RefusedMountPath& c : managertest::RefusedMountPaths(root_)) {
    const size_t failuresBefore = events_.ReportsOf(xDriveMapFailed).size();
    const size_t mappedBefore = events_.Mapped().size();
    mountPath_ = c.path;
    manager_->Shutdown();
    StartWithMount(false);
    const int bucketID = manager_->GetActiveConfiguration()->buckets.GetHead()->bucketID.GetValue();
    EXPECT_TRUE(manager_->GetMountedPath(bucketID).IsEmpty()) << c.name;
    EXPECT_EQ(events_.ReportsOf(xDriveMapFailed).size(), failuresBefore + 1) << c.name;
    EXPECT_EQ(events_.Mapped().size(), mappedBefore) << c.name << ": no success is announced";
    EXPECT_FALSE(port::IsDavMounted(c.path)) << c.name;
  }
}

TEST_F(DriveMappingTest, AServiceThatMayNotMountSaysSo) {
  // A child as "nobody": not root, and /etc/fstab has no user line for
  // this path.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string why;
    const bool may = port::MayMountDav("/nowhere/in/fstab", &why);
    _exit(!may && why.find("/etc/fstab") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DriveMappingTest, ADiskWithoutMountPathIsServedUnderOnePrefix) {
  const int bucketID = Start();
  const CStr prefix = manager_->GetMountPrefix(bucketID);
  ASSERT_TRUE(prefix.NotEmpty());
  OVServer* server = manager_->GetServer();
  ASSERT_NE(server, nullptr);
  OVServerMount mount;
  EXPECT_TRUE(server->FindMount(prefix, &mount));
  EXPECT_TRUE(mount.prefix.Equals(prefix));
  // Remapped, the disk keeps one prefix: the old mount went first.
  Remap(bucketID);
  EXPECT_TRUE(manager_->GetMountPrefix(bucketID).Equals(prefix));
  EXPECT_EQ(server->GetMountCount(), 1);
}

}  // namespace
}  // namespace managertest

namespace managertest {
namespace {

TEST_F(ManagerTest, ShareAndLogonCallsAnswerAsNotDoneHere) {
  // No drive letters, shares or logons on this platform: the monitor's
  // calls get the answers of a failed attempt, never a success.
  struct Case {
    const char* method;
    std::function<void(TXRMethodCall&)> write;
    const char* kind;  // "bool", "int" or "none"
    int expected;
  };
  const Case kCases[] = {
      {"mgr.GetAvailableDrives", nullptr, "int", 0},
      {"mgr.NetAddConnection",
       [](TXRMethodCall& c) {
         c.AddParam("password", "secret");
         c.AddParam("username", "ada");
         c.AddParam("path", "\\\\server\\share");
       },
       "bool", 0},
      {"mgr.NetCancelConnection", [](TXRMethodCall& c) { c.AddParam("path", "\\\\server\\share"); }, "int", 2250},
      {"mgr.ImpersonateNetworkUser",
       [](TXRMethodCall& c) {
         c.AddParam("password", "secret");
         c.AddParam("username", "DOMAIN\\ada");
       },
       "bool", 0},
      {"mgr.kMMgrRevertNetworkUserToSelf", nullptr, "none", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    auto answer = CallManager(*manager_, c.method, c.write);
    if (std::string(c.kind) == "bool") {
      EXPECT_EQ((*answer)->GetParamBool("return"), c.expected != 0);
    } else if (std::string(c.kind) == "int") {
      EXPECT_EQ((*answer)->GetParamInt("return"), c.expected);
    }
  }
}

}  // namespace
}  // namespace managertest

// File-by-file restores through "mgr.StartLegacyRestore" from a 2.0 disk
// on the local object store: a folder comes back byte for byte with its
// times and one copy per target, lists that could write outside their
// folders are refused before anything is written, and a root service
// writes as the account it serves.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "backup/jobs/RestoreTask.h"
#include "config/IOVLogger.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryEntry.h"
#include "disk/OrvaneBulk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "rpc/TXRSerializable.h"

namespace {

using managertest::CallManager;
using managertest::ManagerTest;
using testenv::ShellQuote;

// A value text passed as it stands, for lists a monitor would never write.
class RawValue : public TXRDirectlySerializable {
 public:
  explicit RawValue(std::string text) : text_(std::move(text)) {}
  void SerializeTo(CStr& out) const override { out += text_.c_str(); }
  void DeserializeFrom(const TXMLElement*) override {}

 private:
  std::string text_;
};

class LegacyRestoreTest : public ManagerTest {
 protected:
  void SetUp() override {
    // The local store answers no online check.
    RestoreTask::SetOnlineTest([] { return true; });
    ManagerTest::SetUp();
  }
  void TearDown() override {
    bucket_.reset();
    ManagerTest::TearDown();
    RestoreTask::SetOnlineTest(nullptr);
  }

  void StartDisk() {
    bucketID_ = Start();
    bucket_ = manager_->GetBucketManager(bucketID_);
    ASSERT_NE(bucket_, nullptr);
  }

  // A file on the disk with its modification time; parents are made.
  void Put(const std::string& path, const std::string& data, int64 modifiedTime) {
    CStr attributes;
    attributes.SetAttributeInt64(kAttrModifiedTime, modifiedTime);
    advtest::ReportingFailures([&] {
      OrvaneBulk* disk = bucket_->GetOnlineDisk();
      disk->CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
      disktest::WriteText(*disk, path.c_str(), data, 0, nullptr, &attributes);
    });
  }

  // "mgr.StartLegacyRestore" with value as "rfList"; the code it failed
  // with, or 0. Waits until the disk's restore has ended.
  int Restore(const TXRDirectlySerializable& value) {
    try {
      CallManager(*manager_, "mgr.StartLegacyRestore", [&](TXRMethodCall& c) {
        c.AddParamObject("rfList", value);
        c.AddParamInt("bucketID", bucketID_);
      });
    } catch (OVException& e) {
      return e.GetCode();
    }
    EXPECT_TRUE(managertest::WaitUntil([&] { return !bucket_->IsActive(); }, 120000)) << "the restore never ended";
    return 0;
  }

  _BackupLog LastHistoryLine() {
    std::unique_ptr<BackupLogList> lines(manager_->GetLogger().LoadBackupLog());
    _BackupLog out;
    if (lines != nullptr && lines->GetTail() != nullptr) out = *lines->GetTail();
    if (lines != nullptr) lines->RemoveAll(true);
    return out;
  }

  int bucketID_ = 0;
  std::shared_ptr<BucketManager> bucket_;
  testenv::TempDir source_;
  testenv::TempDir restored_;
};

int64 ModifiedTime(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? static_cast<int64>(info.st_mtime) : -1;
}

TEST_F(LegacyRestoreTest, AFolderComesBackByteForByteWithItsTimesAndOneCopyPerTarget) {
  StartDisk();
  if (HasFatalFailure()) return;
  struct File {
    std::string path;
    std::string data;
  };
  std::string large;
  for (int64 i = 0; i < 300000; ++i) large += static_cast<char>((i * 7919 + i / 101) & 0xFF);
  const std::vector<File> files = {
      {"docs/letter.txt", "Dear reader,\nthe disk keeps this.\n"},
      {"docs/deep/inner/large.bin", large},
      {"name with space \xC3\xA9.txt", "accent"},
      {"empty.txt", ""},
      {"a&b'c.txt", "markup in a name"},
  };
  ASSERT_EQ(mkdir((source_.path() + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((source_.path() + "/docs/deep").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((source_.path() + "/docs/deep/inner").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((source_.path() + "/emptydir").c_str(), 0755), 0);
  RestoreFileList list;
  for (size_t i = 0; i < files.size(); ++i) {
    const int64 time = 1400000000 + static_cast<int64>(i) * 1000;
    testenv::WriteWholeFile(source_.path() + "/" + files[i].path, files[i].data);
    ASSERT_TRUE(SetFileModTimeUTF8((source_.path() + "/" + files[i].path).c_str(), time));
    Put("/src/" + files[i].path, files[i].data, time);
    list.AddFile(("/src/" + files[i].path).c_str(), (restored_.path() + "/" + files[i].path).c_str(), false, false,
                 0, true, 0);
  }
  // The same target twice (from two places): restored once, from the first.
  list.AddFile("/src/docs/letter.txt", (restored_.path() + "/docs/letter.txt").c_str(), false, false, 0, true, 0);
  list.AddFile("/src/empty.txt", (restored_.path() + "/docs/letter.txt").c_str(), false, false, 0, true, 0);
  list.AddFile("/src/emptydir", (restored_.path() + "/emptydir").c_str(), true, false, 0, true, 0);

  ASSERT_EQ(Restore(list), 0);
  const testenv::CommandResult same =
      testenv::RunCommand("diff -r " + ShellQuote(source_.path()) + " " + ShellQuote(restored_.path()) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ModifiedTime(restored_.path() + "/" + files[i].path), 1400000000 + static_cast<int64>(i) * 1000)
        << files[i].path;
  }
  const _BackupLog line = LastHistoryLine();
  EXPECT_STREQ(line.result, "RESTORE COMPLETE");
  EXPECT_EQ(line.totalFileCount, static_cast<int>(files.size())) << "a duplicate target was restored twice";
  EXPECT_EQ(line.totalBackupSize, static_cast<int64>(large.size() + 34 + 6 + 16));
}

// A list that could write outside its folder, or that does not read, is
// refused as a whole with 10: not even its sound entries are written.
TEST_F(LegacyRestoreTest, UnsafeOrMalformedListsWriteNothing) {
  StartDisk();
  if (HasFatalFailure()) return;
  Put("/src/a.txt", "a", 1400000000);
  const std::string dir = restored_.path() + "/";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::string sound = "<file remotePath='0' remoteFileName='a.txt' localPath='1' localFileName='a.txt' />";
  const std::string strings = "<s>/src/</s><s>" + dir + "</s><s>" + dir + "../</s>";
  const Case kCases[] = {
      {"a target name ..", "<restoreFileList><restoreFiles>" + sound +
                               "<file remoteFileName='a.txt' localPath='1' localFileName='..' /></restoreFiles>"
                               "<strings>" + strings + "</strings></restoreFileList>"},
      {"a target folder above the target", "<restoreFileList><restoreFiles>" + sound +
                                                "<file remoteFileName='a.txt' localPath='2' localFileName='a.txt' />"
                                                "</restoreFiles><strings>" + strings + "</strings></restoreFileList>"},
      {"a string index past the table", "<restoreFileList><restoreFiles>" + sound +
                                            "<file remoteFileName='a.txt' localPath='9' localFileName='b.txt' />"
                                            "</restoreFiles><strings>" + strings + "</strings></restoreFileList>"},
      {"no string table", "<restoreFileList><restoreFiles>" + sound + "</restoreFiles></restoreFileList>"},
      {"another element", "<deletedFileList />"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Restore(RawValue(c.text)), xXMLParseFailed) << c.what;
    EXPECT_EQ(testenv::RunCommand("ls -A " + ShellQuote(restored_.path())).output, "") << c.what;
    EXPECT_NE(access((restored_.path() + "/../a.txt").c_str(), F_OK), 0) << c.what;
  }
  // The same sound entry alone is restored: the refusals above were the
  // bad entries', not the sound one's.
  EXPECT_EQ(Restore(RawValue("<restoreFileList><restoreFiles>" + sound + "</restoreFiles><strings>" + strings +
                             "</strings></restoreFileList>")),
            0);
  EXPECT_EQ(testenv::ReadWholeFile(dir + "a.txt"), "a");
}

// A root service writes as the account it serves: a folder that account may
// not write is refused, new files and folders are the account's, and links
// planted at the target or temporary names do not carry the write out of
// the account's reach.
TEST_F(LegacyRestoreTest, AsRootEveryLocalWriteIsTheServedAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another account";
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" to serve";
  const uid_t owner = nobody->pw_uid;
  char base[] = "/tmp/orvane-owner-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string root = base;
  ASSERT_EQ(chmod(base, 0755), 0);
  const std::string ownerDir = root + "/owner";
  const std::string rootDir = root + "/rootonly";
  ASSERT_EQ(mkdir(ownerDir.c_str(), 0755), 0);
  ASSERT_EQ(chown(ownerDir.c_str(), owner, nobody->pw_gid), 0);
  ASSERT_EQ(mkdir(rootDir.c_str(), 0755), 0);
  testenv::WriteWholeFile(rootDir + "/secret", "secret");
  testenv::WriteWholeFile(rootDir + "/secret2", "secret2");
  ASSERT_EQ(symlink((rootDir + "/secret").c_str(), (ownerDir + "/link.txt").c_str()), 0);
  ASSERT_EQ(symlink((rootDir + "/secret2").c_str(), (ownerDir + "/.planted.txt.$$$restoring$$$").c_str()), 0);

  OrvaneManager::SetServiceOwner(owner);
  StartDisk();
  if (!HasFatalFailure()) {
    Put("/src/a.txt", "new a", 1400000000);
    RestoreFileList list;
    list.AddFile("/src/a.txt", (ownerDir + "/a.txt").c_str(), false, false, 0, true, 0);
    list.AddFile("/src/a.txt", (ownerDir + "/sub/c.txt").c_str(), false, false, 0, true, 0);
    list.AddFile("/src/a.txt", (ownerDir + "/link.txt").c_str(), false, false, 0, true, 0);
    list.AddFile("/src/a.txt", (ownerDir + "/planted.txt").c_str(), false, false, 0, true, 0);
    list.AddFile("/src/a.txt", (rootDir + "/b.txt").c_str(), false, false, 0, true, 0);
    EXPECT_EQ(Restore(list), 0);

    struct stat info {};
    for (const char* name : {"/a.txt", "/sub", "/sub/c.txt", "/link.txt", "/planted.txt"}) {
      ASSERT_EQ(lstat((ownerDir + name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_uid, owner) << name << " does not belong to the served account";
      EXPECT_FALSE(S_ISLNK(info.st_mode)) << name;
    }
    EXPECT_EQ(testenv::ReadWholeFile(ownerDir + "/link.txt"), "new a");
    EXPECT_EQ(testenv::ReadWholeFile(rootDir + "/secret"), "secret");
    EXPECT_EQ(testenv::ReadWholeFile(rootDir + "/secret2"), "secret2");
    EXPECT_NE(access((rootDir + "/b.txt").c_str(), F_OK), 0) << "root wrote where the account may not";
    EXPECT_EQ(testenv::RunCommand("find " + ShellQuote(root) + " -name '*$$$restoring$$$'").output, "");
  }
  OrvaneManager::SetServiceOwner(static_cast<uid_t>(-1));
  testenv::RunCommand("rm -rf " + ShellQuote(root));
}

}  // namespace

// Reading as another account: what port::AccountCanRead answers for nobody
// matches what nobody can really open, and the process's own account and
// unknown accounts get what they must.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/Users.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::TempDir;

void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // past the umask
}

// Opens a folder for listing or a file for reading: the reference answer.
bool Opens(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    ::closedir(dir);
    // Entering it is part of reading what is inside (this runs in a child
    // of its own, whose working folder may change).
    return ::chdir(path.c_str()) == 0;
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Lists a folder or reads a file without leaving anything open.
bool CanList(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir != nullptr) ::closedir(dir);
  return dir != nullptr;
}
bool CanRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class AccountAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "taking on another account needs root";
    // The test root is private; open the way down to this test's folder.
    ::chmod(testenv::TestRoot().c_str(), 0755);
    ::chmod(tmp_.path().c_str(), 0755);
    const std::string b = tmp_.path();
    MakeDir(b + "/open", 0755);
    MakeDir(b + "/private", 0700);
    MakeDir(b + "/private/inner", 0755);
    MakeDir(b + "/listonly", 0744);  // readable but not enterable by others
    MakeDir(b + "/enteronly", 0711);
    MakeDir(b + "/group", 0750);
    ASSERT_EQ(::chown((b + "/group").c_str(), 0, 65534), 0);  // nogroup
    testenv::WriteWholeFile(b + "/open/public.txt", "x");
    testenv::WriteWholeFile(b + "/open/secret.txt", "x");
    ASSERT_EQ(::chmod((b + "/open/secret.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((b + "/open/public.txt").c_str(), 0644), 0);
    paths_ = {b + "/open", b + "/private", b + "/private/inner", b + "/listonly", b + "/enteronly",
              b + "/group", b + "/open/public.txt", b + "/open/secret.txt", b + "/missing"};
  }
  void TearDown() override { ::chmod(testenv::TestRoot().c_str(), 0700); }

  TempDir tmp_;
  std::vector<std::string> paths_;
};

TEST_F(AccountAccess, NobodyReadsWhatNobodyCanOpen) {
  port::UserAccount nobody;
  ASSERT_TRUE(port::FindUserByName("nobody", nobody));
  const std::vector<bool> answers = port::AccountCanRead(nobody, paths_);
  ASSERT_EQ(answers.size(), paths_.size());
  // The same through the account's SID.
  EXPECT_EQ(CanUserReadPaths("S-1-22-1-65534", paths_), answers);

  // The reference: the same paths opened by a process that is nobody
  // (which closes the test root again when it is done).
  const std::vector<std::string> paths = paths_;
  for (size_t i = 0; i < paths.size(); ++i) {
    const int opened = testenv::AsNobody([&] { return Opens(paths[i]) ? 1 : 0; });
    ASSERT_GE(opened, 0);
    EXPECT_EQ(answers[i], opened == 1) << paths[i];
  }
  // And what the folders are there for.
  const std::vector<bool> expected = {true, false, false, false, false, true, true, false, false};
  EXPECT_EQ(answers, expected);
}

TEST_F(AccountAccess, OwnAccountReadsAllThatExistsAndNoAccountReadsNothing) {
  port::UserAccount self;
  ASSERT_TRUE(port::FindUserById(::geteuid(), self));
  const std::vector<bool> own = port::AccountCanRead(self, paths_);
  for (size_t i = 0; i < paths_.size(); ++i) EXPECT_EQ(own[i], paths_[i].find("missing") == std::string::npos) << paths_[i];
  for (const char* sid : {"", "S-1-22-2-0", "S-1-5-21-1", "S-1-22-1-4000000000"})
    EXPECT_EQ(CanUserReadPaths(sid, paths_), std::vector<bool>(paths_.size(), false)) << sid;
  EXPECT_TRUE(port::AccountCanRead(self, {}).empty());
}

TEST_F(AccountAccess, OneThreadOpensFilesAsAnotherAccountWhileTheOthersKeepTheirRights) {
  port::UserAccount nobody;
  ASSERT_TRUE(port::FindUserByName("nobody", nobody));
  const std::string open = paths_[0], closed = paths_[1], secret = paths_[7];
  std::atomic<int> phase{0};
  bool asNobody[3] = {};
  bool afterwards[3] = {};
  bool began = false, ended = false, again = false;
  std::thread worker([&] {
    began = port::BeginFileAccessAs(nobody);
    asNobody[0] = CanList(open);
    asNobody[1] = CanList(closed);
    asNobody[2] = CanRead(secret);
    // A second begin while the first is in force is refused.
    again = port::BeginFileAccessAs(nobody);
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    ended = port::EndFileAccessAs();
    afterwards[0] = CanList(open);
    afterwards[1] = CanList(closed);
    afterwards[2] = CanRead(secret);
  });
  while (phase.load() != 1) std::this_thread::yield();
  // Meanwhile this thread is still root.
  EXPECT_TRUE(CanList(closed));
  EXPECT_TRUE(CanRead(secret));
  phase = 2;
  worker.join();
  EXPECT_TRUE(began);
  EXPECT_FALSE(again);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(asNobody[0]);
  EXPECT_FALSE(asNobody[1]);
  EXPECT_FALSE(asNobody[2]);
  EXPECT_TRUE(afterwards[0] && afterwards[1] && afterwards[2]) << "the thread's own rights come back";
  EXPECT_TRUE(port::EndFileAccessAs()) << "nothing to give back";
}

// Work for an account reaches the program's own files in its middle
// (ScopedOwnFileAccess) and goes on as the account after it; a step for the
// account the thread acts for already changes nothing and ends nothing,
// while a step for another account is refused.
TEST_F(AccountAccess, WorkForAnAccountReachesTheProgramsOwnFilesInItsMiddle) {
  const std::string closed = paths_[1], secret = paths_[7];
  struct Seen {
    bool began = false, asAccount = true;
    bool ownReads = false, innerBegan = false, innerReads = true, ownAfterInner = false;
    bool accountAgain = true, sameBegan = false, sameReads = true, afterSame = true;
    bool otherRefused = false, afterAll = false, ownWithoutAccount = false;
  } seen;
  std::thread worker([&] {
    {
      ScopedOwnFileAccess own;
      seen.ownWithoutAccount = CanRead(secret);
    }
    {
      ScopedUserFileAccess account("S-1-22-1-65534");
      seen.began = !account.Refused();
      seen.asAccount = CanRead(secret);
      {
        ScopedOwnFileAccess own;
        seen.ownReads = CanRead(secret) && CanList(closed);
        {
          ScopedUserFileAccess inner("S-1-22-1-65534");
          seen.innerBegan = !inner.Refused();
          seen.innerReads = CanRead(secret);
        }
        seen.ownAfterInner = CanRead(secret);
      }
      seen.accountAgain = CanRead(secret);
      {
        ScopedUserFileAccess same("S-1-22-1-65534");
        seen.sameBegan = !same.Refused();
        seen.sameReads = CanRead(secret);
      }
      seen.afterSame = CanRead(secret);
      ScopedUserFileAccess other("S-1-22-1-1");
      seen.otherRefused = other.Refused();
    }
    seen.afterAll = CanRead(secret) && CanList(closed);
  });
  worker.join();
  EXPECT_TRUE(seen.ownWithoutAccount) << "nothing changes on a thread that acts for no one";
  EXPECT_TRUE(seen.began);
  EXPECT_FALSE(seen.asAccount);
  EXPECT_TRUE(seen.ownReads) << "the program's own rights in the middle";
  EXPECT_TRUE(seen.innerBegan);
  EXPECT_FALSE(seen.innerReads) << "acting for the account again inside";
  EXPECT_TRUE(seen.ownAfterInner) << "and back to the program's own after it";
  EXPECT_FALSE(seen.accountAgain) << "the account's rights come back";
  EXPECT_TRUE(seen.sameBegan);
  EXPECT_FALSE(seen.sameReads);
  EXPECT_FALSE(seen.afterSame) << "a step for the same account does not end the work for it";
  EXPECT_TRUE(seen.otherRefused);
  EXPECT_TRUE(seen.afterAll);
}

// The account a root service serves is the one its work for the owner
// takes on; none, and root itself, leave the program's own rights.
TEST_F(AccountAccess, TheServedAccountIsActedForOnlyWhenItIsAnotherThanRoot) {
  const struct {
    uint32 uid;
    const char* sid;
  } kCases[] = {{static_cast<uint32>(-1), ""}, {0, ""}, {65534, "S-1-22-1-65534"}, {1000, "S-1-22-1-1000"}};
  for (const auto& c : kCases) {
    SetServedAccount(c.uid);
    EXPECT_STREQ(static_cast<const char*>(GetServedAccountSID()), c.sid) << c.uid;
  }
  SetServedAccount(static_cast<uint32>(-1));
}

}  // namespace

// The common folders of a user as the selection dialog offers them: read
// from a home folder of our own with its user-dirs.dirs, cut to what the
// reading user may open (checked as nobody), nested folders thinned out,
// the rule for offering other users, and the mounted drives.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/selection/CommonFolderInfo.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ScopedEnv;
using testenv::TempDir;
using testenv::WriteWholeFile;

void MakeDirs(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(testenv::RunCommand("mkdir -p " + testenv::ShellQuote(path)).exitCode, 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> Describe(const CommonFolderList& list, const std::string& home) {
  std::vector<std::string> out;
  for (int i = 0; i < list.GetCount(); ++i) {
    const CommonFolderInfo* e = list.GetAt(i);
    std::string path(static_cast<const char*>(e->path));
    if (path.compare(0, home.size(), home) == 0) path = "~" + path.substr(home.size());
    out.push_back(std::string(static_cast<const char*>(e->displayName)) + "=" + path + ":" +
                  std::to_string(e->ftype));
  }
  return out;
}

// This process's own account with a home folder of the test's own.
class FakeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    elsewhere_ = tmp_.path() + "/elsewhere/pics";
    MakeDirs(home_);
    MakeDirs(home_ + "/.config");
    MakeDirs(home_ + "/Schreibtisch");
    MakeDirs(home_ + "/My Docs/Music");
    MakeDirs(home_ + "/.local/share/fonts");
    MakeDirs(home_ + "/.mozilla/firefox");
    MakeDirs(home_ + "/.thunderbird");
    MakeDirs(elsewhere_, 0700);
    WriteWholeFile(home_ + "/.config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n"
                   "XDG_PICTURES_DIR=\"" + elsewhere_ + "\"\n"
                   "XDG_MUSIC_DIR=\"$HOME/My Docs/Music\"\n"
                   // Disabled, and not at its usual place either: no entry.
                   "XDG_VIDEOS_DIR=\"$HOME/\"\n");
    env_.emplace_back(new ScopedEnv("HOME", home_));
    env_.emplace_back(new ScopedEnv("XDG_CONFIG_HOME", home_ + "/.config"));
    env_.emplace_back(new ScopedEnv("XDG_DATA_HOME", home_ + "/.local/share"));
    self_ = GetCurrentUserSID();
    ASSERT_FALSE(self_.IsEmpty());
  }

  TempDir tmp_;
  std::string home_;
  std::string elsewhere_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  CStr self_;
};

TEST_F(FakeHome, TheUsersFoldersInOrderWhereItsSettingsPutThem) {
  std::unique_ptr<CommonFolderList> list(GetPlatformCommonFoldersList(self_));
  const std::vector<std::string> expected = {
      "Desktop=~/Schreibtisch:8",
      "Documents=~/My Docs:6",
      "Pictures=" + elsewhere_ + ":4",
      "Music=~/My Docs/Music:9",
      "Fonts=~/.local/share/fonts:10",
      "Firefox Settings=~/.mozilla/firefox:7",
      "Thunderbird=~/.thunderbird:5",
  };
  EXPECT_EQ(Describe(*list, home_), expected);

  RemoveNestedFolders(*list);
  const std::vector<std::string> thinned = {
      "Desktop=~/Schreibtisch:8",       "Documents=~/My Docs:6",
      "Pictures=" + elsewhere_ + ":4",  "Fonts=~/.local/share/fonts:10",
      "Firefox Settings=~/.mozilla/firefox:7", "Thunderbird=~/.thunderbird:5",
  };
  EXPECT_EQ(Describe(*list, home_), thinned) << "Music lies inside Documents";
}

TEST_F(FakeHome, AnotherReaderSeesOnlyWhatItMayOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as nobody needs root";
  ::chmod(testenv::TestRoot().c_str(), 0755);
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod((tmp_.path() + "/elsewhere").c_str(), 0755);
  ASSERT_EQ(::chmod((home_ + "/.thunderbird").c_str(), 0700), 0);

  std::unique_ptr<CommonFolderList> list(GetPlatformCommonFoldersList(self_, "S-1-22-1-65534"));
  const std::vector<std::string> expected = {
      "Desktop=~/Schreibtisch:8",   "Documents=~/My Docs:6",
      "Music=~/My Docs/Music:9",    "Fonts=~/.local/share/fonts:10",
      "Firefox Settings=~/.mozilla/firefox:7",
  };
  EXPECT_EQ(Describe(*list, home_), expected);

  // Whatever nobody is shown, nobody can really list.
  for (int i = 0; i < list->GetCount(); ++i) {
    const std::string path(static_cast<const char*>(list->GetAt(i)->path));
    EXPECT_EQ(testenv::AsNobody([&] { return ::access(path.c_str(), R_OK | X_OK) == 0 ? 0 : 1; }), 0) << path;
    ::chmod(testenv::TestRoot().c_str(), 0755);
  }

  // A home folder closed to others hides everything in it, and a reader that
  // names no account sees nothing.
  ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
  list.reset(GetPlatformCommonFoldersList(self_, "S-1-22-1-65534"));
  EXPECT_EQ(list->GetCount(), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  list.reset(GetPlatformCommonFoldersList(self_, ""));
  EXPECT_EQ(list->GetCount(), 0);
  ::chmod(testenv::TestRoot().c_str(), 0700);
}

TEST(CommonFolders, NestedFoldersGiveWayToTheFolderThatHoldsThem) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> kept;
  };
  const std::vector<Case> kCases = {
      {{"/h/Docs", "/h/Docs/Music", "/h/Pics"}, {"/h/Docs", "/h/Pics"}},
      {{"/h/Docs/Music", "/h/Docs"}, {"/h/Docs"}},
      {{"/h/a", "/h/ab", "/h/a b"}, {"/h/a", "/h/ab", "/h/a b"}},
      {{"/h/same", "/h/x", "/h/same"}, {"/h/x", "/h/same"}},  // of two equal paths the first goes
      {{"/h", "/h/a/b/c", "/h/d"}, {"/h"}},
      {{}, {}},
  };
  for (const Case& c : kCases) {
    CommonFolderList list;
    for (const std::string& p : c.paths) list.Add(new CommonFolderInfo(p.c_str(), "n", kFolderPlain));
    RemoveNestedFolders(list);
    std::vector<std::string> kept;
    for (int i = 0; i < list.GetCount(); ++i) kept.emplace_back(static_cast<const char*>(list.GetAt(i)->path));
    EXPECT_EQ(kept, c.kept);
  }
  const CommonFolderInfo joined("/home/u", ".mozilla/firefox", "Firefox Settings", kFolderFirefox);
  EXPECT_STREQ(joined.path, "/home/u/.mozilla/firefox");
}

TEST(CommonFolders, OtherUsersNeedTwoFoldersBesidesFonts) {
  TempDir tmp;
  for (const char* d : {"/Docs", "/Music", "/Fonts", "/fonts"}) MakeDirs(tmp.path() + d);
  struct Case {
    std::vector<const char*> folders;
    bool enough;
  };
  const std::vector<Case> kCases = {
      {{"/Docs", "/Music"}, true},
      {{"/Docs", "/Fonts"}, false},
      {{"/Docs", "/fonts", "/Fonts"}, false},
      {{"/Docs", "/gone"}, false},
      {{}, false},
  };
  for (const Case& c : kCases) {
    CommonFolderList list;
    for (const char* f : c.folders) list.Add(new CommonFolderInfo((tmp.path() + f).c_str(), "n", kFolderPlain));
    EXPECT_EQ(HasEnoughUserFolders(list), c.enough) << c.folders.size();
  }
  // A user the service cannot name reads nothing of anyone else's.
  EXPECT_FALSE(CanShowOtherUsers(""));
}

TEST(CommonFolders, DrivesAreTheMountedFileSystemsTheReaderMayOpen) {
  std::unique_ptr<CommonFolderList> drives(GetPlatformDrivesList(GetCurrentUserSID()));
  bool root = false;
  for (int i = 0; i < drives->GetCount(); ++i) {
    EXPECT_EQ(drives->GetAt(i)->ftype, kFolderDrive);
    root = root || drives->GetAt(i)->path.Equals("/");
  }
  EXPECT_TRUE(root);
  drives.reset(GetPlatformDrivesList(""));
  EXPECT_EQ(drives->GetCount(), 0);
  // No public folders here.
  std::unique_ptr<CommonFolderList> shared(GetPlatformPublicFoldersList(GetCurrentUserSID()));
  EXPECT_EQ(shared->GetCount(), 0);
}

// An online disk of this program mounted by another service (another
// user's) is no drive to back up; other FUSE file systems are.
TEST(CommonFolders, OnlineDisksOfAnyServiceAreNoDrives) {
  testenv::TempDir tmp;
  const std::string m = tmp.path();
  for (const char* dir : {"/mine", "/theirs", "/sshfs", "/data"}) ASSERT_EQ(::mkdir((m + dir).c_str(), 0755), 0);
  const std::string text =
      "60 28 0:50 / " + m + "/theirs rw - fuse.orvane orvane rw,user_id=1001\n"
      "61 28 0:51 / " + m + "/mine rw - fuse.orvane orvane rw,user_id=0\n"
      "62 28 0:52 / " + m + "/sshfs rw - fuse.sshfs ann@host:/ rw\n"
      "63 28 8:1 / " + m + "/data rw - ext4 /dev/sda1 rw\n";
  std::unique_ptr<CommonFolderList> drives(
      GetPlatformDrivesListFrom(port::ListMountedVolumesFrom(text, m + "/labels"), GetCurrentUserSID()));
  std::vector<std::string> paths;
  for (int i = 0; i < drives->GetCount(); ++i) paths.emplace_back(static_cast<const char*>(drives->GetAt(i)->path));
  EXPECT_EQ(paths, (std::vector<std::string>{m + "/sshfs", m + "/data"}));
}

}  // namespace

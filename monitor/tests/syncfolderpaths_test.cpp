// Which deletions the monitor takes from the service: only entries strictly
// inside a sync folder once links and ".." in their folder are resolved.
#include "monitor/app/SyncFolderPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/tests/support/TestEnv.h"

namespace {

TEST(SyncFolderPathsTest, OnlyEntriesInsideASyncFolderAreTaken) {
  testenv::TempDir dir;
  const std::string sync = dir.file("sync");
  const std::string other = dir.file("other");
  ASSERT_EQ(mkdir(sync.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((sync + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  testenv::WriteWholeFile(other + "/secret.txt", "x");
  testenv::WriteWholeFile(sync + "/a.txt", "x");
  // A folder link inside the sync folder that leads out of it, and a file
  // link that stays a link.
  ASSERT_EQ(symlink(other.c_str(), (sync + "/escape").c_str()), 0);
  ASSERT_EQ(symlink((other + "/secret.txt").c_str(), (sync + "/link.txt").c_str()), 0);
  // The sync folder named through a link is the same folder.
  ASSERT_EQ(symlink(sync.c_str(), dir.file("sync-link").c_str()), 0);

  struct Case {
    std::string path;
    std::string expected;  // "" refused
  };
  const Case kCases[] = {
      {sync + "/a.txt", sync + "/a.txt"},
      {sync + "/sub", sync + "/sub"},
      {sync + "/sub/", sync + "/sub"},
      {sync + "/link.txt", sync + "/link.txt"},
      {dir.file("sync-link") + "/a.txt", sync + "/a.txt"},
      {other + "/secret.txt", ""},
      {sync + "/escape/secret.txt", ""},
      {sync + "/../other/secret.txt", ""},
      {sync + "/sub/../../other/secret.txt", ""},
      {sync, ""},
      {sync + "/..", ""},
      {"relative/a.txt", ""},
      {sync + "/missing/a.txt", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolveInsideSyncFolder(c.path, {dir.file("elsewhere"), sync}), c.expected) << c.path;
  }
  EXPECT_EQ(ResolveInsideSyncFolder(sync + "/a.txt", {}), "");
}

}  // namespace

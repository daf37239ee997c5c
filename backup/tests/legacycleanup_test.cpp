// The legacy backup's clean-up against a Compatible disk on the local
// object store: what a local deletion removes remotely (archived first),
// and what must stay: folders whose names merely start alike, the version
// archive, another legacy job's files, and everything below a folder the
// search could not read (too deep to list, or closed to the user the walk
// runs as), and all of a folder whose remote listing failed. Also the
// clean-up of a given list.
#include "backup/jobs/LegacyBackupJob.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/tests/support/LegacyBackupTestSupport.h"

namespace {

using namespace legacybackuptest;

constexpr uid_t kNobodyId = 65534;

TEST_F(LegacyBackupTest, CleanupArchivesAndRemovesWhatWasDeletedLocallyAndNothingElse) {
  job->autoCleanup.SetValue(true);
  Local("keep.txt", "keep");
  Local("gone.txt", "gone");
  Local("old/inside.txt", "old folder");
  ASSERT_EQ(RunBackup().result, "COMPLETE");
  // Written by another program: the run did not store it, the local side
  // does not have it.
  ASSERT_EQ(site().Put("backup/stranger.txt", "x"), "");
  client->disk().ClearDirectoryCache();

  std::filesystem::remove(local.file("gone.txt"));
  std::filesystem::remove_all(local.file("old"));
  RunLine run = RunBackup();
  EXPECT_EQ(run.result, "COMPLETE");
  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{"backup/keep.txt"}));
  EXPECT_TRUE(HasArchivedCopy("backup/", "gone.txt"));
  EXPECT_TRUE(HasArchivedCopy("backup/old/", "inside.txt"));
  EXPECT_TRUE(HasArchivedCopy("backup/", "stranger.txt"));
}

TEST_F(LegacyBackupTest, ASearchListsOnlyWhatIsGoneAndNeverTheArchiveOrAnotherJobsFiles) {
  // The root as base path: local files in /bc and /backup/bc; remotely also
  // /backup/b (a folder whose name merely starts the same), the archive at
  // the root, and /backup/other, which another legacy job of the disk keeps.
  Local("bc/file.txt", "bc");
  ASSERT_EQ(site().Put("backup/b/x.txt", "b"), "");
  ASSERT_EQ(site().Put("backup/bc/extra.txt", "e"), "");
  ASSERT_EQ(site().Put("backup/other/kept.txt", "o"), "");
  ASSERT_EQ(site().Put("~VersionArchive/backup/ARCHIVE0000000001-x.txt", "v"), "");
  testenv::TempDir otherFolder;
  AddJob(client->config, "/backup/other/", otherFolder.path());
  client->config.archivePath.SetValue("/~VersionArchive");
  job->backupDirectories.GetFirst()->basePath.SetValue("/");
  Local("backup/bc/file.txt", "bc");

  RecordingSink sink;
  ASSERT_TRUE(Job().StartThreadedBackupSearch(&sink, 77));
  WaitUntilDone(Job());
  ASSERT_NE(sink.deleted, nullptr);
  EXPECT_EQ(sink.parameter, 77);
  std::vector<std::string> deleted = sink.DeletedPaths();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"/backup/b/", "/backup/bc/extra.txt"}));
  const std::map<std::string, int> statuses = sink.Statuses();
  EXPECT_EQ(statuses.at("/bc/file.txt"), 2);
  EXPECT_EQ(statuses.at("/backup/bc/file.txt"), 2);
  EXPECT_EQ(Objects("backup/b/"), (std::vector<std::string>{"backup/b/x.txt"})) << "a search deletes nothing";
}

TEST_F(LegacyBackupTest, ABackupFolderThatIsNotThereKeepsEverythingItBackedUp) {
  job->autoCleanup.SetValue(true);
  Local("a.txt", "alpha");
  Local("sub/b.txt", "beta");
  ASSERT_EQ(RunBackup().result, "COMPLETE");
  // An unplugged drive: the folder is gone, not empty.
  std::filesystem::rename(local.path(), local.path() + "-away");
  const RunLine run = RunBackup();
  std::filesystem::rename(local.path() + "-away", local.path());
  EXPECT_EQ(run.newFiles, 0);
  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{"backup/a.txt", "backup/sub/b.txt"}));
  EXPECT_TRUE(Objects("~VersionArchive/").empty());
}

TEST_F(LegacyBackupTest, AFolderTooDeepToListKeepsItsRemoteCopies) {
  job->autoCleanup.SetValue(true);
  // A backup folder deep in the local tree, backed up to a short base path:
  // the walk meets a folder too deep to list while the remote paths below
  // it still fit the disk.
  std::string folder = local.path();
  for (int level = 0; level < 3; ++level) folder += "/" + std::string(149, static_cast<char>('p' + level));
  job->backupDirectories.GetFirst()->directoryName.SetValue(folder.c_str());
  std::string relative;
  while (folder.size() + relative.size() < 1150) {
    relative += "/" + std::string(149, static_cast<char>('a' + relative.size() / 150));
  }
  std::filesystem::create_directories(folder + relative);
  testenv::WriteWholeFile(folder + relative + "/lost.txt", "x");
  testenv::WriteWholeFile(folder + "/top.txt", "t");
  const std::string lost = "backup" + relative + "/lost.txt";
  ASSERT_EQ(site().Put(lost, "copy made earlier"), "");
  ASSERT_EQ(site().Put("backup/gone.txt", "g"), "");

  RunLine run = RunBackup();
  EXPECT_EQ(run.result, "COMPLETE");
  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{lost, "backup/top.txt"}))
      << "only what the walk saw as gone may go";
}

TEST_F(LegacyBackupTest, AFolderNobodyCanReadKeepsItsRemoteCopies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the walk as another user";
  Local("keep.txt", "keep");
  Local("gone.txt", "gone");
  Local("locked/secret.txt", "secret");
  Local("locked/sub/deeper.txt", "deeper");
  ASSERT_EQ(RunBackup().result, "COMPLETE");
  std::filesystem::remove(local.file("gone.txt"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local.path())) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  ::chmod(local.path().c_str(), 0755);
  ASSERT_EQ(::chmod(local.file("locked").c_str(), 0), 0);

  // The second run walks as nobody in a child process with a disk of its
  // own, made as root and then handed to nobody. This process's disk goes
  // first, so no thread of it holds a lock the child would inherit held.
  legacyJob.reset();
  client.reset();
  const std::string root = testenv::TestRoot();
  ::chmod(root.c_str(), 0755);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      std::unique_ptr<compattest::CompatClient> child = MakeClient();
      BackupJobConfig* config = AddJob(child->config, "/backup/", local.path());
      config->autoCleanup.SetValue(true);
      const std::string cache = child->cacheRoot.path();
      for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
        if (::chown(entry.path().c_str(), kNobodyId, kNobodyId) != 0) _exit(90);
      }
      if (::chown(cache.c_str(), kNobodyId, kNobodyId) != 0) _exit(91);
      if (setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0) _exit(92);
      LegacyBackupJob backup(&child->disk(), config);
      if (!backup.StartThreadedBackup()) _exit(93);
      for (int i = 0; i < 60000 && backup.IsActive(); ++i) port::SleepMilliseconds(1);
      if (backup.IsActive()) _exit(94);
    }
    _exit(code);
  }
  int status = 0;
  const bool ended = testenv::WaitForChild(pid, 60, &status);
  ::chmod(root.c_str(), 0700);
  ::chmod(local.file("locked").c_str(), 0755);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{"backup/keep.txt", "backup/locked/secret.txt",
                                                          "backup/locked/sub/deeper.txt"}));
  EXPECT_TRUE(HasArchivedCopy("backup/", "gone.txt"));
}

TEST_F(LegacyBackupTest, AFolderThatCannotBeListedIsLeftAsItIsWithOneError) {
  job->autoCleanup.SetValue(true);
  Local("a.txt", "alpha");
  Local("b.txt", "beta");
  ASSERT_EQ(RunBackup().result, "COMPLETE");

  // The store now refuses the disk; what the remote side holds is unknown.
  client->config.retryCount.SetValue(0);
  client->disk().GetStorage().SetKeys("wrong-key", "wrong-secret");
  client->disk().ClearDirectoryCache();
  std::filesystem::remove(local.file("a.txt"));
  Local("b.txt", "beta, changed");
  Local("c.txt", "new");
  const RunLine run = RunBackup();
  EXPECT_EQ(run.result, "COMPLETE WITH ERRORS");
  EXPECT_EQ(run.errors, 1);
  EXPECT_EQ(run.newFiles, 0);
  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{"backup/a.txt", "backup/b.txt"}));
  EXPECT_EQ(S3Get("backup/b.txt"), "beta");
}

TEST_F(LegacyBackupTest, ACleanupOfAGivenListDeletesItsEntriesAndCountsThemDone) {
  ASSERT_EQ(site().Put("backup/a.txt", "a"), "");
  ASSERT_EQ(site().Put("backup/dir/b.txt", "b"), "");
  ASSERT_EQ(site().Put("backup/stays.txt", "s"), "");
  auto* list = new DeletedFileList(1, 2);
  list->AddFile("/backup/a.txt", false);
  list->AddFile("/backup/dir", true);
  list->AddFile("/backup/never-there.txt", false);
  ASSERT_TRUE(Job().StartThreadedCleanup(list));
  WaitUntilDone(Job());
  const RunLine run = LastRun();
  EXPECT_EQ(run.result, "CLEANUP COMPLETE");
  EXPECT_EQ(run.totalFiles, 3) << "a missing entry counts as done";
  EXPECT_EQ(run.errors, 0);
  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{"backup/stays.txt"}));
  EXPECT_TRUE(HasArchivedCopy("backup/", "a.txt"));
  EXPECT_TRUE(HasArchivedCopy("backup/dir/", "b.txt"));
}

}  // namespace

// The legacy file-by-file backup against a Compatible disk on the local
// object store: what a run uploads (read back byte for byte by s3cmd), what
// a second run leaves alone and what it sends again, the clean-up of files
// deleted locally (archived first) and what it must keep (folders the
// search could not read, another job's files), cancelling, and a remote
// path too long for the disk. The runs' outcomes are read from the real
// backup history that the run writes.
#include "backup/jobs/LegacyBackupJob.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/jobs/BackupJobEvents.h"
#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/FileVersionArchive.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Threads.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using namespace LegacyBackupSyncUtilities;

constexpr uid_t kNobody = 65534;

// The online test of every job in this binary: online, and, when asked,
// the cancel of a job at its n-th look during the upload phase.
std::atomic<LegacyBackupJob*> g_cancelJob{nullptr};
std::atomic<int> g_uploadChecksBeforeCancel{0};

bool TestOnline() {
  LegacyBackupJob* job = g_cancelJob.load();
  if (job != nullptr && job->GetActivity() == LegacyBackupJob::kActivityBackup &&
      g_uploadChecksBeforeCancel.fetch_sub(1) == 1) {
    job->CancelActiveOperation();
  }
  return true;
}

// What the backup history says of one run.
struct RunLine {
  std::string result;
  int totalFiles = -1;
  int newFiles = -1;
  int64 newBytes = -1;
  int errors = -1;
};

// Collects the result of a search run.
class RecordingSink : public BackupJobEvents {
 public:
  ~RecordingSink() override {
    delete found;
    delete deleted;
  }
  void backupFileList(BackupThreadSearchData* foundList, DeletedFileList* deletedList, int, int,
                      int32 notifyParameter) override {
    found = foundList;
    deleted = deletedList;
    parameter = notifyParameter;
  }
  std::vector<std::string> DeletedPaths() const {
    std::vector<std::string> paths;
    for (DeletedFileInfo* e = deleted->files.GetFirst(); e != nullptr; e = deleted->files.GetNext(e)) {
      paths.push_back(std::string(e->path) + (e->isDir ? "/" : ""));
    }
    return paths;
  }
  std::map<std::string, int> Statuses() const {
    std::map<std::string, int> statuses;
    for (BackupFile* f = found->fileList.GetFirst(); f != nullptr; f = found->fileList.GetNext(f)) {
      statuses[std::string(f->remotePath) + "/" + f->filename] = f->fileStatus;
    }
    return statuses;
  }

  BackupThreadSearchData* found = nullptr;
  DeletedFileList* deleted = nullptr;
  int32 parameter = 0;
};

void SetTimes(const std::string& path, int64 modified) {
  struct timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class LegacyBackupTest : public compattest::CompatSiteTest {
 protected:
  void SetUp() override {
    compattest::CompatSiteTest::SetUp();
    if (HasFatalFailure()) return;
    BackupJobBase::SetOnlineTest(TestOnline);
    g_cancelJob.store(nullptr);
    logger = std::make_unique<TamberLogger>(30);
    logger->SetLogDirectory(logs.path().c_str());
    client = MakeClient();
    client->disk().SetOperationLogger(logger.get());
    job = AddJob(*client, "/backup/", local.path());
  }

  void TearDown() override {
    legacyJob.reset();
    otherJob.reset();
    client.reset();
    compattest::CompatSiteTest::TearDown();
  }

  // Versions are archived for backup runs and other operations alike, a
  // failed step is tried once more.
  std::unique_ptr<compattest::CompatClient> MakeClient() {
    return Client([](GlobalConfig&, BucketConfig& bucket) {
      bucket.archiveFlag.SetValue(kArchiveForBackupRuns | kArchiveForOtherOperations);
      bucket.retryCount.SetValue(1);
    });
  }

  // A legacy job of the client's disk (owned by its configuration) that
  // backs up folder to basePath.
  static BackupJobConfig* AddJob(compattest::CompatClient& owner, const char* basePath, const std::string& folder) {
    auto* config = new BackupJobConfig();
    config->jobName.SetValue("files");
    config->backupJobType.SetValue(kBackupJobLegacy);
    auto* directory = new BackupDirectoryConfig();
    directory->directoryName.SetValue(folder.c_str());
    directory->basePath.SetValue(basePath);
    config->AddDirectory(directory);
    owner.config.AddBackupJob(config);
    return config;
  }

  LegacyBackupJob& Job() {
    if (legacyJob == nullptr) legacyJob = std::make_unique<LegacyBackupJob>(&client->disk(), job);
    return *legacyJob;
  }

  static void WaitUntilIdle(LegacyBackupJob& backup) {
    // A guard against a hung run, not a measure of speed.
    for (int i = 0; i < 60000 && backup.IsActive(); ++i) port::SleepMilliseconds(1);
    ASSERT_FALSE(backup.IsActive()) << "the run did not end";
  }

  // Runs a whole backup and returns its history line.
  RunLine RunBackup() {
    LegacyBackupJob& backup = Job();
    EXPECT_TRUE(backup.StartThreadedBackup());
    WaitUntilIdle(backup);
    return LastRun();
  }

  RunLine LastRun() {
    RunLine line;
    std::unique_ptr<BackupLogList> history(logger->LoadBackupLog());
    if (history == nullptr || history->GetTail() == nullptr) return line;
    _BackupLog* last = history->GetTail();
    line.result = last->result;
    line.totalFiles = last->totalFileCount;
    line.newFiles = last->backupFileCount;
    line.newBytes = last->backupFileSize;
    line.errors = last->errorCount;
    return line;
  }

  void Local(const std::string& relative, const std::string& data) {
    const std::string path = local.file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testenv::WriteWholeFile(path, data);
  }

  // The object names below a prefix, as s3cmd lists them.
  std::vector<std::string> Objects(const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& name : site().Names()) {
      // Folder placeholders ("a/b/") are the format's own.
      if (name.compare(0, prefix.size(), prefix) == 0 && name.back() != '/') names.push_back(name);
    }
    return names;
  }

  bool HasArchivedCopy(const std::string& folder, const std::string& name) {
    for (const std::string& object : Objects("~VersionArchive/" + folder)) {
      const size_t slash = object.rfind('/');
      const std::string leaf = object.substr(slash + 1);
      if (leaf.size() > name.size() && leaf.compare(0, 7, "ARCHIVE") == 0 &&
          leaf.compare(leaf.size() - name.size() - 1, std::string::npos, "-" + name) == 0) {
        return true;
      }
    }
    return false;
  }

  std::string S3Get(const std::string& object) {
    bool ok = false;
    std::string data = site().Get(object, &ok);
    EXPECT_TRUE(ok) << object << ": " << data;
    return data;
  }

  testenv::TempDir logs;
  testenv::TempDir local;
  std::unique_ptr<TamberLogger> logger;
  std::unique_ptr<compattest::CompatClient> client;
  BackupJobConfig* job = nullptr;
  std::unique_ptr<LegacyBackupJob> legacyJob;
  std::unique_ptr<LegacyBackupJob> otherJob;
};

TEST_F(LegacyBackupTest, RunsUploadNewAndChangedFilesOnlyAndS3ToolsReadTheSameBytes) {
  const std::string big(3 * 1048576 + 17, 'x');
  Local("a.txt", "alpha");
  Local("empty.dat", "");
  Local("sub/deep/b.bin", std::string("\0\x01\xff bytes", 9));
  Local("sub/big.bin", big);
  Local("Grüße/naïve file.txt", "unicode");
  Local("sub/report.doc.$$$restoring$$$", "a restore in progress");

  RunLine first = RunBackup();
  EXPECT_EQ(first.result, "COMPLETE");
  EXPECT_EQ(first.newFiles, 5);
  EXPECT_EQ(first.totalFiles, 5);
  EXPECT_EQ(first.newBytes, static_cast<int64>(5 + 9 + big.size() + 7));
  EXPECT_EQ(first.errors, 0);
  EXPECT_EQ(Objects("backup/"),
            (std::vector<std::string>{"backup/Grüße/naïve file.txt", "backup/a.txt", "backup/empty.dat",
                                      "backup/sub/big.bin", "backup/sub/deep/b.bin"}));
  EXPECT_EQ(S3Get("backup/a.txt"), "alpha");
  EXPECT_EQ(S3Get("backup/empty.dat"), "");
  EXPECT_EQ(S3Get("backup/sub/deep/b.bin"), std::string("\0\x01\xff bytes", 9));
  EXPECT_EQ(S3Get("backup/sub/big.bin"), big);
  EXPECT_EQ(S3Get("backup/Grüße/naïve file.txt"), "unicode");

  // Unchanged: nothing is sent, every file is counted.
  RunLine second = RunBackup();
  EXPECT_EQ(second.result, "COMPLETE");
  EXPECT_EQ(second.newFiles, 0);
  EXPECT_EQ(second.totalFiles, 5);

  // A new size, and the same size with a time after the stored copy's: both
  // are sent again. A time before it with the same size is not a change.
  Local("a.txt", "alpha, longer");
  Local("sub/deep/b.bin", "new bytes");
  SetTimes(local.file("sub/deep/b.bin"), GetCurrentUnixTime() + 86400);
  Local("empty.dat", "");
  SetTimes(local.file("empty.dat"), 1000000000);
  RunLine third = RunBackup();
  EXPECT_EQ(third.result, "COMPLETE");
  EXPECT_EQ(third.newFiles, 2);
  EXPECT_EQ(third.newBytes, 13 + 9);
  EXPECT_EQ(third.totalFiles, 5);
  EXPECT_EQ(S3Get("backup/a.txt"), "alpha, longer");
  EXPECT_EQ(S3Get("backup/sub/deep/b.bin"), "new bytes");
}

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
  AddJob(*client, "/backup/other/", otherFolder.path());
  client->config.archivePath.SetValue("/~VersionArchive");
  job->backupDirectories.GetFirst()->basePath.SetValue("/");
  Local("backup/bc/file.txt", "bc");

  RecordingSink sink;
  ASSERT_TRUE(Job().StartThreadedBackupSearch(&sink, 77));
  WaitUntilIdle(Job());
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
  // own, made as root and then handed to nobody.
  const std::string root = testenv::TestRoot();
  ::chmod(root.c_str(), 0755);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      std::unique_ptr<compattest::CompatClient> child = MakeClient();
      BackupJobConfig* config = AddJob(*child, "/backup/", local.path());
      config->autoCleanup.SetValue(true);
      const std::string cache = child->cacheRoot.path();
      for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
        if (::chown(entry.path().c_str(), kNobody, kNobody) != 0) _exit(90);
      }
      if (::chown(cache.c_str(), kNobody, kNobody) != 0) _exit(91);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(92);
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

TEST_F(LegacyBackupTest, ACancelStopsTheRunBeforeTheNextFileAndSkipsTheCleanup) {
  job->autoCleanup.SetValue(true);
  for (int i = 0; i < 6; ++i) Local("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  ASSERT_EQ(site().Put("backup/stale.txt", "s"), "");
  g_uploadChecksBeforeCancel.store(3);
  g_cancelJob.store(&Job());
  RunLine cancelled = RunBackup();
  g_cancelJob.store(nullptr);
  EXPECT_EQ(cancelled.result, "CANCELED");
  EXPECT_EQ(cancelled.newFiles, 2);
  EXPECT_EQ(cancelled.errors, 0);
  EXPECT_FALSE(Job().IsActive());
  EXPECT_EQ(Objects("backup/"), (std::vector<std::string>{"backup/f0.txt", "backup/f1.txt", "backup/stale.txt"}));

  // The next run finishes the work.
  RunLine next = RunBackup();
  EXPECT_EQ(next.result, "COMPLETE");
  EXPECT_EQ(next.newFiles, 4);
  EXPECT_EQ(Objects("backup/").size(), 6u);
}

TEST_F(LegacyBackupTest, ARemotePathTooLongIsRefusedForThatFileOnly) {
  // 1001 bytes of remote folder: a 9-byte name fits (1011 bytes); a 22-byte
  // one makes a path of 1024 bytes, which the store would still take (its
  // object name has 1023) but no listing of the folder could hold.
  const std::string base = "/" + std::string(1000, 'b') + "/";
  job->backupDirectories.GetFirst()->basePath.SetValue(base.c_str());
  Local("short.txt", "fits");
  const std::string longName = std::string(18, 'n') + ".txt";
  Local(longName, "too long");
  RunLine run = RunBackup();
  EXPECT_EQ(run.result, "COMPLETE WITH ERRORS");
  EXPECT_EQ(run.errors, 1);
  EXPECT_EQ(run.newFiles, 1);
  EXPECT_EQ(Objects(std::string(1000, 'b') + "/"), (std::vector<std::string>{std::string(1000, 'b') + "/short.txt"}));
  // The disk's folder still lists.
  EXPECT_EQ(client->List(base.substr(0, base.size() - 1)), (std::vector<std::string>{"short.txt"}));
}

TEST(LegacyBackupRules, TimesSizesAndNamesThatDecideWhatIsSent) {
  struct TimeCase {
    int64 difference;
    bool ignoreTimeZoneChanges;
    bool newer;
  };
  const TimeCase kTimes[] = {
      {3600, true, false},  {3601, true, true},     {-3600, true, false}, {13 * 3600, true, true},
      {12 * 3600, true, false}, {3600, false, true}, {0, false, false},   {-1, false, false},
  };
  for (const TimeCase& c : kTimes) {
    EXPECT_EQ(IsModifiedTimeNewer(1700000000 + c.difference, 1700000000, c.ignoreTimeZoneChanges), c.newer)
        << c.difference << " s, ignore " << c.ignoreTimeZoneChanges;
  }

  GlobalConfig global;
  global.cacheDirectory.SetValue("/var/cache/orvane/");
  struct FileCase {
    const char* folder;
    const char* name;
    int64 size;
    bool allowed;
    int status;  // afterwards
  };
  const FileCase kFiles[] = {
      {"/home/u", "a.txt", 5368709120LL, true, 1},
      {"/home/u", "a.txt", 5368709121LL, false, 4},
      {"/home/u", "report.doc.$$$restoring$$$", 1, false, 1},
      {"/home/u", "a.$$$restoring$$$.doc", 1, true, 1},
      {"/var/cache/orvane", "x.db", 1, false, 4},
      {"/var/cache/orvane/bucket", "cache.db", 1, true, 1},
  };
  for (const FileCase& c : kFiles) {
    BackupFile file{};
    file.localPath = c.folder;
    file.remotePath = "/r";
    file.filename = c.name;
    file.fileSize = c.size;
    file.fileStatus = 1;
    EXPECT_EQ(CheckHardExclusions(&file, &global), c.allowed) << c.folder << "/" << c.name;
    EXPECT_EQ(file.fileStatus, c.status) << c.folder << "/" << c.name;
  }

  struct PathCase {
    const char* a;
    const char* b;
    int limit;
    int order;
  };
  const PathCase kPaths[] = {
      {"/a/b", "/a/b/c", -1, -1}, {"/a/b", "/a-b", -1, -1},  {"/a//b/", "/a/b", -1, 0},
      {"/a/bc", "/a/b", -1, 1},   {"/a/b", "/a/bc", 4, 0},  {"", "/x", 0, 0},
      {"/x", "", -1, 1},
  };
  for (const PathCase& c : kPaths) {
    EXPECT_EQ(dircmpn(c.a, c.b, c.limit), c.order) << c.a << " vs " << c.b << " (" << c.limit << ")";
  }
}

}  // namespace

// The file-by-file restore from a real 2.0 disk in the local object store:
// existing targets kept or replaced, a cancel in the middle of a download,
// a restore killed at the moment a file replaces its target, and the
// downloads of a sync pass with their reports to the sync job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "backup/jobs/RestoreTask.h"
#include "config/IOVLogger.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryEntry.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/tests/support/TestEnv.h"

#ifndef ORVANE_RESTORE_DRIVER
#error "ORVANE_RESTORE_DRIVER names the restore driver program"
#endif

namespace {

using testenv::ShellQuote;

// Bytes that differ from file to file and from place to place.
std::string Content(const std::string& seed, size_t size) {
  std::string out(size, '\0');
  uint32 x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Whether the file at path holds exactly data (no dump of the bytes on
// failure: the contents are binary).
::testing::AssertionResult Holds(const std::string& path, const std::string& data) {
  const std::string now = testenv::ReadWholeFile(path);
  if (now == data) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " holds " << now.size() << " other bytes, not the " << data.size()
                                       << " expected";
}

int64 ModifiedTime(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64>(info.st_mtime) : -1;
}

// The names in folder (and below) that end in the restoring suffix.
std::string TempFilesIn(const std::string& folder) {
  return testenv::RunCommand("find " + ShellQuote(folder) + " -name " +
                             ShellQuote(std::string("*") + LegacyBackupSyncUtilities::kRestoringSuffix))
      .output;
}

class RestoreTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RestoreTask::SetOnlineTest([] { return true; });
    advtest::OpenSite(site_);
    if (HasFatalFailure()) return;
    client_ = std::make_unique<advtest::AdvClient>(*site_, "");
    logger_.SetLogDirectory((logs_.path() + "/").c_str());
    client_->disk().SetOperationLogger(&logger_);
  }
  void TearDown() override {
    RestoreTask::SetOnlineTest(nullptr);
    if (client_ != nullptr) client_->disk().SetOperationLogger(nullptr);
  }

  // A file on the disk with its modification time.
  void Put(const std::string& path, const std::string& data, int64 modifiedTime) {
    CStr attributes;
    attributes.SetAttributeInt64(kAttrModifiedTime, modifiedTime);
    advtest::ReportingFailures([&] {
      client_->disk().CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
      client_->Write(path, data, &attributes);
    });
  }

  // A background restore of list, waited for.
  void RunInBackground(RestoreTask& task, RestoreFileList* list) {
    ASSERT_TRUE(task.StartRestore(list));
    for (int i = 0; i < 6000 && task.IsActive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(task.IsActive()) << "the restore never ended";
  }

  // The newest line of the backup history.
  _BackupLog LastHistoryLine() {
    std::unique_ptr<BackupLogList> lines(logger_.LoadBackupLog());
    _BackupLog out;
    if (lines != nullptr && lines->GetTail() != nullptr) out = *lines->GetTail();
    if (lines != nullptr) lines->RemoveAll(true);
    return out;
  }

  std::string Target(const std::string& name) const { return target_.path() + "/" + name; }

  std::unique_ptr<advtest::AdvSite> site_;
  std::unique_ptr<advtest::AdvClient> client_;
  testenv::TempDir logs_;
  testenv::TempDir target_;
  TamberLogger logger_{TamberLogger::kNeverExpire};
};

// Option 4 leaves an existing target as it is (its bytes and time, and its
// size leaves the run's total); without it the target is replaced. A file
// the disk does not have leaves the old target and no temporary file.
TEST_F(RestoreTaskTest, ExistingTargetsAreKeptOrReplacedAsTheOptionsSay) {
  const std::string theirs = Content("theirs", 70000);
  const std::string fresh = Content("fresh", 1234);
  Put("/src/keep.txt", theirs, 1500000000);
  Put("/src/new.txt", fresh, 1500000100);
  struct Case {
    const char* what;
    int options;
    bool keeps;
  };
  const Case kCases[] = {{"option 4", kRestoreOptionDoNotOverwrite, true}, {"no options", 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testenv::WriteWholeFile(Target("keep.txt"), "mine");
    testenv::WriteWholeFile(Target("gone.txt"), "old");
    unlink(Target("new.txt").c_str());
    ASSERT_TRUE(SetFileModTimeUTF8(Target("keep.txt").c_str(), 12345));
    auto* list = new RestoreFileList();
    list->restoreOptions = c.options;
    list->AddFile("/src/keep.txt", Target("keep.txt").c_str(), false, false, 0, true, 0);
    list->AddFile("/src/new.txt", Target("new.txt").c_str(), false, false, 0, true, 0);
    list->AddFile("/src/gone.txt", Target("gone.txt").c_str(), false, false, 0, true, 0);
    RestoreTask task(&client_->disk());
    RunInBackground(task, list);

    EXPECT_TRUE(Holds(Target("keep.txt"), c.keeps ? "mine" : theirs));
    EXPECT_EQ(ModifiedTime(Target("keep.txt")), c.keeps ? 12345 : 1500000000);
    EXPECT_TRUE(Holds(Target("new.txt"), fresh));
    EXPECT_EQ(ModifiedTime(Target("new.txt")), 1500000100);
    EXPECT_EQ(testenv::ReadWholeFile(Target("gone.txt")), "old");
    EXPECT_EQ(TempFilesIn(target_.path()), "");
    EXPECT_EQ(task.GetMaxBytes(), static_cast<int64>(fresh.size() + (c.keeps ? 0 : theirs.size())));
    const _BackupLog line = LastHistoryLine();
    EXPECT_STREQ(line.result, "RESTORE COMPLETE");
    EXPECT_EQ(line.totalFileCount, c.keeps ? 1 : 2);
  }
}

// A cancel while a file downloads: its temporary file goes, no target
// appears, and the history says the restore was cancelled.
TEST_F(RestoreTaskTest, CancelDuringADownloadLeavesNoTempFile) {
  Put("/big/large.bin", Content("large", 64 << 20), 1500000000);
  auto* list = new RestoreFileList();
  list->AddFile("/big/large.bin", Target("large.bin").c_str(), false, false, 0, true, 0);
  list->AddFile("/big/large.bin", Target("later/copy.bin").c_str(), false, false, 0, true, 0);
  RestoreTask task(&client_->disk());
  ASSERT_TRUE(task.StartRestore(list));
  bool sawTemp = false;
  for (int i = 0; i < 60000 && task.IsActive() && !sawTemp; ++i) {
    sawTemp = access((target_.path() + "/.large.bin" + LegacyBackupSyncUtilities::kRestoringSuffix).c_str(), F_OK) == 0;
    if (!sawTemp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  task.CancelActiveOperation();
  task.Shutdown();
  ASSERT_TRUE(sawTemp) << "the download ended before the test saw it";
  EXPECT_FALSE(task.IsActive());
  EXPECT_EQ(TempFilesIn(target_.path()), "");
  EXPECT_NE(access(Target("large.bin").c_str(), F_OK), 0);
  EXPECT_NE(access(Target("later/copy.bin").c_str(), F_OK), 0) << "a file was finished after the cancel";
  EXPECT_STREQ(LastHistoryLine().result, "RESTORE CANCELED");
}

// The restore is killed the moment the n-th finished file is about to take
// its target's name: every target is then the old file or the new one,
// never missing, and a later run finishes the job and leaves no temporary
// file behind.
TEST_F(RestoreTaskTest, KilledRestoreLeavesEachTargetOldOrNew) {
  const int kFiles = 4;
  RestoreFileList list;
  std::vector<std::string> fresh;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    fresh.push_back(Content(name, 1000 + 30000 * static_cast<size_t>(i)));
    Put("/src/" + name, fresh.back(), 1500000000 + i);
    list.AddFile(("/src/" + name).c_str(), Target(name).c_str(), false, false, 0, true, 0);
  }
  CStr text;
  list.SerializeTo(text);
  testenv::TempDir work;
  testenv::WriteWholeFile(work.file("list.xml"), static_cast<const char*>(text));
  const std::string driver = std::string(ORVANE_RESTORE_DRIVER) + " --disk " + ShellQuote(site_->diskName()) +
                             " --list " + ShellQuote(work.file("list.xml"));

  for (int crashAt : {1, 3}) {
    SCOPED_TRACE(crashAt);
    for (int i = 0; i < kFiles; ++i) testenv::WriteWholeFile(Target("f" + std::to_string(i) + ".bin"), "old");
    const testenv::CommandResult killed =
        testenv::RunCommand(driver + " --crash-before-replace " + std::to_string(crashAt) + " 2>&1");
    EXPECT_NE(killed.exitCode, 0) << killed.output;
    EXPECT_EQ(killed.output.find("restored"), std::string::npos) << killed.output;
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      const std::string path = Target("f" + std::to_string(i) + ".bin");
      ASSERT_EQ(access(path.c_str(), F_OK), 0) << "a target went missing";
      const std::string now = testenv::ReadWholeFile(path);
      EXPECT_TRUE(now == "old" || now == fresh[static_cast<size_t>(i)]);
      // Files are restored in list order: those before the killed one are new.
      EXPECT_EQ(now == fresh[static_cast<size_t>(i)], i < crashAt - 1);
    }
  }
  const testenv::CommandResult again = testenv::RunCommand(driver + " 2>&1");
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output, "restored " + std::to_string(kFiles) + "\n");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(Holds(Target("f" + std::to_string(i) + ".bin"), fresh[static_cast<size_t>(i)]));
  }
  EXPECT_EQ(TempFilesIn(target_.path()), "") << "a killed run's temporary file outlived the next run";
}

// What a sync job hears of its downloads, in order.
class RecordingSyncJob : public RestoreSyncClient {
 public:
  void MarkFileVisited(const char* target) override { events.push_back(std::string("visited ") + target); }
  void RecordSyncedFile(const char* target, const char* remote, int64 time, int64 size) override {
    events.push_back(std::string("synced ") + target + " " + remote + " " + std::to_string(time) + " " +
                     std::to_string(size));
  }
  void MoveToConflictedPath(const char* target) override {
    events.push_back(std::string("conflict ") + target);
    rename(target, (std::string(target) + " - Conflict 1").c_str());
  }
  void FinishFileInProgress(const char* target) override { events.push_back(std::string("finished ") + target); }

  std::vector<std::string> events;
};

// Downloads of a sync pass run on the caller's thread with its progress
// record; each file is reported to its job; a name that would leave the
// target folder (from an online disk) writes nothing and is only reported
// as visited; no history line is written.
TEST_F(RestoreTaskTest, SyncDownloadsReportToTheirJobAndUnsafeNamesWriteNothing) {
  const std::string data = Content("sync", 5000);
  Put("/s/a.txt", data, 1600000000);
  Put("/s/b.txt", data, 1600000001);
  testenv::WriteWholeFile(Target("b.txt"), "local edit");
  const int64 linesBefore = [&] {
    std::unique_ptr<BackupLogList> lines(logger_.LoadBackupLog());
    const int64 count = lines != nullptr ? lines->GetCount() : 0;
    if (lines != nullptr) lines->RemoveAll(true);
    return count;
  }();

  RecordingSyncJob job;
  auto* list = new RestoreFileList();
  list->AddFile("/s/a.txt", Target("a.txt").c_str(), false, false, 0, true, 0, &job);
  list->AddFile("/s/b.txt", Target("b.txt").c_str(), false, false, 0, true, 0, &job, 1);
  list->AddFile("/s/..", Target("..").c_str(), false, false, 0, true, 0, &job);
  list->AddFile("/s/missing.txt", Target("missing.txt").c_str(), false, false, 0, true, 0, &job);
  RestoreTask task(&client_->disk());
  RestoreProgressObserver progress;
  task.RestoreFiles(list, &progress);

  EXPECT_FALSE(task.IsActive());
  EXPECT_TRUE(Holds(Target("a.txt"), data));
  EXPECT_TRUE(Holds(Target("b.txt"), data));
  EXPECT_EQ(testenv::ReadWholeFile(Target("b.txt - Conflict 1")), "local edit");
  EXPECT_EQ(progress.GetBytes(), 2 * static_cast<int64>(data.size()));
  const std::string dir = target_.path() + "/";
  EXPECT_EQ(job.events, (std::vector<std::string>{
                            "visited " + dir + "..",
                            "finished " + dir + "a.txt",
                            "synced " + dir + "a.txt /s/a.txt 1600000000 5000",
                            "conflict " + dir + "b.txt",
                            "finished " + dir + "b.txt",
                            "synced " + dir + "b.txt /s/b.txt 1600000001 5000",
                            "visited " + dir + "missing.txt",
                        }));
  EXPECT_EQ(testenv::RunCommand("ls -A " + ShellQuote(target_.path())).output, "a.txt\nb.txt\nb.txt - Conflict 1\n");
  EXPECT_EQ(TempFilesIn(target_.path() + "/.."), "") << "something was written above the target folder";
  std::unique_ptr<BackupLogList> lines(logger_.LoadBackupLog());
  EXPECT_EQ(lines != nullptr ? lines->GetCount() : 0, linesBefore) << "a sync download wrote a history line";
  if (lines != nullptr) lines->RemoveAll(true);
}

}  // namespace

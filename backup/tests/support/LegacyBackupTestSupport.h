// The world of the legacy backup tests: a Compatible disk on the local
// object store (s3cmd reads and writes its bucket), a real backup history
// and operation log in a folder of the test's own, a local folder to back
// up and a legacy job over it. The online test of the jobs is injected; it
// can also step in at the n-th look a run takes during its uploads (to
// cancel the run or move the job's clock), noting the job's report entry
// as it stood then.
#pragma once

#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/jobs/BackupJobEvents.h"
#include "backup/jobs/LegacyBackupJob.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/FileVersionArchive.h"
#include "disk/OperationReport.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "foundation/port/Threads.h"
#include "foundation/tests/support/TestEnv.h"

namespace legacybackuptest {

// What the hook does at its look.
enum class HookAction { kCancel, kAdvanceClock };

struct ReportSnapshot {
  int entries = 0;
  int opType = 0;
  int64 maxProgress = 0;
  int64 totalProgress = 0;
  int64 filesDone = 0;
  int64 filesTotal = 0;
};

// The hook's state; one test at a time sets it.
struct UploadHook {
  std::atomic<LegacyBackupJob*> job{nullptr};
  std::atomic<int> looksLeft{0};
  HookAction action = HookAction::kCancel;
  ReportSnapshot report;
  std::atomic<int64> now{0};  // the job clock while a test moves it
};

inline UploadHook& Hook() {
  static UploadHook hook;
  return hook;
}

inline int64 HookedNow() { return Hook().now.load(); }

inline bool HookedOnlineTest() {
  UploadHook& hook = Hook();
  LegacyBackupJob* job = hook.job.load();
  if (job == nullptr || job->GetActivity() != LegacyBackupJob::kActivityBackup || hook.looksLeft.fetch_sub(1) != 1) {
    return true;
  }
  OperationReport report;
  job->GetActiveOperationReport(report);
  hook.report.entries = report.GetCount();
  if (report.GetHead() != nullptr) {
    hook.report.opType = report.GetHead()->opType;
    hook.report.maxProgress = report.GetHead()->maxProgress;
    hook.report.totalProgress = report.GetHead()->totalProgress;
    hook.report.filesDone = report.GetHead()->filesDone;
    hook.report.filesTotal = report.GetHead()->filesTotal;
  }
  if (hook.action == HookAction::kCancel) {
    job->CancelActiveOperation();
  } else {
    hook.now.fetch_add(3600);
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

// Collects the result of a search run (and owns it).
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
  // The entries, folders with a trailing '/'.
  std::vector<std::string> DeletedPaths() const {
    std::vector<std::string> paths;
    for (DeletedFileInfo* e = deleted->files.GetFirst(); e != nullptr; e = deleted->files.GetNext(e)) {
      paths.push_back(std::string(e->path) + (e->isDir ? "/" : ""));
    }
    return paths;
  }
  // Remote path of each found file -> its status.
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

inline void SetModifiedTime(const std::string& path, int64 modified) {
  struct timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class LegacyBackupTest : public compattest::CompatSiteTest {
 protected:
  void SetUp() override {
    compattest::CompatSiteTest::SetUp();
    if (HasFatalFailure()) return;
    BackupJobBase::SetOnlineTest(HookedOnlineTest);
    Hook().job.store(nullptr);
    logger = std::make_unique<TamberLogger>(30);
    logger->SetLogDirectory(logs.path().c_str());
    client = MakeClient();
    client->disk().SetOperationLogger(logger.get());
    job = AddJob(client->config, "/backup/", local.path());
  }

  void TearDown() override {
    Hook().job.store(nullptr);
    legacyJob.reset();
    client.reset();
    BackupJobBase::SetTimeSource(nullptr);
    compattest::CompatSiteTest::TearDown();
  }

  // Versions are archived for backup runs and other operations alike; a
  // failed step is tried once more.
  std::unique_ptr<compattest::CompatClient> MakeClient() {
    return Client([](GlobalConfig&, BucketConfig& bucket) {
      bucket.archiveFlag.SetValue(kArchiveForBackupRuns | kArchiveForOtherOperations);
      bucket.retryCount.SetValue(1);
    });
  }

  // A legacy job of the disk of owner (which owns it) that backs up folder
  // to basePath.
  static BackupJobConfig* AddJob(BucketConfig& owner, const char* basePath, const std::string& folder) {
    auto* config = new BackupJobConfig();
    config->jobName.SetValue("files");
    config->backupJobType.SetValue(kBackupJobLegacy);
    auto* directory = new BackupDirectoryConfig();
    directory->directoryName.SetValue(folder.c_str());
    directory->basePath.SetValue(basePath);
    config->AddDirectory(directory);
    owner.AddBackupJob(config);
    return config;
  }

  LegacyBackupJob& Job() {
    if (legacyJob == nullptr) legacyJob = std::make_unique<LegacyBackupJob>(&client->disk(), job);
    return *legacyJob;
  }

  // Waits until the job is idle and has sent its report.
  static void WaitUntilDone(LegacyBackupJob& backup) {
    // A guard against a hung run, not a measure of speed.
    for (int i = 0; i < 60000 && (backup.IsActive() || backup.GetPendingReportCount() > 0); ++i) {
      port::SleepMilliseconds(1);
    }
    ASSERT_FALSE(backup.IsActive()) << "the run did not end";
  }

  // Runs a whole backup and returns its history line.
  RunLine RunBackup() { return RunBackup(Job()); }
  RunLine RunBackup(LegacyBackupJob& backup) {
    EXPECT_TRUE(backup.StartThreadedBackup());
    WaitUntilDone(backup);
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

  // Writes a file of the local folder, with the folders on its way.
  void Local(const std::string& relative, const std::string& data) {
    const std::string path = local.file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testenv::WriteWholeFile(path, data);
  }

  // The object names below a prefix, as s3cmd lists them, without the
  // format's folder placeholders ("a/b/").
  std::vector<std::string> Objects(const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& name : site().Names()) {
      if (name.compare(0, prefix.size(), prefix) == 0 && name.back() != '/') names.push_back(name);
    }
    return names;
  }

  // Whether the version archive holds a copy of name from folder ("a/b/").
  bool HasArchivedCopy(const std::string& folder, const std::string& name) {
    for (const std::string& object : Objects("~VersionArchive/" + folder)) {
      const std::string leaf = object.substr(object.rfind('/') + 1);
      if (leaf.size() > name.size() + 1 && leaf.compare(0, 7, "ARCHIVE") == 0 &&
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
};

}  // namespace legacybackuptest

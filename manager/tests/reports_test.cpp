// What the monitor sees of the service's work and what it can stop, on a
// real disk in the local store: running reads are listed and cancelled by
// their own id only, a cleared offline queue ends its waiting work unrun,
// the cache maintenance touches only the caches it names, and the newest
// backup run of the history is answered once per change of the history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/IOVLogger.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneAsync.h"
#include "disk/OrvaneBulk.h"
#include "disk/OperationTypes.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tasks/DeleteBucketTask.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "manager/tests/support/OwnAccountStore.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"

namespace {

using managertest::CallManager;
using managertest::ManagerTest;
using managertest::WaitUntil;

// A read of the disk that stops in its first piece until released; it
// runs on its own thread and keeps the failure code it ended with.
class HeldRead {
 public:
  HeldRead(OrvaneAPI& disk, const std::string& path) {
    thread_ = std::thread([this, &disk, path] {
      try {
        disk.ReadFile(path.c_str(), OnData, this, false, false, 0);
        code_ = 0;
      } catch (OVException& e) {
        code_ = e.GetCode();
      }
      done_ = true;
    });
  }
  ~HeldRead() {
    Release();
    thread_.join();
  }

  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // The read's end: 0 when it delivered everything, else its failure code.
  int Finish() {
    Release();
    thread_.join();
    thread_ = std::thread([] {});
    return code_;
  }

 private:
  static void OnData(const char*, int, const NetworkReadContext*, void* context) {
    HeldRead* self = static_cast<HeldRead*>(context);
    std::unique_lock<std::mutex> guard(self->lock_);
    self->held_ = true;
    self->changed_.notify_all();
    self->changed_.wait(guard, [self] { return self->released_; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::atomic<bool> done_{false};
  int code_ = -1;
  std::thread thread_;
};

// The entries of a report as (operation id, path).
std::vector<std::pair<int, std::string>> Entries(OperationReport& report) {
  std::vector<std::pair<int, std::string>> out;
  for (OperationReportEntry* e = report.GetFirst(); e != nullptr; e = report.GetNext(e)) out.emplace_back(e->operationID, e->path);
  return out;
}

int OperationIDOf(OperationReport& report, const std::string& path) {
  for (OperationReportEntry* e = report.GetFirst(); e != nullptr; e = report.GetNext(e)) {
    if (path == e->path) return e->operationID;
  }
  return 0;
}

// Bytes that do not compress (the disk compresses what it stores), the
// same for the same seed.
std::string Pattern(size_t size, char seed) {
  std::string text(size, 0);
  uint64 state = 0x9E3779B97F4A7C15ull ^ static_cast<uint64>(seed);
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text[i] = static_cast<char>(state >> 56);
  }
  return text;
}

class ReportsTest : public ManagerTest {};

TEST_F(ReportsTest, RunningReadsAreListedAndCancelledOnlyByTheirOwnID) {
  const int bucketID = Start();
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  OrvaneBulk& disk = *bucket->GetOnlineDisk();
  // Three pieces of the disk's reads: a cancel is seen at the next piece.
  for (const char* path : {"/kept.bin", "/cancelled.bin", "/all-a.bin", "/all-b.bin"}) {
    disktest::WriteText(disk, path, Pattern(3 * OrvaneBase::kCacheReadPieceSize, path[1]));
  }

  HeldRead kept(disk, "/kept.bin");
  HeldRead cancelled(disk, "/cancelled.bin");
  ASSERT_TRUE(kept.WaitUntilHeld());
  ASSERT_TRUE(cancelled.WaitUntilHeld());
  std::unique_ptr<OperationReport> report = manager_->GetActiveOperationReport(bucketID);
  const int keptID = OperationIDOf(*report, "/kept.bin");
  const int cancelledID = OperationIDOf(*report, "/cancelled.bin");
  ASSERT_NE(keptID, 0) << "the running read is listed";
  ASSERT_NE(cancelledID, 0);

  struct Case {
    const char* name;
    int bucketID;
    int operationID;
  };
  const Case kCases[] = {
      {"a disk that does not run", bucketID + 1000, keptID},
      {"the manager's own tasks", 0, keptID},
      {"an id nothing has", bucketID, keptID + cancelledID + 1000},
      {"the other read's id", bucketID, cancelledID},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    manager_->CancelActiveOperation(c.bucketID, c.operationID);
    if (c.bucketID != bucketID) {
      EXPECT_EQ(manager_->GetActiveOperationReport(c.bucketID)->GetCount(), 0) << "no entry of another disk";
    }
  }
  // Over the wire as the monitor sends them.
  CallManager(*manager_, "mgr.CancelActiveOperation", [&](TXRMethodCall& call) {
    call.AddParamInt("operationID", keptID + cancelledID + 1000);
    call.AddParamInt("bucketID", bucketID);
  });
  EXPECT_EQ(cancelled.Finish(), xOperationAborted);
  EXPECT_EQ(kept.Finish(), 0) << "only the read whose id was named stopped";
  EXPECT_EQ(disktest::ReadText(disk, "/kept.bin", true), Pattern(3 * OrvaneBase::kCacheReadPieceSize, 'k'));

  // -1 on a disk without a running sync pass stops every running read.
  HeldRead first(disk, "/all-a.bin");
  HeldRead second(disk, "/all-b.bin");
  ASSERT_TRUE(first.WaitUntilHeld());
  ASSERT_TRUE(second.WaitUntilHeld());
  EXPECT_EQ(Entries(*manager_->GetActiveOperationReport(bucketID)).size(), 2u);
  manager_->CancelActiveOperation(bucketID, -1);
  EXPECT_EQ(first.Finish(), xOperationAborted);
  EXPECT_EQ(second.Finish(), xOperationAborted);
  EXPECT_EQ(manager_->GetActiveOperationReport(bucketID)->GetCount(), 0);
  bucket.reset();
}

TEST_F(ReportsTest, ClearingTheOfflineQueueEndsItsWaitingWorkUnrun) {
  // The queue works only while the online check answers.
  testenv::TempDir checkRoot;
  FolderHTTPServer checkServer(checkRoot.path());
  ASSERT_TRUE(checkServer.ok()) << "python3 http.server did not start";
  ASSERT_TRUE(ServeOnlineCheck(checkServer));
  // Uploads at 800 kbit/s: the queue's runners are all busy with files
  // still going up while the others wait behind them.
  const int bucketID = Start([](GlobalConfig& config) {
    config.buckets.GetHead()->asyncOperations.SetValue(true);
    config.uploadLimit.enableLimit.SetValue(true);
    config.uploadLimit.rateLimit.SetValue(800);
  });
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  OrvaneAPI& queue = *bucket->GetWorkingDisk();
  OrvaneBulk& disk = *bucket->GetOnlineDisk();
  std::vector<std::pair<std::string, std::string>> running;
  for (int i = 0; i < OrvaneAsync::kParallelOperations; ++i) {
    running.emplace_back("/running-" + std::to_string(i) + ".bin", Pattern(250000, static_cast<char>('a' + i)));
  }
  for (const auto& [path, content] : running) disktest::WriteText(queue, path.c_str(), content);
  ASSERT_TRUE(WaitUntil([&] {
    return static_cast<int>(Entries(*manager_->GetActiveOperationReport(bucketID)).size()) ==
           OrvaneAsync::kParallelOperations;
  })) << "every runner uploads";
  const std::vector<std::string> waiting = {"/w1.txt", "/w2.txt", "/w3.txt"};
  for (const std::string& path : waiting) disktest::WriteText(queue, path.c_str(), "waits " + path);

  std::unique_ptr<OperationReport> pending = manager_->GetPendingOperationReport(bucketID);
  std::vector<std::string> listed;
  for (OperationReportEntry* e = pending->GetFirst(); e != nullptr; e = pending->GetNext(e)) listed.push_back(e->path);
  for (const std::string& path : waiting) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end()) << path << " is listed as waiting";
  }
  CallManager(*manager_, "mgr.CancelQueuedOperations", [&](TXRMethodCall& call) { call.AddParamInt("bucketID", bucketID); });
  ASSERT_TRUE(WaitUntil(
      [&] { return manager_->GetPendingOperationReport(bucketID)->GetCount() == 0 && !disk.IsActive(); }, 120000));

  // The disk holds the uploads that were running, nothing of the rest.
  for (const std::string& path : waiting) {
    EXPECT_EQ(testenv::ExpectFailure([&] { disktest::ReadText(disk, path.c_str(), true); }).GetCode(), xFileNotFound)
        << path;
  }
  for (const auto& [path, content] : running) EXPECT_EQ(disktest::ReadText(disk, path.c_str(), true), content) << path;
  bucket.reset();
}

TEST_F(ReportsTest, CacheMaintenanceTouchesOnlyTheCachesItNames) {
  struct Case {
    const char* name;
    int cacheType;
    bool clear;
    bool listingRenewed;  // a file another computer added is seen
    bool copyKept;        // the local copy of a file read stays
  };
  const Case kCases[] = {
      {"expire the file cache", 2, false, false, true},
      {"expire the directory cache", 1, false, true, true},
      {"expire both", 0, false, true, true},
      {"clear the file cache", 2, true, false, false},
      {"clear the directory cache", 1, true, true, true},
      {"clear both", 0, true, true, false},
  };
  const int bucketID = Start();
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  OrvaneBulk& disk = *bucket->GetOnlineDisk();
  // One folder per case, made before the other computer first looks.
  for (size_t i = 1; i <= sizeof(kCases) / sizeof(kCases[0]); ++i) {
    disk.CreateDirectoryW(("/round" + std::to_string(i)).c_str(), 0);
  }
  std::unique_ptr<advtest::AdvClient> other;
  advtest::ReportingFailures([&] { other = std::make_unique<advtest::AdvClient>(*site_, managertest::kDiskPassword); });
  ASSERT_NE(other, nullptr);
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "/round" + std::to_string(++round);
    const std::string mine = folder + "/mine.txt";
    disktest::WriteText(disk, mine.c_str(), "read here");
    ASSERT_EQ(disktest::ReadText(disk, mine.c_str()), "read here");
    std::unique_ptr<DirectoryList> before(disk.GetDirectoryListing(folder.c_str(), nullptr));
    ASSERT_EQ(before->GetCount(), 1);
    // Another computer adds a file; this one's listing is cached.
    advtest::ReportingFailures([&] {
      other->Write(folder + "/theirs.txt", "from elsewhere");
      other->disk().GetDirectoryCache().FlushDirtyDirectories();
    });

    CallManager(*manager_, "mgr.ExpireClearCache", [&](TXRMethodCall& call) {
      call.AddParamBool("clear", c.clear);
      call.AddParamInt("cacheType", c.cacheType);
      call.AddParamInt("bucketID", bucketID);
    });

    std::unique_ptr<DirectoryList> after(disk.GetDirectoryListing(folder.c_str(), nullptr));
    EXPECT_EQ(after->FindByPath((folder + "/theirs.txt").c_str()) != nullptr, c.listingRenewed);
    int64 cacheid = 0;
    FILE* copy = disk.GetFileCache().OpenCachedFile(mine.c_str(), false, &cacheid, true, nullptr);
    EXPECT_EQ(copy != nullptr, c.copyKept);
    if (copy != nullptr) disk.GetFileCache().CloseCachedFile(copy, cacheid);
  }
  bucket.reset();
}

TEST_F(ReportsTest, TheNewestBackupRunIsAnsweredOncePerChangeOfTheHistory) {
  Start();
  TamberLogger& logger = manager_->GetLogger();
  struct Line {
    int64 start;
    int duration;
    const char* result;
    const char* job;
  };
  // In the order of the file: a later run may have ended earlier, and a
  // restore and a clean-up end last of all.
  const Line kLines[] = {
      {1000, 100, "Success", "first"},          {1200, 10, "Success", "latest"},
      {1150, 60, "Completed with errors", "tie"}, {1300, 50, "RESTORE", "restore"},
      {1400, 5, "CLEANUP", "cleanup"},
  };
  // Recent runs: the history keeps only what its log duration allows.
  const int64 base = GetCurrentUnixTime() - 3600;
  for (const Line& l : kLines) {
    logger.LogBackupResult(logger.StartBackupLog(), base + l.start, l.duration, "disk", 3, 300, 2, 200, 0, l.result,
                           l.job);
  }

  auto ask = [&](int lastModified, int* newTime) -> std::string {
    std::unique_ptr<managertest::Answer> answer = CallManager(*manager_, "mgr.GetLastBackupLogEntry", [&](TXRMethodCall& call) {
      call.AddParamInt("lastModifiedTime", lastModified);
    });
    *newTime = (*answer)->GetParamInt("lastModifiedTime");
    if (!(*answer)->ContainsParam("backup")) return "<none>";
    std::unique_ptr<TXRValue> value((*answer)->GetParamValue("backup"));
    std::unique_ptr<_BackupLog> entry(TamberLogger::BackupLogFromStruct(*value->GetStruct()));
    return entry->jobName;
  };
  int seen = 0;
  EXPECT_EQ(ask(0, &seen), "latest");
  EXPECT_NE(seen, 0);
  int again = 0;
  EXPECT_EQ(ask(seen, &again), "<none>") << "nothing changed since";
  EXPECT_EQ(again, seen);

  // A new run; the file's time moves on as a later write would move it.
  logger.LogBackupResult(logger.StartBackupLog(), base + 2000, 1, "disk", 1, 1, 1, 1, 0, "Success", "newest");
  const std::string file = std::string(cache_.path()) + "/logs/backuplog.csv";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const utimbuf later{st.st_atime + 10, st.st_mtime + 10};
  ASSERT_EQ(utime(file.c_str(), &later), 0);
  int changed = 0;
  EXPECT_EQ(ask(seen, &changed), "newest");
  EXPECT_EQ(changed, static_cast<int>(st.st_mtime + 10));
  int still = 0;
  EXPECT_EQ(ask(changed, &still), "<none>");
}

// While offline a disk deletion waits; every look at the network is counted.
std::atomic<int> deletionOnlineQuestions{0};
bool DeletionOffline() {
  ++deletionOnlineQuestions;
  return false;
}

TEST_F(ReportsTest, TheManagersOwnTasksAreReportedAndCancelledUnderZeroOnly) {
  const int bucketID = Start();
  const managertest::OwnAccount own = managertest::FirstAccount();
  const std::string disk = managertest::SharedBucket(own) + "/task-" + objectstore::UniqueBucketName().substr(0, 30);
  std::unique_ptr<S3Request> objects = managertest::AccountRequest(own, disk);
  for (int i = 0; i < 3; ++i) s3test::PutString(*objects, "obj-" + std::to_string(i), "content");
  DeleteBucketTask::SetOnlineTest(DeletionOffline);
  struct RestoreOnlineTest {
    ~RestoreOnlineTest() { DeleteBucketTask::SetOnlineTest(nullptr); }
  } restore;
  manager_->DeleteBucket(0, disk.c_str(), own.accessKey.c_str());

  int taskID = 0;
  auto listedID = [&] {
    std::unique_ptr<OperationReport> report = manager_->GetActiveOperationReport(0);
    for (OperationReportEntry* e = report->GetFirst(); e != nullptr; e = report->GetNext(e)) {
      if (e->opType == kOpDeleteBucket) return e->operationID;
    }
    return 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return (taskID = listedID()) != 0; })) << "the deletion is a task of the manager";

  struct Case {
    const char* name;
    int bucketID;
    int operationID;
  };
  const Case kCases[] = {
      {"a disk that does not run", bucketID + 1000, taskID},
      {"the running disk", bucketID, taskID},
      {"an id no task has", 0, taskID + 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Entries(*manager_->GetActiveOperationReport(c.bucketID == 0 ? bucketID + 1000 : c.bucketID)).size(), 0u)
        << "a disk's report holds no task of the manager";
    CallManager(*manager_, "mgr.CancelActiveOperation", [&](TXRMethodCall& call) {
      call.AddParamInt("operationID", c.operationID);
      call.AddParamInt("bucketID", c.bucketID);
    });
    // The waiting task looks at the network twice more: it was not stopped.
    const int asked = deletionOnlineQuestions.load();
    ASSERT_TRUE(WaitUntil([&] { return deletionOnlineQuestions.load() >= asked + 2; }));
    EXPECT_EQ(listedID(), taskID);
  }
  manager_->CancelActiveOperation(0, taskID);
  EXPECT_TRUE(WaitUntil([&] { return listedID() == 0 && !manager_->IsActive(); })) << "the task stopped";
  for (int i = 0; i < 3; ++i) objects->DeleteFileW(("obj-" + std::to_string(i)).c_str());
}

TEST_F(ManagerTest, MaintenanceCallsNeedAConfigurationAndReportsAreEmptyWithoutOne) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case kCases[] = {
      {"CancelActiveOperation", [&] { manager_->CancelActiveOperation(0, 1); }},
      {"CancelQueuedOperations", [&] { manager_->CancelQueuedOperations(1); }},
      {"ExpireClearCache", [&] { manager_->ExpireClearCache(1, 0, false); }},
      {"RunConsistencyCheck", [&] { manager_->RunConsistencyCheck(1); }},
      {"GetDirectoryListing", [&] { manager_->GetDirectoryListing(1, "/"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OVException failure = testenv::ExpectFailure(c.call);
    EXPECT_EQ(failure.GetCode(), xAssertFailed);
    EXPECT_NE(testenv::ErrorDetails(failure).find("globalConfig"), std::string::npos) << testenv::ErrorDetails(failure);
  }
  EXPECT_EQ(manager_->GetActiveOperationReport(0)->GetCount(), 0);
  EXPECT_EQ(manager_->GetPendingOperationReport(0)->GetCount(), 0);
  EXPECT_FALSE(manager_->IsActive());
  EXPECT_FALSE(manager_->TestLorvexConnection());
  EXPECT_EQ(manager_->GetWebAccessURLByBucketID(1), CStr());
}

}  // namespace

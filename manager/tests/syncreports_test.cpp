// The monitor's reports, cancels and maintenance where they meet a disk's
// sync: the running pass is listed and is what a cancel of -1 stops, cache
// maintenance queues every sync folder again, and a consistency check
// pauses sync until it has run. The disk's sync manager is driven one
// request at a time (its own thread stopped), so nothing waits on its clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/jobs/RestoreTask.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneBulk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "sync/QueuedSyncOperation.h"
#include "sync/SyncJob.h"
#include "sync/SyncManager.h"

namespace {

using managertest::CallManager;
using managertest::ManagerTest;
using managertest::WaitUntil;

// Starts a manager with one disk that syncs two local folders, then checks how monitor calls
// change that disk's sync queue, its enabled state and its running pass. SetUp stops the sync
// manager's own thread and drains the queue, so the tests begin with nothing queued and a request
// runs only when a test calls RunNextRequest. The tests go in through CallManager and look at the
// result through Queued, the operation report or a pass runner of their own. SetOnline decides
// whether the manager's offline queue may work, which holds back or lets through the consistency
// check.
class SyncReportsTest : public ManagerTest {
 protected:
  void SetUp() override {
    // This setting is static and outlasts the fixture, so TearDown takes it back with nullptr.
    RestoreTask::SetOnlineTest([] { return true; });
    ManagerTest::SetUp();
    // A fatal failure in the base's SetUp only returns from that function; without this test the
    // code below would go on with a manager that may not be set up.
    if (HasFatalFailure()) return;
    // The offline queue, which runs the consistency check, works only while
    // the online check answers.
    checkServer_ = std::make_unique<FolderHTTPServer>(checkRoot_.path());
    ASSERT_TRUE(checkServer_->ok()) << "python3 http.server did not start";
    SetOnline(true);
    bucketID_ = Start([&](GlobalConfig& config) {
      config.enableSync.SetValue(true);
      BucketConfig* bucket = config.buckets.GetHead();
      for (const char* name : {"A", "B"}) {
        const std::string root = local_.path() + "/" + name;
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.SetValue(root.c_str());
        // Pairs the local folder <temp>/A with /SyncA/ on the disk, and B with /SyncB/.
        folder->basePath.SetValue((std::string("/Sync") + name + "/").c_str());
        bucket->syncConfig.Append(folder);
      }
    });
    bucket_ = manager_->GetBucketManager(bucketID_);
    ASSERT_NE(bucket_, nullptr);
    sync_ = bucket_->GetSyncManager();
    ASSERT_NE(sync_, nullptr);
    // From here the test takes the requests off the queue itself.
    sync_->Shutdown();
    sync_->SetOnlineTest([] { return true; });
    sync_->EnableSync();
    // Uses up whatever the start has queued while A and B are still empty, so that a test sees
    // only the requests it causes.
    Drain();
  }

  void TearDown() override {
    // Gives up the test's share of the disk before the base takes the manager down; sync_ must not
    // be used after this.
    bucket_.reset();
    ManagerTest::TearDown();
    RestoreTask::SetOnlineTest(nullptr);
  }

  void SetOnline(bool online) {
    checkServer_->Serve("onlinecheck/check.txt", online ? "OK" : "NO");
    TamberOnlineCheck::SetCheckHost(checkServer_->host().c_str());
    // Comes last, so that the check already asks the new host and gets the new text.
    TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
  }

  // The local roots of the queued requests, first first.
  std::vector<std::string> Queued() {
    std::vector<std::string> roots;
    for (const QueuedSyncRequestInfo& info : sync_->GetQueuedRequests()) {
      // Cuts the temporary root off: with a root of /tmp/x, /tmp/x/A becomes "/A". A path shorter
      // than the root would make substr throw.
      roots.push_back(std::string(static_cast<const char*>(info.directoryName)).substr(local_.path().size()));
    }
    return roots;
  }

  // Runs the queued requests with real passes.
  void Drain() {
    sync_->SetPassRunner(nullptr);
    while (sync_->RunNextRequest()) {
    }
  }

  testenv::TempDir local_;
  testenv::TempDir checkRoot_;
  std::unique_ptr<FolderHTTPServer> checkServer_;
  int bucketID_ = 0;
  std::shared_ptr<BucketManager> bucket_;
  // Borrowed from bucket_, which has to be held for as long as this is used.
  SyncManager* sync_ = nullptr;
};

TEST_F(SyncReportsTest, CacheMaintenanceQueuesEverySyncFolder) {
  ASSERT_TRUE(Queued().empty());
  CallManager(*manager_, "mgr.ExpireClearCache", [&](TXRMethodCall& call) {
    call.AddParamBool("clear", false);
    call.AddParamInt("cacheType", 2);
    call.AddParamInt("bucketID", bucketID_);
  });
  // Compares the whole list, so a folder queued twice or in another order than SetUp added them
  // fails as well.
  EXPECT_EQ(Queued(), (std::vector<std::string>{"/A", "/B"}));
}

TEST_F(SyncReportsTest, AConsistencyCheckPausesSyncUntilItHasRun) {
  // Offline, the queued check waits: sync stays paused meanwhile.
  SetOnline(false);
  CallManager(*manager_, "mgr.RunConsistencyCheck", [&](TXRMethodCall& call) { call.AddParamInt("bucketID", bucketID_); });
  EXPECT_TRUE(bucket_->IsSyncPausedForCheck());
  EXPECT_FALSE(sync_->IsSyncEnabled());
  // A request taken while paused is dropped unrun.
  sync_->QueueAllFolders(false);
  int passes = 0;
  sync_->SetPassRunner([&](QueuedSyncOperation&, SyncManager&) { ++passes; });
  // Also empties the queue before the check may run; requests left here would mix with those
  // expected at the end.
  while (sync_->RunNextRequest()) {
  }
  EXPECT_EQ(passes, 0);

  SetOnline(true);
  ASSERT_TRUE(WaitUntil([&] { return !bucket_->IsSyncPausedForCheck(); }, 120000)) << "the check never ran";
  EXPECT_TRUE(sync_->IsSyncEnabled());
  EXPECT_EQ(Queued(), (std::vector<std::string>{"/A", "/B"})) << "every folder is looked at again";
}

TEST_F(SyncReportsTest, CancellingMinusOneStopsOnlyTheRunningPass) {
  OrvaneBulk& disk = *bucket_->GetOnlineDisk();
  // A read running beside the pass, held in its first piece.
  std::string big(3 * OrvaneBase::kCacheReadPieceSize, 'r');
  disktest::WriteText(disk, "/beside.bin", big);
  std::mutex lock;
  std::condition_variable changed;
  bool readHeld = false;
  bool releaseRead = false;
  // The read callback captures nothing and reaches the test's locals through this context pointer,
  // so they must live until the reader is joined.
  struct ReadContext {
    std::mutex* lock;
    std::condition_variable* changed;
    bool* held;
    bool* release;
  } readContext{&lock, &changed, &readHeld, &releaseRead};
  // Stays -1 until the read ends, then holds 0 for success or the exception's code.
  std::atomic<int> readCode{-1};
  std::thread reader([&] {
    try {
      disk.ReadFile(
          "/beside.bin",
          [](const char*, int, const NetworkReadContext*, void* context) {
            ReadContext* c = static_cast<ReadContext*>(context);
            std::unique_lock<std::mutex> guard(*c->lock);
            *c->held = true;
            c->changed->notify_all();
            // Waiting gives the lock up, so the pass can use it too. For later pieces release is
            // already true and the wait returns at once.
            c->changed->wait(guard, [c] { return *c->release; });
          },
          &readContext, false, true, 0);
      readCode = 0;
    } catch (OVException& e) {
      readCode = e.GetCode();
    }
  });

  // A real pass of folder A, held as it opens its first upload.
  testenv::WriteWholeFile(local_.path() + "/A/new.txt", "to upload");
  // Atomic because the cases below read it without the lock. The request it points to is used only
  // while the hook holds the pass.
  std::atomic<QueuedSyncOperation*> running{nullptr};
  bool releasePass = false;
  std::atomic<bool> sawCancel{false};
  sync_->SetPassRunner([&](QueuedSyncOperation& request, SyncManager& self) {
    SyncJob job(&request, &self);
    job.SetUploadOpenedHook([&](const char*) {
      std::unique_lock<std::mutex> guard(lock);
      running = &request;
      changed.notify_all();
      changed.wait(guard, [&] { return releasePass; });
    });
    job.Run();
    // Noted here, while the request is certain to exist, for the check after the join.
    sawCancel = request.IsCancelRequested();
  });
  // Queues A and B, but the thread below takes a single request, so only A's pass runs.
  sync_->QueueAllFolders(false);
  std::thread pass([&] { sync_->RunNextRequest(); });
  {
    std::unique_lock<std::mutex> guard(lock);
    // Both operations must be held before the report is taken, or one could be missing from it.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return readHeld && running != nullptr; }));
  }

  std::unique_ptr<OperationReport> report = manager_->GetActiveOperationReport(bucketID_);
  int syncEntries = 0;
  int readEntries = 0;
  for (OperationReportEntry* e = report->GetFirst(); e != nullptr; e = report->GetNext(e)) {
    if (e->opType == SyncManager::kSyncOperationType) {
      ++syncEntries;
      EXPECT_EQ(e->operationID, sync_->GetActiveOperationID());
    }
    if (std::string(e->path) == "/beside.bin") ++readEntries;
  }
  EXPECT_EQ(syncEntries, 1) << "the running pass is listed";
  EXPECT_EQ(readEntries, 1);

  struct Case {
    const char* name;
    int bucketID;
    int operationID;
    bool passCancelled;
  };
  // The order matters: a cancel request stays set on the pass, so the one case that cancels comes
  // last.
  const Case kCases[] = {
      {"an id nothing has", bucketID_, sync_->GetActiveOperationID() + 1000, false},
      {"another disk's -1", bucketID_ + 1000, -1, false},
      {"the manager's own tasks", 0, -1, false},
      {"-1 on the disk", bucketID_, -1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallManager(*manager_, "mgr.CancelActiveOperation", [&](TXRMethodCall& call) {
      call.AddParamInt("operationID", c.operationID);
      call.AddParamInt("bucketID", c.bucketID);
    });
    EXPECT_EQ(running.load()->IsCancelRequested(), c.passCancelled);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    releasePass = true;
    releaseRead = true;
    // Two threads wait on this one condition with different predicates, so both have to be woken.
    changed.notify_all();
  }
  pass.join();
  reader.join();
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(readCode.load(), 0) << "the read beside the pass went on";
  EXPECT_FALSE(sync_->IsActive());
}

}  // namespace

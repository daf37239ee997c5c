// Two managers on one online disk, as two computers sharing it: a folder
// written on A and flushed by A's directory cache is named on the disk's
// change channel (the service's stand-in over HTTPS on 127.0.0.1), and B's
// manager turns the message into a fresh listing and a sync event for its
// sync folder of that place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneBulk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "manager/BucketManager.h"
#include "manager/ManagerChangeBridge.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "sync/BucketFileChangesProxy.h"
#include "sync/CloudSyncFsEventsMonitor.h"
#include "sync/QueuedSyncOperation.h"
#include "sync/SyncManager.h"
#include "sync/VigiloClientSingleton.h"
#include "sync/tests/support/RecordingSyncObserver.h"

namespace {

using managertest::ManagerTest;
using managertest::WaitUntil;

constexpr const char* kChannelKey = "3F2A9C10-6B7D-4E21-8C3F-5A0B1D2E3F40";

// Outlives a single test, so SetUp puts it back to true. ProgramOnline reads it as a plain
// function, which is why the state sits outside the fixture.
std::atomic<bool> g_online{true};
bool ProgramOnline() { return g_online.load(); }

// The passes a sync manager runs, recorded instead of run: the folder and
// the remote path of the change that queued it ("" for a whole-folder one).
class PassRecord {
 public:
  // Each run is stored as base path, a space, then the event's remote path: a change to /sync/a
  // gives "/sync/a/ /sync/a", a whole-folder pass of the same folder "/sync/a/ " with the space
  // kept. Installing again puts recording back after another runner was set.
  void Install(SyncManager& manager) {
    manager.SetPassRunner([this](QueuedSyncOperation& request, SyncManager&) {
      std::lock_guard<std::mutex> hold(lock);
      runs.push_back(std::string(request.config->basePath.GetValue()) + " " +
                     (request.fileSystemEvent != nullptr ? static_cast<const char*>(request.fileSystemEvent->remotePath) : ""));
    });
  }
  // Swapping empties the record under the lock, so each call returns just the passes since the
  // previous one. Tests also call it to throw away passes they don't want to count.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    out.swap(runs);
    return out;
  }

 private:
  std::mutex lock;
  std::vector<std::string> runs;
};

// Runs every queued request now (the thread waits a while before its first).
void RunQueue(SyncManager& manager) {
  // The passes run on the calling thread, so they are finished on return and the record can be
  // read straight away.
  while (manager.RunNextRequest()) {
  }
}

// Takes ownership of the list, which must not be null, and returns the last part of each path: in
// "/sync/a/new.txt" the last slash is at 7, so the name starts at 8. A path without a slash comes
// back whole, since npos + 1 is 0.
std::vector<std::string> Names(DirectoryList* list) {
  std::unique_ptr<DirectoryList> owned(list);
  std::vector<std::string> out;
  for (DirectoryEntry* e = owned->GetFirst(); e != nullptr; e = owned->GetNext(e)) {
    std::string path = static_cast<const char*>(e->path);
    out.push_back(path.substr(path.rfind('/') + 1));
  }
  return out;
}

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// The base fixture's manager_ plays computer A. managerB_ plays B and is created only by the test
// that needs a second computer, so it may be null in TearDown.
class ChangeBridgeTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A fatal failure or skip inside the base SetUp only returns from that function, so it has to
    // be checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    channels_ = std::make_unique<standin::StandIn>("vigiloserver.py",
                                                   std::vector<std::string>{"--channel-key", kChannelKey}, true);
    ASSERT_TRUE(channels_->ok()) << "change-notification stand-in: " << channels_->error();
    // Host, key and online test are static settings, so they are in place before a test starts its
    // managers.
    VigiloClientSingleton::SetServiceHost(channels_->host().c_str());
    VigiloClientSingleton::SetServiceKey(kChannelKey);
    g_online = true;
    ManagerChangeBridge::SetOnlineTest(&ProgramOnline);
  }
  void TearDown() override {
    if (managerB_ != nullptr) managerB_->Shutdown();
    managerB_.reset();
    ManagerTest::TearDown();
    ManagerChangeBridge::SetOnlineTest(nullptr);
    VigiloClientSingleton::SetServiceHost(nullptr);
    VigiloClientSingleton::SetServiceKey(nullptr);
  }

  // The disk with a sync folder of remote folder remote in local.
  std::unique_ptr<GlobalConfig> ConfigWithSyncFolder(const std::string& cache, const std::string& local,
                                                     const char* remote) {
    std::unique_ptr<GlobalConfig> config = Config();
    // Each manager gets a cache directory of its own, so B cannot learn of A's changes through
    // shared local files.
    config->cacheDirectory.SetValue(CStr((cache + "/").c_str()));
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(CStr(local.c_str()));
    folder->basePath.SetValue(CStr(remote));
    config->buckets.GetHead()->syncConfig.Append(folder);
    return config;
  }

  std::shared_ptr<BucketManager> Disk(OrvaneManager& manager) {
    // Needs a configuration already set on the manager, and looks at its first disk only.
    return manager.GetBucketManager(manager.GetActiveConfiguration()->buckets.GetHead()->bucketID.GetValue());
  }

  // The posts the stand-in has taken whose message names text.
  bool PostedWith(const std::string& text) {
    for (const standin::LoggedRequest& r : channels_->Requests()) {
      if (r.method == "POST" && r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<standin::StandIn> channels_;
  testenv::TempDir cacheB_;
  testenv::TempDir localA_;
  testenv::TempDir localB_;
  std::unique_ptr<OrvaneManager> managerB_;
};

TEST_F(ChangeBridgeTest, AFolderFlushedOnAShowsInBsListingAndQueuesBsSyncFolder) {
  manager_->SetConfig(ConfigWithSyncFolder(cache_.path(), localA_.path(), "/sync/a/").release());
  manager_->Startup();
  managerB_ = OrvaneManager::Create(nullptr, nullptr);
  managerB_->SetConfig(ConfigWithSyncFolder(cacheB_.path(), localB_.path(), "/sync/a/").release());
  managerB_->Startup();
  std::shared_ptr<BucketManager> a = Disk(*manager_);
  std::shared_ptr<BucketManager> b = Disk(*managerB_);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  ASSERT_NE(nullptr, managerB_->GetChangeMonitor());
  ASSERT_FALSE(managerB_->GetChangesProxy()->ChannelOf(b->GetBucketConfig()->bucketID.GetValue()).empty())
      << "B listens on its disk's channel";
  RecordingSyncObserver queued;
  managerB_->GetChangeMonitor()->AddObserver(&queued, nullptr);
  ASSERT_NE(nullptr, b->GetSyncManager());
  PassRecord passesB;
  passesB.Install(*b->GetSyncManager());
  // Emptied and discarded here so that the passes counted at the end can only come from A's
  // change.
  RunQueue(*b->GetSyncManager());  // the passes of the start
  passesB.Take();

  OrvaneBulk& diskA = *a->GetOnlineDisk();
  advtest::ReportingFailures([&] {
    diskA.CreateDirectoryW("/sync", 0);
    diskA.CreateDirectoryW("/sync/a", 0);
    // /sync/ab shares its first characters with /sync/a without being inside it, so a bare prefix
    // comparison would wrongly match it.
    diskA.CreateDirectoryW("/sync/ab", 0);
  });
  // B has read both folders before A's change: its cache never expires a
  // listing by itself, so only the channel can tell it.
  EXPECT_FALSE(Holds(Names(b->GetOnlineDisk()->GetDirectoryListing("/sync/a", nullptr)), "new.txt"));
  EXPECT_FALSE(Holds(Names(b->GetOnlineDisk()->GetDirectoryListing("/sync/ab", nullptr)), "other.txt"));
  advtest::ReportingFailures([&] {
    disktest::WriteText(diskA, "/sync/a/new.txt", "written on A\n");
    disktest::WriteText(diskA, "/sync/ab/other.txt", "beside it\n");
  });
  diskA.GetDirectoryCache().FlushDirtyDirectories();
  // The closing "<" marks the end of the path in the message: a post about /sync/ab alone contains
  // "/sync/a" but not "/sync/a<".
  ASSERT_TRUE(WaitUntil([&] { return PostedWith("/sync/a<") && PostedWith("/sync/ab<"); }))
      << "A names its flushed folders on the channel";

  // One poll by hand fetches the messages. The listings are read only once the notifier is idle,
  // since before that B could still show its old ones.
  VigiloClientSingleton::Instance().PollOnce();
  ASSERT_TRUE(VigiloClientSingleton::Instance().Notifier().WaitForIdle(30));
  VigiloClientSingleton::Instance().Notifier().Unlock();

  EXPECT_TRUE(Holds(Names(b->GetOnlineDisk()->GetDirectoryListing("/sync/a", nullptr)), "new.txt"))
      << "B's listing of the folder is fresh";
  EXPECT_TRUE(Holds(Names(b->GetOnlineDisk()->GetDirectoryListing("/sync/ab", nullptr)), "other.txt"));
  std::vector<std::string> seen;
  for (const SyncFileSystemEvent& e : queued.Events()) {
    seen.push_back(std::string(e.remotePath) + " -> " + static_cast<const char*>(e.localPath));
    EXPECT_EQ(1, e.recursive);
    EXPECT_EQ(kSyncSideRemote, e.side);
  }
  // Both folders were posted, yet exactly one event may arrive. Comparing the whole vector also
  // catches a repeated one.
  EXPECT_EQ((std::vector<std::string>{"/sync/a -> " + localB_.path()}), seen)
      << "B's sync folder is queued; /sync/ab is not inside /sync/a";
  RunQueue(*b->GetSyncManager());
  EXPECT_EQ((std::vector<std::string>{"/sync/a/ /sync/a"}), passesB.Take()) << "one pass of B's folder";

  // The monitor lives until TearDown, but the observer is a local of this test.
  managerB_->GetChangeMonitor()->RemoveObserver(&queued);
}

TEST_F(ChangeBridgeTest, AStoppedDiskLeavesItsChannel) {
  const int bucketID = Start();
  // The proxy belongs to the manager, not the disk, so it can still be asked after the disk is
  // removed.
  BucketFileChangesProxy* proxy = manager_->GetChangesProxy();
  ASSERT_NE(nullptr, proxy);
  EXPECT_FALSE(proxy->ChannelOf(bucketID).empty());
  manager_->RemoveBucket(bucketID);
  EXPECT_TRUE(proxy->ChannelOf(bucketID).empty());
  EXPECT_TRUE(manager_->GetChangeMonitor()->GetWatchFolders().empty());
}

// While the program is offline every look cancels the disk's running pass;
// back online, every sync folder is queued once.
TEST_F(ChangeBridgeTest, OfflineCancelsTheRunningPassAndBackOnlineQueuesEveryFolderOnce) {
  const std::string first = localA_.path() + "/first";
  const std::string second = localA_.path() + "/second";
  ASSERT_EQ(0, mkdir(first.c_str(), 0755));
  ASSERT_EQ(0, mkdir(second.c_str(), 0755));
  std::unique_ptr<GlobalConfig> config = ConfigWithSyncFolder(cache_.path(), first, "/sync/a/");
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(CStr(second.c_str()));
  folder->basePath.SetValue(CStr("/sync/b/"));
  config->buckets.GetHead()->syncConfig.Append(folder);
  manager_->SetConfig(config.release());
  manager_->Startup();
  std::shared_ptr<BucketManager> disk = Disk(*manager_);
  ASSERT_NE(nullptr, disk);
  SyncManager& sync = *disk->GetSyncManager();
  BucketFileChangesProxy& proxy = *manager_->GetChangesProxy();
  PassRecord record;
  record.Install(sync);
  // Clears the start's passes, so the blocking runner below meets only requests queued by this
  // test.
  RunQueue(sync);
  ASSERT_EQ(2u, record.Take().size()) << "both folders' passes of the start ran";

  // A pass that runs until it is cancelled.
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
  sync.SetPassRunner([&](QueuedSyncOperation& request, SyncManager&) {
    running = true;
    while (!request.IsCancelRequested()) std::this_thread::yield();
    cancelled = true;
  });
  sync.QueueAllFolders(false);
  // The pass spins until cancelled, so it needs its own thread; on this one, nothing would get to
  // the cancel.
  std::thread pass([&] { sync.RunNextRequest(); });
  // Going offline before the pass has begun would leave nothing to cancel.
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  g_online = false;
  proxy.CheckOnlineState();
  // Returns only once the pass has seen the cancel request.
  pass.join();
  EXPECT_TRUE(cancelled.load()) << "offline cancels the running pass";
  EXPECT_TRUE(proxy.IsOffline());
  // The blocking runner must be replaced before draining, or RunQueue would spin here on any
  // request left over. Draining then leaves an empty queue for the count below.
  record.Install(sync);
  RunQueue(sync);
  record.Take();

  g_online = true;
  // The first look sees the change from offline to online and queues the folders; the second finds
  // no change and must add nothing.
  proxy.CheckOnlineState();
  proxy.CheckOnlineState();
  EXPECT_FALSE(proxy.IsOffline());
  // Duplicates are kept, so a folder queued twice would show up as an extra entry. Sorting makes
  // the comparison independent of queue order.
  std::vector<std::string> queued;
  for (const QueuedSyncRequestInfo& request : sync.GetQueuedRequests()) queued.push_back(std::string(request.basePath));
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ((std::vector<std::string>{"/sync/a/", "/sync/b/"}), queued) << "every folder queued once";
}

}  // namespace

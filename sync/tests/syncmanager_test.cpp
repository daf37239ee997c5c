// The sync manager of an online disk on a real disk in the local object
// store: how change events become queued folder requests, how requests are
// run, cancelled and dropped, and how the watchdog brings folders back.
//
// The host stands in for the online-disk manager above the sync engine: it
// hands out the disk's configuration and records what the sync manager
// asks of it. Passes are driven one by one (RunNextRequest) and the
// watchdog one look at a time (CheckFolders), so no test waits on a clock.
#include "sync/SyncManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "backup/jobs/RestoreTask.h"
#include "disk/OperationReport.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"
#include "sync/SyncJob.h"
#include "sync/SyncManagerFsEventsWatchdog.h"
#include "sync/SyncManagerVolumes.h"
#include "sync/SyncUtil.h"
#include "sync/tests/support/SyncJobTestSupport.h"

namespace {

constexpr int kManagerBucketID = 11;

// The online-disk manager's part, as far as the sync manager reaches it.
class RecordingHost : public ISyncManagerHost {
 public:
  explicit RecordingHost(BucketConfig* config) : config(config) {}

  BucketConfig* GetBucketConfig() override { return config; }
  void ExpireCacheForPath(const char* remotePath) override {
    std::lock_guard<std::mutex> hold(lock);
    expired.push_back(remotePath);
  }
  void NotifyExternalFileChange(const char*, const char*, int) override {}
  void FileSync(const char*, int, int) override {}
  void RefreshSyncFolderIcon(const char*) override {}
  void MoveToTrashOrDelete(const char*) override {}

  std::vector<std::string> Expired() {
    std::lock_guard<std::mutex> hold(lock);
    return expired;
  }

 private:
  BucketConfig* config;
  std::mutex lock;
  std::vector<std::string> expired;
};

// The debug lines of the process while it lives.
class ManagerDebugLines : public IDebugEventReceiver {
 public:
  ManagerDebugLines() { RegisterDebugEventReceiver(DebugEventSlot::Manager, this); }
  ~ManagerDebugLines() { UnregisterDebugEventReceiver(DebugEventSlot::Manager, this); }
  void OnDebugPrint(const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(text);
  }
  void OnException(int, const OVException*, const char* text) override { OnDebugPrint(text != nullptr ? text : ""); }
  void OnClearException(unsigned int) override {}
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex lock;
  std::vector<std::string> lines;
};

class SyncManagerTest : public compattest::CompatSiteTest {
 protected:
  void SetUp() override {
    RestoreTask::SetOnlineTest([] { return true; });
    compattest::CompatSiteTest::SetUp();
    if (HasFatalFailure()) return;
    client = Client();
    client->config.bucketID.SetValue(kManagerBucketID);
    host = std::make_unique<RecordingHost>(&client->config);
  }
  void TearDown() override {
    manager.reset();
    host.reset();
    client.reset();
    compattest::CompatSiteTest::TearDown();
    RestoreTask::SetOnlineTest(nullptr);
  }

  // Appends a sync folder to the disk's configuration.
  void AddFolder(const std::string& localRoot, const std::string& basePath) {
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(localRoot.c_str());
    folder->basePath.SetValue(basePath.c_str());
    client->config.syncConfig.Append(folder);
  }

  SyncManager& Manager() {
    if (manager == nullptr) {
      manager = std::make_unique<SyncManager>(host.get(), &client->disk());
      manager->SetOnlineTest([] { return true; });
    }
    return *manager;
  }

  // The names in a folder of the disk, fetched afresh.
  std::vector<std::string> Remote(const std::string& path) { return client->List(path); }

  std::vector<std::string> QueuedFolders() {
    std::vector<std::string> result;
    for (const QueuedSyncRequestInfo& info : Manager().GetQueuedRequests()) {
      result.push_back(info.hasEvent ? std::string(info.event.localPath) : std::string(info.directoryName) + " (all)");
    }
    return result;
  }

  std::unique_ptr<compattest::CompatClient> client;
  std::unique_ptr<RecordingHost> host;
  std::unique_ptr<SyncManager> manager;
  testenv::TempDir local;
};

// One change as the local monitor reports it.
struct ManagerChange {
  int fse;
  int action;
  const char* path;     // below the local root ("" the root itself)
  const char* oldPath;  // a rename's former path, else null
};

TEST_F(SyncManagerTest, ChangesMergeIntoFolderRequests) {
  struct Case {
    const char* name;
    std::vector<ManagerChange> changes;
    std::vector<std::string> queued;  // below the local root
  };
  const Case kCases[] = {
      {"five changes in one folder leave one request",
       {{fseFile, kSyncActionModified, "/x/1", nullptr},
        {fseFile, kSyncActionAdded, "/x/2", nullptr},
        {fseFile, kSyncActionModified, "/x/1", nullptr},
        {fseFile, kSyncActionRemoved, "/x/3", nullptr},
        {fseFolder, kSyncActionAdded, "/x/sub", nullptr}},
       {"/x"}},
      {"changes alternating between two folders leave X, Y",
       {{fseFile, kSyncActionModified, "/x/f", nullptr},
        {fseFile, kSyncActionModified, "/y/f", nullptr},
        {fseFile, kSyncActionModified, "/x/f", nullptr},
        {fseFile, kSyncActionModified, "/y/f", nullptr},
        {fseFile, kSyncActionModified, "/x/f", nullptr},
        {fseFile, kSyncActionModified, "/y/f", nullptr}},
       {"/x", "/y"}},
      {"a move between folders queues the new folder and the old one",
       {{fseFile, kSyncActionRenamed, "/b/f", "/a/f"}},
       {"/b", "/a"}},
      {"a move within a folder queues that folder once",
       {{fseFile, kSyncActionRenamed, "/a/g", "/a/f"}},
       {"/a"}},
      {"a file in the root queues the root",
       {{fseFile, kSyncActionAdded, "/f", nullptr}},
       {""}},
      {"a change of the root itself queues the root",
       {{fseFolder, kSyncActionAdded, "", nullptr}},
       {""}},
  };
  const std::string root = local.path() + "/S";
  AddFolder(root, "/Remote/S/");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    for (const ManagerChange& change : c.changes) {
      const std::string path = root + change.path;
      auto* event = new SyncFileSystemEvent(kManagerBucketID, 0, change.fse, change.action, path.c_str(), kSyncSideLocal,
                                            root.c_str(), "/Remote/S");
      if (change.oldPath != nullptr) {
        const std::string oldPath = root + change.oldPath;
        event->SetOldPaths(oldPath.c_str(), kSyncSideLocal, root.c_str(), "/Remote/S");
      }
      Manager().OnEvent(nullptr, event);
    }
    std::vector<std::string> expected;
    for (const std::string& folder : c.queued) expected.push_back(root + folder);
    EXPECT_EQ(QueuedFolders(), expected);
    for (const QueuedSyncRequestInfo& info : Manager().GetQueuedRequests()) {
      EXPECT_EQ(info.event.fse, fseFolder);
      EXPECT_EQ(info.event.action, kSyncActionModified);
      EXPECT_TRUE(info.event.oldLocalPath.IsEmpty());
    }
  }
}

// A folder holds a remote path only when its root is followed by '/' or the
// end of the path, whether or not its basePath ends in '/'.
TEST_F(SyncManagerTest, RemoteEventsReachTheFolderThatHoldsThem) {
  struct Case {
    const char* remotePath;
    const char* folder;  // local root below the temporary folder; null: none
  };
  const Case kCases[] = {
      {"/sync/ab/x", "/AB"}, {"/sync/a/x", "/A"},   {"/sync/a", "/A"},
      {"/sync/abc/x", nullptr}, {"/sync/ab", "/AB"}, {"/other/a/x", nullptr},
  };
  AddFolder(local.path() + "/A", "/sync/a");
  AddFolder(local.path() + "/AB", "/sync/ab/");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remotePath);
    manager.reset();
    const std::string path = std::string(c.remotePath) + "/child";
    // The local form as the remote side would give it for the folder
    // expected (for no folder: as if /sync/a held it).
    const bool ab = c.folder != nullptr && std::string(c.folder) == "/AB";
    const std::string localRoot = local.path() + (ab ? "/AB" : "/A");
    auto* event = new SyncFileSystemEvent(kManagerBucketID, 1, fseFile, kSyncActionModified, path.c_str(), kSyncSideRemote,
                                          localRoot.c_str(), ab ? "/sync/ab" : "/sync/a");
    Manager().OnEvent(nullptr, event);
    const std::vector<QueuedSyncRequestInfo> queued = Manager().GetQueuedRequests();
    if (c.folder == nullptr) {
      EXPECT_TRUE(queued.empty());
      continue;
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(std::string(queued[0].directoryName), local.path() + c.folder);
  }
}

TEST_F(SyncManagerTest, DisabledSyncDropsRequestsAndEnablingQueuesEveryFolder) {
  AddFolder(local.path() + "/A", "/sync/a/");
  AddFolder(local.path() + "/B", "/sync/b/");
  int passes = 0;
  Manager().SetPassRunner([&](QueuedSyncOperation&, SyncManager&) { ++passes; });
  Manager().DisableSync();
  Manager().QueueAllFolders(false);
  while (Manager().RunNextRequest()) {
  }
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(Manager().GetQueuedRequests().empty());

  Manager().EnableSync();
  EXPECT_EQ(QueuedFolders(), (std::vector<std::string>{local.path() + "/A (all)", local.path() + "/B (all)"}));
  EXPECT_EQ(host->Expired(), (std::vector<std::string>{"/sync/a", "/sync/b"}));
  while (Manager().RunNextRequest()) {
  }
  EXPECT_EQ(passes, 2);
}

TEST_F(SyncManagerTest, CancelReachesOnlyTheRunningPassOfThisManager) {
  AddFolder(local.path() + "/A", "/sync/a/");
  EXPECT_FALSE(Manager().CancelOperation(-1)) << "nothing runs";
  bool checked = false;
  Manager().SetPassRunner([&](QueuedSyncOperation& request, SyncManager& self) {
    checked = true;
    EXPECT_TRUE(self.IsActive());
    OperationReport report;
    self.GetActiveOperationReport(report);
    ASSERT_EQ(report.GetCount(), 1);
    EXPECT_EQ(report.GetFirst()->opType, 26);
    EXPECT_EQ(report.GetFirst()->operationID, self.GetActiveOperationID());
    report.EndIteration();
    // Another thread asks, as the monitor's cancel does.
    bool other = true;
    bool own = false;
    std::thread canceller([&] {
      other = self.CancelOperation(self.GetActiveOperationID() + 1);
      own = self.CancelOperation(-1);
    });
    canceller.join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(own);
    EXPECT_TRUE(request.IsCancelRequested());
    EXPECT_TRUE(self.WaitUntilOnline()) << "the pass is told to stop";
  });
  Manager().QueueAllFolders(false);
  EXPECT_TRUE(Manager().RunNextRequest());
  EXPECT_TRUE(checked);
  EXPECT_FALSE(Manager().IsActive());
  OperationReport report;
  Manager().GetActiveOperationReport(report);
  EXPECT_EQ(report.GetCount(), 0);
}

TEST_F(SyncManagerTest, ReconfigureDropsGoneFoldersAndQueuesNewOnesFromScratch) {
  AddFolder(local.path() + "/A", "/sync/a/");
  AddFolder(local.path() + "/B", "/sync/b/");
  ASSERT_EQ(testenv::RunCommand("mkdir -p " + testenv::ShellQuote(local.path() + "/B")).exitCode, 0);
  testenv::WriteWholeFile(local.path() + "/B/.sync.db", "x");
  testenv::WriteWholeFile(local.path() + "/B/.sync.db-wal", "x");
  Manager().QueueAllFolders(false);

  BucketConfig next(client->config, false);
  next.SetOwner(&client->global);
  next.syncConfig.RemoveAll(true);
  auto* keep = new BackupDirectoryConfig();
  keep->directoryName.SetValue((local.path() + "/A").c_str());
  keep->basePath.SetValue("/sync/a/");
  next.syncConfig.Append(keep);
  auto* added = new BackupDirectoryConfig();
  added->directoryName.SetValue((local.path() + "/C").c_str());
  added->basePath.SetValue("/sync/new/c/");
  next.syncConfig.Append(added);

  Manager().Reconfigure(&client->config, &next);
  EXPECT_FALSE(FileExistsUTF8((local.path() + "/B/.sync.db").c_str()));
  EXPECT_FALSE(FileExistsUTF8((local.path() + "/B/.sync.db-wal").c_str()));
  std::vector<std::string> folders;
  std::vector<bool> resets;
  for (const QueuedSyncRequestInfo& info : Manager().GetQueuedRequests()) {
    folders.push_back(std::string(info.directoryName));
    resets.push_back(info.resetDatabase);
  }
  EXPECT_EQ(folders, (std::vector<std::string>{local.path() + "/A", local.path() + "/A", local.path() + "/C"}));
  EXPECT_EQ(resets, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(client->disk().PathExists("/sync/new/c"));
}

// A real pass cancelled while it uploads stops there, and the manager is
// idle again with nothing to report.
TEST_F(SyncManagerTest, CancelStopsTheRunningPass) {
  const std::string root = local.path() + "/S";
  for (int i = 0; i < 5; ++i) syncjobtest::WriteFile(root + "/f" + std::to_string(i), "data", 1600000000);
  AddFolder(root, "/Sync/");
  int uploadsStarted = 0;
  Manager().SetPassRunner([&](QueuedSyncOperation& request, SyncManager& self) {
    SyncJob job(&request, &self);
    job.SetUploadOpenedHook([&](const char*) {
      if (++uploadsStarted == 1) {
        EXPECT_TRUE(self.CancelOperation(-1));
      }
    });
    job.Run();
  });
  Manager().QueueAllFolders(false);
  EXPECT_TRUE(Manager().RunNextRequest());
  EXPECT_EQ(uploadsStarted, 1) << "no upload starts after the cancel";
  EXPECT_LE(Remote("/Sync").size(), 1u);
  EXPECT_FALSE(Manager().IsActive());

  // The next request runs in full.
  Manager().SetPassRunner(nullptr);
  Manager().QueueAllFolders(false);
  EXPECT_TRUE(Manager().RunNextRequest());
  EXPECT_EQ(Remote("/Sync").size(), 5u);
}

// A file rewritten while its upload reads it is not taken as in step: the
// pass asks for its folder again, and that pass sends the new bytes.
TEST_F(SyncManagerTest, AFileRewrittenDuringItsUploadIsSentByTheNextPass) {
  const std::string root = local.path() + "/S";
  syncjobtest::WriteFile(root + "/f.txt", "first", 1600000000);
  AddFolder(root, "/Sync/");
  bool rewritten = false;
  Manager().SetPassRunner([&](QueuedSyncOperation& request, SyncManager& self) {
    SyncJob job(&request, &self);
    job.SetUploadOpenedHook([&](const char* path) {
      if (rewritten) return;
      rewritten = true;
      syncjobtest::WriteFile(path, "second, longer", 1600000100);
    });
    job.Run();
  });
  Manager().QueueAllFolders(false);
  ASSERT_TRUE(Manager().RunNextRequest());
  ASSERT_TRUE(rewritten);
  const std::vector<QueuedSyncRequestInfo> queued = Manager().GetQueuedRequests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::string(queued[0].directoryName), root);
  ASSERT_TRUE(Manager().RunNextRequest());
  EXPECT_EQ(client->Read("/Sync/f.txt", true), "second, longer");
}

// A sync folder whose file system is unmounted is "not available": nothing
// is created in its place or deleted anywhere; mounted again, the watchdog
// notices and every folder is queued.
TEST_F(SyncManagerTest, AnUnmountedFolderIsLeftAloneUntilItsFileSystemReturns) {
  struct Case {
    const char* name;
    const char* below;  // the sync folder below the mount point
  };
  const Case kCases[] = {
      {"a folder below the mount point", "/Sync"},
      {"the mount point itself", ""},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    syncjobtest::LoopVolume volume(false);
    if (!volume.ok()) GTEST_SKIP() << volume.error();
    const std::string root = volume.mountPoint() + c.below;
    const std::string remote = "/Vol" + std::to_string(++n);
    syncjobtest::WriteFile(root + "/a.txt", "kept", 1600000000);
    manager.reset();
    client->config.syncConfig.RemoveAll(true);
    AddFolder(root, remote + "/");
    Manager().QueueAllFolders(false);
    ASSERT_TRUE(Manager().RunNextRequest());
    ASSERT_EQ(Remote(remote), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(std::string(SyncManagerVolumes::GetRecordedSyncRootVolume(root.c_str())), volume.mountPoint());

    SyncManagerFsEventsWatchdog& watchdog = *Manager().GetWatchdog();
    watchdog.NoteAllAvailable();
    EXPECT_FALSE(watchdog.CheckFolders());
    ASSERT_TRUE(volume.Unmount());
    EXPECT_FALSE(watchdog.CheckFolders());
    EXPECT_TRUE(Manager().GetQueuedRequests().empty());

    const auto before = syncjobtest::Tree(volume.mountPoint());
    {
      testenv::ScopedDebugLevel level(3);
      ManagerDebugLines debug;
      Manager().QueueAllFolders(false);
      ASSERT_TRUE(Manager().RunNextRequest());
      EXPECT_TRUE(debug.Has("Parent drive or volume is not available."));
    }
    EXPECT_EQ(syncjobtest::Tree(volume.mountPoint()), before) << "nothing created where the file system was";
    EXPECT_EQ(Remote(remote), std::vector<std::string>{"a.txt"}) << "nothing deleted on the disk";
    EXPECT_FALSE(watchdog.CheckFolders()) << "still away";

    ASSERT_TRUE(volume.Mount());
    EXPECT_TRUE(watchdog.CheckFolders());
    const std::vector<QueuedSyncRequestInfo> queued = Manager().GetQueuedRequests();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(std::string(queued[0].directoryName), root);
    EXPECT_FALSE(queued[0].hasEvent);
    EXPECT_FALSE(watchdog.CheckFolders()) << "queued once";
    SyncManagerVolumes::RecordSyncRootVolume(root.c_str(), "");
  }
}

// The host switch that caps the engine's waits takes a count of seconds;
// anything else leaves the waits as they are rather than making them zero,
// which would turn the threads into busy loops.
TEST(SyncManagerWaitCapTest, TheCapTakesOnlyAPositiveCountOfSeconds) {
  struct Case {
    const char* text;
    int idle;  // the wait between requests while none waits
    int busy;  // the wait between requests while some wait
  };
  const Case kCases[] = {
      {"3", 3000, 3000},
      {"10", 10000, 5000},
      {"0", SyncManager::kIdleIntervalMilliseconds, SyncManager::kBusyIntervalMilliseconds},
      {"-4", SyncManager::kIdleIntervalMilliseconds, SyncManager::kBusyIntervalMilliseconds},
      {"soon", SyncManager::kIdleIntervalMilliseconds, SyncManager::kBusyIntervalMilliseconds},
      {"", SyncManager::kIdleIntervalMilliseconds, SyncManager::kBusyIntervalMilliseconds},
      {nullptr, SyncManager::kIdleIntervalMilliseconds, SyncManager::kBusyIntervalMilliseconds},
  };
  for (const Case& c : kCases) {
    SyncUtil::SetWaitCapSeconds(c.text);
    const std::string name = c.text != nullptr ? c.text : "(null)";
    EXPECT_EQ(SyncUtil::CappedWaitMilliseconds(SyncManager::kIdleIntervalMilliseconds), c.idle) << name;
    EXPECT_EQ(SyncUtil::CappedWaitMilliseconds(SyncManager::kBusyIntervalMilliseconds), c.busy) << name;
  }

  SyncUtil::SetWaitCapSeconds(nullptr);
}

// Polls until done holds, for at most seconds.
bool PollUntil(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The cap of the waits shortens the delay before the first pass only for a
// disk that has its keys. A new 2.0 disk is opened before its key file is
// made (the run command and the monitor make it right after): its first
// pass waits for the key file however long the cap has run out, so that no
// name and no file reaches the disk in plain.
TEST(SyncManagerFirstPassTest, UnderTheCapANewDisksFirstPassWaitsForItsKeyFile) {
  std::unique_ptr<advtest::AdvSite> site;
  advtest::OpenSite(site);
  if (::testing::Test::HasFatalFailure()) return;
  struct CapReset {
    ~CapReset() { SyncUtil::SetWaitCapSeconds(nullptr); }
  } capReset;
  SyncUtil::SetWaitCapSeconds("1");

  const char* const kDiskPassword = "first pass disk password";
  testenv::TempDir local;
  const std::string root = local.path() + "/S";
  syncjobtest::WriteFile(root + "/secret-name.txt", "secret text of the first pass", 1600000000);
  // The disk holds nothing and has no key file: it opens without keys.
  advtest::AdvClient client(*site, kDiskPassword);
  ASSERT_FALSE(client->GetKeyManager().HasKeys());
  client.config.bucketID.SetValue(kManagerBucketID);
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(root.c_str());
  folder->basePath.SetValue("/Sync/");
  client.config.syncConfig.Append(folder);
  RecordingHost host(&client.config);

  std::atomic<int> passes{0};
  std::atomic<int> passesWithoutKeys{0};
  std::atomic<int> passesWithPlainNames{0};
  testenv::ScopedDebugLevel level(5);
  ManagerDebugLines debug;
  SyncManager manager(&host, &client.disk());
  manager.SetOnlineTest([] { return true; });
  manager.SetPassRunner([&](QueuedSyncOperation& request, SyncManager& self) {
    if (!self.GetDisk()->GetKeyManager().HasKeys()) ++passesWithoutKeys;
    if (!self.GetDisk()->GetKeyManager().GetEncryptFilenames()) ++passesWithPlainNames;
    ++passes;
    SyncJob job(&request, &self);
    job.Run();
  });
  manager.Restart();
  manager.QueueAllFolders(false);

  // The capped delay is over and the thread waits for the keys: no pass
  // has run, nothing is stored.
  ASSERT_TRUE(PollUntil([&] { return debug.Has("The first sync pass waits for the online disk's keys"); }, 60));
  EXPECT_EQ(passes.load(), 0);
  for (const std::string& name : site->SwiftNames()) {
    EXPECT_EQ(name.find("Sync"), std::string::npos) << "stored before the key file: " << name;
  }

  // The key file is made as the run command makes it: the first pass comes.
  advtest::ReportingFailures([&] { client->SetBucketPassword("", kDiskPassword, true, nullptr); });
  ASSERT_TRUE(PollUntil([&] { return passes.load() > 0 && !manager.IsActive(); }, 120));
  manager.Shutdown();
  EXPECT_EQ(passesWithoutKeys.load(), 0);
  EXPECT_EQ(passesWithPlainNames.load(), 0);

  EXPECT_EQ(client.Read("/Sync/secret-name.txt", true), "secret text of the first pass");
  const std::vector<std::string> names = site->SwiftNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "0.key"), names.end());
  for (const std::string& name : names) {
    EXPECT_EQ(name.find("secret"), std::string::npos) << "a name stored in plain: " << name;
    EXPECT_EQ(name.find("Sync"), std::string::npos) << "a name stored in plain: " << name;
  }
}

}  // namespace

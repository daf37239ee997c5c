// The remote change bridge: two computers on one online disk, each with its
// change-notification client, proxy and remote change monitor, talking over
// HTTPS through the service's stand-in on 127.0.0.1. What stands in for the
// manager here is BridgeDisks below: each online disk's file-change
// observable (the disk layer's own TObservable) and a record of the sync
// calls the bridge makes; the manager's wiring is tested with real disks in
// the manager's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/OVConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/StandIn.h"
#include "sync/BucketFileChangesProxy.h"
#include "sync/CloudSyncFsEventsMonitor.h"
#include "sync/VigiloClientSingleton.h"
#include "sync/VigiloPathsMessage.h"
#include "sync/tests/support/RecordingSyncObserver.h"

namespace {

constexpr const char* kBridgeKey = "0B7E51A3-2C4D-4E8F-9A10-3D5C7E9F1B22";
constexpr int kDisk = 7;

// The online disks of one computer as the bridge reaches them.
class BridgeDisks : public IVigiloBridgeHost {
 public:
  std::atomic<bool> online{true};

  bool IsProgramOnline() override { return online.load(); }
  // Looks the disk up before taking the lock, because Disk() takes the same lock. The path is
  // recorded before the observers run, so a test that sees a sync event also finds its path in
  // Changes(). The lock is released before the notification, since an observer may call back into
  // this object. A disk that was never added gives false and no record.
  bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) override {
    FileChangeObservable* disk = Disk(bucketID);
    if (disk == nullptr) return false;
    {
      std::lock_guard<std::mutex> hold(lock);
      changes.push_back(static_cast<const char*>(event.path));
    }
    disk->NotifyObservers(event);
    return true;
  }
  void FlushDriveCache(int) override {}
  void CancelSyncOperation(int bucketID) override {
    std::lock_guard<std::mutex> hold(lock);
    ++cancels[bucketID];
  }
  void ResyncAllFolders(int bucketID) override {
    std::lock_guard<std::mutex> hold(lock);
    ++resyncs[bucketID];
  }
  // As the manager does, the disks' observer lists are used without this
  // object's lock: a disk holds its list while it notifies.
  void AddFileChangeObserver(int bucketID, FileChangeObserver* observer) override {
    if (FileChangeObservable* disk = Disk(bucketID)) {
      // The disk's number, cast to a pointer, is the context of the registration; the tests use
      // the same form when they call OnEvent themselves.
      disk->AddObserver(observer, reinterpret_cast<void*>(intptr_t{bucketID}));
    }
  }
  void RemoveFileChangeObserver(int bucketID, FileChangeObserver* observer) override {
    if (FileChangeObservable* disk = Disk(bucketID)) disk->RemoveObserver(observer);
  }
  void RemoveFileChangeObserverFromAll(FileChangeObserver* observer) override {
    // Only the pointers are collected under the lock, and the observer is removed after it is
    // released. The pointers stay valid because no disk is ever erased from the map.
    std::vector<FileChangeObservable*> all;
    {
      std::lock_guard<std::mutex> hold(lock);
      for (auto& entry : disks) all.push_back(entry.second.get());
    }
    for (FileChangeObservable* disk : all) disk->RemoveObserver(observer);
  }

  // Disks are added before anything observes them and live as long as this.
  void AddDisk(int bucketID) {
    std::lock_guard<std::mutex> hold(lock);
    disks[bucketID] = std::make_unique<FileChangeObservable>();
  }
  // Locks a mutex that is not recursive, so no method may call this while it holds the lock. Gives
  // null for a number that AddDisk never got, which Raise does not check for.
  FileChangeObservable* Disk(int bucketID) {
    std::lock_guard<std::mutex> hold(lock);
    auto found = disks.find(bucketID);
    return found == disks.end() ? nullptr : found->second.get();
  }
  // Raises a change of the disk as its disk layer would.
  void Raise(int bucketID, const FileChangeEvent& event) { Disk(bucketID)->NotifyObservers(event); }
  // Returns a copy, so a test can compare it while the notifier thread may still be adding paths.
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> hold(lock);
    return changes;
  }
  // A disk without any cancel reads as 0, because operator[] inserts a zero count; Resyncs works
  // the same way.
  int Cancels(int bucketID) {
    std::lock_guard<std::mutex> hold(lock);
    return cancels[bucketID];
  }
  int Resyncs(int bucketID) {
    std::lock_guard<std::mutex> hold(lock);
    return resyncs[bucketID];
  }

 private:
  // Guards the map and the three records below, but not the observables that the map points to.
  std::mutex lock;
  std::map<int, std::unique_ptr<FileChangeObservable>> disks;
  std::vector<std::string> changes;
  std::map<int, int> cancels;
  std::map<int, int> resyncs;
};

void AddSyncFolder(BucketConfig* disk, const char* local, const char* remote) {
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(CStr(local));
  folder->basePath.SetValue(CStr(remote));
  disk->syncConfig.Append(folder);
}

FileChangeEvent Change(const char* path, int kind, int action, int origin, const char* source = "") {
  FileChangeEvent event;
  event.path = path;
  event.kind = kind;
  event.action = action;
  event.origin = origin;
  event.sourcePath = source;
  return event;
}

// Writes an event as one line: action, fse, the recursive flag, then local and remote path. "4 2
// r0 /home/u/A/x <- /sync/a/x" is action 4 with fse 2, not recursive. The old pair of paths
// follows only when oldRemotePath is set, so an expected line without "from" also demands that no
// old path was given.
std::string Describe(const SyncFileSystemEvent& e) {
  return std::to_string(e.action) + " " + std::to_string(e.fse) + " r" + std::to_string(e.recursive) + " " +
         static_cast<const char*>(e.localPath) + " <- " + static_cast<const char*>(e.remotePath) +
         (e.oldRemotePath.NotEmpty()
              ? std::string(" from ") + static_cast<const char*>(e.oldLocalPath) + " <- " +
                    static_cast<const char*>(e.oldRemotePath)
              : std::string());
}

std::vector<std::string> Describe(const std::vector<SyncFileSystemEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Describe(e));
  return out;
}

// ---- The remote change monitor alone ----------------------------------------------

class CloudMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disks.AddDisk(kDisk);
    disks.AddDisk(kDisk + 1);
    bucket.bucketID.SetValue(kDisk);
    // One folder covers a part of the disk and the other all of it, so a change under /sync/a
    // belongs to both and one under /sync/ab to the second only. The final slashes here must not
    // show up doubled in the paths of the events.
    AddSyncFolder(&bucket, "/home/u/A/", "/sync/a/");
    AddSyncFolder(&bucket, "/home/u/All", "/");
    monitor = std::make_unique<CloudSyncFsEventsMonitor>(&disks);
    monitor->AddObserver(&observer, nullptr);
  }
  void TearDown() override {
    monitor->RemoveObserver(&observer);
    monitor.reset();
  }

  // The monitor is given the addresses of disks and observer, so both are declared before it and
  // are destroyed after it.
  BridgeDisks disks;
  BucketConfig bucket;
  RecordingSyncObserver observer;
  std::unique_ptr<CloudSyncFsEventsMonitor> monitor;
};

TEST_F(CloudMonitorTest, ChangesBecomeEventsOfTheFoldersHoldingThem) {
  monitor->StartWatching(&bucket);
  using E = FileChangeEvent;
  struct Case {
    const char* name;
    FileChangeEvent change;
    std::vector<std::string> expected;
  };
  // A move is reported to each folder by the ends that lie in it. From /sync/ab/x to /sync/a/x,
  // folder A holds only the target and gets action 4 without an old path, while All holds both
  // ends and gets action 3 with both. The opposite move gives A action 2 for the source path.
  const Case kCases[] = {
      {"folder modified: recursive",
       Change("/sync/a/d", E::kDirectory, E::kChanged, E::kRemoteNotification),
       {"1 1 r1 /home/u/A/d <- /sync/a/d", "1 1 r1 /home/u/All/sync/a/d <- /sync/a/d"}},
      {"the root itself", Change("/sync/a", E::kDirectory, E::kChanged, E::kRemoteNotification),
       {"1 1 r1 /home/u/A <- /sync/a", "1 1 r1 /home/u/All/sync/a <- /sync/a"}},
      {"a sibling whose name starts alike is not inside",
       Change("/sync/ab/x", E::kFile, E::kCreated, E::kLocalOperation),
       {"4 2 r0 /home/u/All/sync/ab/x <- /sync/ab/x"}},
      {"move within the folder, from elsewhere",
       Change("/sync/a/y", E::kFile, E::kMoved, E::kRemoteNotification, "/sync/a/x"),
       {"3 2 r0 /home/u/A/y <- /sync/a/y from /home/u/A/x <- /sync/a/x",
        "3 2 r0 /home/u/All/sync/a/y <- /sync/a/y from /home/u/All/sync/a/x <- /sync/a/x"}},
      {"move within the folder, through this computer",
       Change("/sync/a/y", E::kFile, E::kMoved, E::kLocalOperation, "/sync/a/x"),
       {"3 2 r0 /home/u/A/y <- /sync/a/y from /home/u/A/x <- /sync/a/x",
        "3 2 r0 /home/u/All/sync/a/y <- /sync/a/y from /home/u/All/sync/a/x <- /sync/a/x"}},
      {"move in from a sibling", Change("/sync/a/x", E::kFile, E::kMoved, E::kRemoteNotification, "/sync/ab/x"),
       {"4 2 r0 /home/u/A/x <- /sync/a/x",
        "3 2 r0 /home/u/All/sync/a/x <- /sync/a/x from /home/u/All/sync/ab/x <- /sync/ab/x"}},
      {"move out to a sibling", Change("/sync/ab/x", E::kFile, E::kMoved, E::kLocalOperation, "/sync/a/x"),
       {"2 2 r0 /home/u/A/x <- /sync/a/x",
        "3 2 r0 /home/u/All/sync/ab/x <- /sync/ab/x from /home/u/All/sync/a/x <- /sync/a/x"}},
      {"temporary file of the engine", Change("/sync/a/f.$$$syncing$$$", E::kFile, E::kCreated, E::kLocalOperation),
       {}},
      {"a name that cannot be local", Change("/sync/a/../../etc", E::kDirectory, E::kChanged, E::kRemoteNotification),
       {}},
  };
  for (const Case& c : kCases) {
    // The disk notifies within this call, so the events are there when Take() collects them, and
    // no wait is needed.
    disks.Raise(kDisk, c.change);
    EXPECT_EQ(c.expected, Describe(observer.Take())) << c.name;
  }
  // Another disk's change reaches none of these folders.
  monitor->OnEvent(reinterpret_cast<void*>(intptr_t{kDisk + 1}),
                   new FileChangeEvent(Change("/sync/a/d", E::kDirectory, E::kChanged, E::kRemoteNotification)));
  // The event was handed to OnEvent directly, with the other disk's number as context. Raising it
  // on that disk would prove nothing about the check of the number if the monitor had never
  // registered there.
  EXPECT_TRUE(observer.Take().empty());
}

TEST_F(CloudMonitorTest, WatchingAgainReplacesAndStoppingLeavesTheDisk) {
  monitor->StartWatching(&bucket);
  monitor->StartWatching(&bucket);
  EXPECT_EQ(2u, monitor->GetWatchFolders().size());
  // The path lies in both folders, so two events are right; a registration doubled by the second
  // StartWatching would give four.
  disks.Raise(kDisk, Change("/sync/a/d", FileChangeEvent::kDirectory, FileChangeEvent::kChanged, 2));
  EXPECT_EQ(2u, observer.Take().size()) << "one event per folder, not per StartWatching";

  monitor->StopWatching(&bucket);
  EXPECT_TRUE(monitor->GetWatchFolders().empty());
  disks.Raise(kDisk, Change("/sync/a/d", FileChangeEvent::kDirectory, FileChangeEvent::kChanged, 2));
  EXPECT_TRUE(observer.Take().empty());

  EXPECT_THROW(monitor->StartWatching(nullptr), OVException);
  EXPECT_THROW(monitor->StopWatching(nullptr), OVException);
}

// ---- Two computers over the channel -------------------------------------------------

// Deliveries run on the notifier thread: wait until it has handed on
// everything queued so far.
void DrainNotifier(VigiloClientSingleton& client) {
  // On a timeout ASSERT_TRUE leaves only this function, and the caller goes on in a test already
  // marked as failed. After a successful wait the notifier must be unlocked again, or later
  // deliveries could not run.
  ASSERT_TRUE(client.Notifier().WaitForIdle(30));
  client.Notifier().Unlock();
}

// One computer: its client (polled by the test), disks, proxy and monitor.
struct Computer {
  explicit Computer(VigiloClientSingleton::Clock clock) : client(std::move(clock), false) {
    disks.AddDisk(kDisk);
    bucket.bucketID.SetValue(kDisk);
    // The two remote folders share the beginning "/sync/a", so the expected events also show that
    // folders are matched by whole names.
    AddSyncFolder(&bucket, "/home/u/A", "/sync/a");
    AddSyncFolder(&bucket, "/home/u/AB", "/sync/ab/");
    monitor = std::make_unique<CloudSyncFsEventsMonitor>(&disks);
    monitor->AddObserver(&observer, nullptr);
    // Watching starts before the proxy exists, so the first change that the proxy hands on already
    // finds its folders.
    monitor->StartWatching(&bucket);
    proxy = std::make_unique<BucketFileChangesProxy>(&disks, &client);
  }
  ~Computer() {
    // The proxy goes before the monitor, because deliveries still under way pass through the proxy
    // to the disks and on to the monitor. It can be null here, as one test deletes it itself.
    if (proxy != nullptr) proxy->StopObserving(kDisk, &cache);
    proxy.reset();
    monitor->RemoveObserver(&observer);
    monitor.reset();
  }
  // The sync events of the last deliveries, described.
  std::vector<std::string> Received() {
    // A poll only queues messages for the notifier thread; taking the events without this wait
    // could miss some.
    DrainNotifier(client);
    return Describe(observer.Take());
  }

  // The client, disks, cache and observer are used by the monitor and the proxy, so they stand
  // before them and are destroyed later.
  VigiloClientSingleton client;
  BridgeDisks disks;
  BucketConfig bucket;
  // Only registered with: nothing in these tests flushes it.
  DirectoryCache cache;
  RecordingSyncObserver observer;
  std::unique_ptr<CloudSyncFsEventsMonitor> monitor;
  std::unique_ptr<BucketFileChangesProxy> proxy;
};

class BridgeChannelTest : public ::testing::Test {
 protected:
  static constexpr const char* kChannel = "fchg-5a1d0c0ffee0123456789abcdef01234";

  void SetUp() override {
    server = std::make_unique<standin::StandIn>("vigiloserver.py", std::vector<std::string>{"--channel-key", kBridgeKey},
                                                true);
    ASSERT_TRUE(server->ok()) << "change-notification stand-in: " << server->error();
    ASSERT_TRUE(standin::InstallStoreCA());
    VigiloClientSingleton::SetServiceHost(server->host().c_str());
    VigiloClientSingleton::SetServiceKey(kBridgeKey);
    a = std::make_unique<Computer>(nullptr);
    // B reads its time from the fixture, so a test can move it without waiting. The clock captures
    // this, which is why B must not outlive the fixture.
    b = std::make_unique<Computer>([this] { return now.load(); });
    a->proxy->StartObserving(kDisk, kChannel, &a->cache);
    b->proxy->StartObserving(kDisk, kChannel, &b->cache);
  }
  void TearDown() override {
    b.reset();
    a.reset();
    VigiloClientSingleton::SetServiceHost(nullptr);
    VigiloClientSingleton::SetServiceKey(nullptr);
  }

  // A's directory cache has flushed paths.
  void FlushOnA(const std::vector<std::string>& paths) {
    auto* list = new TamberStringArray(50, 25);
    for (const std::string& p : paths) list->Add(p.c_str());
    // Stands in for the cache's own notification. The tests poll B right afterwards, so they rely
    // on the post being finished when OnEvent returns.
    a->proxy->OnEvent(reinterpret_cast<void*>(intptr_t{kDisk}), list);
  }

  std::unique_ptr<standin::StandIn> server;
  std::atomic<int64> now{5000};
  std::unique_ptr<Computer> a;
  std::unique_ptr<Computer> b;
};

TEST_F(BridgeChannelTest, FlushedFoldersReachTheOtherComputersSyncFolders) {
  // Of these five paths four reach B, because the writer leaves out the version archive.
  // "/elsewhere" counts as a change of B's disk but lies in neither sync folder, so only three
  // sync events follow.
  FlushOnA({"/sync/a/docs", "/sync/ab/x", "/sync/a/odd]]>name", "/~VersionArchive/sync/a", "/elsewhere"});
  b->client.PollOnce();
  // The second argument is a comma expression: it waits for the notifier first and reads the
  // changes only then.
  EXPECT_EQ((std::vector<std::string>{"/sync/a/docs", "/sync/ab/x", "/sync/a/odd]]>name", "/elsewhere"}),
            (DrainNotifier(b->client), b->disks.Changes()));
  EXPECT_EQ((std::vector<std::string>{
                "1 1 r1 /home/u/A/docs <- /sync/a/docs",
                "1 1 r1 /home/u/AB/x <- /sync/ab/x",
                "1 1 r1 /home/u/A/odd]]>name <- /sync/a/odd]]>name",
            }),
            b->Received())
      << "/sync/ab/x belongs to /sync/ab only; the CDATA end arrives intact";
  EXPECT_FALSE(b->proxy->IsOffline());
}

// A peer (or whoever answers for the service) sends what no flush sends:
// nothing but disk paths, and no more than a flush names, is acted on.
TEST_F(BridgeChannelTest, HostileMessagesAreBounded) {
  std::string many = "<paths channel='x'>";
  for (int i = 0; i <= kMaxPathsPerMessage; ++i) many += "<path>/sync/a/" + std::to_string(i) + "</path>";
  many += "</paths>";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> changes;
  };
  // The first, second and last messages are refused whole. The third is well-formed and within the
  // limits, so it loses only its three bad paths and "/sync/a/ok" still arrives.
  const Case kCases[] = {
      {"more paths than a flush names", many, {}},
      {"above the client's size limit",
       "<paths><path>/sync/a/" + std::string(kMaxVigiloMessageBytes, 'n') + "</path></paths>", {}},
      {"paths outside the disk", "<paths><path>../etc</path><path>/sync/a/../../../etc</path><path>sync/a</path>"
                                 "<path>/sync/a/ok</path></paths>", {"/sync/a/ok"}},
      {"not a message", "<paths", {}},
  };
  for (const Case& c : kCases) {
    // The record of changes grows over all cases, so each case compares only what was added after
    // this size.
    const size_t before = b->disks.Changes().size();
    // Posted through the client and not through A's proxy, because the proxy's writer would split
    // or leave out such paths and B would never see them.
    a->client.Post(c.message.c_str(), kChannel);
    b->client.PollOnce();
    DrainNotifier(b->client);
    const std::vector<std::string> all = b->disks.Changes();
    EXPECT_EQ(c.changes, std::vector<std::string>(all.begin() + static_cast<long>(before), all.end())) << c.name;
    b->observer.Take();
  }
}

TEST_F(BridgeChannelTest, AfterTrafficTheChannelIsPolledEveryFifteenSeconds) {
  // A poll that finds nothing must leave the idle interval in force; this is the state that the
  // traffic below changes.
  b->client.PollOnce();
  EXPECT_EQ(VigiloClientSingleton::kIdlePollSeconds, b->client.PollIntervalSeconds());
  FlushOnA({"/sync/a"});
  b->client.PollOnce();
  ASSERT_EQ(1u, b->Received().size());
  struct Case {
    int64 after;
    int interval;
  };
  // The busy period does not include its end: one second before kBusyPeriodSeconds the short
  // interval still holds, and at exactly that value the idle one is back.
  const Case kCases[] = {
      {0, VigiloClientSingleton::kBusyPollSeconds},
      {VigiloClientSingleton::kBusyPeriodSeconds - 1, VigiloClientSingleton::kBusyPollSeconds},
      {VigiloClientSingleton::kBusyPeriodSeconds, VigiloClientSingleton::kIdlePollSeconds},
  };
  // The clock has stood still since the poll, so this is the moment at which B saw the traffic,
  // and the offsets count from it.
  const int64 seen = now.load();
  for (const Case& c : kCases) {
    now.store(seen + c.after);
    EXPECT_EQ(c.interval, b->client.PollIntervalSeconds()) << "after " << c.after << " s";
  }
}

TEST_F(BridgeChannelTest, MessagesOfAnotherChannelOrAStoppedDiskChangeNothing) {
  // The same text would change the disk on B's own channel, so only the channel's name can be what
  // stops it.
  b->proxy->OnChannelMessage("<paths><path>/sync/a</path></paths>", "fchg-other");
  EXPECT_TRUE(b->disks.Changes().empty());
  // The destructor of Computer calls this again for the same disk, so stopping a disk that is
  // already stopped has to be harmless.
  b->proxy->StopObserving(kDisk, &b->cache);
  FlushOnA({"/sync/a"});
  b->client.PollOnce();
  DrainNotifier(b->client);
  EXPECT_TRUE(b->disks.Changes().empty());
  EXPECT_TRUE(b->Received().empty());
}

// Holds the notifier in its delivery until released.
class BlockingObserver : public IVigiloObserver {
 public:
  void OnChannelMessage(const char*, const char*) override {
    std::unique_lock<std::mutex> hold(lock);
    // Since open stays true after Release, a later delivery returns at once, and a release that
    // comes before the wait is not lost.
    released.wait(hold, [this] { return open; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    released.notify_all();
  }

 private:
  std::mutex lock;
  std::condition_variable released;
  bool open = false;
};

// The notifier keeps a plain pointer to each subscriber it has a message
// for: a proxy deleted meanwhile must wait for those deliveries.
TEST_F(BridgeChannelTest, AProxyGoesOnlyAfterTheNotifierHasHandedOnItsMessages) {
  BlockingObserver blocker;
  // The release thread only compares this address and never follows it, because the proxy is being
  // destroyed at that time.
  IVigiloObserver* proxy = b->proxy.get();
  // The proxy is taken off and added again behind the blocker, so that its own delivery has to
  // wait for the blocker's.
  b->client.RemoveObserver(proxy, kChannel);
  b->client.AddObserver(&blocker, kChannel);
  b->client.AddObserver(proxy, kChannel);
  FlushOnA({"/sync/a"});
  b->client.PollOnce();  // the blocker's delivery holds the proxy's behind it

  // Opens the blocker only once the proxy has left the list of subscribers, which shows that its
  // deletion has begun. An earlier release could let the delivery finish first, and the test would
  // prove nothing. It also fixes the order inside the deletion: a proxy that waited for the
  // notifier before unsubscribing would hang here.
  std::thread release([&] {
    for (;;) {
      const std::vector<IVigiloObserver*> left = b->client.ObserversOf(kChannel);
      if (std::find(left.begin(), left.end(), proxy) == left.end()) break;
      std::this_thread::yield();
    }
    blocker.Release();
  });
  b->proxy.reset();
  release.join();
  // Read without draining the notifier, because the deletion itself must have waited for the
  // delivery.
  EXPECT_EQ(std::vector<std::string>{"/sync/a"}, b->disks.Changes())
      << "the proxy handled its message before it went";
  // The blocker lives on this function's stack while the client lives on until TearDown, so it has
  // to be unsubscribed here.
  b->client.RemoveObserver(&blocker, kChannel);
}

// ---- The online watch -----------------------------------------------------------------

TEST_F(BridgeChannelTest, OfflineCancelsPassesAndBackOnlineQueuesEveryFolderOnce) {
  BucketFileChangesProxy& proxy = *b->proxy;
  b->disks.online = false;
  proxy.CheckOnlineState();
  proxy.CheckOnlineState();
  EXPECT_TRUE(proxy.IsOffline());
  EXPECT_EQ(2, b->disks.Cancels(kDisk)) << "every look while offline cancels the running pass";
  EXPECT_EQ(0, b->disks.Resyncs(kDisk));

  // Back online: the watch and directory caches' posts notice at once.
  b->disks.online = true;
  std::vector<std::thread> threads;
  // Two threads look at the online state and two flush a directory, all while the proxy still
  // counts as offline. Whichever notices the return first must be the only one to queue the
  // folders, hence the single resync below.
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&proxy, i] {
      if (i % 2 == 0) {
        proxy.CheckOnlineState();
      } else {
        auto* list = new TamberStringArray(50, 25);
        list->Add("/sync/a");
        proxy.OnEvent(reinterpret_cast<void*>(intptr_t{kDisk}), list);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(proxy.IsOffline());
  EXPECT_EQ(1, b->disks.Resyncs(kDisk)) << "every folder queued once";
  // Another look while already online must neither queue the folders again nor cancel a pass.
  proxy.CheckOnlineState();
  EXPECT_EQ(1, b->disks.Resyncs(kDisk));
  EXPECT_EQ(2, b->disks.Cancels(kDisk));
}

// A post that fails while the program is offline takes the bridge offline.
TEST_F(BridgeChannelTest, AFailedPostWhileOfflineGoesOffline) {
  a->disks.online = false;
  VigiloClientSingleton::SetServiceHost("127.0.0.1:1");
  VigiloClientSingleton::SetServiceKey(nullptr);  // fails at once, without the retries' sleeps
  // Nothing calls CheckOnlineState here: the failed post alone must find the program offline,
  // switch the proxy over and cancel the running pass once.
  FlushOnA({"/sync/a"});
  EXPECT_TRUE(a->proxy->IsOffline());
  EXPECT_EQ(1, a->disks.Cancels(kDisk));
}

TEST(BucketFileChangesProxy, RefusesNullArguments) {
  EXPECT_THROW(BucketFileChangesProxy(nullptr), OVException);
  BridgeDisks disks;
  VigiloClientSingleton client(nullptr, false);
  BucketFileChangesProxy proxy(&disks, &client);
  DirectoryCache cache;
  // Disk 1 was never added to disks; what both calls must refuse is the null cache.
  EXPECT_THROW(proxy.StartObserving(1, "c", nullptr), OVException);
  EXPECT_THROW(proxy.StopObserving(1, nullptr), OVException);
  EXPECT_THROW(CloudSyncFsEventsMonitor(nullptr), OVException);
}

}  // namespace

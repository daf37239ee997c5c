// The local change monitor against real folders: a Python script makes the
// changes of a table of steps (as a user's programs would, through the
// kernel), and each step's events are compared with what the table expects.
// Each step ends by creating a fence file; events arrive in order, so once
// the fence's event is in, everything the step caused is in too, and a step
// that must cause nothing can be checked.
#include "sync/LocalFsEventsMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/ChangeNotification.h"
#include "foundation/port/TamberPort.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

constexpr int kBucketID = 7;
constexpr const char* kRemoteRoot = "/Remote/S";

// Collects events; waits are bounded only to fail a hung test.
class RecordingFsObserver : public SyncFileSystemObserver {
 public:
  void OnEvent(void* context, SyncFileSystemEvent* event) override {
    std::unique_lock<std::mutex> hold(mutex_);
    EXPECT_EQ(context, this);
    events_.push_back(*event);
    delete event;
    changed_.notify_all();
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return !held_; });
    }
  }

  // The next event keeps the monitor's thread in OnEvent until Release.
  void HoldNext() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdNext_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  // Waits until an event satisfies predicate; false after a generous bound.
  template <class Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] {
      return std::any_of(events_.begin(), events_.end(), predicate);
    });
  }

  std::vector<SyncFileSystemEvent> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<SyncFileSystemEvent> taken;
    taken.swap(events_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SyncFileSystemEvent> events_;
  bool holdNext_ = false;
  bool held_ = false;
};

std::string Relative(const CStr& path, const std::string& root) {
  std::string text(path);
  if (text == root) return ".";
  if (text.compare(0, root.size() + 1, root + "/") == 0) return text.substr(root.size() + 1);
  return "OUTSIDE:" + text;
}

// "added file d/f.txt", "renamed folder e <- d", "removed gone a.txt";
// the remote paths, side, disk and flag are checked on the way.
std::string DescribeEvent(const SyncFileSystemEvent& event, const std::string& root) {
  static const char* const kActions[] = {"none", "modified", "removed", "renamed", "added"};
  static const char* const kKinds[] = {"gone", "folder", "file"};
  std::string rel = Relative(event.localPath, root);
  std::string text = std::string(event.action >= 0 && event.action <= 4 ? kActions[event.action] : "?") + " " +
                     (event.fse >= 0 && event.fse <= 2 ? kKinds[event.fse] : "?") + " " + rel;
  EXPECT_EQ(std::string(event.remotePath), std::string(kRemoteRoot) + (rel == "." ? "" : "/" + rel)) << text;
  if (event.oldLocalPath.NotEmpty()) {
    std::string oldRel = Relative(event.oldLocalPath, root);
    text += " <- " + oldRel;
    EXPECT_EQ(std::string(event.oldRemotePath), std::string(kRemoteRoot) + "/" + oldRel) << text;
  } else {
    EXPECT_TRUE(event.oldRemotePath.IsEmpty()) << text;
  }
  EXPECT_EQ(event.side, kSyncSideLocal) << text;
  EXPECT_EQ(event.bucketID, kBucketID) << text;
  if (event.recursive != 0) text += " recursive";
  return text;
}

// The user's side of each step. Steps run in table order on one tree.
constexpr const char* kScenarioScript = R"PY(
import os, shutil, sys
root, outside, step = sys.argv[1], sys.argv[2], sys.argv[3]
S = lambda p: os.path.join(root, p)
O = lambda p: os.path.join(outside, p)

def write(path, data, mode='w'):
    with open(path, mode) as f:
        f.write(data)

def create_empty(path):
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))

steps = {
  'create': lambda: write(S('a.txt'), 'one'),
  'append': lambda: write(S('a.txt'), 'two', 'a'),
  'mkdir': lambda: os.mkdir(S('d')),
  'create in folder': lambda: write(S('d/f.txt'), 'f'),
  'rename in folder': lambda: os.rename(S('d/f.txt'), S('d/g.txt')),
  'rename across folders': lambda: os.rename(S('a.txt'), S('d/a.txt')),
  'rename folder': lambda: os.rename(S('d'), S('e')),
  'create in renamed folder': lambda: write(S('e/h.txt'), 'h'),
  'move file out': lambda: os.rename(S('e/g.txt'), O('g.txt')),
  'move file in': lambda: (write(O('i.txt'), 'i'), os.rename(O('i.txt'), S('i.txt'))),
  'move folder in': lambda: (os.makedirs(O('in/sub')), write(O('in/sub/x'), 'x'), os.rename(O('in'), S('in'))),
  'create in moved-in folder': lambda: create_empty(S('in/sub/y')),
  'move folder out': lambda: os.rename(S('in'), O('in2')),
  'change moved-out folder': lambda: (create_empty(O('in2/sub/z')), os.rename(O('in2/sub/x'), O('in2/sub/w'))),
  'mkdir deep': lambda: (os.makedirs(S('p/q/r')), create_empty(S('p/q/r/f'))),
  'rm -r': lambda: shutil.rmtree(S('p')),
  'delete file': lambda: os.remove(S('i.txt')),
  'database': lambda: (write(S('.sync.db'), 'db'), write(S('.sync.db-journal'), 'j'), os.remove(S('.sync.db-journal')),
                       write(S('e/.sync.db-wal'), 'w'), os.rename(S('e/.sync.db-wal'), S('e/.sync.db-shm'))),
  'temp names': lambda: (write(S('e/t.$$$syncing$$$'), 't'), write(S('e/u.$$$restoring$$$'), 'u'),
                         os.rename(S('e/h.txt'), S('e/h.txt.$$$syncing$$$')), os.remove(S('e/u.$$$restoring$$$'))),
  'temp renamed into place': lambda: os.rename(S('e/t.$$$syncing$$$'), S('e/t.txt')),
  'folder attributes': lambda: (os.chmod(S('e'), 0o700), os.utime(S('e'), (1000000000, 1000000000))),
  'file attributes': lambda: os.chmod(S('e/t.txt'), 0o600),
  'link to outside': lambda: os.symlink(outside, S('link')),
  'change behind link': lambda: create_empty(O('behind-link')),
}
steps[step]()
fence = S('.fence-' + sys.argv[4])
create_empty(fence)
)PY";

struct Step {
  const char* name;
  std::vector<std::string> expected;  // distinct events, in any order
};

const Step kSteps[] = {
    {"create", {"added file a.txt", "modified file a.txt"}},
    {"append", {"modified file a.txt"}},
    {"mkdir", {"added folder d"}},
    {"create in folder", {"added file d/f.txt", "modified file d/f.txt"}},
    {"rename in folder", {"renamed file d/g.txt <- d/f.txt"}},
    {"rename across folders", {"renamed file d/a.txt <- a.txt"}},
    {"rename folder", {"renamed folder e <- d"}},
    // The watches of a renamed folder report under its new name.
    {"create in renamed folder", {"added file e/h.txt", "modified file e/h.txt"}},
    {"move file out", {"removed gone e/g.txt"}},
    {"move file in", {"added file i.txt"}},
    {"move folder in", {"added folder in"}},
    // A folder moved in is watched with everything below it.
    {"create in moved-in folder", {"added file in/sub/y"}},
    {"move folder out", {"removed gone in"}},
    // Once out, its changes are none of the sync folder's.
    {"change moved-out folder", {}},
    {"mkdir deep", {"added folder p", "added folder p/q", "added folder p/q/r", "added file p/q/r/f"}},
    {"rm -r", {"removed gone p/q/r/f", "removed gone p/q/r", "removed gone p/q", "removed gone p"}},
    {"delete file", {"removed gone i.txt"}},
    {"database", {}},
    // The tests apply to the new name only: a download's temporary file
    // renamed into place is a rename, a file renamed to a temporary name
    // is not reported.
    {"temp names", {}},
    {"temp renamed into place", {"renamed file e/t.txt <- e/t.$$$syncing$$$"}},
    {"folder attributes", {}},
    {"file attributes", {"modified file e/t.txt"}},
    {"link to outside", {"added file link"}},
    {"change behind link", {}},
};

class LocalFsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.file("S");
    outside = dir.file("O");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    bucket.bucketID.SetValue(kBucketID);
    AddSyncFolder(&bucket, root, "/Remote/S/");
    monitor.AddObserver(&observer, &observer);
  }
  void TearDown() override {
    monitor.StopAll();
    monitor.RemoveObserver(&observer);
    port::SetWatchRefusalForTesting(nullptr);
  }

  static void AddSyncFolder(BucketConfig* disk, const std::string& local, const char* remote) {
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(CStr(local.c_str()));
    folder->basePath.SetValue(CStr(remote));
    disk->syncConfig.Append(folder);
  }

  static void CreateEmpty(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }

  // Creates the fence file (unless the step's script did) and waits for its
  // event; then returns the events before it, fence events left out.
  std::vector<SyncFileSystemEvent> TakeUpToFence(const std::string& name) {
    const std::string fence = root + "/.fence-" + name;
    if (access(fence.c_str(), F_OK) != 0) CreateEmpty(fence);
    EXPECT_TRUE(observer.WaitFor([&](const SyncFileSystemEvent& e) { return std::string(e.localPath) == fence; }))
        << "no event for the fence " << name;
    std::vector<SyncFileSystemEvent> events;
    for (SyncFileSystemEvent& event : observer.Take())
      if (std::string(event.localPath).find("/.fence-") == std::string::npos) events.push_back(std::move(event));
    return events;
  }

  std::set<std::string> EventsUpToFence(const std::string& name) {
    std::set<std::string> described;
    for (const SyncFileSystemEvent& event : TakeUpToFence(name)) described.insert(DescribeEvent(event, root));
    return described;
  }

  testenv::TempDir dir;
  std::string root;
  std::string outside;
  BucketConfig bucket;
  RecordingFsObserver observer;
  LocalFsEventsMonitor monitor;
};

std::string Join(const std::set<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "\n  " + item;
  return text.empty() ? " (none)" : text;
}

TEST_F(LocalFsMonitorTest, ScenarioStepsGiveTheirEventsAndNoneForEngineFiles) {
  // The system's interpreter by its path: a "python3" found through PATH may
  // be a version manager's shim, which runs dozens of shell processes
  // before the interpreter at each of the table's steps.
  constexpr const char* kPython = "/usr/bin/python3";
  if (!testenv::HaveTool(kPython)) GTEST_SKIP() << kPython << " is not installed";
  const std::string script = dir.file("scenario.py");
  testenv::WriteWholeFile(script, kScenarioScript);
  monitor.StartWatching(&bucket);
  ASSERT_EQ(monitor.GetWatchFolders().size(), 1u);

  int index = 0;
  for (const Step& step : kSteps) {
    const std::string fenceName = std::to_string(index++);
    testenv::CommandResult result =
        testenv::RunCommand(std::string(kPython) + " " + testenv::ShellQuote(script) + " " + testenv::ShellQuote(root) + " " +
                            testenv::ShellQuote(outside) + " " + testenv::ShellQuote(step.name) + " " + fenceName +
                            " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << step.name << ": " << result.output;
    std::set<std::string> got = EventsUpToFence(fenceName);
    std::set<std::string> want(step.expected.begin(), step.expected.end());
    EXPECT_EQ(got, want) << "step \"" << step.name << "\"\n got:" << Join(got) << "\n want:" << Join(want);
  }
}

// The reader is held in an observer while the kernel's queue fills up: the
// changes it lost come back as one recursive event of the sync folder, and
// a folder made meanwhile is watched afterwards.
TEST_F(LocalFsMonitorTest, QueueOverflowGivesOneRecursiveEventAndWatchesWhatAppeared) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit <= 0) GTEST_SKIP() << "the kernel's inotify queue limit cannot be read";
  if (limit > 1000000) GTEST_SKIP() << "the inotify queue limit " << limit << " is too large to fill in a test";

  monitor.StartWatching(&bucket);
  observer.HoldNext();
  CreateEmpty(root + "/first");
  ASSERT_TRUE(observer.WaitUntilHeld());

  // In the watched root: a new folder is not watched before the held
  // reader has seen it.
  for (long i = 0; i < limit + 64; ++i) CreateEmpty(root + "/" + std::to_string(i));
  // Made while the queue is full: only a fresh walk can find it.
  const std::string late = root + "/late";
  ASSERT_EQ(mkdir(late.c_str(), 0755), 0);
  observer.Release();

  ASSERT_TRUE(observer.WaitFor([](const SyncFileSystemEvent& e) { return e.recursive != 0; }))
      << "no recursive event after the overflow";
  const std::string lateFile = late + "/x";
  CreateEmpty(lateFile);
  ASSERT_TRUE(observer.WaitFor([&](const SyncFileSystemEvent& e) { return std::string(e.localPath) == lateFile; }))
      << "a folder made while the queue overflowed is not watched";

  std::vector<SyncFileSystemEvent> recursive;
  for (const SyncFileSystemEvent& event : TakeUpToFence("end"))
    if (event.recursive != 0) recursive.push_back(event);
  ASSERT_EQ(recursive.size(), 1u);
  EXPECT_EQ(DescribeEvent(recursive[0], root), "modified folder . recursive");
}

// A folder the system refuses to watch (out of watches) costs the sync
// folder one recursive event, at start and when such a folder appears; the
// rest stays watched.
TEST_F(LocalFsMonitorTest, RefusedWatchGivesOneRecursiveEventEach) {
  port::SetWatchRefusalForTesting([](const std::string& folder) {
    const std::string tail = "/refused";
    return folder.size() >= tail.size() && folder.compare(folder.size() - tail.size(), tail.size(), tail) == 0
               ? ENOSPC
               : 0;
  });
  ASSERT_EQ(mkdir((root + "/old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/old/refused").c_str(), 0755), 0);
  monitor.StartWatching(&bucket);
  ASSERT_EQ(monitor.GetWatchFolders().size(), 1u);

  auto countRecursive = [&](const std::vector<SyncFileSystemEvent>& events) {
    int count = 0;
    for (const SyncFileSystemEvent& event : events) {
      if (event.recursive == 0) continue;
      ++count;
      EXPECT_EQ(DescribeEvent(event, root), "modified folder . recursive");
    }
    return count;
  };
  EXPECT_EQ(countRecursive(TakeUpToFence("start")), 1) << "at start";

  ASSERT_EQ(mkdir((root + "/new").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/new/refused").c_str(), 0755), 0);
  CreateEmpty(root + "/new/refused/f");
  EXPECT_EQ(countRecursive(TakeUpToFence("appeared")), 1) << "when it appears";

  CreateEmpty(root + "/new/g");
  std::set<std::string> after;
  for (const SyncFileSystemEvent& event : TakeUpToFence("after")) after.insert(DescribeEvent(event, root));
  EXPECT_EQ(after, std::set<std::string>{"added file new/g"});
}

// A sync folder that is missing is dropped with its line; the disk's other
// folders are watched. Stopping one disk leaves another disk's folders
// watched by the same monitor.
TEST_F(LocalFsMonitorTest, MissingFolderIsDroppedAndOtherDisksStayWatched) {
  struct Lines : IDebugEventReceiver {
    void OnDebugPrint(const char* text) override {
      std::lock_guard<std::mutex> hold(mutex);
      lines.push_back(text);
    }
    void OnException(int, const OVException*, const char*) override {}
    void OnClearException(unsigned int) override {}
    std::mutex mutex;
    std::vector<std::string> lines;
  } lines;
  testenv::ScopedDebugLevel level(3);
  RegisterDebugEventReceiver(DebugEventSlot::Application, &lines);

  const std::string missing = dir.file("missing");
  AddSyncFolder(&bucket, missing, "/Remote/missing/");
  BucketConfig other;
  other.bucketID.SetValue(kBucketID + 1);
  const std::string otherRoot = dir.file("T");
  ASSERT_EQ(mkdir(otherRoot.c_str(), 0755), 0);
  AddSyncFolder(&other, otherRoot, "/");

  monitor.StartWatching(&bucket);
  monitor.StartWatching(&other);
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  std::vector<LocalFsEventsWatchFolder> folders = monitor.GetWatchFolders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(std::string(folders[0].localRoot), root);
  EXPECT_EQ(std::string(folders[0].remoteRoot), kRemoteRoot);
  EXPECT_EQ(std::string(folders[1].localRoot), otherRoot);
  EXPECT_EQ(std::string(folders[1].remoteRoot), "");
  const std::string line = "Sync: Could not open directory \"" + missing + "\" to watch for changes. " +
                           std::string(GetSystemErrorText(ENOENT)) + " (" + std::to_string(ENOENT) + ")\n";
  EXPECT_EQ(std::count(lines.lines.begin(), lines.lines.end(), line), 1) << line;

  monitor.StopWatching(&bucket);
  ASSERT_EQ(monitor.GetWatchFolders().size(), 1u);
  CreateEmpty(root + "/unwatched");
  const std::string watched = otherRoot + "/watched";
  CreateEmpty(watched);
  ASSERT_TRUE(observer.WaitFor([&](const SyncFileSystemEvent& e) { return std::string(e.localPath) == watched; }));
  for (const SyncFileSystemEvent& event : observer.Take()) {
    EXPECT_EQ(std::string(event.localPath), watched);
    EXPECT_EQ(std::string(event.remotePath), "/watched");
    EXPECT_EQ(event.bucketID, kBucketID + 1);
  }
  monitor.StopAll();
  EXPECT_TRUE(monitor.GetWatchFolders().empty());
  EXPECT_FALSE(monitor.IsRunning());
}

// A sync folder the user gave as a link to a folder is watched through it,
// with the folders below; links below it are never followed.
TEST_F(LocalFsMonitorTest, SyncFolderGivenAsALinkIsWatched) {
  const std::string real = dir.file("real");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((real + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(rmdir(root.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), root.c_str()), 0);
  monitor.StartWatching(&bucket);
  ASSERT_EQ(monitor.GetWatchFolders().size(), 1u);

  CreateEmpty(real + "/sub/f");
  EXPECT_EQ(EventsUpToFence("link"), std::set<std::string>{"added file sub/f"});
}

// A move between two sync folders of one disk leaves the first and arrives
// in the second, each under its own roots.
TEST_F(LocalFsMonitorTest, MoveBetweenSyncFoldersIsRemovedAndAdded) {
  const std::string second = dir.file("S2");
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  AddSyncFolder(&bucket, second, "/Remote/S2/");
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
  monitor.StartWatching(&bucket);
  ASSERT_EQ(monitor.GetWatchFolders().size(), 2u);

  ASSERT_EQ(rename((root + "/d").c_str(), (second + "/d").c_str()), 0);
  CreateEmpty(second + "/d/f");
  const std::string arrived = second + "/d/f";
  ASSERT_TRUE(observer.WaitFor([&](const SyncFileSystemEvent& e) { return std::string(e.localPath) == arrived; }));
  std::set<std::string> got;
  for (const SyncFileSystemEvent& event : TakeUpToFence("moved")) {
    got.insert(std::to_string(event.action) + " " + std::to_string(event.fse) + " " + std::string(event.localPath) +
               " " + std::string(event.remotePath));
  }
  const std::set<std::string> want = {
      "2 0 " + root + "/d /Remote/S/d",
      "4 1 " + second + "/d /Remote/S2/d",
      "4 2 " + second + "/d/f /Remote/S2/d/f",
  };
  EXPECT_EQ(got, want) << " got:" << Join(got);
}

// A failure on the monitor's thread (here an observer's) is reported once as
// an error and ends the thread; the next StartWatching watches again.
TEST_F(LocalFsMonitorTest, FailureEndsTheThreadUntilWatchingRestarts) {
  struct Throwing : SyncFileSystemObserver {
    void OnEvent(void*, SyncFileSystemEvent* event) override {
      delete event;
      OV_THROW(xFailed, "observer failed");
    }
  } throwing;
  struct Reports : IDebugEventReceiver {
    void OnDebugPrint(const char*) override {}
    void OnException(int severity, const OVException*, const char* text) override {
      std::lock_guard<std::mutex> hold(mutex);
      seen.push_back(std::to_string(severity) + " " + text);
    }
    void OnClearException(unsigned int) override {}
    std::mutex mutex;
    std::vector<std::string> seen;
  } reports;
  testenv::ScopedDebugLevel level(3);
  RegisterDebugEventReceiver(DebugEventSlot::Application, &reports);
  monitor.RemoveObserver(&observer);
  monitor.AddObserver(&throwing, nullptr);
  monitor.StartWatching(&bucket);
  CreateEmpty(root + "/a");
  const auto start = std::chrono::steady_clock::now();
  while (monitor.IsRunning() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    usleep(1000);
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  ASSERT_FALSE(monitor.IsRunning());
  EXPECT_EQ(reports.seen, std::vector<std::string>{"2 Error"});

  monitor.RemoveObserver(&throwing);
  monitor.AddObserver(&observer, &observer);
  monitor.StopWatching(&bucket);
  monitor.StartWatching(&bucket);
  ASSERT_TRUE(monitor.IsRunning());
  EXPECT_EQ(EventsUpToFence("again"), std::set<std::string>{});
}

// A sync folder whose own watch is refused is dropped with its line.
TEST_F(LocalFsMonitorTest, RefusedRootIsDropped) {
  const std::string refusedRoot = root;
  port::SetWatchRefusalForTesting([refusedRoot](const std::string& folder) { return folder == refusedRoot ? ENOSPC : 0; });
  struct Lines : IDebugEventReceiver {
    void OnDebugPrint(const char* text) override {
      std::lock_guard<std::mutex> hold(mutex);
      lines.push_back(text);
    }
    void OnException(int, const OVException*, const char*) override {}
    void OnClearException(unsigned int) override {}
    std::mutex mutex;
    std::vector<std::string> lines;
  } lines;
  testenv::ScopedDebugLevel level(2);
  RegisterDebugEventReceiver(DebugEventSlot::Application, &lines);
  monitor.StartWatching(&bucket);
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  EXPECT_TRUE(monitor.GetWatchFolders().empty());
  EXPECT_FALSE(monitor.IsRunning());
  const std::string line = "Sync: Unable to start watching \"" + root + "\" for changes. " +
                           std::string(GetSystemErrorText(ENOSPC)) + " (" + std::to_string(ENOSPC) + ")\n";
  EXPECT_EQ(lines.lines, std::vector<std::string>{line});
}

TEST(SyncFileSystemEvent, PathsConvertAndEqualityIgnoresDiskAndFlag) {
  struct Case {
    const char* path;
    int side;
    const char* local;
    const char* remote;
  };
  const Case kCases[] = {
      {"/home/u/S/a/b.txt", kSyncSideLocal, "/home/u/S/a/b.txt", "/Disk/S/a/b.txt"},
      {"/home/u/S", kSyncSideLocal, "/home/u/S", "/Disk/S"},
      {"/home/u/S/back\\slash", kSyncSideLocal, "/home/u/S/back\\slash", "/Disk/S/back\\slash"},
      {"/Disk/S/a/b.txt", kSyncSideRemote, "/home/u/S/a/b.txt", "/Disk/S/a/b.txt"},
      {"/Disk/S", kSyncSideRemote, "/home/u/S", "/Disk/S"},
  };
  for (const Case& c : kCases) {
    SyncFileSystemEvent event(3, 0, fseFile, kSyncActionAdded, c.path, c.side, "/home/u/S", "/Disk/S");
    EXPECT_EQ(std::string(event.localPath), c.local) << c.path;
    EXPECT_EQ(std::string(event.remotePath), c.remote) << c.path;
    EXPECT_EQ(event.side, c.side) << c.path;
  }

  SyncFileSystemEvent a(1, 0, fseFile, kSyncActionRenamed, "/L/x", kSyncSideLocal, "/L", "/R");
  a.SetOldPaths("/L/y", kSyncSideLocal, "/L", "/R");
  EXPECT_EQ(std::string(a.oldRemotePath), "/R/y");
  SyncFileSystemEvent b = a;
  b.bucketID = 2;
  b.recursive = 1;
  EXPECT_TRUE(a == b);
  SyncFileSystemEvent c = a;
  c.oldRemotePath = "/R/z";
  EXPECT_FALSE(a == c);
  SyncFileSystemEvent d = a;
  d.action = kSyncActionAdded;
  EXPECT_FALSE(a == d);
  SyncFileSystemEvent e = a;
  e.side = kSyncSideRemote;
  EXPECT_FALSE(a == e);
}

}  // namespace

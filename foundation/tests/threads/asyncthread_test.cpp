/*
 * Exercises the thread base class, the start helper and the condition wrapper against real kernel
 * threads. Small thread subclasses publish what their body sees through atomics; the test thread
 * polls these with WaitFor before it asserts, since a start may return before the body has run.
 * Failures that escape a body are collected by a receiver registered for the length of a test.
 * Each subclass stops and joins in its own destructor, so a body cannot outlive the members it
 * writes.
 */
#include "foundation/threads/AsyncThread.h"

#include <gtest/gtest.h>
#include "foundation/tests/support/ThreadTestSupport.h"
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/threads/TCondition.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::Clock;
using testenv::MillisecondsSince;
using testenv::WaitFor;

// The kernel ends comm with a newline; it is stripped so that the result compares equal to a plain
// name.
std::string ReadComm(pid_t tid) {
  std::string text = testenv::ReadWholeFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every thread name of this process as the system lists them.
std::vector<std::string> AllThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the remaining entries are thread ids in decimal.
    if (entry->d_name[0] == '.') continue;
    names.push_back(ReadComm(static_cast<pid_t>(atoi(entry->d_name))));
  }
  closedir(dir);
  return names;
}

// A body that records what it sees and runs until asked to stop.
class ProbeThread : public AsyncThread {
 public:
  explicit ProbeThread(const char* name) : AsyncThread(name) {}
  // The join belongs here and not only in a base destructor: by then the atomics below would be
  // destroyed while the body still used them.
  ~ProbeThread() override { StopAndWait(); }

  std::atomic<pid_t> tid{0};
  // -100 lies outside the nice range of -20 to 19, so a value that was not recorded cannot pass
  // for a real one.
  std::atomic<int> nice{-100};
  std::atomic<int> runs{0};
  std::atomic<bool> returnAtOnce{false};

 protected:
  int ExecuteAsyncThread() override {
    // Stored before tid on purpose: the priority test waits for a non-zero tid and then reads nice
    // without a further wait.
    nice.store(port::GetCurrentThreadNice());
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    runs.fetch_add(1);
    while (!returnAtOnce.load() && !IsStopRequested()) port::SleepMilliseconds(5);
    return 0;
  }
};

TEST(AsyncThread, StartOnRunningThreadReturnsOneAndStartsNothing) {
  ProbeThread thread("ProbeStart");
  ASSERT_EQ(0, thread.StartAsyncThread());
  // Waits until the body is entered, so that the second start meets a live thread. It must answer
  // 1, and runs staying at 1 shows that no second body ran.
  ASSERT_TRUE(WaitFor([&] { return thread.runs.load() == 1; }));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(1, thread.StartAsyncThread());
  thread.StopAndWait();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(1, thread.runs.load());
}

TEST(AsyncThread, RestartAfterBodyReturnedRunsAgain) {
  ProbeThread thread("ProbeRestart");
  // Has to be set before the start; otherwise the body would loop until a stop request that this
  // test does not send.
  thread.returnAtOnce = true;
  ASSERT_EQ(0, thread.StartAsyncThread());
  ASSERT_TRUE(WaitFor([&] { return !thread.IsRunning(); }));
  // Not joined yet: the start must take care of the finished thread itself.
  ASSERT_EQ(0, thread.StartAsyncThread());
  ASSERT_TRUE(WaitFor([&] { return thread.runs.load() == 2; }));
  thread.JoinThread();
  EXPECT_FALSE(thread.IsRunning());
}

TEST(AsyncThread, DestructorStopsAndJoinsRunningThread) {
  auto* thread = new ProbeThread("ProbeDtor");
  ASSERT_EQ(0, thread->StartAsyncThread());
  ASSERT_TRUE(WaitFor([&] { return thread->runs.load() == 1; }));
  delete thread;  // returns only once the body has seen the stop flag
}

struct NameCase {
  const char* given;
  const char* shown;  // what /proc/<pid>/task/<tid>/comm shows
};

// Linux keeps 15 bytes of a thread name plus the terminator. "OV_ONLINE_CHECK_THREAD" is therefore
// cut after "CHECK", while 12 ASCII bytes and a 3-byte character make exactly 15 and stay whole.
const NameCase kNameCases[] = {
    {"BulkCopy", "BulkCopy"},
    {"OV_ONLINE_CHECK_THREAD", "OV_ONLINE_CHECK"},
    {"ChunkUploadThreads", "ChunkUploadThre"},
    // 14 ASCII bytes and a 3-byte character: the cut must not split it.
    {"ABCDEFGHIJKLMN\xE2\x82\xAC", "ABCDEFGHIJKLMN"},
    {"ABCDEFGHIJKL\xE2\x82\xAC", "ABCDEFGHIJKL\xE2\x82\xAC"},
};

TEST(AsyncThread, NamesAreVisibleInProc) {
  for (const NameCase& c : kNameCases) {
    ProbeThread thread(c.given);
    ASSERT_EQ(0, thread.StartAsyncThread());
    ASSERT_TRUE(WaitFor([&] { return thread.tid.load() != 0; }));
    // Works only while the thread lives, as its /proc entry goes away with it. The name is read
    // without another wait, so it must be in place before the body records its tid.
    EXPECT_EQ(c.shown, ReadComm(thread.tid.load())) << c.given;
    bool listed = false;
    for (const std::string& name : AllThreadNames()) listed = listed || name == c.shown;
    EXPECT_TRUE(listed) << c.given;
    thread.StopAndWait();
  }
}

TEST(AsyncThread, BelowNormalPriorityRaisesNiceOverProcess) {
  errno = 0;
  const int processNice = port::GetCurrentThreadNice();
  ProbeThread normal("ProbeNormal");
  ProbeThread low("ProbeLow");
  ASSERT_EQ(0, normal.StartAsyncThread(false));
  ASSERT_EQ(0, low.StartAsyncThread(true));
  ASSERT_TRUE(WaitFor([&] { return normal.tid.load() != 0 && low.tid.load() != 0; }));
  EXPECT_EQ(processNice, normal.nice.load());
  // Nice is raised by 5 and capped at 19, the weakest priority: 0 gives 5, and 16 gives 19 rather
  // than 21.
  EXPECT_EQ(std::min(processNice + 5, 19), low.nice.load());
  // Checked from outside as well: the kernel's view of the thread.
  errno = 0;
  EXPECT_EQ(std::min(processNice + 5, 19), getpriority(PRIO_PROCESS, static_cast<id_t>(low.tid.load())));
}

// Measures one SleepUnlessStopping call. sleptMs stays at -1 until the call has returned, so a
// value of 0 or more also means "finished".
class SleeperThread : public AsyncThread {
 public:
  explicit SleeperThread(int ms) : AsyncThread("Sleeper"), ms_(ms) {}
  ~SleeperThread() override { StopAndWait(); }
  std::atomic<bool> started{false};
  std::atomic<int64_t> sleptMs{-1};

 protected:
  int ExecuteAsyncThread() override {
    started = true;
    const auto start = Clock::now();
    SleepUnlessStopping(ms_);
    sleptMs = MillisecondsSince(start);
    return 0;
  }

 private:
  int ms_;
};

TEST(AsyncThread, SleepUnlessStoppingEndsSoonAfterStopRequest) {
  SleeperThread thread(60000);
  ASSERT_EQ(0, thread.StartAsyncThread());
  ASSERT_TRUE(WaitFor([&] { return thread.started.load(); }));
  thread.RequestStop();
  ASSERT_TRUE(WaitFor([&] { return thread.sleptMs.load() >= 0; }));
  // A 60 s sleep cut short by the stop flag; the slice is 250 ms.
  EXPECT_LT(thread.sleptMs.load(), 30000);
}

TEST(AsyncThread, SleepUnlessStoppingRoundsUpAndSkipsNonPositive) {
  struct Case {
    int ms;
    int64_t atLeast;
  };
  // Sleep time is made of whole 250 ms slices: 100 takes one slice, 251 takes two and so at least
  // 500 ms. Zero and negative values take none.
  const Case kCases[] = {{0, 0}, {-5, 0}, {100, 250}, {251, 500}};
  for (const Case& c : kCases) {
    SleeperThread thread(c.ms);
    ASSERT_EQ(0, thread.StartAsyncThread());
    ASSERT_TRUE(WaitFor([&] { return thread.sleptMs.load() >= 0; }));
    EXPECT_GE(thread.sleptMs.load(), c.atLeast) << c.ms;
    // The lower bound of 0 holds for any duration, so this upper bound is what proves that not
    // even one slice was slept.
    if (c.ms <= 0) {
      EXPECT_LT(thread.sleptMs.load(), 250) << c.ms;
    }
  }
}

// Catches what the threads report through the debug log's receivers.
class ReportCatcher : public IDebugEventReceiver {
 public:
  ReportCatcher() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~ReportCatcher() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }

  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    // Reports arrive on the failing thread while the test thread may call Take, so both sides
    // lock.
    std::lock_guard<std::mutex> guard(lock);
    Report r;
    r.severity = severity;
    r.text = text ? text : "";
    if (exception != nullptr) {
      r.code = exception->GetCode();
      // Walks the linked frames from the first one and copies each into a string such as
      // "Work.cpp:7 Work::Run", so that nothing kept here points into the exception.
      for (const OVStackFrame* f = &exception->GetFirstFrame(); f != nullptr; f = f->next)
        r.frames.push_back(std::string(f->file) + ":" + std::to_string(f->line) + " " + std::string(f->function));
    }
    reports.push_back(r);
  }
  void OnClearException(unsigned int) override {}

  struct Report {
    int severity = 0;
    int code = 0;
    std::string text;
    std::vector<std::string> frames;
  };
  // Returns a copy and leaves the list filled; a second call yields the same reports again.
  std::vector<Report> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }

 private:
  std::mutex lock;
  std::vector<Report> reports;
};

class ThrowingThread : public AsyncThread {
 public:
  explicit ThrowingThread(bool ovException) : AsyncThread("Thrower"), ov_(ovException) {}
  ~ThrowingThread() override { StopAndWait(); }

 protected:
  int ExecuteAsyncThread() override {
    if (ov_) throw OVException(37, "Body.cpp", 12, "ThrowingThread::ExecuteAsyncThread", "xOperationAborted");
    throw 42;
  }

 private:
  bool ov_;
};

TEST(AsyncThread, EscapingExceptionsEndTheThreadAndAreReportedFromLevelTwo) {
  struct Case {
    int level;
    bool ovException;
    size_t reports;
  };
  // An OVException is reported at level 2 but not at level 1. The thrown int is not reported even
  // at level 3, though it ends the thread just the same.
  const Case kCases[] = {{1, true, 0}, {2, true, 1}, {3, false, 0}};
  for (const Case& c : kCases) {
    testenv::ScopedDebugLevel level(c.level);
    // Declared before the thread so that it is destroyed after it: the receiver stays registered
    // until the thread is joined.
    ReportCatcher catcher;
    ThrowingThread thread(c.ovException);
    ASSERT_EQ(0, thread.StartAsyncThread());
    thread.JoinThread();
    EXPECT_FALSE(thread.IsRunning());
    const auto reports = catcher.Take();
    ASSERT_EQ(c.reports, reports.size()) << "level " << c.level;
    if (!reports.empty()) {
      EXPECT_EQ(2, reports[0].severity);
      EXPECT_EQ("Background operation failed", reports[0].text);
      EXPECT_EQ(37, reports[0].code);
    }
  }
}

struct HelperProbe {
  std::atomic<bool> done{false};
  std::atomic<int> nice{-100};
  // Not atomic, so it may be read only after the helper thread has been joined.
  std::string name;
};

int ThrowFromHelper(void* data) {
  auto* probe = static_cast<HelperProbe*>(data);
  probe->done = true;
  throw OVException(89, "Work.cpp", 7, "Work::Run", "xAssertFailed");
}

int RecordFromHelper(void* data) {
  auto* probe = static_cast<HelperProbe*>(data);
  char name[32];
  port::GetCurrentThreadName(name, sizeof name);
  probe->name = name;
  probe->nice = port::GetCurrentThreadNice();
  probe->done = true;
  return 7;
}

TEST(StartThreadHelper, ReportsOVExceptionWithItsOwnLocationAdded) {
  testenv::ScopedDebugLevel level(2);
  ReportCatcher catcher;
  HelperProbe probe;
  ThreadHandle handle;
  ASSERT_EQ(0, StartThreadHelper("HelperThrow", &handle, nullptr, ThrowFromHelper, &probe));
  ASSERT_EQ(0, port::JoinThread(handle));
  EXPECT_TRUE(probe.done.load());
  const auto reports = catcher.Take();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(2, reports[0].severity);
  EXPECT_EQ("Error", reports[0].text);
  EXPECT_EQ(89, reports[0].code);
  // The throw site comes first, followed by the frame that the helper's stub adds on the way out.
  ASSERT_EQ(2u, reports[0].frames.size());
  EXPECT_EQ("Work.cpp:7 Work::Run", reports[0].frames[0]);
  EXPECT_EQ("TamberUtil:1353 StartThreadHelperStub", reports[0].frames[1]);
}

TEST(StartThreadHelper, NamesThreadAndAppliesAttributes) {
  HelperProbe probe;
  ThreadAttributes attributes;
  // Comes before the priority is set, so that initialising cannot overwrite it.
  port::InitThreadAttributes(&attributes);
  attributes.belowNormalPriority = true;
  ThreadHandle handle;
  ASSERT_EQ(0, StartThreadHelper("HelperNamed", &handle, &attributes, RecordFromHelper, &probe));
  ASSERT_EQ(0, port::JoinThread(handle));
  EXPECT_EQ("HelperNamed", probe.name);
  EXPECT_EQ(std::min(port::GetCurrentThreadNice() + 5, 19), probe.nice.load());
}

TEST(TCondition, WaitTimesOutWithoutSignalAndSeesSignal) {
  TCondition condition;
  condition.Init();

  condition.Lock();
  const auto start = Clock::now();
  EXPECT_FALSE(condition.Wait(1));
  // The time-out is in seconds; 100 ms of slack allows for coarse clocks.
  EXPECT_GE(MillisecondsSince(start), 900);
  // A negative time-out returns false, unlike 0, which waits without limit.
  EXPECT_FALSE(condition.Wait(-1));
  condition.Unlock();

  std::atomic<bool> waiting{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    condition.Lock();
    // Set with the lock held. If it were set earlier, the signal could come before the wait, and a
    // wait without time-out would never end.
    waiting = true;
    result = condition.Wait(0) ? 1 : 0;  // no time-out
    condition.Unlock();
  });
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  // Holding the mutex here means the waiter is inside its wait.
  condition.Lock();
  condition.Signal();
  condition.Unlock();
  waiter.join();
  EXPECT_EQ(1, result.load());

  condition.Destroy();
}

TEST(TCondition, TryLockFailsWhileHeld) {
  TCondition condition;
  condition.Init();
  condition.Lock();
  std::atomic<int> got{-1};
  // Tried from a second thread, so the result does not depend on whether the mutex lets its owner
  // lock it again. The join comes before the unlock, which places the attempt within the time the
  // lock is held.
  std::thread other([&] { got = condition.TryLock() ? 1 : 0; });
  other.join();
  EXPECT_EQ(0, got.load());
  condition.Unlock();
  // A successful TryLock takes the lock, hence the unlock before Destroy.
  ASSERT_TRUE(condition.TryLock());
  condition.Unlock();
  condition.Destroy();
}

}  // namespace

#include "foundation/threads/TBackgroundWorker.h"

#include <gtest/gtest.h>
#include "foundation/tests/support/ThreadTestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/errors/OVException.h"

namespace {

using testenv::Clock;
using testenv::MillisecondsSince;
using testenv::WaitFor;

using testenv::Gate;

std::atomic<int> g_jobsDeleted{0};

enum class Action { Record, HoldAtGate, ThrowOV, ThrowOther };

struct Job : TamberListLinks<Job> {
  Job(int v, Action a = Action::Record) : value(v), action(a) {}
  ~Job() { g_jobsDeleted.fetch_add(1); }
  int value;
  Action action;
};

class RecordingWorker : public TBackgroundWorker<Job> {
 public:
  RecordingWorker() : TBackgroundWorker<Job>("JobWorker") {}
  ~RecordingWorker() override { StopAndWait(); }

  std::vector<int> Ran() {
    std::lock_guard<std::mutex> guard(lock_);
    return ran_;
  }
  std::atomic<int> holding{0};
  Gate gate;

 protected:
  void DoWork(Job* job) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ran_.push_back(job->value);
    }
    switch (job->action) {
      case Action::Record:
        break;
      case Action::HoldAtGate:
        holding.fetch_add(1);
        gate.Pass();
        holding.fetch_sub(1);
        break;
      case Action::ThrowOV:
        throw OVException(53, "Mapper.cpp", 10, "AsyncDriveMapper::DoWork", "xDriveMapFailed");
      case Action::ThrowOther:
        throw 5;
    }
  }

 private:
  std::mutex lock_;
  std::vector<int> ran_;
};

class BackgroundWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_jobsDeleted = 0; }
};

TEST_F(BackgroundWorkerTest, JobsRunInTheOrderAdded) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  for (int i = 1; i <= 50; ++i) worker.AddJob(new Job(i));
  EXPECT_TRUE(worker.WaitForIdle(30));
  worker.Unlock();
  std::vector<int> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(expected, worker.Ran());
  EXPECT_EQ(50, g_jobsDeleted.load());
}

TEST_F(BackgroundWorkerTest, JobAddedWhileAnotherRunsWaitsForIt) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  worker.AddJob(new Job(1, Action::HoldAtGate));
  ASSERT_TRUE(WaitFor([&] { return worker.holding.load() == 1; }));
  worker.AddJob(new Job(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(std::vector<int>({1}), worker.Ran());
  worker.gate.Open();
  EXPECT_TRUE(worker.WaitForIdle(30));
  worker.Unlock();
  EXPECT_EQ(std::vector<int>({1, 2}), worker.Ran());
}

TEST_F(BackgroundWorkerTest, ThrowingJobIsDroppedAndWorkerGoesOn) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  worker.AddJob(new Job(1));
  worker.AddJob(new Job(2, Action::ThrowOV));
  worker.AddJob(new Job(3, Action::ThrowOther));
  worker.AddJob(new Job(4));
  EXPECT_TRUE(worker.WaitForIdle(30));
  worker.Unlock();
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4}), worker.Ran());
  EXPECT_EQ(4, g_jobsDeleted.load());
  EXPECT_TRUE(worker.IsRunning());
}

TEST_F(BackgroundWorkerTest, WaitForIdleOnStoppedWorkerReturnsAtOnceHoldingTheLock) {
  RecordingWorker worker;  // never started
  EXPECT_TRUE(worker.WaitForIdle(30));
  std::atomic<bool> added{false};
  std::thread other([&] {
    worker.AddJob(new Job(9));  // needs the worker lock
    added = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(added.load());
  worker.Unlock();
  other.join();
  EXPECT_TRUE(added.load());
}

TEST_F(BackgroundWorkerTest, DestroyingDeletesQueuedJobsWithoutRunningThem) {
  {
    RecordingWorker worker;
    for (int i = 0; i < 3; ++i) worker.AddJob(new Job(i));
  }
  EXPECT_EQ(3, g_jobsDeleted.load());

  g_jobsDeleted = 0;
  std::vector<int> ran;
  {
    RecordingWorker worker;
    ASSERT_EQ(0, worker.StartAsyncThread());
    worker.AddJob(new Job(1, Action::HoldAtGate));
    ASSERT_TRUE(WaitFor([&] { return worker.holding.load() == 1; }));
    worker.AddJob(new Job(2));
    worker.AddJob(new Job(3));
    worker.RequestStop();
    worker.gate.Open();
    worker.JoinThread();
    ran = worker.Ran();
  }
  // The running job finishes; the queued ones survive the stop unrun and go
  // with the worker.
  EXPECT_EQ(std::vector<int>({1}), ran);
  EXPECT_EQ(3, g_jobsDeleted.load());
}

TEST_F(BackgroundWorkerTest, StopWhileWorkerWaitsForJobs) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  worker.AddJob(new Job(1));
  EXPECT_TRUE(worker.WaitForIdle(30));
  worker.Unlock();
  // The thread now waits on its semaphore; the stop must wake it.
  worker.StopAndWait();
  EXPECT_FALSE(worker.IsRunning());
}

// The waiter holds the worker lock while it waits for idle. A stop request
// from another thread must wake the waiter and leave the lock to it: the
// waiter unlocks its own lock, and the lock is free afterwards.
TEST_F(BackgroundWorkerTest, StopWhileCallerWaitsForIdleLeavesLockToItsOwner) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  worker.AddJob(new Job(1, Action::HoldAtGate));
  worker.AddJob(new Job(2));
  ASSERT_TRUE(WaitFor([&] { return worker.holding.load() == 1; }));

  std::atomic<int> waitResult{-1};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    waitResult = worker.WaitForIdle(0) ? 1 : 0;  // no time-out
    worker.Unlock();
  });
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  worker.RequestStop();  // from this thread, which does not hold the lock
  worker.gate.Open();
  waiter.join();
  // Job 2 never ran: the worker was not idle when it stopped.
  EXPECT_EQ(0, waitResult.load());
  worker.JoinThread();
  EXPECT_EQ(std::vector<int>({1}), worker.Ran());

  // The lock is free for anyone now.
  std::thread other([&] {
    worker.Lock();
    worker.Unlock();
  });
  other.join();
}

// A stop that arrives while the waiter waits and no job runs any more: the
// worker was stopped after its last job, before it could answer the waiter.
TEST_F(BackgroundWorkerTest, WaitForIdleAfterStopWithEmptyQueueIsTrue) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  worker.AddJob(new Job(1, Action::HoldAtGate));
  ASSERT_TRUE(WaitFor([&] { return worker.holding.load() == 1; }));
  std::atomic<int> waitResult{-1};
  std::thread waiter([&] {
    waitResult = worker.WaitForIdle(0) ? 1 : 0;
    worker.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  worker.RequestStop();
  worker.gate.Open();
  waiter.join();
  EXPECT_EQ(1, waitResult.load());
}

TEST_F(BackgroundWorkerTest, ManyProducersAndIdleWaits) {
  RecordingWorker worker;
  ASSERT_EQ(0, worker.StartAsyncThread());
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) {
        worker.AddJob(new Job(p * 1000 + i));
        if (i % 25 == 0) {
          EXPECT_TRUE(worker.WaitForIdle(30));
          worker.Unlock();
        }
      }
    });
  for (auto& t : producers) t.join();
  EXPECT_TRUE(worker.WaitForIdle(30));
  worker.Unlock();
  const std::vector<int> ran = worker.Ran();
  ASSERT_EQ(400u, ran.size());
  // Each producer's jobs ran in its own order.
  int last[4] = {-1, -1, -1, -1};
  for (int v : ran) {
    const int p = v / 1000;
    EXPECT_GT(v % 1000, last[p]);
    last[p] = v % 1000;
  }
}

}  // namespace

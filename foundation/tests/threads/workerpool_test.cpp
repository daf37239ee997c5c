#include "foundation/threads/TWorkerPool.h"

#include <gtest/gtest.h>
#include "foundation/tests/support/ThreadTestSupport.h"
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using testenv::Clock;
using testenv::MillisecondsSince;
using testenv::WaitFor;

using testenv::Gate;

// What a pool user keeps: its own locked list of work items, and the pool.
// The user state lives outside the pool so that tests can check it after the
// pool is gone.
struct UserState {
  std::mutex lock;
  std::deque<int> items;
  std::vector<int> done;
  std::set<pid_t> workerThreads;
  std::atomic<int> busy{0};
  std::atomic<int> mostBusy{0};
  std::atomic<int> emptyWakeups{0};
  std::atomic<int> workersLeft{0};
  Gate gate;
  std::atomic<bool> useGate{false};
  std::atomic<int> itemDelayMs{0};
  TWorkerPool* pool = nullptr;

  void Add(int item) {
    {
      std::lock_guard<std::mutex> guard(lock);
      items.push_back(item);
    }
    pool->Signal();
  }
  size_t DoneCount() {
    std::lock_guard<std::mutex> guard(lock);
    return done.size();
  }
};

int Worker(void* data) {
  auto* state = static_cast<UserState*>(data);
  TWorkerPool* pool = state->pool;
  while (pool->WaitForWork()) {
    int item;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->workerThreads.insert(static_cast<pid_t>(syscall(SYS_gettid)));
      if (state->items.empty()) {
        state->emptyWakeups.fetch_add(1);
        continue;
      }
      item = state->items.front();
      state->items.pop_front();
    }
    const int now = state->busy.fetch_add(1) + 1;
    int most = state->mostBusy.load();
    while (now > most && !state->mostBusy.compare_exchange_weak(most, now)) {
    }
    if (state->useGate.load()) state->gate.Pass();
    if (state->itemDelayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(state->itemDelayMs.load()));
    state->busy.fetch_sub(1);
    std::lock_guard<std::mutex> guard(state->lock);
    state->done.push_back(item);
  }
  // The pool may already be gone here: only the user's own state is touched.
  state->workersLeft.fetch_add(1);
  return 0;
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = std::make_unique<TWorkerPool>("PoolWorker");
    state.pool = pool.get();
  }
  void TearDown() override {
    state.gate.Open();
    pool.reset();
  }

  UserState state;
  std::unique_ptr<TWorkerPool> pool;
};

TEST_F(WorkerPoolTest, StartsInitialWorkersAndStopsIdleOnesAtOnce) {
  pool->Start(3, 5, Worker, &state);
  EXPECT_EQ(3, pool->GetRunningCount());
  ASSERT_TRUE(WaitFor([&] { return pool->GetIdleCount() == 3; }));
  EXPECT_TRUE(pool->Stop(30000));
  EXPECT_EQ(0, pool->GetRunningCount());
  EXPECT_EQ(0, pool->GetIdleCount());
  ASSERT_TRUE(WaitFor([&] { return state.workersLeft.load() == 3; }));
}

TEST_F(WorkerPoolTest, HandlesEveryItemOnce) {
  pool->Start(1, 4, Worker, &state);
  for (int i = 0; i < 200; ++i) state.Add(i);
  ASSERT_TRUE(WaitFor([&] { return state.DoneCount() == 200; }));
  EXPECT_TRUE(pool->Stop(30000));
  std::set<int> unique(state.done.begin(), state.done.end());
  EXPECT_EQ(200u, unique.size());
  EXPECT_EQ(0, state.emptyWakeups.load());
}

TEST_F(WorkerPoolTest, NeverStartsMoreThanMaxWorkers) {
  state.itemDelayMs = 20;
  pool->Start(0, 3, Worker, &state);
  for (int i = 0; i < 30; ++i) state.Add(i);
  EXPECT_LE(pool->GetRunningCount(), 3);
  ASSERT_TRUE(WaitFor([&] { return state.DoneCount() == 30; }));
  EXPECT_TRUE(pool->Stop(30000));
  EXPECT_LE(state.workerThreads.size(), 3u);
  EXPECT_LE(state.mostBusy.load(), 3);
  EXPECT_GE(state.mostBusy.load(), 1);
}

TEST_F(WorkerPoolTest, SignalAtMaxOnlyPostsAndNextWaitingWorkerTakesIt) {
  state.useGate = true;
  pool->Start(0, 1, Worker, &state);
  state.Add(1);  // starts the one worker, which holds at the gate
  ASSERT_TRUE(WaitFor([&] { return state.busy.load() == 1; }));
  state.Add(2);  // no idle worker and the maximum reached: only a post
  EXPECT_EQ(1, pool->GetRunningCount());
  state.gate.Open();
  ASSERT_TRUE(WaitFor([&] { return state.DoneCount() == 2; }));
  EXPECT_EQ(1u, state.workerThreads.size());
  EXPECT_TRUE(pool->Stop(30000));
}

// A server signals once per accepted connection and each worker keeps its
// connection: a burst of signals must start a worker for every unit beyond
// the one idle worker, or the connections behind it wait unserved.
TEST_F(WorkerPoolTest, BurstOfSignalsStartsAWorkerPerUnitBeyondTheIdleOne) {
  constexpr int kUnits = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto burst = std::make_unique<UserState>();
    burst->useGate = true;
    TWorkerPool burstPool("BurstWorker");
    burst->pool = &burstPool;
    burstPool.Start(1, kUnits, Worker, burst.get());
    ASSERT_TRUE(WaitFor([&] { return burstPool.GetIdleCount() == 1; }));
    for (int i = 0; i < kUnits; ++i) burst->Add(i);
    EXPECT_EQ(kUnits, burstPool.GetRunningCount());
    // Every unit reaches a worker of its own while none has finished; the
    // gate opens either way, or the pool would wait for its workers forever.
    EXPECT_TRUE(WaitFor([&] { return burst->busy.load() == kUnits; }));
    burst->gate.Open();
    ASSERT_TRUE(WaitFor([&] { return burst->DoneCount() == static_cast<size_t>(kUnits); }));
    EXPECT_TRUE(burstPool.Stop(30000));
    if (HasFailure()) break;
  }
}

TEST_F(WorkerPoolTest, SignalsFromManyThreadsAreAllHandled) {
  pool->Start(1, 6, Worker, &state);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) state.Add(p * 1000 + i);
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitFor([&] { return state.DoneCount() == 400; }));
  EXPECT_LE(pool->GetRunningCount(), 6);
  EXPECT_TRUE(pool->Stop(30000));
  EXPECT_LE(state.workerThreads.size(), 6u);
}

TEST_F(WorkerPoolTest, StopWhileBusyTimesOutAndBusyWorkerLeavesLater) {
  state.useGate = true;
  pool->Start(2, 2, Worker, &state);
  state.Add(1);
  ASSERT_TRUE(WaitFor([&] { return state.busy.load() == 1; }));

  const auto start = Clock::now();
  EXPECT_FALSE(pool->Stop(200));
  EXPECT_GE(MillisecondsSince(start), 190);  // the tick counter rounds down
  // The idle worker has left; the busy one is still counted.
  EXPECT_EQ(1, pool->GetRunningCount());
  ASSERT_TRUE(WaitFor([&] { return state.workersLeft.load() == 1; }));

  state.gate.Open();
  ASSERT_TRUE(WaitFor([&] { return state.workersLeft.load() == 2; }));
  EXPECT_EQ(0, pool->GetRunningCount());
  EXPECT_EQ(1u, state.DoneCount());
}

TEST_F(WorkerPoolTest, DestructorWaitsForWorkerBusyPastStopTimeOut) {
  state.useGate = true;
  pool->Start(1, 1, Worker, &state);
  state.Add(1);
  ASSERT_TRUE(WaitFor([&] { return state.busy.load() == 1; }));
  EXPECT_FALSE(pool->Stop(50));

  std::atomic<bool> destroyed{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pool must still be there while the worker holds an item.
    EXPECT_FALSE(destroyed.load());
    state.gate.Open();
  });
  pool.reset();  // waits for the busy worker instead of freeing under it
  destroyed = true;
  opener.join();
  EXPECT_EQ(1u, state.DoneCount());
  ASSERT_TRUE(WaitFor([&] { return state.workersLeft.load() == 1; }));
}

TEST_F(WorkerPoolTest, DestructorStopsWaitingWorkers) {
  pool->Start(4, 4, Worker, &state);
  ASSERT_TRUE(WaitFor([&] { return pool->GetIdleCount() == 4; }));
  pool.reset();  // no Stop first: the destructor stops them itself
  ASSERT_TRUE(WaitFor([&] { return state.workersLeft.load() == 4; }));
}

TEST_F(WorkerPoolTest, StartsAgainAfterStop) {
  for (int round = 0; round < 3; ++round) {
    pool->Start(1, 3, Worker, &state);
    for (int i = 0; i < 20; ++i) state.Add(round * 100 + i);
    ASSERT_TRUE(WaitFor([&] { return state.DoneCount() == static_cast<size_t>(20 * (round + 1)); }));
    EXPECT_TRUE(pool->Stop(30000));
    EXPECT_EQ(0, pool->GetRunningCount());
  }
}

// A thread's own clean-up (thread-local objects, the crypto library's
// per-thread state) runs after the worker function has returned; it is slow
// here so that a Stop returning before it ends shows.
std::atomic<int> threadEndsSeen{0};
struct SlowThreadEnd {
  bool used = false;
  ~SlowThreadEnd() {
    if (!used) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threadEndsSeen.fetch_add(1);
  }
};
thread_local SlowThreadEnd slowThreadEnd;

int WorkerWithSlowThreadEnd(void* data) {
  slowThreadEnd.used = true;
  return Worker(data);
}

TEST_F(WorkerPoolTest, StopReturnsOnlyOnceTheWorkersThreadsHaveEnded) {
  threadEndsSeen = 0;
  pool->Start(3, 3, WorkerWithSlowThreadEnd, &state);
  for (int i = 0; i < 10; ++i) state.Add(i);
  ASSERT_TRUE(WaitFor([&] { return state.DoneCount() == 10; }));
  EXPECT_TRUE(pool->Stop(0));
  EXPECT_EQ(3, threadEndsSeen.load());
}

TEST_F(WorkerPoolTest, StopWithoutStartReturnsAtOnce) {
  EXPECT_TRUE(pool->Stop(0));
  EXPECT_EQ(0, pool->GetRunningCount());
}

}  // namespace

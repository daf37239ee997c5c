#include "foundation/threads/TWorkerPool.h"

#include "foundation/threads/AsyncThread.h"

#include <utility>

namespace {
constexpr int kStopPollMilliseconds = 10;
}

TWorkerPool::TWorkerPool(const char* poolName)
    : semaphore(nullptr),
      work(nullptr),
      maxThreads(0),
      idleCount(0),
      pendingCount(0),
      runningCount(0),
      data(nullptr),
      stopping(false),
      name(poolName) {
  SemaphoreInit(semaphore, 0);
}

TWorkerPool::~TWorkerPool() {
  // A worker that outlived a timed-out Stop still waits on this semaphore or
  // will; freeing it under that worker would be a use after free.
  if (runningCount.load() > 0) Stop(0);
  // Workers that left after a timed-out Stop are joined here.
  JoinLeftWorkers();
  SemaphoreDestroy(semaphore);
}

void TWorkerPool::Start(int initialThreads, int maxWorkers, int (*workFunction)(void*), void* workData) {
  stopping.store(false);
  pendingCount.store(0);
  maxThreads = maxWorkers;
  work = workFunction;
  data = workData;
  for (int i = 0; i < initialThreads; ++i) {
    runningCount.fetch_add(1);
    StartReservedWorker();
  }
}

void TWorkerPool::StartReservedWorker() {
  ThreadHandle handle;
  if (StartThreadHelper(name, &handle, nullptr, work, data) != 0) {
    runningCount.fetch_sub(1);
    return;
  }
  std::lock_guard<std::mutex> hold(handlesLock);
  handles.push_back(handle);
}

void TWorkerPool::JoinLeftWorkers() {
  std::vector<ThreadHandle> left;
  {
    std::lock_guard<std::mutex> hold(handlesLock);
    left.swap(handles);
  }
  for (ThreadHandle handle : left) port::JoinThread(handle);
}

void TWorkerPool::Signal() {
  // An idle worker stays counted as idle until it has woken, so a burst of
  // signals would all see the same one idle worker and start none: each
  // unit not yet taken needs an idle worker of its own. A miscount here
  // only ever starts a worker too many, never one too few.
  const int32 pending = pendingCount.fetch_add(1) + 1;
  if (pending > idleCount.load()) {
    // Take the place before the thread exists, so that two threads signalling
    // at once cannot both start the last allowed worker, and so that a Stop
    // that runs meanwhile counts (and wakes) the new worker too.
    int32 running = runningCount.load();
    while (running < maxThreads) {
      if (runningCount.compare_exchange_weak(running, running + 1)) {
        StartReservedWorker();
        break;
      }
    }
  }
  SemaphorePost(semaphore, 1);
}

bool TWorkerPool::WaitForWork() {
  idleCount.fetch_add(1);
  SemaphoreWait(semaphore);
  // Idle first, then pending: in between the unit looks untaken and a
  // concurrent Signal starts a spare worker rather than none.
  idleCount.fetch_sub(1);
  if (!stopping.load()) {
    pendingCount.fetch_sub(1);
    return true;
  }
  // The last touch of the pool: once the count drops, Stop or the destructor
  // may free it.
  runningCount.fetch_sub(1);
  return false;
}

bool TWorkerPool::Stop(unsigned timeoutMs) {
  stopping.store(true);
  const int32 running = runningCount.load();
  if (running > 0) SemaphorePost(semaphore, running);
  const uint32 start = port::GetMillisecondTicks();
  while (runningCount.load() > 0) {
    if (timeoutMs != 0 && port::GetMillisecondTicks() - start >= timeoutMs) return false;
    port::SleepMilliseconds(kStopPollMilliseconds);
  }
  // A worker that has left the pool still runs its thread's epilogue (the
  // crypto library's per-thread clean-up among it); a program that exits
  // meanwhile tears that library down under it.
  JoinLeftWorkers();
  return true;
}

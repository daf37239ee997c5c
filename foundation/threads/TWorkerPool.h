// TWorkerPool: a pool of named worker threads woken one unit of
// work at a time through a counting semaphore ("ChunkUploadThreads",
// "DAVServerWorker", "BulkCopy").
//
// The pool user keeps its work items in its own locked list and calls Signal
// once per item; each worker function loops
//
//   while (pool->WaitForWork()) { take one item from the list, handle it }
//   return 0;
//
// and returns when WaitForWork answers false.
//
// Lifetime: the workers use the pool (its semaphore and counters) up to the
// moment they leave, so the pool waits for them, and a Stop that sees every
// worker gone joins their threads. Stop with a time-out may
// return while a worker is still busy with an item; that worker leaves at
// its next WaitForWork, and the destructor waits for it without a time-out.
// An owner whose workers use other state of its own keeps that state alive
// until the pool is destroyed (declare the pool after that state, or Stop
// with 0).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/port/Threads.h"

class TWorkerPool {
 public:
  // Makes the semaphore (count 0); no worker runs yet.
  explicit TWorkerPool(const char* name);

  // Stops the pool and waits, without a time-out, until every worker has
  // left; then frees the semaphore.
  ~TWorkerPool();

  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Clears the stop flag, keeps maxThreads, work and data, and starts
  // initialThreads workers (each named after the pool and running
  // work(data)). Owner only, before any Signal; not while a Stop runs.
  void Start(int initialThreads, int maxThreads, int (*work)(void*), void* data);

  // Posts one unit of work: first starts a new worker when the units not yet
  // taken outnumber the idle workers and fewer than maxThreads run, then
  // releases the semaphore once. Any thread.
  void Signal();

  // Worker side, at the top of the worker's loop: waits for one unit. True
  // when a unit of work is available, false when the pool is stopping (the
  // worker must then return without touching the pool again).
  bool WaitForWork();

  // Sets the stop flag, wakes every worker once and waits (10 ms polls) until
  // all have left, or until timeoutMs milliseconds have passed when timeoutMs
  // is not 0. True when every worker has left. Workers still busy at the
  // time-out stay counted and leave at their next WaitForWork. Owner only.
  bool Stop(unsigned timeoutMs);

  // Workers started and not yet left, and those waiting for work. Read
  // without a lock: may be out of date at once.
  int GetRunningCount() const { return runningCount.load(); }
  int GetIdleCount() const { return idleCount.load(); }

 private:
  // Starts one worker for a place already counted in runningCount; gives the
  // place back when no thread could be made.
  void StartReservedWorker();
  // Joins the threads of workers started so far; only once all have left.
  void JoinLeftWorkers();

  SemaphoreHandle semaphore;
  int (*work)(void*);
  int maxThreads;
  std::atomic<int32> idleCount;
  // Units posted by Signal and not yet taken by a worker.
  std::atomic<int32> pendingCount;
  std::atomic<int32> runningCount;
  void* data;
  std::atomic<bool> stopping;
  CStr name;
  std::mutex handlesLock;
  std::vector<ThreadHandle> handles;
};

// TBackgroundWorker: an AsyncThread with a first-in first-out job queue and a
// wait-until-idle handshake (the drive mapper, the change-notification
// client's observer notifier).
//
// Job is the job record type: a class with list links for link number 0
// (TamberListLinks<Job> as a base, or arrays next[1] and previous[1]). The
// worker owns queued jobs: it deletes each one after DoWork, and the
// destructor deletes those never run.
//
// Lock order: the worker lock (Lock/Unlock, AddJob, WaitForIdle), then the
// idle condition's mutex, then the queue's own lock. The worker thread takes
// only the idle mutex (held while a job runs) and the queue lock, so DoWork
// must not call AddJob, Lock or WaitForIdle of its own worker.
//
// A derived class calls StopAndWait in its own destructor: once it is gone,
// the worker thread could otherwise still call its DoWork.
#pragma once

#include <atomic>

#include "foundation/threads/AsyncThread.h"
#include "foundation/errors/OVException.h"
#include "foundation/threads/TCondition.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/port/Threads.h"

template <class Job>
class TBackgroundWorker : public AsyncThread {
 public:
  explicit TBackgroundWorker(const char* name) : AsyncThread(name), jobSemaphore(nullptr), idleSignalled(false) {
    SemaphoreInit(jobSemaphore, 0);
    idle.Init();
  }

  // Stops and joins the thread, then deletes every job still queued without
  // running it.
  ~TBackgroundWorker() override {
    AsyncThread::StopAndWait();
    queue.RemoveAll(true);
    idle.Destroy();
    SemaphoreDestroy(jobSemaphore);
  }

  // Takes ownership of job and queues it behind every job added before.
  // Any thread (not DoWork).
  void AddJob(Job* job) {
    Lock();
    queue.AddHead(job);
    SemaphorePost(jobSemaphore, 1);
    Unlock();
  }

  // The worker lock (recursive): held by callers while adding a job or while
  // waiting for idle, so that no job slips in between.
  void Lock() { workerLock.Lock(); }
  void Unlock() { workerLock.Unlock(); }

  // Takes the worker lock and keeps it on return: the caller always calls
  // Unlock afterwards. Waits until every job added before the call has run,
  // at most seconds seconds (0 or less: no time-out; a job that is running is always
  // finished first). True when the queue has run empty, also when the thread
  // does not run; false on time-out, or when the worker was stopped with jobs
  // still queued.
  bool WaitForIdle(int seconds) {
    Lock();
    if (!IsRunning()) return true;

    idle.Lock();
    idleSignalled = false;
    // A wake-up without a job: every job added before holds a unit ahead of
    // it, so the worker finds the queue empty only after all have run.
    SemaphorePost(jobSemaphore, 1);
    const uint32 start = port::GetMillisecondTicks();
    const uint64 limit = static_cast<uint64>(seconds > 0 ? seconds : 0) * 1000u;
    while (!idleSignalled && !stopRequested.load()) {
      int slice = kStopPollMilliseconds;
      if (limit != 0) {
        const uint32 elapsed = port::GetMillisecondTicks() - start;
        if (elapsed >= limit) break;
        if (limit - elapsed < static_cast<uint64>(slice)) slice = static_cast<int>(limit - elapsed);
      }
      // Short slices: a stop request wakes this wait when it can take the
      // idle mutex, and is noticed within one slice when it cannot.
      idle.WaitMilliseconds(slice);
    }
    // Holding the idle mutex, no job is running: an empty queue means every
    // earlier job has run.
    const bool result = idleSignalled || queue.GetCount() == 0;
    idle.Unlock();
    return result;
  }

  // Sets the stop flag and wakes the thread. A caller waiting in WaitForIdle
  // is woken too and releases its own worker lock; the lock of another thread
  // is never touched here. Any thread.
  void RequestStop() override {
    AsyncThread::RequestStop();
    SemaphorePost(jobSemaphore, 1);
    // Only when free: the worker holds this mutex while a job runs, and the
    // job may be what asked for the stop.
    if (idle.TryLock()) {
      idle.Broadcast();
      idle.Unlock();
    }
  }

 protected:
  // Handles one job. Exceptions are swallowed: the job is dropped and the
  // worker goes on with the next one.
  virtual void DoWork(Job* job) = 0;

  // The worker loop: one semaphore unit per job or wake-up; the oldest job
  // runs with the idle mutex held, so WaitForIdle cannot get in between a job
  // and the check for an empty queue.
  int ExecuteAsyncThread() override {
    while (!stopRequested.load()) {
      SemaphoreWait(jobSemaphore);
      if (stopRequested.load()) break;
      idle.Lock();
      // Jobs are added at the head, so the tail is the oldest.
      Job* job = queue.RemoveTail();
      if (job == nullptr) {
        idleSignalled = true;
        idle.Broadcast();
      } else {
        try {
          DoWork(job);
        } catch (OVException&) {
        } catch (...) {
        }
        delete job;
      }
      idle.Unlock();
    }
    return stopRequested.load() ? 1 : 0;
  }

 private:
  static constexpr int kStopPollMilliseconds = 250;

  TamberList<Job, TFastMutex, 0> queue;
  SemaphoreHandle jobSemaphore;
  TFastMutex workerLock;
  TCondition idle;
  // Set by the worker when it found the queue empty; guarded by idle's mutex.
  bool idleSignalled;
};

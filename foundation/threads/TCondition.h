// TCondition: a mutex and condition-variable pair with a deadline wait, the
// handshake of the job workers (TBackgroundWorker's wait for idle).
//
// A wait returns true only for a Signal or Broadcast made after it began:
// the condition counts its signals, so spurious wake-ups of the system's
// condition variable never pass for a signal.
#pragma once

#include <pthread.h>

#include "foundation/TamberTypes.h"

class TCondition {
 public:
  TCondition() = default;
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  // Makes and frees the mutex and the condition variable. Owner only; no
  // thread may use the condition outside Init ... Destroy.
  void Init();
  void Destroy();

  // The mutex (not recursive). Lock blocks; TryLock returns false at once
  // when another thread, or the calling one, holds it.
  void Lock();
  bool TryLock();
  void Unlock();

  // With the mutex held: wakes one waiter, or every waiter.
  void Signal();
  void Broadcast();

  // With the mutex held (released while waiting, held again on return).
  // seconds = 0 waits without time-out; otherwise at most that long (a
  // negative value does not wait). True when signalled, false on time-out.
  bool Wait(int seconds);

  // The same with a limit in milliseconds (at least 1).
  bool WaitMilliseconds(int milliseconds);

 private:
  bool WaitUntil(bool hasDeadline, int64 milliseconds);

  pthread_mutex_t mutex;
  pthread_cond_t condition;
  // Signals made so far; guarded by mutex.
  uint64 signals = 0;
};

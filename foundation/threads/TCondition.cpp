/*
 * Pairs a pthread mutex with a condition variable and counts signals under that mutex. A wait
 * notes the count, then sleeps until it changes, so signals made earlier do not end it.
 */
#include "foundation/threads/TCondition.h"

#include <errno.h>

#include "foundation/port/Threads.h"

void TCondition::Init() {
  pthread_mutex_init(&mutex, nullptr);
  // WaitUntil's deadlines come from the monotonic clock, so the condition must measure by the same
  // one.
  port::InitMonotonicCondition(&condition);
  signals = 0;
}

void TCondition::Destroy() {
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&mutex);
}

void TCondition::Lock() { pthread_mutex_lock(&mutex); }

bool TCondition::TryLock() { return pthread_mutex_trylock(&mutex) == 0; }

void TCondition::Unlock() { pthread_mutex_unlock(&mutex); }

void TCondition::Signal() {
  ++signals;
  pthread_cond_signal(&condition);
}

void TCondition::Broadcast() {
  ++signals;
  pthread_cond_broadcast(&condition);
}

bool TCondition::Wait(int seconds) {
  if (seconds == 0) return WaitUntil(false, 0);
  // A deadline already past (negative seconds) only takes a pending signal.
  return WaitUntil(true, seconds > 0 ? static_cast<int64>(seconds) * 1000 : 0);
}

bool TCondition::WaitMilliseconds(int milliseconds) {
  return WaitUntil(true, milliseconds > 0 ? milliseconds : 1);
}

bool TCondition::WaitUntil(bool hasDeadline, int64 milliseconds) {
  const uint64 seen = signals;
  if (!hasDeadline) {
    while (signals == seen) pthread_cond_wait(&condition, &mutex);
    return true;
  }
  const timespec deadline = port::MonotonicDeadline(milliseconds);
  while (signals == seen) {
    // A signal can arrive between the time-out and retaking the mutex, so the count decides, not
    // the error code.
    if (pthread_cond_timedwait(&condition, &mutex, &deadline) == ETIMEDOUT) return signals != seen;
  }
  return true;
}

#include "foundation/port/Threads.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

// Windows "below normal" is one step under the process's base priority.
// Five nice steps are enough for the scheduler to prefer the program's other
// threads clearly without starving the background work.
constexpr int kBelowNormalNiceSteps = 5;
constexpr int kLowestNice = 19;

// The kernel keeps at most 15 bytes of a thread name. Names are cut at a
// character boundary so /proc never shows half a UTF-8 sequence.
constexpr size_t kMaxThreadNameBytes = 15;

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

// The semaphore is a count under a mutex with a condition variable on the
// monotonic clock, so that timed waits do not stretch or shrink when the
// wall clock is set.
struct PortSemaphore {
  pthread_mutex_t mutex;
  pthread_cond_t available;
  int64 count;
};

namespace port {

void InitThreadAttributes(ThreadAttributes* attributes) { *attributes = ThreadAttributes(); }

int CreateThread(ThreadHandle* handle, void* (*entry)(void*), void* argument) {
  return pthread_create(handle, nullptr, entry, argument);
}

int JoinThread(ThreadHandle handle) { return pthread_join(handle, nullptr); }

int DetachThread(ThreadHandle handle) { return pthread_detach(handle); }

void ApplyThreadStartSettings(const char* name, const ThreadAttributes* attributes) {
  if (name != nullptr && name[0] != 0) {
    char shortName[kMaxThreadNameBytes + 1];
    size_t length = strnlen(name, kMaxThreadNameBytes + 1);
    if (length > kMaxThreadNameBytes) {
      length = kMaxThreadNameBytes;
      // Back off over UTF-8 continuation bytes so the cut falls before a
      // character, not inside it.
      while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    memcpy(shortName, name, length);
    shortName[length] = 0;
    pthread_setname_np(pthread_self(), shortName);
  }

  if (attributes != nullptr && attributes->belowNormalPriority) {
    // A new thread inherits its creator's nice value. Below normal means
    // relative to the process (the main thread), as on Windows, not to a
    // creator that may already run below normal itself.
    errno = 0;
    int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0) processNice = 0;
    int target = processNice + kBelowNormalNiceSteps;
    if (target > kLowestNice) target = kLowestNice;
    const pid_t tid = CurrentThreadId();
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0 || current < target) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target);
  }
}

void GetCurrentThreadName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = 0;
  size_t length = strnlen(name, sizeof name);
  if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
  memcpy(buffer, name, length);
  buffer[length] = 0;
}

int GetCurrentThreadNice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  return errno == 0 ? nice : 0;
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec request;
  request.tv_sec = milliseconds / 1000;
  request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

uint32 GetMillisecondTicks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64 ms = static_cast<uint64>(now.tv_sec) * 1000u + static_cast<uint64>(now.tv_nsec) / 1000000u;
  return static_cast<uint32>(ms);
}

int InitMonotonicCondition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(condition, &attributes);
  pthread_condattr_destroy(&attributes);
  return rc;
}

timespec MonotonicDeadline(int64 milliseconds) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(milliseconds / 1000);
  t.tv_nsec += static_cast<long>((milliseconds % 1000) * 1000000);
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace port

// ---- Semaphores ----------------------------------------------------------------

namespace {
constexpr int64 kSemaphoreMaximum = 2147483647;
}

void SemaphoreInit(SemaphoreHandle& semaphore, int initialCount) {
  semaphore = nullptr;
  if (initialCount < 0) return;
  PortSemaphore* s = new (std::nothrow) PortSemaphore;
  if (s == nullptr) return;
  s->count = initialCount;
  const bool ok = pthread_mutex_init(&s->mutex, nullptr) == 0 &&
                  port::InitMonotonicCondition(&s->available) == 0;
  if (!ok) {
    delete s;
    return;
  }
  semaphore = s;
}

bool SemaphorePost(SemaphoreHandle& semaphore, int count) {
  PortSemaphore* s = semaphore;
  if (s == nullptr || count <= 0) return false;
  pthread_mutex_lock(&s->mutex);
  const bool ok = s->count + count <= kSemaphoreMaximum;
  if (ok) s->count += count;
  // Wake every waiter when several units arrive at once; each takes one
  // unit and the rest go back to sleep.
  if (ok) {
    if (count == 1)
      pthread_cond_signal(&s->available);
    else
      pthread_cond_broadcast(&s->available);
  }
  pthread_mutex_unlock(&s->mutex);
  return ok;
}

void SemaphoreWait(SemaphoreHandle& semaphore) {
  PortSemaphore* s = semaphore;
  if (s == nullptr) return;
  pthread_mutex_lock(&s->mutex);
  while (s->count == 0) pthread_cond_wait(&s->available, &s->mutex);
  --s->count;
  pthread_mutex_unlock(&s->mutex);
}

bool SemaphoreTimedWait(SemaphoreHandle& semaphore, int milliseconds) {
  PortSemaphore* s = semaphore;
  if (s == nullptr) return false;
  const timespec deadline = port::MonotonicDeadline(milliseconds > 0 ? milliseconds : 0);
  pthread_mutex_lock(&s->mutex);
  while (s->count == 0) {
    if (milliseconds <= 0) break;
    if (pthread_cond_timedwait(&s->available, &s->mutex, &deadline) == ETIMEDOUT) break;
  }
  const bool taken = s->count > 0;
  if (taken) --s->count;
  pthread_mutex_unlock(&s->mutex);
  return taken;
}

void SemaphoreDestroy(SemaphoreHandle& semaphore) {
  PortSemaphore* s = semaphore;
  semaphore = nullptr;
  if (s == nullptr) return;
  pthread_cond_destroy(&s->available);
  pthread_mutex_destroy(&s->mutex);
  delete s;
}

// ---- Critical sections ------------------------------------------------------------

void FastMutexInit(CriticalSection* section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void FastMutexLock(CriticalSection* section) { pthread_mutex_lock(&section->mutex); }

void FastMutexUnlock(CriticalSection* section) { pthread_mutex_unlock(&section->mutex); }

void FastMutexDestroy(CriticalSection* section) { pthread_mutex_destroy(&section->mutex); }

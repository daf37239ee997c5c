// Threads, counting semaphores and critical sections of the port layer.
//
// The system's threads are POSIX threads; what differs between platforms is
// how a thread gets its name and a lower priority, and how the semaphores
// and critical sections are made. Everything else in the tree uses these
// calls (through AsyncThread, TWorkerPool and TBackgroundWorker) and never
// the platform's own.
//
// Failures are reported by the result (an error number, false, a null
// handle); nothing here throws.
#pragma once

#include <pthread.h>

#include "foundation/TamberTypes.h"

// ---- Threads ----------------------------------------------------------------

// The handle of a started thread: joined by its owner or detached at once.
using ThreadHandle = pthread_t;

// How a thread is to be started. Filled by InitThreadAttributes.
struct ThreadAttributes {
  // Run one step below normal priority: on Linux a nice value 5 above the
  // process's own, so that background work yields to the program's other
  // threads and to interactive programs.
  bool belowNormalPriority = false;
};

namespace port {

// Sets every field to its default (normal priority).
void InitThreadAttributes(ThreadAttributes* attributes);

// Creates a thread that runs entry(argument). Returns 0 and fills *handle,
// or the thread library's error number (no thread exists then).
int CreateThread(ThreadHandle* handle, void* (*entry)(void*), void* argument);

// Waits for the end of a thread started by CreateThread; 0 or an error number.
// Only the owner of the handle may call it, once.
int JoinThread(ThreadHandle handle);

// Lets a thread end on its own; its handle must not be used afterwards.
int DetachThread(ThreadHandle handle);

// Called by a new thread before anything else: gives it its name (visible in
// /proc/<pid>/task/<tid>/comm, cut to 15 bytes without splitting a UTF-8
// character) and, when asked, the below-normal priority. attributes may be
// null. Failures are ignored: a thread without its name still runs.
void ApplyThreadStartSettings(const char* name, const ThreadAttributes* attributes);

// The calling thread's name as the system shows it ("" when unknown).
// Writes at most size - 1 bytes and a terminator.
void GetCurrentThreadName(char* buffer, int size);

// The calling thread's nice value (higher is less favoured).
int GetCurrentThreadNice();

// Sleeps the calling thread; at once for milliseconds <= 0.
void SleepMilliseconds(int milliseconds);

// The millisecond tick counter: milliseconds of a monotonic clock, as an
// unsigned 32-bit number that wraps after about 49.7 days. Compare ticks by
// unsigned subtraction only.
uint32 GetMillisecondTicks();

// Makes a condition variable whose timed waits run on the monotonic clock,
// so that setting the wall clock neither cuts a wait short nor stretches it.
// 0 or the thread library's error number.
int InitMonotonicCondition(pthread_cond_t* condition);

// The monotonic time milliseconds (0 or more) from now: the deadline of a
// timed wait on such a condition variable.
timespec MonotonicDeadline(int64 milliseconds);

}  // namespace port

// ---- Counting semaphores -----------------------------------------------------

// A counting semaphore with the maximum count 2147483647, held by its owner.
// A null handle (before SemaphoreInit, after SemaphoreDestroy, or when the
// semaphore could not be made) makes every wait return at once and every
// post fail. Safe for concurrent use from any thread between Init and
// Destroy; only the owner destroys it, after every waiter has left.
struct PortSemaphore;
using SemaphoreHandle = PortSemaphore*;

// Makes the semaphore with the given count (0 to 2147483647).
void SemaphoreInit(SemaphoreHandle& semaphore, int initialCount);

// Raises the count by count (at least 1). Fails, changing nothing, when the
// count would pass the maximum or the handle is null.
bool SemaphorePost(SemaphoreHandle& semaphore, int count);

// Waits without time-out until the count is above 0, then takes one unit.
void SemaphoreWait(SemaphoreHandle& semaphore);

// As SemaphoreWait, waiting at most milliseconds (0: only a look). True when
// a unit was taken, false on time-out or a null handle.
bool SemaphoreTimedWait(SemaphoreHandle& semaphore, int milliseconds);

// Frees the semaphore and sets the handle to null.
void SemaphoreDestroy(SemaphoreHandle& semaphore);

// ---- Critical sections --------------------------------------------------------

// A recursive lock: the owning thread may enter again and leaves once per
// enter. Held by value; not copied or moved between Init and Destroy.
struct CriticalSection {
  pthread_mutex_t mutex;
};

void FastMutexInit(CriticalSection* section);
// Blocks while another thread holds the section.
void FastMutexLock(CriticalSection* section);
// Only the holding thread may leave.
void FastMutexUnlock(CriticalSection* section);
void FastMutexDestroy(CriticalSection* section);

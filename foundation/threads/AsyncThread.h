// AsyncThread: the base of every long-lived named worker thread, and
// StartThreadHelper, the start function that every thread of the system runs
// through.
//
// Stopping is cooperative: RequestStop sets a flag and wakes a body asleep
// in SleepUnlessStopping (derived classes wake whatever else the body waits
// on); the body looks at the flag and returns. Only the owner joins: JoinThread, StopAndWait and the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/strings/CStr.h"
#include "foundation/port/Threads.h"

class AsyncThread {
 public:
  // Copies the name; the thread is not started.
  explicit AsyncThread(const char* name);

  // When the body still runs, sets the stop flag (the base flag only: a
  // derived wake-up is out of reach here) and joins. A derived class whose
  // body waits on anything must call StopAndWait in its own destructor,
  // before its members go.
  virtual ~AsyncThread();

  AsyncThread(const AsyncThread&) = delete;
  AsyncThread& operator=(const AsyncThread&) = delete;

  // Asks the body to return. Any thread. Derived classes add their own
  // wake-ups and call this base operation.
  virtual void RequestStop();

  // Starts the body on a new thread named after this object. Returns 0 when
  // the thread was created, 1 (doing nothing) when the body still runs, or
  // the thread library's error number (the object is then as before: not
  // running, nothing to join). A body that has returned but was not joined
  // yet is joined first. Owner only.
  int StartAsyncThread(bool belowNormalPriority = false);

  // True from StartAsyncThread until the body has returned. Any thread.
  bool IsRunning() const { return running.load(); }

  // True once RequestStop was called since the last start. Any thread.
  bool IsStopRequested() const { return stopRequested.load(); }

  // Sleeps in steps of 250 ms until milliseconds have passed or a stop is
  // requested: rounds up to a multiple of 250 ms and returns as soon as a
  // stop is requested. Returns at once for milliseconds <= 0 or when a stop
  // is already requested. For the body's own thread.
  void SleepUnlessStopping(int milliseconds);

  // Waits for the thread's end when there is one to wait for. Owner only.
  void JoinThread();

  // RequestStop (the derived one), then JoinThread. Owner only.
  void StopAndWait();

  const CStr& GetName() const { return name; }

 protected:
  // The thread body. An OVException that escapes it is reported at debug
  // level 2 as "Background operation failed"; any other exception is
  // swallowed. Either way the thread ends normally.
  virtual int ExecuteAsyncThread() = 0;

  std::atomic<bool> running;
  std::atomic<bool> stopRequested;
  bool joinable;
  ThreadHandle thread;
  CStr name;

 private:
  static int ThreadEntry(void* data);

  // Wakes a body sleeping in SleepUnlessStopping when a stop is requested.
  std::mutex stopLock;
  std::condition_variable stopSignal;
};

// What StartThreadHelper hands the new thread: the function, its data, a copy
// of the thread's name and its start settings. Made by StartThreadHelper and
// deleted by the new thread when the function has returned.
struct ThreadStartRecord;

// Creates a thread named name (attributes may be null: normal priority) that
// runs StartThreadHelperStub with function and data. Returns 0 and fills
// *handle, or the thread library's error number. The caller either detaches
// the thread at once (port::DetachThread) or joins it with the handle.
int StartThreadHelper(const char* name, ThreadHandle* handle, const ThreadAttributes* attributes,
                      int (*function)(void*), void* data);

// The first function of every thread: names the thread, applies its
// priority, calls function(data). An OVException that escapes gets this
// place added to its locations and, at debug level 2 and above, is reported
// as "Error"; the result is then 0. Other exceptions are not caught. Then it
// releases the thread's OpenSSL error state, deletes the record and returns
// the function's result.
int StartThreadHelperStub(ThreadStartRecord* record);

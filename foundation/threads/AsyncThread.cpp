#include "foundation/threads/AsyncThread.h"

#include <openssl/crypto.h>

#include <chrono>
#include <new>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

struct ThreadStartRecord {
  int (*function)(void*);
  void* data;
  CStr name;
  ThreadAttributes attributes;
};

namespace {

// The step a stoppable sleep is counted in: a sleep lasts a whole number of
// steps unless a stop ends it.
constexpr int kStopSliceMilliseconds = 250;

void* ThreadMain(void* argument) {
  StartThreadHelperStub(static_cast<ThreadStartRecord*>(argument));
  return nullptr;
}

}  // namespace

int StartThreadHelper(const char* name, ThreadHandle* handle, const ThreadAttributes* attributes,
                      int (*function)(void*), void* data) {
  ThreadStartRecord* record = new ThreadStartRecord{function, data, CStr(name), ThreadAttributes()};
  if (attributes != nullptr) record->attributes = *attributes;
  const int result = port::CreateThread(handle, ThreadMain, record);
  // No thread exists to free the record.
  if (result != 0) delete record;
  return result;
}

int StartThreadHelperStub(ThreadStartRecord* record) {
  port::ApplyThreadStartSettings(record->name, &record->attributes);
  int result;
  try {
    result = record->function(record->data);
  } catch (OVException& e) {
    // The location is part of the report format the support staff know.
    e.AddContext("TamberUtil", 1353, "StartThreadHelperStub");
    OV_REPORT_ERROR(2, 2, &e, "Error");
    result = 0;
  }
  // OpenSSL keeps an error queue per thread; without this every ended thread
  // that touched a digest or a TLS connection would leave its queue behind.
  OPENSSL_thread_stop();
  delete record;
  return result;
}

AsyncThread::AsyncThread(const char* threadName)
    : running(false), stopRequested(false), joinable(false), thread(), name(threadName) {}

AsyncThread::~AsyncThread() {
  if (running.load()) AsyncThread::RequestStop();
  JoinThread();
}

void AsyncThread::RequestStop() {
  {
    std::lock_guard<std::mutex> hold(stopLock);
    stopRequested.store(true);
  }
  stopSignal.notify_all();
}

int AsyncThread::StartAsyncThread(bool belowNormalPriority) {
  if (running.load()) return 1;
  // A body that has returned still holds its thread until it is joined;
  // starting over without the join would lose that thread for good.
  JoinThread();

  stopRequested.store(false);
  running.store(true);
  joinable = true;

  ThreadAttributes attributes;
  port::InitThreadAttributes(&attributes);
  attributes.belowNormalPriority = belowNormalPriority;

  const int result = StartThreadHelper(name, &thread, &attributes, ThreadEntry, this);
  if (result != 0) {
    // No thread was made: nothing runs and nothing is there to join.
    running.store(false);
    joinable = false;
  }
  return result;
}

int AsyncThread::ThreadEntry(void* data) {
  AsyncThread* self = static_cast<AsyncThread*>(data);
  try {
    self->ExecuteAsyncThread();
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "Background operation failed");
  } catch (...) {
    // A thread body must never take the process down.
  }
  self->running.store(false);
  return 0;
}

void AsyncThread::SleepUnlessStopping(int milliseconds) {
  // The stop wakes the sleep at once: a thread that only looked at the flag
  // between slices kept every shutdown waiting up to a slice for it.
  std::unique_lock<std::mutex> hold(stopLock);
  int elapsed = 0;
  while (!stopRequested.load() && elapsed < milliseconds) {
    stopSignal.wait_for(hold, std::chrono::milliseconds(kStopSliceMilliseconds),
                        [this] { return stopRequested.load(); });
    elapsed += kStopSliceMilliseconds;
  }
}

void AsyncThread::JoinThread() {
  if (!joinable) return;
  port::JoinThread(thread);
  joinable = false;
}

void AsyncThread::StopAndWait() {
  RequestStop();
  JoinThread();
}

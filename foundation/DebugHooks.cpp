#include "foundation/DebugHooks.h"

#include <atomic>

#include "foundation/TamberDebug.h"

namespace {

// Read and written under the debug-log lock; atomic as well because
// GetServiceErrorReporter may be asked without it.
std::atomic<IDebugEventReceiver*> g_receivers[2] = {nullptr, nullptr};
std::atomic<IServiceErrorReporter*> g_serviceReporter{nullptr};

// The application object wins over the manager when a process has both.
IDebugEventReceiver* CurrentReceiver() {
  IDebugEventReceiver* receiver = g_receivers[static_cast<int>(DebugEventSlot::Application)].load();
  if (!receiver) receiver = g_receivers[static_cast<int>(DebugEventSlot::Manager)].load();
  return receiver;
}

}  // namespace

void RegisterDebugEventReceiver(DebugEventSlot slot, IDebugEventReceiver* receiver) {
  TDebugLogLock lock;
  g_receivers[static_cast<int>(slot)].store(receiver);
}

void RegisterServiceErrorReporter(IServiceErrorReporter* reporter) {
  TDebugLogLock lock;
  g_serviceReporter.store(reporter);
}

IServiceErrorReporter* GetServiceErrorReporter() { return g_serviceReporter.load(); }

namespace {

// Set while this thread is inside a receiver. A receiver that reports (an
// exception built inside it at level 5 prints a report) would otherwise be
// called again from its own call, without end; such nested reports still
// reach the log file, only not the receivers.
thread_local bool t_inReceiver = false;

// Calls one receiver operation under the debug-log lock. A receiver that
// throws must not take the reporting thread down with it: the report paths
// promise never to throw.
template <typename Call>
void CallReceiver(Call call) {
  TDebugLogLock lock;
  if (t_inReceiver) return;
  IDebugEventReceiver* receiver = CurrentReceiver();
  if (!receiver) return;
  t_inReceiver = true;
  try {
    call(receiver);
  } catch (...) {
  }
  t_inReceiver = false;
}

}  // namespace

void SendDebugPrintEvent(const char* text) {
  CallReceiver([text](IDebugEventReceiver* r) { r->OnDebugPrint(text ? text : ""); });
}

void SendExceptionEvent(int severity, const OVException* exception, const char* text) {
  CallReceiver([&](IDebugEventReceiver* r) { r->OnException(severity, exception, text ? text : ""); });
}

void SendClearExceptionEvent(unsigned int activityId) {
  CallReceiver([activityId](IDebugEventReceiver* r) { r->OnClearException(activityId); });
}

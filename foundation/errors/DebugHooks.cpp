#include "foundation/errors/DebugHooks.h"

#include <atomic>

#include "foundation/errors/TamberDebug.h"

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

void UnregisterDebugEventReceiver(DebugEventSlot slot, IDebugEventReceiver* receiver) {
  TDebugLogLock lock;
  IDebugEventReceiver* expected = receiver;
  g_receivers[static_cast<int>(slot)].compare_exchange_strong(expected, nullptr);
}

void RegisterServiceErrorReporter(IServiceErrorReporter* reporter) {
  TDebugLogLock lock;
  g_serviceReporter.store(reporter);
}

IServiceErrorReporter* GetServiceErrorReporter() { return g_serviceReporter.load(); }

namespace {

// Set while this thread is inside a receiver, or inside the service object's
// report. A receiver or service report that itself reports (an exception
// built inside it at level 5 prints a report) would otherwise be called
// again from its own call, without end; such nested reports still reach the
// log file, only not the one being re-entered.
thread_local bool t_inReceiver = false;
thread_local bool t_inServiceReport = false;

// Calls one operation of target (nothing when it is null or this thread is
// already inside it, as busy tells) under the debug-log lock. A target that
// throws must not take the reporting thread down with it: the report paths
// promise never to throw.
template <typename Target, typename Call>
void CallGuarded(bool& busy, Target* (*current)(), Call call) {
  TDebugLogLock lock;
  if (busy) return;
  Target* target = current();
  if (!target) return;
  busy = true;
  try {
    call(target);
  } catch (...) {
  }
  busy = false;
}

template <typename Call>
void CallReceiver(Call call) {
  CallGuarded(t_inReceiver, CurrentReceiver, call);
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

void SendServiceErrorReport(int severity, const OVException* exception, const char* text) {
  CallGuarded(t_inServiceReport, GetServiceErrorReporter, [&](IServiceErrorReporter* s) {
    s->ReportServiceError(severity, exception, text);
  });
}

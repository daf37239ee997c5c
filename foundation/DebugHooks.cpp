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

// A receiver that throws must not take the reporting thread down with it: the
// report paths promise never to throw.
void SendDebugPrintEvent(const char* text) {
  TDebugLogLock lock;
  if (IDebugEventReceiver* receiver = CurrentReceiver()) {
    try {
      receiver->OnDebugPrint(text ? text : "");
    } catch (...) {
    }
  }
}

void SendExceptionEvent(int severity, const OVException* exception, const char* text) {
  TDebugLogLock lock;
  if (IDebugEventReceiver* receiver = CurrentReceiver()) {
    try {
      receiver->OnException(severity, exception, text ? text : "");
    } catch (...) {
    }
  }
}

void SendClearExceptionEvent(unsigned int activityId) {
  TDebugLogLock lock;
  if (IDebugEventReceiver* receiver = CurrentReceiver()) {
    try {
      receiver->OnClearException(activityId);
    } catch (...) {
    }
  }
}

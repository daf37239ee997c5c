// Where debug messages, exception reports and withdrawn exceptions go.
//
// The foundation reports upward without knowing the layers above it: the
// monitor's application object, the manager (whose event sink is the
// service's event queue in service mode) and the service object register a
// receiver here at start-up and unregister it (null) before they go away.
//
// Every receiver call is made with the debug-log lock (TamberDebug.h) held,
// and registering takes the same lock, so a receiver is never called after
// its unregistration has returned. Receivers must not throw (what they throw
// is dropped) and must not wait for a thread that could be waiting for the
// debug-log lock. A receiver is not re-entered from its own call: what it
// reports while it runs reaches the log file only.
#pragma once

class OVException;

// The events of the monitor application and of the manager's event sink.
class IDebugEventReceiver {
 public:
  // The "debugPrint" event; text ends with a line break.
  virtual void OnDebugPrint(const char* text) = 0;
  // The "exception" event. severity: 1 warning, 2 error, other values
  // informational. exception may be null and is not kept by the caller: the
  // receiver copies what it keeps.
  virtual void OnException(int severity, const OVException* exception, const char* text) = 0;
  // The "clearException" event: withdraw the report with that activity id.
  virtual void OnClearException(unsigned int activityId) = 0;

 protected:
  ~IDebugEventReceiver() = default;
};

// The two receivers a process may have, in order of preference: the monitor's
// application object, else the manager with an event sink.
enum class DebugEventSlot { Application, Manager };

// Registers (or with null, unregisters) the receiver of a slot. The caller
// keeps ownership. Any thread.
void RegisterDebugEventReceiver(DebugEventSlot slot, IDebugEventReceiver* receiver);

// Unregisters receiver from slot only while it is still the slot's
// receiver: an object that goes after its successor has registered (a
// manager replaced by a new one) must not take the successor's events with
// it. Any thread.
void UnregisterDebugEventReceiver(DebugEventSlot slot, IDebugEventReceiver* receiver);

// The service object's error report: writes the full report text
// (OVException::GetReportText) as one system log entry, error for severity 2,
// warning for 1, information otherwise. Must not throw.
class IServiceErrorReporter {
 public:
  virtual void ReportServiceError(int severity, const OVException* exception, const char* text) = 0;

 protected:
  ~IServiceErrorReporter() = default;
};

// The service object registers itself while it exists (in service,
// pseudo-service and standalone mode). Any thread; null unregisters.
void RegisterServiceErrorReporter(IServiceErrorReporter* reporter);

// The registered service object, or null when the process runs none.
IServiceErrorReporter* GetServiceErrorReporter();

// Hands a report to the registered service object, if any, under the
// debug-log lock; not re-entered from the service object's own report (what
// it reports while it runs reaches the log file only). Never throws.
void SendServiceErrorReport(int severity, const OVException* exception, const char* text);

// Raises "debugPrint" on the application receiver when there is one, else on
// the manager receiver, else nothing. Never throws.
void SendDebugPrintEvent(const char* text);

// Raises "exception" with the same choice of receiver. Never throws.
void SendExceptionEvent(int severity, const OVException* exception, const char* text);

// Raises "clearException" with the same choice of receiver. Never throws.
void SendClearExceptionEvent(unsigned int activityId);

// The process-wide debug level and the two functions through which every
// subsystem reports: DebugPrint for messages, ReportError for exceptions.
//
// Message sites test the level first and hold the debug-log lock around the
// call, so that lines and reports of different threads do not interleave:
//
//   if (g_debugLevel >= 3) {
//     TDebugLogLock lock;
//     DebugPrint("XML Parse failed: %s", doc.GetErrorString());
//   }
//
// or, the same in one line, OV_DEBUG_PRINT(3, "XML Parse failed: %s", ...).
//
// Output: the debug log file "orvane.log" (only while the level is above 4)
// and the event receivers that the monitor, the manager and the service
// register at start-up (DebugHooks.h). Nothing here throws.
#pragma once

#include <atomic>

#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

class OVException;

// 0..5, initially 3. A site with level N reports when g_debugLevel >= N.
// Read without the lock from any thread; atomic so that a change made by the
// command line or "SetDebugLevel" while other threads report is not a data
// race. Use g_debugLevel.load() where a plain int is needed (varargs).
extern std::atomic<int32> g_debugLevel;

// The debug-log lock: recursive, alive from before the first static
// initialiser that may report until after the last static destructor. The
// event receivers run under it, so they must not wait for a thread that could
// itself be waiting for this lock.
TFastMutex* GetDebugLogLock();

// Holds the debug-log lock for its lifetime.
class TDebugLogLock {
 public:
  TDebugLogLock() { GetDebugLogLock()->Lock(); }
  ~TDebugLogLock() { GetDebugLogLock()->Unlock(); }
  TDebugLogLock(const TDebugLogLock&) = delete;
  TDebugLogLock& operator=(const TDebugLogLock&) = delete;
};

// Formats a message with CStr's printf engine and appends "\n"; writes it to
// the debug log file when g_debugLevel > 4; then hands it to the debug-print
// receiver. Returns 0. Any thread; the caller should hold the debug-log lock
// (it is also taken inside, recursively).
int DebugPrint(const char* format, ...);

// Formats a text (no line break added); when g_debugLevel > 4 writes the full
// report OVException::GetReportText(severity, exception, text) to the debug
// log file; then hands (severity, exception, text) to the exception receiver
// and, when a service has registered, to the service's error report.
// severity: 1 warning, 2 error, other values informational. exception may be
// null; it is not kept. Any thread; lock rule as DebugPrint.
void ReportError(int severity, const OVException* exception, const char* format, ...);

// Writes one entry "<time of day>: <text>" to the debug log file, creating its
// folder when missing. The file is opened and closed per entry, never
// truncated; an entry that cannot be written is dropped silently.
void AppendToDebugLog(const char* text);

// Path of the debug log file: port::DebugLogDirectory() + "/orvane.log",
// computed once on first use. Never null.
const char* GetDebugLogPath();

// Message-site helpers: the level test, the lock and the call.
#define OV_DEBUG_PRINT(level, ...)      \
  do {                                  \
    if (g_debugLevel >= (level)) {      \
      TDebugLogLock ovDebugLogLock_;    \
      DebugPrint(__VA_ARGS__);          \
    }                                   \
  } while (0)

#define OV_REPORT_ERROR(level, severity, exception, ...)    \
  do {                                                      \
    if (g_debugLevel >= (level)) {                          \
      TDebugLogLock ovDebugLogLock_;                        \
      ReportError((severity), (exception), __VA_ARGS__);    \
    }                                                       \
  } while (0)

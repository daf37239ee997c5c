#include "service/host/ServiceEventLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/port/SystemLog.h"

void LogServiceEvent(int severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  port::SystemLogLevel level = severity == kServiceEventError     ? port::SystemLogLevel::Error
                               : severity == kServiceEventWarning ? port::SystemLogLevel::Warning
                                                                  : port::SystemLogLevel::Information;
  port::WriteSystemLog(level, kServiceLogName, text.c_str());
}

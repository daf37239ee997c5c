#include "service/host/ServiceEventLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/port/SystemLog.h"

namespace {

const char* LevelWord(port::SystemLogLevel level) {
  switch (level) {
    case port::SystemLogLevel::Error: return "error";
    case port::SystemLogLevel::Warning: return "warning";
    default: return "info";
  }
}

// Without a log daemon (a container, a minimal machine) an entry would be
// lost: standard error is where a foreground daemon's words are looked for,
// and systemd's journal takes it as well.
void WriteToStandardError(port::SystemLogLevel level, const std::string& text) {
  std::string line = std::string(kServiceLogName) + "[" + std::to_string(getpid()) + "] " + LevelWord(level) + ": ";
  line += text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  // One write, so that lines of several threads do not interleave.
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

}  // namespace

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
  if (!port::WriteSystemLog(level, kServiceLogName, text.c_str())) WriteToStandardError(level, text);
}

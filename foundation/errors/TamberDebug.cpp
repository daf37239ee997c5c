#include "foundation/errors/TamberDebug.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/strings/CStr.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Users.h"

std::atomic<int32> g_debugLevel{3};

TFastMutex* GetDebugLogLock() {
  // Built on first use and never destroyed: static initialisers of other
  // files may report before this file's statics exist, and static destructors
  // may report after they are gone.
  alignas(TFastMutex) static unsigned char storage[sizeof(TFastMutex)];
  static TFastMutex* lock = new (storage) TFastMutex();
  return lock;
}

namespace {

// Make the lock exist before any thread can race for it.
const bool kDebugLogLockReady = (GetDebugLogLock(), true);

}  // namespace

const char* GetDebugLogPath() {
  // Kept for the life of the process (also past static destruction).
  static const std::string* path = new std::string(port::DebugLogDirectory() + "/orvane.log");
  return path->c_str();
}

void AppendToDebugLog(const char* text) {
  // The log is the program's own file, also on a thread that acts for a
  // user, who may not reach its folder.
  struct OwnRights {
    bool suspended = port::SuspendFileAccessAs();
    ~OwnRights() {
      if (suspended && !port::ResumeFileAccessAs()) std::abort();
    }
  } own;
  std::string path = GetDebugLogPath();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) port::EnsureDirectory(path.substr(0, slash), 0700);

  // Never follow a link planted at the log's place, and never block on a
  // FIFO put there: the log may live in a folder others can write to.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }

  char clock[256];
  time_t now = std::time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr || std::strftime(clock, sizeof(clock), "%X", &local) == 0) clock[0] = 0;

  // One write per entry: entries of other processes appending to the same
  // file stay whole.
  std::string entry(clock);
  entry += ": ";
  if (text) entry += text;
  // A failed write is dropped: the log has nowhere to report it.
  port::WriteAllBytes(fd, entry.data(), entry.size());
  ::close(fd);
}

int DebugPrint(const char* format, ...) {
  TDebugLogLock lock;
  try {
    CStr text;
    if (format) {
      va_list args;
      va_start(args, format);
      text.AppendFormatV(format, args);
      va_end(args);
    }
    text += "\n";
    if (g_debugLevel > 4) AppendToDebugLog(text);
    SendDebugPrintEvent(text);
  } catch (...) {
    // A bad format must not turn a diagnostic into a failure.
  }
  return 0;
}

void ReportError(int severity, const OVException* exception, const char* format, ...) {
  TDebugLogLock lock;
  try {
    CStr text;
    if (format) {
      va_list args;
      va_start(args, format);
      text.AppendFormatV(format, args);
      va_end(args);
    }
    if (g_debugLevel > 4) AppendToDebugLog(OVException::GetReportText(severity, exception, text));
    SendExceptionEvent(severity, exception, text);
    SendServiceErrorReport(severity, exception, text);
  } catch (...) {
  }
}

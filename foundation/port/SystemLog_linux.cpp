#include "foundation/port/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace port {

namespace {

constexpr const char* kDefaultSocket = "/dev/log";
// journald takes datagrams far larger than this, but rsyslog's default
// limit is 8 KiB and a report with an HTTP body can be much longer; what is
// beyond the limit is the least useful tail of the report.
constexpr size_t kMaxEntryBytes = 8192;
constexpr int kFacilityDaemon = 3 << 3;

std::mutex g_pathLock;
std::string g_socketPath = kDefaultSocket;

std::string SocketPath() {
  std::lock_guard<std::mutex> guard(g_pathLock);
  return g_socketPath;
}

int Severity(SystemLogLevel level) {
  switch (level) {
    case SystemLogLevel::Error: return 3;    // LOG_ERR
    case SystemLogLevel::Warning: return 4;  // LOG_WARNING
    default: return 6;                       // LOG_INFO
  }
}

}  // namespace

void SetSystemLogSocketPath(const char* path) {
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_socketPath = (path && *path) ? path : kDefaultSocket;
}

bool WriteSystemLog(SystemLogLevel level, const char* ident, const char* text) {
  std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());

  // "<PRI>Mmm dd hh:mm:ss ident[pid]: text", as syslog(3) writes it. The
  // month names are the protocol's, not the locale's.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char head[128];
  snprintf(head, sizeof(head), "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", kFacilityDaemon | Severity(level),
           kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           ident ? ident : "", static_cast<int>(getpid()));
  std::string entry = head;
  entry += text ? text : "";
  // A trailing line break would show as an empty line in some readers.
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  if (entry.size() > kMaxEntryBytes) {
    // Cut before a character, not inside one: a reader that checks UTF-8
    // would drop or mangle the whole entry.
    size_t cut = kMaxEntryBytes;
    while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
    entry.resize(cut);
  }

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = sendto(fd, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                  sizeof(address));
  } while (sent < 0 && errno == EINTR);
  close(fd);
  return sent == static_cast<ssize_t>(entry.size());
}

}  // namespace port

/*
 * Answers questions about the machine through the C library and /proc, keeping no state between
 * calls. The process search walks /proc and hands each numeric entry to ProcessMatches, which
 * tries three sources for a name and stops at the first match. Host names are first parsed as a
 * literal address and reach the resolver only when that gives none.
 */
#include "foundation/port/SystemInfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/errors/OVException.h"

namespace {

// Generation 6: "anything later" than Windows Vista.
constexpr int kCurrentGeneration = 6;

std::string LastPathPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps at most the first 4096 bytes, so a long command line arrives cut; its start, where argv[0]
// lies, is what the caller needs.
bool ReadSmallFile(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char buffer[4096];
  const size_t n = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  text->assign(buffer, n);
  return true;
}

bool SameName(const std::string& a, const char* b) { return !a.empty() && strcasecmp(a.c_str(), b) == 0; }

// Whether one process runs the program: its executable (readable for our own
// processes, or all as root), its argv[0] (readable for every process), or
// its kernel name (cut to 15 bytes, so only a full match of a short name).
bool ProcessMatches(const std::string& pid, const char* exeName) {
  const std::string base = "/proc/" + pid;
  char target[4096];
  const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = 0;
    std::string exe(target);
    const std::string deleted = " (deleted)";
    // The kernel appends this mark once the running file has been unlinked, so "/usr/bin/foo
    // (deleted)" must still match "foo".
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (SameName(LastPathPart(exe), exeName)) return true;
  }
  std::string text;
  if (ReadSmallFile(base + "/cmdline", &text)) {
    // Arguments are separated by zero bytes; without one, find gives npos and the whole text is
    // taken. An empty result never matches, as SameName refuses it.
    const std::string argv0 = text.substr(0, text.find('\0'));
    if (SameName(LastPathPart(argv0), exeName)) return true;
  }
  if (ReadSmallFile(base + "/comm", &text)) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (SameName(text, exeName)) return true;
  }
  return false;
}

}  // namespace

int GetWindowsVersion() { return kCurrentGeneration; }

bool GetHostIPAddress(const char* name, char* out) {
  if (name == nullptr) name = "";
  const in_addr_t literal = inet_addr(name);
  if (literal != INADDR_NONE) {
    in_addr address;
    address.s_addr = literal;
    inet_ntop(AF_INET, &address, out, 16);
    return literal != 0;
  }

  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &answer);
  if (rc != 0 || answer == nullptr) {
    // EAI_SYSTEM only says that the reason is in errno, which is saved here before freeaddrinfo
    // can change it.
    const int code = rc == EAI_SYSTEM ? errno : rc;
    if (answer != nullptr) freeaddrinfo(answer);
    OV_THROW_FORMAT(xDNSLookupFailed, "DNS Error Code: %d", code);
  }
  // Copied before the list is freed, because ai_addr points into it.
  const in_addr first = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr;
  freeaddrinfo(answer);
  if (first.s_addr == 0) return false;
  inet_ntop(AF_INET, &first, out, 16);
  return true;
}

bool IsProcessRunning(const char* exeName) {
  if (exeName == nullptr || exeName[0] == 0) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    const char* p = entry->d_name;
    // Drops names such as "self" and ".." early; the loop below then requires digits throughout.
    if (*p < '1' || *p > '9') continue;
    bool numeric = true;
    for (; *p != 0; ++p) numeric = numeric && *p >= '0' && *p <= '9';
    // A process that ends during the walk just fails its reads and counts as no match.
    if (numeric) found = ProcessMatches(entry->d_name, exeName);
  }
  closedir(proc);
  return found;
}

namespace port {

std::string MachineArchitecture() {
  struct utsname names {};
  if (uname(&names) != 0) return std::string();
  return names.machine;
}

}  // namespace port

#include "foundation/files/TamberPortable.h"

#include <endian.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "foundation/threads/TamberLock.h"
#include "foundation/port/TamberPort.h"

char PathSeparatorForPlatform(int platform) { return platform == 1 || platform == 2 ? '/' : '\\'; }

int BoolToInt(bool value) { return value ? 1 : 0; }

char PathSeparatorFor(bool slash) { return slash ? '/' : '\\'; }

bool IsSlashStylePath(const char* path) {
  if (!path || !*path) return true;
  // A leading '/' is a local path of this platform (or an online-disk path),
  // whatever characters its names hold; no Windows path starts with one.
  if (path[0] == '/' || path[1] == '/') return true;
  return path[1] != ':' && !std::strchr(path, '\\');
}

uint64 NetworkToHost64(uint64 value) { return be64toh(value); }

const char* FindNoCase(const char* text, const char* pattern) {
  if (!text || !*text) return nullptr;
  if (!pattern || !*pattern) return text;
  size_t textLength = std::strlen(text);
  size_t patternLength = std::strlen(pattern);
  if (textLength < patternLength) return nullptr;
  for (size_t i = 0; i + patternLength <= textLength; ++i) {
    if (strncasecmp(text + i, pattern, patternLength) == 0) return text + i;
  }
  return nullptr;
}

CStr GetHostName() { return CStr(port::HostName().c_str()); }

int64 GetFileSizeUTF8(const char* path) {
  struct stat64 st;
  if (!path || StatUTF8(path, st) != 0) return -1;
  return static_cast<int64>(st.st_size);
}

bool IsFileLocked(const char* path) {
  if (!path || !FileExistsUTF8(path)) return false;
  FILE* f = FOpenUTF8(path, "ab");
  if (!f) return true;
  std::fclose(f);
  return false;
}

bool SetFileModTimeUTF8(const char* path, int64 mtime) { return path && SetFileTimesUTF8(path, mtime, 0); }

namespace {

// Answers of IsCaseSensitiveFileSystem by the folder's path text. Function
// statics, so that a static initialiser elsewhere may already ask.
TFastMutex& CaseCacheLock() {
  static TFastMutex lock;
  return lock;
}

std::map<std::string, bool>& CaseCache() {
  static std::map<std::string, bool> cache;
  return cache;
}

// Creates a probe file holding one byte. "x" (O_EXCL) makes the create fail
// where a file or link of that name already is, so the probe never writes
// into, nor later deletes, anything but its own file. errno tells why a
// create failed.
bool CreateProbe(const std::string& name, const char* content) {
  FILE* f = FOpenUTF8(name.c_str(), "wbx");
  if (!f) return false;
  // The byte itself does not matter to the test: the file exists and is ours.
  std::fwrite(content, 1, 1, f);
  std::fclose(f);
  return true;
}

}  // namespace

bool IsCaseSensitiveFileSystem(const char* directory) {
  if (!directory) return false;
  const std::string key = directory;
  {
    TAutoLock lock(&CaseCacheLock());
    auto it = CaseCache().find(key);
    if (it != CaseCache().end()) return it->second;
  }

  std::string lower;
  std::string upper;
  bool createdLower = false;
  for (unsigned n = 0;; ++n) {
    const std::string prefix = key + "/." + std::to_string(n);
    lower = prefix + ".aBa.$$$cs-test$$$";
    upper = prefix + ".AbA.$$$cs-test$$$";
    if (FileExistsUTF8(lower.c_str()) || FileExistsUTF8(upper.c_str())) continue;
    createdLower = CreateProbe(lower, "A");
    // Another thread testing the same folder took this number first: its
    // names are its own, so go on to the next free pair.
    if (!createdLower && errno == EEXIST) continue;
    break;
  }

  // On a case-insensitive file system the second name is the first file: its
  // create fails, and once the first is deleted the second name finds
  // nothing. A folder that cannot be written to creates neither.
  const bool createdUpper = createdLower && CreateProbe(upper, "B");
  const bool lowerExists = createdLower && FileExistsUTF8(lower.c_str());
  if (lowerExists) UnlinkUTF8(lower.c_str());
  const bool upperExists = createdUpper && FileExistsUTF8(upper.c_str());
  if (upperExists) UnlinkUTF8(upper.c_str());
  const bool answer = lowerExists && upperExists;

  TAutoLock lock(&CaseCacheLock());
  CaseCache().emplace(key, answer);
  return answer;
}

bool InitOpenSSLThreadLocks() { return true; }

void OpenSSLLockingCallback(int, int, const char*, int) {}

bool CleanupOpenSSLThreadLocks() { return true; }

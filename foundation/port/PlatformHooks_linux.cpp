/*
 * Answers the engines' platform questions with fixed values or a direct system query; hooks that
 * have no work on Linux are empty.
 */
#include "foundation/port/PlatformHooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/port/TamberPort.h"

int GetPlatformId() { return 2; }

int GetMacVersion() { return 0; }

void FinishRestoredFile(const char*, IRestoreCallback&) {}

void GetPlatformExtraData(const char*, char*& data, int& length) {
  data = nullptr;
  length = 0;
}

void GetProcessUserIds(int& uid, int& gid) {
  uid = static_cast<int>(geteuid());
  gid = static_cast<int>(getegid());
}

void GetPathOwnerIds(const char* path, int& uid, int& gid) {
  struct stat st;
  // A null path skips the stat and ends like a failed one, so both ids are written either way.
  if (path && StatUTF8(path, st) == 0) {
    uid = static_cast<int>(st.st_uid);
    gid = static_cast<int>(st.st_gid);
  } else {
    uid = -1;
    gid = -1;
  }
}

void PlatformErrorSink(const char*) {}

bool MarkSyncFolder(const char*, bool) { return true; }

namespace port {

std::string HostName() {
  // 255 bytes and a NUL: the longest name the callers' buffers have room for.
  char name[256] = {};
  // The length passed is 255, so the last zero byte of name survives even a truncated result.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace port

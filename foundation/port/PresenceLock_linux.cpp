#include "foundation/port/PresenceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/port/PlatformPaths.h"

namespace port {

std::string RuntimeDirectoryOf(uint32 uid) {
  if (uid == static_cast<uint32>(geteuid())) {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/orvane";
  }
  if (uid == 0) return "/run/orvane";
  return "/run/user/" + std::to_string(uid) + "/orvane";
}

SharedPresenceLock::~SharedPresenceLock() { Release(); }

bool SharedPresenceLock::Hold(const std::string& path) {
  Release();
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) EnsureDirectory(path.substr(0, slash), 0700);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EPERM;
    return false;
  }
  // A probe's exclusive hold lasts two system calls; waiting in flock itself
  // could instead hang on a holder that never lets go.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int error = errno;
  close(fd);
  errno = error;
  return false;
}

void SharedPresenceLock::Release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of this open file releases the lock.
  close(fd_);
  fd_ = -1;
}

bool IsPresenceLockHeld(const std::string& path) {
  // Read-only and non-blocking: the folder may belong to another account,
  // which must not get us to create, truncate or hang on anything there
  // (a FIFO at the name would otherwise block the open).
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  close(fd);
  return held;
}

}  // namespace port

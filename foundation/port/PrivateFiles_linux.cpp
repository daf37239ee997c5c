#include "foundation/port/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/port/PosixFiles.h"

namespace port {

namespace {

// close() that keeps errno as the failing call before it left it.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

bool EnsurePrivateDirectory(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return false;
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  // Everything below works on the opened folder itself, so a folder swapped
  // for something else after the test cannot receive the new mode.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    close(fd);
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return false;
  }
  // mkdir's mode passed through the umask, and an older folder may have been
  // opened up since.
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    CloseKeepingErrno(fd);
    return false;
  }
  close(fd);
  return true;
}

FileHandle CreatePrivateFile(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return INVALID_FILE_HANDLE;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd < 0 ? INVALID_FILE_HANDLE : fd;
}

FileHandle OpenOwnedFileForReading(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return INVALID_FILE_HANDLE;
  }
  const int fd = OpenOwnedFileAt(AT_FDCWD, path);
  return fd < 0 ? INVALID_FILE_HANDLE : fd;
}

int OpenOwnedFileAt(int dirfd, const char* name) {
  // O_NONBLOCK: a FIFO or device planted at the name must not stall the open.
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool CloseFileHandle(FileHandle h) {
  if (h == INVALID_FILE_HANDLE) return true;
  return close(h) == 0;
}

}  // namespace port

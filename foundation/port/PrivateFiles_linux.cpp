#include "foundation/port/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void KeepNewFilesPrivate() { umask(077); }

FILE* OpenPrivateStream(const char* path, const char* mode) {
  if (path == nullptr || path[0] == 0 || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  std::string streamMode;
  switch (mode[0]) {
    case 'r':
      flags |= update ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (std::strchr(mode, 'x') != nullptr && (flags & O_CREAT) != 0) flags |= O_EXCL;
  streamMode += mode[0];
  if (update) streamMode += '+';
  const int fd = open(path, flags, 0600);
  if (fd < 0) return nullptr;
  if ((flags & O_ACCMODE) != O_RDONLY) {
    // An older file keeps the mode it was made with: a log or copy written
    // on from now on must not stay readable by others.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
      fchmod(fd, st.st_mode & 07700);
    }
  }
  FILE* stream = fdopen(fd, streamMode.c_str());
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

namespace {

struct TreeWalk {
  dev_t device;
  uid_t self;
  const std::vector<std::string>* leaveAlone;
  int changed;
};

bool LeftAlone(const TreeWalk& walk, const std::string& path) {
  return std::find(walk.leaveAlone->begin(), walk.leaveAlone->end(), path) != walk.leaveAlone->end();
}

// Tightens the entries of the open folder fd (at path), which is already
// private: nobody else can swap an entry between its test and its change.
void TightenEntries(TreeWalk& walk, int fd, const std::string& path) {
  const int listFd = dup(fd);
  if (listFd < 0) return;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);

  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    if (LeftAlone(walk, child)) continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is never followed, and its own mode means nothing. Another
    // file system here is a mount (a drive), not a file of ours.
    if (S_ISLNK(st.st_mode) || st.st_dev != walk.device || st.st_uid != walk.self) continue;
    if ((st.st_mode & 077) != 0) {
      // fchmodat follows a link, but the entry was no link and the folder
      // is ours alone.
      if (fchmodat(fd, name.c_str(), st.st_mode & 07700, 0) == 0) ++walk.changed;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    struct stat opened;
    if (fstat(sub, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
      TightenEntries(walk, sub, child);
    }
    close(sub);
  }
}

}  // namespace

bool TightenPrivateTree(const std::string& root, const std::vector<std::string>& leaveAlone, unsigned rootKeeps,
                        int* changed) {
  if (changed != nullptr) *changed = 0;
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return false;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return false;
  }
  TreeWalk walk{st.st_dev, st.st_uid, &leaveAlone, 0};
  const mode_t wanted = st.st_mode & (07700 | (rootKeeps & 077));
  if ((st.st_mode & 07777) != wanted && fchmod(fd, wanted) == 0) ++walk.changed;
  TightenEntries(walk, fd, path);
  close(fd);
  if (changed != nullptr) *changed = walk.changed;
  return true;
}

}  // namespace port

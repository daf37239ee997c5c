#include "foundation/port/AtomicFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/port/TamberPort.h"

namespace port {

namespace {

// The folder part of path ("." for a bare name, "/" for a name in the root).
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Takes the entries of path's folder to the disk, so that a name just made
// or renamed there survives a power cut; false with errno on failure.
bool FlushFolderOf(const std::string& path) {
  const int dirFd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  const bool flushed = fsync(dirFd) == 0;
  const int saved = errno;
  close(dirFd);
  errno = saved;
  return flushed;
}

// Puts the finished temporary file at path: replacing whatever is there, or
// only when nothing is. linked tells that the temporary name still exists.
bool MoveIntoPlace(const char* temporary, const char* path, bool replace, bool& linked) {
  linked = false;
  if (replace) return rename(temporary, path) == 0;
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: a hard link refuses an
  // existing name just as atomically.
  if (link(temporary, path) != 0) return false;
  linked = true;
  return true;
}

bool WriteFile(const char* path, const void* data, size_t length, unsigned mode, bool replace, bool flush) {
  if (path == nullptr || *path == 0 || (data == nullptr && length > 0)) {
    errno = EINVAL;
    return false;
  }
  const std::string target(path);
  // Hidden and unique, beside the target: a crash can leave only a file that
  // no reader mistakes for the real one.
  size_t slash = target.find_last_of('/');
  std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                          "." + target.substr(slash == std::string::npos ? 0 : slash + 1) +
                          ".tmp-XXXXXX";
  // mkostemp makes the file 0600, so the data is never readable by others,
  // whatever mode the file ends with.
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAllBytes(fd, data, length) && fchmod(fd, mode & 07777) == 0 && (!flush || fsync(fd) == 0);
  int saved = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  bool linked = false;
  if (ok && !MoveIntoPlace(temporary.c_str(), path, replace, linked)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  if (linked) unlink(temporary.c_str());
  // The file is in place whether or not its folder's entry could be
  // flushed as well.
  if (flush) FlushFolderOf(target);
  return true;
}

}  // namespace

bool FlushStreamToDisk(FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return false;
  }
  return fflush(stream) == 0 && fsync(fileno(stream)) == 0;
}

bool FlushFileToDisk(const char* path) {
  if (path == nullptr || *path == 0) {
    errno = EINVAL;
    return false;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return flushed && FlushFolderOf(path);
}

bool FlushFilesToDisk(const std::vector<std::string>& paths, std::vector<std::string>* failed) {
  int last = 0;
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) continue;
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (fsync(fd) != 0) error = errno;
      close(fd);
    }
    if (error == 0) {
      folders.insert(FolderOf(path));
      continue;
    }
    last = error;
    if (failed != nullptr) failed->push_back(path);
  }
  for (const std::string& folder : folders) {
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = dirFd < 0 ? errno : (fsync(dirFd) != 0 ? errno : 0);
    if (dirFd >= 0) close(dirFd);
    if (error == 0) continue;
    last = error;
    // Which of the folder's new names were lost is not known: all of its
    // files wait for the next try.
    if (failed != nullptr)
      for (const std::string& path : paths)
        if (FolderOf(path) == folder) failed->push_back(path);
  }
  if (last != 0) errno = last;
  return last == 0;
}

bool WriteFileAtomically(const char* path, const void* data, size_t length, unsigned mode) {
  return WriteFile(path, data, length, mode, true, true);
}

bool WriteFileAtomicallyUnflushed(const char* path, const void* data, size_t length, unsigned mode) {
  return WriteFile(path, data, length, mode, true, false);
}

bool CreateFileAtomically(const char* path, const void* data, size_t length, unsigned mode) {
  return WriteFile(path, data, length, mode, false, true);
}

}  // namespace port

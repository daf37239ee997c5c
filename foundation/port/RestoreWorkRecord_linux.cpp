#include "foundation/port/RestoreWorkRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/errors/TamberDebug.h"
#include "foundation/port/BackupStream.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/Users.h"

namespace port {

namespace {

constexpr const char kRecordPrefix[] = "restore-";
// A record never grows this large (one line per folder a restore wrote);
// anything beyond is not read.
constexpr size_t kMaxRecordBytes = 64 << 20;

int64 NowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The file-system user the calling thread opens files as: -1 is no id, so
// the kernel changes nothing and answers the current one.
uint32 ThreadFileUser() { return static_cast<uint32>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Entries "<uid> <folder>\0": a folder name may hold any byte but NUL.
std::vector<std::pair<uint32, std::string>> ReadEntries(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      if (bytes.size() > kMaxRecordBytes) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  std::vector<std::pair<uint32, std::string>> entries;
  size_t at = 0;
  for (size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string entry = bytes.substr(at, end - at);
    const size_t space = entry.find(' ');
    if (space == std::string::npos || space == 0 || entry.size() < space + 2 || entry[space + 1] != '/') continue;
    char* stop = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(entry.c_str(), &stop, 10);
    if (errno != 0 || stop != entry.c_str() + space || uid > 0xFFFFFFFEul) continue;
    entries.emplace_back(static_cast<uint32>(uid), entry.substr(space + 1));
  }
  return entries;
}

// Removes the work files in folder with the rights of account uid.
int ClearFolder(uint32 uid, const std::string& folder, int64 changedBefore) {
  UserAccount account;
  if (!FindUserById(uid, account)) {
    OV_DEBUG_PRINT(3, "Restore work files in %s are left: account %u is unknown", folder.c_str(), uid);
    return 0;
  }
  if (!BeginFileAccessAs(account)) {
    OV_DEBUG_PRINT(3, "Restore work files in %s are left: the rights of account %u cannot be taken on",
                   folder.c_str(), uid);
    return 0;
  }
  const int removed = RemoveStaleRestoreTemps(folder.c_str(), changedBefore);
  // A thread that cannot get its own rights back must not go on as another
  // account.
  if (!EndFileAccessAs()) std::abort();
  return removed;
}

}  // namespace

std::string RestoreWorkRecord::RecordDirectory() { return CommonAppDataDirectory() + "/restores"; }

RestoreWorkRecord::RestoreWorkRecord() {
  const std::string folder = RecordDirectory();
  if (!EnsureDirectory(CommonAppDataDirectory(), 0755) || !EnsurePrivateDirectory(folder.c_str())) {
    OV_DEBUG_PRINT(3, "No restore record can be kept in %s: %s", folder.c_str(), strerror(errno));
    return;
  }
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    unsigned char random[6] = {};
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
      const uint64 mixed = static_cast<uint64>(NowNanos()) ^ static_cast<uint64>(attempt);
      std::memcpy(random, &mixed, sizeof(random));
    }
    char name[64];
    snprintf(name, sizeof(name), "%s%d-%02x%02x%02x%02x%02x%02x", kRecordPrefix, static_cast<int>(getpid()),
             random[0], random[1], random[2], random[3], random[4], random[5]);
    const std::string path = folder + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Locked for the whole restore; a clearing that came between the open
    // and the lock has taken the file away: another one is made then.
    struct stat info;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &info) != 0 || info.st_nlink == 0) {
      close(fd);
      continue;
    }
    fd_ = fd;
    path_ = path;
  }
  if (fd_ < 0) OV_DEBUG_PRINT(3, "No restore record can be kept in %s: %s", folder.c_str(), strerror(errno));
}

RestoreWorkRecord::~RestoreWorkRecord() {
  if (fd_ < 0) return;
  // Removed while still locked: a clearing that waits for the lock must find
  // the file gone, not empty it of a restore that has ended well.
  unlink(path_.c_str());
  close(fd_);
}

bool RestoreWorkRecord::Add(const std::string& folder) {
  if (fd_ < 0) return false;
  if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos) return false;
  if (noted_.count(folder) != 0) return true;
  const std::string entry = std::to_string(ThreadFileUser()) + " " + folder + std::string(1, '\0');
  if (!WriteAll(fd_, entry)) return false;
  noted_.insert(folder);
  return true;
}

int RestoreWorkRecord::ClearLeftWorkFiles() {
  const std::string folder = RecordDirectory();
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // Only a folder of this account's own: records in a folder another could
  // write would let them name any folder for a clearing.
  struct stat dirInfo;
  if (fstat(dirFd, &dirInfo) != 0 || dirInfo.st_uid != geteuid() || (dirInfo.st_mode & 0022) != 0) {
    close(dirFd);
    return 0;
  }
  DIR* listing = fdopendir(dirFd);
  if (listing == nullptr) {
    close(dirFd);
    return 0;
  }
  const int64 changedBefore = NowNanos();
  int removed = 0;
  while (struct dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, kRecordPrefix, sizeof(kRecordPrefix) - 1) != 0) continue;
    const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info;
    // A running restore holds its record's lock; a record that went while
    // this waited for nothing is no longer linked.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    if (fstat(fd, &info) == 0 && info.st_nlink > 0) {
      for (const auto& [uid, target] : ReadEntries(fd)) removed += ClearFolder(uid, target, changedBefore);
      unlinkat(dirFd, entry->d_name, 0);
    }
    close(fd);
  }
  closedir(listing);
  if (removed > 0) OV_DEBUG_PRINT(3, "Removed %d work files that killed restores left", removed);
  return removed;
}

}  // namespace port

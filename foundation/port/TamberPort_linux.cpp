// The port layer's file and directory functions on POSIX calls.
#include "foundation/port/TamberPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/port/PosixFiles.h"
#include "foundation/port/Trash.h"

namespace {

using port::SavedErrno;

// The kernel reports in stx_mask which of these fields it could fill. The birth time is the
// optional one, so CreationSeconds tests its bit before using it.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// The name that decides HIDDEN: the last component, trailing '/' ignored.
std::string LastComponent(const char* path) {
  // For "/a/.git/" the slash is dropped and ".git" returned. The size test keeps "/" from being
  // stripped to nothing; it then yields an empty name, which is not hidden.
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Where a file system records no birth time, the last write is the best
// stand-in: a file's content cannot be older than its last change.
int64 CreationSeconds(const struct statx& stx) {
  if (stx.stx_mask & STATX_BTIME) return stx.stx_btime.tv_sec;
  return stx.stx_mtime.tv_sec;
}

// The name serves only to decide HIDDEN and may be null. linkToDirectory must come from the
// caller, because stx describes the link and says nothing of its target.
void FillInfo(const struct statx& stx, const char* name, bool linkToDirectory,
              port::FileInfo& info) {
  info.attributes = port::AttributesFromMode(stx.stx_mode, name, linkToDirectory);
  info.size = static_cast<int64>(stx.stx_size);
  info.modifiedTime = stx.stx_mtime.tv_sec;
  info.createTime = CreationSeconds(stx);
  info.lastAccessTime = stx.stx_atime.tv_sec;
  info.changeTime = stx.stx_ctime.tv_sec;
  info.uid = stx.stx_uid;
  info.gid = stx.stx_gid;
  info.mode = stx.stx_mode;
  info.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  info.inode = stx.stx_ino;
  info.links = stx.stx_nlink;
}

// Flags of 0 make fstatat follow the link. A dangling link makes the call fail and so counts as
// not pointing to a folder.
bool LinkPointsToDirectory(int dirFd, const char* path) {
  struct stat target;
  return fstatat(dirFd, path, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// One body serves both struct stat and struct stat64. Links are followed. The result is built in a
// local and copied out at the end, so st stays untouched when the call fails.
template <class Stat>
int StatInto(const char* path, Stat& st) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return -1;
  struct statx stx;
  if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, kStatxMask, &stx) != 0) return -1;
  Stat result{};
  result.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  result.st_ino = stx.stx_ino;
  result.st_mode = stx.stx_mode;
  result.st_nlink = stx.stx_nlink;
  result.st_uid = stx.stx_uid;
  result.st_gid = stx.stx_gid;
  result.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  result.st_size = static_cast<off_t>(stx.stx_size);
  result.st_blksize = stx.stx_blksize;
  result.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
  result.st_atim.tv_sec = stx.stx_atime.tv_sec;
  result.st_atim.tv_nsec = stx.stx_atime.tv_nsec;
  result.st_mtim.tv_sec = stx.stx_mtime.tv_sec;
  result.st_mtim.tv_nsec = stx.stx_mtime.tv_nsec;
  // Callers read st_ctime as the creation time, not the inode change time.
  result.st_ctim.tv_sec = CreationSeconds(stx);
  // CreationSeconds gives whole seconds only, so the nanoseconds of the inode change time must not
  // be mixed in.
  result.st_ctim.tv_nsec = 0;
  st = result;
  return 0;
}

// Translates the CreateFile style arguments to open flags. Read and write access with CREATE_NEW,
// for example, becomes O_RDWR | O_CREAT | O_EXCL on top of the base flags. Access with neither bit
// opens for reading. An unknown disposition gives -1, which CreateFileUTF8 turns into EINVAL.
int OpenFlagsFor(uint32 access, uint32 disposition, uint32 flags) {
  // O_NOCTTY keeps an opened terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of executed programs. CreateFileUTF8 takes O_NONBLOCK off again once the file
  // is open.
  int result = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  if (read && write) {
    result |= O_RDWR;
  } else if (write) {
    result |= O_WRONLY;
  } else {
    result |= O_RDONLY;
  }
  switch (disposition) {
    case CREATE_NEW: result |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: result |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: result |= O_CREAT; break;
    case TRUNCATE_EXISTING: result |= O_TRUNC; break;
    default: return -1;
  }
  // With O_NOFOLLOW, open fails with ELOOP when the last component is a symbolic link; links
  // earlier in the path are still followed.
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) result |= O_NOFOLLOW;
  return result;
}

bool CopyData(int from, int to) {
  // copy_file_range lets the file system share or clone the blocks; the
  // plain loop covers file systems and kernels that refuse it.
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions. Each call copies
    // at most 1 GiB, so a 2.5 GiB file takes at least three rounds, and the plain loop below can
    // carry on from wherever this one stopped.
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this way of copying is not available for the pair of files. Others,
    // such as ENOSPC, would hit the plain loop as well and end the copy.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF) {
      break;
    }
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const char* p = buffer.data();
    // write may take fewer bytes than offered. If it takes 40000 of 65536, p moves on and the
    // remaining 25536 are offered next.
    while (n > 0) {
      ssize_t written = write(to, p, static_cast<size_t>(n));
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += written;
      n -= written;
    }
  }
}

// With flags 0 the match is case-sensitive, and a leading dot gets no special treatment: "*rc"
// also matches ".bashrc".
bool MatchesPattern(const std::string& pattern, const char* name) {
  return fnmatch(pattern.c_str(), name, 0) == 0;
}

// The mode bits of a directory entry type, for entries that cannot be
// examined further (no search permission on the folder).
uint32 ModeFromDirentType(unsigned char type) {
  switch (type) {
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    // The owner's write bit is set so that AttributesFromMode does not report READONLY for a file
    // whose real permissions could not be read. The default case treats an unknown type the same
    // way.
    case DT_REG: return S_IFREG | S_IWUSR;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return S_IFREG | S_IWUSR;
  }
}

}  // namespace

namespace port {

bool SetFileNote(FileHandle h, const char* name, const char* value, size_t length) {
  // The limit equals the buffer size in GetFileNoteUTF8, so a note stored here can be read back
  // whole. This refusal does not set errno.
  if (length > kFileNoteBytes) return false;
  return fsetxattr(h, (std::string("user.") + name).c_str(), value, length, 0) == 0;
}

bool GetFileNoteUTF8(const char* path, const char* name, CStr* value) {
  char buffer[kFileNoteBytes];
  // The "user." prefix must match the one in SetFileNote. An attribute longer than the buffer
  // makes getxattr fail with ERANGE, and value is then left as it was. A note of length 0 succeeds
  // and leaves value empty.
  const ssize_t length = getxattr(path, (std::string("user.") + name).c_str(), buffer, sizeof(buffer));
  if (length < 0) return false;
  value->Empty();
  value->AppendBytes(buffer, static_cast<int>(length));
  return true;
}

// The state of one folder listing. It owns the open DIR, which FindCloseEntry closes before
// deleting the struct.
struct DirectorySearch {
  DIR* dir = nullptr;
  std::string pattern;
  bool matchAll = false;
};

// The file type is decided first, and only regular files can be READONLY, judged by the owner's
// write bit alone. Mode 0444 with the name ".profile" gives READONLY | HIDDEN; mode 0644 with
// "a.txt" sets nothing and so becomes NORMAL. A null name skips the HIDDEN test.
uint32 AttributesFromMode(uint32 mode, const char* name, bool linkToDirectory) {
  uint32 attributes = 0;
  if (S_ISDIR(mode)) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISLNK(mode)) {
    attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (linkToDirectory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (!S_ISREG(mode)) {
    // FIFOs, sockets and devices: never read as plain files.
    attributes = FILE_ATTRIBUTE_DEVICE;
  } else if ((mode & S_IWUSR) == 0) {
    attributes = FILE_ATTRIBUTE_READONLY;
  }
  if (name != nullptr && name[0] == '.' && std::strcmp(name, ".") != 0 &&
      std::strcmp(name, "..") != 0) {
    attributes |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return attributes;
}

// Fills info only on success. With followLinks a dangling link fails; without it the link itself
// is described.
bool GetFileInfo(const char* path, bool followLinks, FileInfo& info) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  struct statx stx;
  const int flags = AT_NO_AUTOMOUNT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (statx(AT_FDCWD, path, flags, kStatxMask, &stx) != 0) return false;
  // This can be true only when links were not followed, since otherwise stx already describes the
  // target. HIDDEN goes by the name in the given path, even when the link was followed.
  const bool linkToDirectory = S_ISLNK(stx.stx_mode) && LinkPointsToDirectory(AT_FDCWD, path);
  FillInfo(stx, LastComponent(path).c_str(), linkToDirectory, info);
  return true;
}

bool GetHandleFileInfo(FileHandle h, const char* name, FileInfo& info) {
  struct statx stx;
  // The empty path with AT_EMPTY_PATH makes statx examine the open descriptor itself, so the
  // answer holds even if the file was renamed meanwhile.
  if (statx(h, "", AT_EMPTY_PATH, kStatxMask, &stx) != 0) return false;
  FillInfo(stx, name, false, info);
  return true;
}

// Opens the folder and delivers its first match in data. A non-null result must be handed to
// FindCloseEntry. When nothing matches, the search is closed here and null is returned.
DirectorySearch* FindFirstEntry(const char* directory, const char* pattern, FindData& data) {
  if (directory == nullptr || pattern == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  DIR* dir = opendir(directory[0] == 0 ? "." : directory);
  if (dir == nullptr) return nullptr;
  auto* search = new DirectorySearch;
  search->dir = dir;
  search->pattern = pattern;
  // "*.*" is how callers ask for every name, with or without a dot.
  search->matchAll = search->pattern == "*" || search->pattern == "*.*";
  if (!FindNextEntry(search, data)) {
    // FindNextEntry leaves errno at 0 at the end of the folder and nonzero after a read error.
    // Callers need that difference, and closedir could overwrite it.
    SavedErrno keep;
    FindCloseEntry(search);
    return nullptr;
  }
  return search;
}

bool FindNextEntry(DirectorySearch* search, FindData& data) {
  if (search == nullptr || search->dir == nullptr) return false;
  // Names are looked up relative to the open folder, so a change of working directory or a rename
  // of the folder during the search does no harm.
  const int dirFd = dirfd(search->dir);
  for (;;) {
    // readdir returns null both at the end and on error, and sets errno only on error. Resetting
    // it before each call tells the two apart. The entries "." and ".." are delivered like others
    // when they match.
    errno = 0;
    struct dirent* entry = readdir(search->dir);
    if (entry == nullptr) return false;
    if (!search->matchAll && !MatchesPattern(search->pattern, entry->d_name)) continue;
    struct statx stx;
    if (statx(dirFd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &stx) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      // An entry that cannot be examined is still listed, with its type from the folder entry and
      // zero for size, times and owner. The zeroed stx_mask also sends CreationSeconds to the zero
      // modification time.
      std::memset(&stx, 0, sizeof stx);
      stx.stx_mode = static_cast<uint16_t>(ModeFromDirentType(entry->d_type));
    }
    const bool linkToDirectory =
        S_ISLNK(stx.stx_mode) && LinkPointsToDirectory(dirFd, entry->d_name);
    const size_t length = std::strlen(entry->d_name);
    const size_t kept = length < sizeof data.name - 1 ? length : sizeof data.name - 1;
    std::memcpy(data.name, entry->d_name, kept);
    data.name[kept] = 0;
    FillInfo(stx, data.name, linkToDirectory, data.info);
    return true;
  }
}

void FindCloseEntry(DirectorySearch* search) {
  if (search == nullptr) return;
  if (search->dir != nullptr) closedir(search->dir);
  delete search;
}

// Works on the text alone: the path need not exist and links are not resolved. With the working
// directory "/home/u", "a/../b/" becomes "/home/u/b/", and a null path gives "/home/u/".
CStr MakeAbsolutePath(const char* path) {
  std::string full;
  if (path == nullptr || path[0] != '/') {
    // With a null buffer getcwd allocates the result, hence the free below, which also accepts
    // null. If the directory cannot be determined, the path is taken from the root.
    char* cwd = getcwd(nullptr, 0);
    full = cwd != nullptr ? cwd : "/";
    std::free(cwd);
    full += '/';
  }
  if (path != nullptr) full += path;
  const bool trailingSlash = full.size() > 1 && full.back() == '/';

  std::vector<std::string> parts;
  size_t start = 0;
  // The comparison includes full.size() so that the end of the text closes the last part. After a
  // trailing slash this gives one empty part, which is skipped.
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  CStr result;
  for (const std::string& part : parts) {
    result += '/';
    result += part.c_str();
  }
  // If every part cancelled out, as in "/a/..", the result is "/". The single test also keeps
  // "/a/../" from ending in two slashes.
  if (result.IsEmpty() || trailingSlash) result += '/';
  return result;
}

int RenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag is unsupported. Any other, such as EEXIST for an
  // existing target, is the final answer and stays in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the no-replace flag: test, then rename.
  struct stat st;
  // lstat rather than stat, so that a dangling link at the target also counts as an existing name.
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to) == 0 ? 0 : -1;
}

bool WriteAllBytes(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress would repeat forever. It sets no errno either, so one is
    // supplied here.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace port

bool IsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

CStr GetSystemErrorText(int code) {
  char buffer[256];
  // This strerror_r returns a pointer that may refer to a fixed string instead of buffer, so only
  // text may be read. A code without a message gives something like "Unknown error 9999", whose
  // first 13 characters are tested below.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || text[0] == 0 || std::strncmp(text, "Unknown error", 13) == 0) {
    return CStr("Unknown Error");
  }
  CStr result(text);
  result.Replace("\r\n", " ");
  return result;
}

// Describes a link itself, not its target, and so do the three tests built on it: a dangling link
// exists for FileExistsUTF8. Those tests compare with -1, the value of INVALID_FILE_ATTRIBUTES as
// an int.
int GetFileAttributesUTF8(const char* path) {
  if (!port::IsConvertiblePath(path, kPathUnitsShort)) return INVALID_FILE_ATTRIBUTES;
  port::FileInfo info;
  if (!port::GetFileInfo(path, false, info)) return INVALID_FILE_ATTRIBUTES;
  return static_cast<int>(info.attributes);
}

bool SetFileAttributesUTF8(const char* path, int attributes) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return false;
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  // Folders keep their write bit (clearing it would stop files being
  // restored into them); a link's own mode cannot be changed.
  if (!S_ISREG(st.st_mode)) return true;
  // Of the attributes only READONLY is acted on; the others are accepted without effect. Setting
  // it turns 0664 into 0444. Clearing it gives back only the owner's write bit, so 0444 becomes
  // 0644 and not 0664.
  const mode_t current = st.st_mode & 07777;
  mode_t wanted = current;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    wanted &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else if ((current & S_IWUSR) == 0) {
    wanted |= S_IWUSR;
  }
  // Without a change chmod is skipped, so the call also succeeds on files of another owner, where
  // chmod would be refused.
  if (wanted == current) return true;
  return chmod(path, wanted) == 0;
}

bool FileExistsUTF8(const char* path) { return GetFileAttributesUTF8(path) != -1; }

bool IsDirectoryUTF8(const char* path) {
  const int attributes = GetFileAttributesUTF8(path);
  // A link to a folder passes too, because AttributesFromMode gives it the directory bit beside
  // the link bit.
  return attributes != -1 && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsPlainFileUTF8(const char* path) {
  const int attributes = GetFileAttributesUTF8(path);
  // The link bit is in this mask, so a link to a regular file is not a plain file here.
  constexpr int kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                            FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE;
  return attributes != -1 && (attributes & kNotPlain) == 0;
}

int StatUTF8(const char* path, struct stat& st) { return StatInto(path, st); }

int StatUTF8(const char* path, struct stat64& st) { return StatInto(path, st); }

int64 GetModificationTimeUTF8(const char* path) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return 0;
  port::FileInfo info;
  // Follows links, unlike GetFileAttributesUTF8, and so gives the target's time. A result of 0
  // stands for failure as well as for the epoch itself.
  if (!port::GetFileInfo(path, true, info)) return 0;
  return info.modifiedTime;
}

// Returns the last component as the folder stores it. The result is empty when the path does not
// exist or ends in a slash.
CStr GetOnDiskFileName(const char* path) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return CStr();
  struct stat st;
  if (lstat(path, &st) != 0) return CStr();
  std::string text(path);
  const size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty()) return CStr();
  // "file" is looked up in "."; "/etc" leaves an empty parent, which the next line turns into "/".
  std::string parent = slash == std::string::npos ? "." : text.substr(0, slash);
  if (parent.empty()) parent = "/";
  DIR* dir = opendir(parent.c_str());
  // A folder may allow access to its entries without being readable. The entry is known to exist,
  // so the caller's spelling is returned.
  if (dir == nullptr) return CStr(name.c_str());
  // On a case-insensitive file system (vfat, cifs) the entry may be stored
  // with other letter cases than the caller wrote.
  std::string stored = name;
  bool exact = false;
  bool caseMatch = false;
  while (struct dirent* entry = readdir(dir)) {
    if (name == entry->d_name) {
      exact = true;
      break;
    }
    // The loop goes on after a match by case, because an exact match later in the folder must win.
    // With "README" and "readme" both present, asking for "readme" returns "readme"; with only
    // "README" present, that is returned.
    if (!caseMatch && strcasecmp(name.c_str(), entry->d_name) == 0) {
      stored = entry->d_name;
      caseMatch = true;
    }
  }
  closedir(dir);
  return CStr(exact ? name.c_str() : stored.c_str());
}

FILE* FOpenUTF8(const char* path, const char* mode) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong) || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, mode);
}

// Opens first and then checks the descriptor, so that the checks concern the very file that was
// opened. The caller owns the returned handle. share has no effect: no lock is taken. New files
// get mode 0666 less the umask.
FileHandle CreateFileUTF8(const char* path, uint32 access, uint32 share, uint32 disposition,
                          uint32 flagsAndAttributes) {
  (void)share;
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return INVALID_FILE_HANDLE;
  }
  const int flags = OpenFlagsFor(access, disposition, flagsAndAttributes);
  if (flags == -1) {
    errno = EINVAL;
    return INVALID_FILE_HANDLE;
  }
  const int fd = open(path, flags, 0666);
  if (fd < 0) return INVALID_FILE_HANDLE;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SavedErrno keep;
    close(fd);
    return INVALID_FILE_HANDLE;
  }
  // Linux opens a folder for reading without complaint, so a caller that did not ask for one must
  // be refused here. errno is set after close, which could change it.
  if (S_ISDIR(st.st_mode) && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
    close(fd);
    errno = EISDIR;
    return INVALID_FILE_HANDLE;
  }
  // O_NONBLOCK only kept the open of a FIFO from waiting for a writer; reads
  // and writes block as usual.
  const int statusFlags = fcntl(fd, F_GETFL);
  if (statusFlags != -1) fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
  return fd;
}

// Repeats pread until count bytes are read or the file ends, without moving the handle's own
// position. Reading 100 bytes at offset 950 of a 1000-byte file returns true with done = 50, so
// callers must check done. After an error done still tells how much arrived.
bool ReadHandleAt(FileHandle h, void* buffer, int count, uint32& done, uint64 offset) {
  done = 0;
  if (count < 0) {
    errno = EINVAL;
    return false;
  }
  char* p = static_cast<char*>(buffer);
  while (done < static_cast<uint32>(count)) {
    ssize_t n = pread(h, p + done, static_cast<size_t>(count) - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint32>(n);
  }
  return true;
}

// As ReadHandleAt, for writing: a partial pwrite is continued at offset + done, and on failure
// done holds the number of bytes already written.
bool WriteHandleAt(FileHandle h, const void* buffer, int count, uint32& done, uint64 offset) {
  done = 0;
  if (count < 0) {
    errno = EINVAL;
    return false;
  }
  const char* p = static_cast<const char*>(buffer);
  while (done < static_cast<uint32>(count)) {
    ssize_t n = pwrite(h, p + done, static_cast<size_t>(count) - done,
                       static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint32>(n);
  }
  return true;
}

int64 GetHandleFileSizeOrFail(FileHandle h) {
  struct stat st;
  if (fstat(h, &st) != 0) return -1;
  return static_cast<int64>(st.st_size);
}

int64 SeekStream64(FILE* f, int64 offset, int origin) {
  // fseeko flushes and keeps the stream's own idea of its position right;
  // moving the descriptor behind the stream's back would not.
  if (f == nullptr || fseeko(f, static_cast<off_t>(offset), origin) != 0) return -1;
  // fseeko reports only success, so the new absolute position is asked for separately.
  return static_cast<int64>(ftello(f));
}

int64 TellStream64(FILE* f) {
  if (f == nullptr) return -1;
  return static_cast<int64>(ftello(f));
}

bool CreateDirUTF8(const char* path) {
  // A null path is treated as a programming error and throws; other failures return false with
  // errno set. Only the last component is created, so the parent must exist.
  if (path == nullptr) {
    throw OVException(xAssertFailed, "TamberPort_linux", __LINE__, "CreateDirUTF8",
                      "xAssertFailed", static_cast<const OVException*>(nullptr), "path");
  }
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return mkdir(path, 0777) == 0;
}

int RemoveDirUTF8(const char* path) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return -1;
  // 1 means that rmdir failed, for example on a folder that is not empty, while -1 means an
  // unusable path. UnlinkUTF8 returns -1 for both.
  return rmdir(path) == 0 ? 0 : 1;
}

int UnlinkUTF8(const char* path) {
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return -1;
  return unlink(path) == 0 ? 0 : -1;
}

int RenameUTF8(const char* from, const char* to) {
  if (!port::IsConvertiblePath(from, kPathUnitsShort) ||
      !port::IsConvertiblePath(to, kPathUnitsShort)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return port::RenameNoReplace(from, to);
}

bool CopyFileUTF8(const char* from, const char* to) {
  if (!port::IsConvertiblePath(from, kPathUnitsLong) ||
      !port::IsConvertiblePath(to, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // O_NONBLOCK keeps a FIFO as source from blocking the open before the check for a regular file
  // can reject it.
  const int source = open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (source < 0) return false;
  struct stat st;
  if (fstat(source, &st) != 0) {
    SavedErrno keep;
    close(source);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(source);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL refuses an existing target, so the unlink after a failure removes only a file created
  // here. A source of mode 0444 starts as 0644 less the umask and gets its exact mode at the end.
  const int target = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode | S_IWUSR);
  if (target < 0) {
    SavedErrno keep;
    close(source);
    return false;
  }
  bool ok = CopyData(source, target);
  if (ok) {
    // The times are set after the data, because each write would renew the modification time. The
    // mode comes last and does not disturb them.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = futimens(target, times) == 0 && fchmod(target, mode) == 0;
  }
  // Some file systems report a failed write only at close, so its result still decides whether the
  // copy is kept.
  if (close(target) != 0) ok = false;
  {
    SavedErrno keep;
    close(source);
    if (!ok) unlink(to);
  }
  return ok;
}

int MoveToRecycleBinUTF8(const char* path) {
  if (!port::IsConvertiblePath(path, kPathUnitsShort)) return -1;
  return port::MoveToTrash(path);
}

void CreateHardlinkUTF8(const char* newPath, const char* existingPath) {
  if (!port::IsConvertiblePath(newPath, kPathUnitsLong)) {
    throw OVException(xInvalidFilename, "TamberPort_linux", __LINE__, "CreateHardlinkUTF8",
                      "xInvalidFilename", static_cast<const OVException*>(nullptr),
                      newPath != nullptr ? newPath : "");
  }
  if (!port::IsConvertiblePath(existingPath, kPathUnitsLong)) {
    throw OVException(xInvalidFilename, "TamberPort_linux", __LINE__, "CreateHardlinkUTF8",
                      "xInvalidFilename", static_cast<const OVException*>(nullptr),
                      existingPath != nullptr ? existingPath : "");
  }
  // link takes the existing path first, the reverse of this function's order. It does not replace
  // an existing newPath.
  if (link(existingPath, newPath) != 0) {
    // errno is copied at once because building the message may change it. The text reads like
    // "File exists (17)". The temporary CStr lives until the Format statement ends, long enough
    // for its pointer.
    const int error = errno;
    CStr message;
    message.Format("%s (%d)", static_cast<const char*>(GetSystemErrorText(error)), error);
    throw OVException(xCreateHardlinkFailed, "TamberPort_linux", __LINE__, "CreateHardlinkUTF8",
                      "xCreateHardlinkFailed", static_cast<const OVException*>(nullptr),
                      static_cast<const char*>(message));
  }
}

// Sets both access and modification time to mtime; ctime is ignored, as Linux has no call to set
// it. The file is opened for writing, so folders and files without write permission fail.
bool SetFileTimesUTF8(const char* path, int64 mtime, int64 ctime) {
  (void)ctime;
  if (!port::IsConvertiblePath(path, kPathUnitsLong)) return false;
  const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct timespec times[2];
  for (struct timespec& time : times) {
    time.tv_sec = mtime;
    // UTIME_OMIT leaves a time unchanged, so mtime 0 changes nothing and the call still succeeds
    // if the file could be opened.
    time.tv_nsec = mtime == 0 ? UTIME_OMIT : 0;
  }
  const bool ok = futimens(fd, times) == 0;
  SavedErrno keep;
  close(fd);
  return ok;
}

// Applies metadata given as decimal text. Null, "0" and text without a leading number all come out
// as 0, which leaves that item alone. Results are ignored, so a refused step does not stop the
// later ones.
void ApplyFileMetadata(const char* path, FileHandle h, const char* wattr, const char* mtime,
                       const char* ctime, const char* atime) {
  (void)ctime;
  SavedErrno keep;
  const unsigned long attributes = wattr != nullptr ? std::strtoul(wattr, nullptr, 10) : 0;
  if (attributes != 0) {
    // This works through the path while the times below go through h. Removing the write bits does
    // not affect a descriptor that is already open.
    SetFileAttributesUTF8(path, static_cast<int>(attributes));
    if (attributes & FILE_ATTRIBUTE_COMPRESSED) {
      // Only some file systems (btrfs) compress on request; others refuse.
      int flags = 0;
      // The present flags are read first and written back with one bit added, so the file's other
      // flags survive.
      if (ioctl(h, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) == 0) {
        flags |= FS_COMPR_FL;
        ioctl(h, FS_IOC_SETFLAGS, &flags);
      }
    }
  }
  const long long modified = mtime != nullptr ? std::strtoll(mtime, nullptr, 10) : 0;
  const long long accessed = atime != nullptr ? std::strtoll(atime, nullptr, 10) : 0;
  struct timespec times[2];
  // futimens expects the access time first and the modification time second. Either may be omitted
  // on its own.
  times[0].tv_sec = accessed;
  times[0].tv_nsec = accessed == 0 ? UTIME_OMIT : 0;
  times[1].tv_sec = modified;
  times[1].tv_nsec = modified == 0 ? UTIME_OMIT : 0;
  if (modified != 0 || accessed != 0) futimens(h, times);
}

bool GetFreeDiskSpaceUTF8(const char* path, int64& bytes) {
  if (!port::IsConvertiblePath(path, kPathUnitsShort, false)) return false;
  struct statvfs info;
  if (statvfs(path, &info) != 0) return false;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  bytes = static_cast<int64>(info.f_bavail) * static_cast<int64>(info.f_frsize);
  return true;
}

// Linux has no drive letters, so every bit is set and each letter counts as unused.
int GetUnusedDriveMask() { return ~0; }

int IsNetworkDriveLetter(char letter) {
  (void)letter;
  return 0;
}

bool IsFATVolume(const char* path) {
  if (path == nullptr) return false;
  struct statfs info;
  if (statfs(path, &info) != 0) return false;
  // The msdos and vfat drivers share this number; exFAT has its own and gives false. A path that
  // cannot be examined gives false too.
  return info.f_type == MSDOS_SUPER_MAGIC;
}

#include "foundation/port/Trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/port/PlatformPaths.h"
#include "foundation/port/TamberPort.h"

namespace port {

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr char kInfoSuffix[] = ".trashinfo";

struct TrashPlace {
  std::string directory;   // the trash folder holding files/ and info/
  std::string storedPath;  // the Path= value before escaping
  std::string trusted;     // the home folder the home trash lies in
};

// Who the created folders and records must belong to: the entry's owner
// when root trashes another user's entry, nobody else.
struct Ownership {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

int Fail(int error) {
  errno = error;
  return error;
}

bool IsOwnedFolder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Creates dir (one level) as a private folder, or accepts an existing one
// that is a real folder (not a link) owned by uid.
bool EnsurePrivateFolder(const std::string& dir, uid_t uid, const Ownership& owner) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (mkdir(dir.c_str(), 0700) == 0) {
      if (owner.change && lchown(dir.c_str(), owner.uid, owner.gid) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
    if (lstat(dir.c_str(), &st) != 0) return false;
  }
  if (!IsOwnedFolder(st, uid)) {
    errno = EPERM;
    return false;
  }
  return true;
}

// Creates the missing folders of the absolute path dir. Below trusted (the
// owner's home when root works for another user) every folder must be a real
// folder of uid, so that a link planted in someone's home cannot make root
// write elsewhere; for the calling user's own folders links are fine.
bool EnsureFolderChain(const std::string& dir, const std::string& trusted, uid_t uid,
                       const Ownership& owner) {
  size_t position = 1;
  while (position <= dir.size()) {
    size_t slash = dir.find('/', position);
    if (slash == std::string::npos) slash = dir.size();
    const std::string prefix = dir.substr(0, slash);
    position = slash + 1;
    if (owner.change && prefix.size() > trusted.size()) {
      if (!EnsurePrivateFolder(prefix, uid, owner)) return false;
      continue;
    }
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      continue;
    }
    if (errno != ENOENT) return false;
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The device of path, or of its nearest existing ancestor.
bool DeviceOfNearest(std::string path, dev_t& device) {
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      device = st.st_dev;
      return true;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return false;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

bool LookUpHome(uid_t uid, std::string& home) {
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return false;
  }
  struct stat st;
  if (stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  home = found->pw_dir;
  return true;
}

// The home trash of uid when it lies on device.
bool FindHomeTrash(uid_t uid, dev_t device, const std::string& original, TrashPlace& place) {
  std::string dataHome;
  if (uid == geteuid()) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    dataHome = (xdg != nullptr && xdg[0] == '/') ? std::string(xdg)
                                                 : HomeDirectory() + "/.local/share";
  } else {
    std::string home;
    if (!LookUpHome(uid, home)) return false;
    dataHome = home + "/.local/share";
    place.trusted = home;
  }
  const std::string trash = dataHome + "/Trash";
  dev_t trashDevice;
  if (!DeviceOfNearest(trash, trashDevice) || trashDevice != device) return false;
  place.directory = trash;
  place.storedPath = original;
  return true;
}

// The top folder of the file system that holds dir (an absolute, resolved
// folder path).
std::string TopFolderOf(const std::string& dir, dev_t device) {
  std::string current = dir;
  while (current != "/") {
    const size_t slash = current.rfind('/');
    const std::string up = slash == 0 ? "/" : current.substr(0, slash);
    struct stat st;
    if (stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    current = up;
  }
  return current;
}

bool FindTopTrash(uid_t uid, const std::string& realParent, dev_t device,
                  const std::string& original, const Ownership& owner, TrashPlace& place) {
  const std::string top = TopFolderOf(realParent, device);
  const std::string base = top == "/" ? "" : top;
  place.storedPath = original.substr(base.size() + 1);

  // An administrator's shared ".Trash" counts only as a real sticky folder;
  // anything else could be a trap laid by another user.
  const std::string shared = base + "/.Trash";
  struct stat st;
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string own = shared + "/" + std::to_string(uid);
    if (EnsurePrivateFolder(own, uid, owner)) {
      place.directory = own;
      return true;
    }
  }
  const std::string own = base + "/.Trash-" + std::to_string(uid);
  if (!EnsurePrivateFolder(own, uid, owner)) return false;
  place.directory = own;
  return true;
}

// The Path= value: bytes outside the unreserved URI set are %-escaped.
std::string EscapePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// name with the counter, cut (at a UTF-8 character boundary) so that the
// record's name "<result>.trashinfo" stays within the file system's limit.
std::string CandidateName(const std::string& name, int counter) {
  const std::string suffix = counter > 1 ? "." + std::to_string(counter) : "";
  const size_t room = kMaxNameBytes - (sizeof kInfoSuffix - 1) - suffix.size();
  std::string head = name;
  if (head.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head.resize(cut);
  }
  return head + suffix;
}

std::string InfoText(const std::string& storedPath) {
  char date[32] = {};
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + EscapePath(storedPath) + "\nDeletionDate=" + date + "\n";
}

}  // namespace

int MoveToTrash(const char* path) {
  if (path == nullptr || path[0] == 0) return Fail(EINVAL);
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : text.substr(0, slash);
  if (parent.empty()) parent = "/";
  if (name.empty() || name == "." || name == ".." || text == "/") return Fail(EINVAL);

  struct stat entry;
  if (lstat(text.c_str(), &entry) != 0) return Fail(errno);
  char* resolved = realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) return Fail(errno);
  const std::string realParent(resolved);
  std::free(resolved);
  struct stat parentInfo;
  if (stat(realParent.c_str(), &parentInfo) != 0) return Fail(errno);
  const std::string original = (realParent == "/" ? "" : realParent) + "/" + name;

  Ownership owner;
  uid_t uid = geteuid();
  if (uid == 0 && entry.st_uid != 0) {
    uid = entry.st_uid;
    owner.change = true;
    owner.uid = entry.st_uid;
    owner.gid = entry.st_gid;
  }

  TrashPlace place;
  const dev_t device = parentInfo.st_dev;
  if (FindHomeTrash(uid, device, original, place)) {
    if (!EnsureFolderChain(place.directory, place.trusted, uid, owner)) return Fail(errno);
  } else if (!FindTopTrash(uid, realParent, device, original, owner, place)) {
    return Fail(errno);
  }
  const std::string filesDir = place.directory + "/files";
  const std::string infoDir = place.directory + "/info";
  if (!EnsurePrivateFolder(filesDir, uid, owner) || !EnsurePrivateFolder(infoDir, uid, owner)) {
    return Fail(errno);
  }

  const std::string info = InfoText(place.storedPath);
  for (int counter = 1; counter < 100000; ++counter) {
    const std::string candidate = CandidateName(name, counter);
    const std::string infoPath = infoDir + "/" + candidate + kInfoSuffix;
    const std::string target = filesDir + "/" + candidate;
    const int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(errno);
    }
    struct stat leftover;
    if (lstat(target.c_str(), &leftover) == 0) {
      // A trashed entry without its record: keep both, use another name.
      close(fd);
      unlink(infoPath.c_str());
      continue;
    }
    bool ok = WriteAllBytes(fd, info.data(), info.size());
    if (ok && owner.change && fchown(fd, owner.uid, owner.gid) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok) {
      const int error = errno;
      unlink(infoPath.c_str());
      return Fail(error);
    }
    if (RenameNoReplace(text.c_str(), target.c_str()) != 0) {
      const int error = errno;
      unlink(infoPath.c_str());
      if (error == EEXIST) continue;
      return Fail(error);
    }
    return 0;
  }
  return Fail(EEXIST);
}

}  // namespace port

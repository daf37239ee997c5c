/*
 * Mounts and unmounts davfs2 file systems by running the system's mount.davfs and umount programs,
 * and asks IsMountPoint afterwards rather than relying on a good exit code alone when mounting. As
 * root, a mount first passes the checks on the mount point, then the secrets and configuration
 * files are written, and only then does the tool run with the configuration file named in its
 * options. Without root, the tool gets just the mount path and /etc/fstab supplies the rest.
 * Settings files live as long as the mount: they are removed after a failed mount or a successful
 * unmount, and kept when unmounting fails. No state is held in memory between calls.
 */
#include "foundation/port/DavMount.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/port/PrivateFiles.h"
#include "foundation/port/RunProgram.h"
#include "foundation/port/Volumes.h"

namespace port {

namespace {

const char* const kMountDavfs[] = {"/usr/sbin/mount.davfs", "/sbin/mount.davfs"};
const char* const kUmount[] = {"/usr/bin/umount", "/bin/umount"};
// Five attempts have four pauses between them: 4 x 0.5 s = 2 s. Each attempt may itself run for
// kDavMountWaitSeconds, so UnmountDav can block for about 5 x 60 + 2 = 302 s at worst.
constexpr int kUnmountAttempts = 5;
constexpr useconds_t kUnmountPauseMicroseconds = 500000;

// Returns a pointer into the given table, which the caller must not free, or nullptr when no
// candidate is executable.
const char* FirstExisting(const char* const* candidates, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (access(candidates[i], X_OK) == 0) return candidates[i];
  }
  return nullptr;
}

// Reads errno, so call it straight after the failed call, before any close, unlink or rmdir that
// could overwrite it.
std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Runs one of the mount tools (see RunProgram), at most kDavMountWaitSeconds.
int RunMountTool(const char* program, const std::vector<std::string>& args, std::string* output) {
  ProgramRun run;
  run.program = program;
  run.args = args;
  // A fixed environment: the mount helpers must not pick up settings or a
  // home folder from whoever started the service.
  run.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "HOME=/root"};
  run.waitSeconds = kDavMountWaitSeconds;
  return RunProgram(run, output);
}

// An absolute path in its plain form: no empty, "." or ".." parts, no
// trailing '/', and no control characters (the settings files are
// line-based).
bool IsPlainAbsolutePath(const std::string& path) {
  // The size test also refuses "/" itself, so the root folder can never be a mount point.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  // Unsigned, because with a signed char the bytes of UTF-8 names would be negative and count as
  // control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // For "/a//b" the first part is "a" (start 1, end 2); the next has start 3 and end 3, is empty,
  // and the path is refused.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// davfs2's settings syntax: a backslash before space, tab, '#', '\' and '"'.
std::string EscapeSetting(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '#' || c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A leftover from an earlier mount is removed first; a missing one is the normal case, so the
// result of unlink is ignored. On failure a partly written file may remain, which MountDav clears
// through RemoveSettings.
bool WriteNewPrivateFile(const std::string& path, const std::string& text, std::string* why) {
  unlink(path.c_str());
  const FileHandle h = CreatePrivateFile(path.c_str());
  if (h == INVALID_FILE_HANDLE) {
    *why = ErrnoText("cannot create", path);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may take less than asked: of 100 bytes it may accept 60, and the next round sends the
    // other 40. A result of 0 counts as failure, otherwise the loop might never end.
    const ssize_t n = write(h, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = ErrnoText("cannot write", path);
      CloseFileHandle(h);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only once
  // this succeeds.
  if (!CloseFileHandle(h)) {
    *why = ErrnoText("cannot write", path);
    return false;
  }
  return true;
}

void RemoveSettings(const std::string& directory) {
  // With an empty directory the names below would become "/davfs2.conf" and "/secrets" in the root
  // folder.
  if (directory.empty()) return;
  unlink((directory + "/davfs2.conf").c_str());
  unlink((directory + "/secrets").c_str());
  // rmdir takes only an empty folder, so one holding other files stays.
  rmdir(directory.c_str());
}

// The mount point as root may use it for the account: see MountDav.
bool PrepareMountPoint(const DavMountRequest& request, std::string* why) {
  const std::string& path = request.mountPath;
  struct stat st {};
  // lstat does not follow a link in the last place, so a dangling link is not mistaken for a
  // missing folder.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = ErrnoText("cannot look at", path);
      return false;
    }
    // "/home/ann/Disk" gives "/home/ann"; "/Disk" gives an empty string, which the lines below
    // read as "/".
    const std::string parent = path.substr(0, path.rfind('/'));
    char resolved[PATH_MAX];
    struct stat parentInfo {};
    // realpath returns the same text only when no part of the path is a link.
    if (realpath(parent.empty() ? "/" : parent.c_str(), resolved) == nullptr ||
        std::string(resolved) != (parent.empty() ? "/" : parent) || lstat(resolved, &parentInfo) != 0) {
      *why = "the folder above the mount path " + path + " is missing or reached through a link";
      return false;
    }
    if (parentInfo.st_uid != request.ownerUid) {
      *why = "the mount path " + path + " does not exist, and the folder above it is not the account's";
      return false;
    }
    if (mkdir(path.c_str(), 0700) != 0) {
      *why = ErrnoText("cannot create", path);
      return false;
    }
    // The account owns the parent and could swap the new folder for a link at this moment.
    // O_NOFOLLOW refuses a link, and fchown changes the very folder that was opened, not whatever
    // the name now leads to.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchown(fd, request.ownerUid, request.ownerGid) != 0) {
      *why = ErrnoText("cannot hand over", path);
      if (fd >= 0) close(fd);
      // Left in place, the folder could still belong to root, and the next try would fail the
      // ownership check.
      rmdir(path.c_str());
      return false;
    }
    close(fd);
    // The first lstat failed and filled in nothing; the checks below need the new folder's type
    // and owner.
    if (lstat(path.c_str(), &st) != 0) {
      *why = ErrnoText("cannot look at", path);
      return false;
    }
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr || std::string(resolved) != path) {
    *why = "the mount path " + path + " is reached through a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "the mount path " + path + " is not a folder";
    return false;
  }
  if (st.st_uid != request.ownerUid) {
    *why = "the mount path " + path + " does not belong to the account the disk is mounted for";
    return false;
  }
  if (IsMountPoint(path, nullptr)) {
    *why = "something is mounted at " + path + " already";
    return false;
  }
  return true;
}

}  // namespace

bool PrepareOwnedMountPoint(const std::string& mountPath, uint32 ownerUid, uint32 ownerGid, std::string* why) {
  if (!IsPlainAbsolutePath(mountPath)) {
    *why = "the mount path \"" + mountPath + "\" is not a plain absolute path";
    return false;
  }
  if (geteuid() != 0) {
    struct stat st {};
    // stat follows links, so without root a link to a folder is accepted.
    if (stat(mountPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *why = "the mount path " + mountPath + " is not a folder";
      return false;
    }
    return true;
  }
  // PrepareMountPoint reads only the path and the two ids; the other fields keep their defaults.
  DavMountRequest request;
  request.mountPath = mountPath;
  request.ownerUid = ownerUid;
  request.ownerGid = ownerGid;
  return PrepareMountPoint(request, why);
}

bool MayMountDav(const std::string& mountPath, std::string* why) {
  if (geteuid() == 0) return true;
  // If the file cannot be opened, the loop does not run and the answer is false.
  std::ifstream fstab("/etc/fstab");
  std::string line;
  while (std::getline(fstab, line)) {
    std::istringstream fields(line);
    std::string source, point, type, options;
    if (!(fields >> source >> point >> type >> options) || source.empty() || source[0] == '#') continue;
    // fstab writes a space as \040, so the field is decoded before comparing.
    if (type != "davfs" || DecodeMountInfoField(point) != mountPath) continue;
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
      // Whole options are compared: "rw,user" matches at its second entry, "nouser" does not.
      if (option == "user" || option == "users") return true;
    }
  }
  *why = "this service does not run as root and /etc/fstab has no davfs line with the user option for " + mountPath;
  return false;
}

bool MountDav(const DavMountRequest& request, std::string* why) {
  if (!IsPlainAbsolutePath(request.mountPath)) {
    *why = "the mount path \"" + request.mountPath + "\" is not a plain absolute path";
    return false;
  }
  if (!MayMountDav(request.mountPath, why)) return false;
  const char* program = FirstExisting(kMountDavfs, sizeof(kMountDavfs) / sizeof(kMountDavfs[0]));
  if (program == nullptr) {
    *why = "davfs2 is not installed (no mount.davfs)";
    return false;
  }
  std::string output;
  if (geteuid() != 0) {
    // The user's own fstab entry says everything, credentials included.
    const int code = RunMountTool(program, {request.mountPath}, &output);
    if (code != 0 || !IsMountPoint(request.mountPath, nullptr)) {
      *why = "mount.davfs failed" + (output.empty() ? std::string() : ": " + output);
      return false;
    }
    return true;
  }
  if (!PrepareMountPoint(request, why)) return false;
  // The path goes into the comma-separated -o list, where "/run/a,b" would be cut off after
  // "/run/a".
  if (!IsPlainAbsolutePath(request.settingsDirectory) || request.settingsDirectory.find(',') != std::string::npos) {
    *why = "no usable folder for the mount's settings";
    return false;
  }
  const std::string& dir = request.settingsDirectory;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (!parent.empty()) mkdir(parent.c_str(), 0700);
  if (!EnsurePrivateDirectory(dir.c_str())) {
    *why = ErrnoText("cannot make a private folder", dir);
    return false;
  }
  const std::string secrets = dir + "/secrets";
  const std::string conf = dir + "/davfs2.conf";
  // Locks are of no use against a server that only this machine reaches;
  // uploads go out as soon as a file is closed, so what the account wrote
  // is on the disk when it looks through another way. Current kernels ask
  // for directory pieces of 32 KiB, which davfs2's default buffer (16 KiB)
  // refuses with EINVAL: no folder could be listed.
  const std::string confText = "secrets " + EscapeSetting(secrets) + "\nask_auth 0\nuse_locks 0\ndelay_upload 0\nbuf_size 128\n";
  // One line of three fields parted by spaces: mount point, user name, password. Without escaping,
  // a space in any of them would shift the fields.
  const std::string secretText = EscapeSetting(request.mountPath) + " " + EscapeSetting(request.userName) + " " +
                                 EscapeSetting(request.password) + "\n";
  if (!WriteNewPrivateFile(secrets, secretText, why) || !WriteNewPrivateFile(conf, confText, why)) {
    RemoveSettings(dir);
    return false;
  }
  const char* dirMode = request.allowOthers ? "0755" : "0700";
  const char* fileMode = request.allowOthers ? "0644" : "0600";
  // Besides the path, the text takes at most 77 characters, with ten digits for each id, so 200
  // extra leaves room.
  char options[PATH_MAX + 200];
  std::snprintf(options, sizeof(options), "conf=%s,uid=%u,gid=%u,dir_mode=%s,file_mode=%s,nosuid,nodev", conf.c_str(),
                static_cast<unsigned>(request.ownerUid), static_cast<unsigned>(request.ownerGid), dirMode, fileMode);
  const int code = RunMountTool(program, {"-o", options, request.url, request.mountPath}, &output);
  std::string type;
  if (code != 0 || !IsMountPoint(request.mountPath, &type)) {
    *why = "mount.davfs failed" + (output.empty() ? std::string() : ": " + output);
    // The tool may fail or run out of time with the mount already standing. PrepareMountPoint
    // found nothing mounted earlier, so a FUSE mount here is taken down before its settings go.
    // The prefix test accepts "fuse" and "fuse.davfs".
    if (IsMountPoint(request.mountPath, &type) && type.rfind("fuse", 0) == 0) {
      const char* umount = FirstExisting(kUmount, sizeof(kUmount) / sizeof(kUmount[0]));
      std::string ignored;
      if (umount != nullptr) RunMountTool(umount, {request.mountPath}, &ignored);
    }
    RemoveSettings(dir);
    return false;
  }
  return true;
}

bool UnmountDav(const std::string& mountPath, const std::string& settingsDirectory, std::string* why) {
  // Settings are cleared even when nothing is mounted, so a mount that ended some other way leaves
  // no secrets behind, and a repeated call succeeds.
  if (!IsDavMounted(mountPath)) {
    RemoveSettings(settingsDirectory);
    return true;
  }
  const char* program = FirstExisting(kUmount, sizeof(kUmount) / sizeof(kUmount[0]));
  if (program == nullptr) {
    *why = "no umount program";
    return false;
  }
  // A program that looks into the mount for a moment (a file manager, a
  // search indexer) makes umount answer "target is busy": a few more tries
  // over two seconds get past such a glance; a mount held open stays.
  std::string output;
  for (int attempt = 1;; ++attempt) {
    output.clear();
    const int code = RunMountTool(program, {mountPath}, &output);
    // A failed umount still counts as done when the mount has gone meanwhile.
    if (code == 0 || !IsDavMounted(mountPath)) break;
    if (attempt == kUnmountAttempts) {
      *why = "umount failed" + (output.empty() ? std::string() : ": " + output);
      return false;
    }
    usleep(kUnmountPauseMicroseconds);
  }
  RemoveSettings(settingsDirectory);
  return true;
}

bool IsDavMounted(const std::string& mountPath) {
  std::string type;
  // davfs2 mounts through FUSE as type "fuse" (older kernels: "fuse.davfs").
  return IsMountPoint(mountPath, &type) && (type == "fuse" || type == "fuse.davfs" || type == "davfs");
}

}  // namespace port

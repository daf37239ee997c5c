#include "drive/ovfs/OVFS.h"

#define FUSE_USE_VERSION 314
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/OrvaneNorm.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/ovfs/OVFSHandlers.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/strings/TamberUnicode.h"

namespace {

// Worker threads of the session: enough for a few slow transfers while
// listings and small reads still get through.
constexpr unsigned kMaxSessionThreads = 16;
constexpr unsigned kIdleSessionThreads = 4;

}  // namespace

OVFS::OVFS(const char* volumeLabel, int storageKind, int diskFormat, const char* cacheFolder, OrvaneAPI* onlineDisk)
    : storageKind_(storageKind), diskFormat_(diskFormat) {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "orvaneDisk");
  if (volumeLabel == nullptr) OV_THROW(xAssertFailed, "volumeLabel");
  // Only "Compatible" and "1.0" disks let the kernel keep names and
  // attributes for a moment; the 2.0 formats answer every lookup afresh.
  kernelCacheOff_ = diskFormat != 0 && diskFormat != 1;
  CStr label = volumeLabel;
  for (int i = 0; i < label.Len(); ++i) {
    if (label[i] == ' ') label.SetAt(i, '_');
  }
  if (label.Len() <= 0) OV_THROW(xAssertFailed, "this->volumeLabel.Len() > 0");
  volumeLabel_ = label;
  disk_ = std::make_unique<OrvaneNorm>(onlineDisk, 0, 0);
  cache_ = std::make_unique<OVFSCache>(cacheFolder != nullptr ? cacheFolder : "", disk_.get());
}

OVFS::~OVFS() {
  if (IsMounted()) Unmount();
  StopNotifier();
  cache_.reset();
  disk_.reset();
}

bool OVFS::IsDriverInstalled() {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    OV_DEBUG_PRINT(5, "OVFS: /dev/fuse does not open: %s", strerror(errno));
    return false;
  }
  close(fd);
  // A portable copy leaves no trace on the computer, mounts included.
  std::string marker = port::ProgramDirectory();
  if (!marker.empty() && marker.back() != '/') marker += '/';
  marker += "orvaneusb.txt";
  return access(marker.c_str(), F_OK) != 0;
}

bool OVFS::IsMounted() {
  TAutoLock guard(this);
  return mounted_;
}

CStr OVFS::GetMountPath() {
  TAutoLock guard(this);
  return CStr(mountPath_.c_str());
}

void OVFS::RemoveDeadMount(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return;
  OV_DEBUG_PRINT(3, "OVFS: taking away the dead mount at %s", path.c_str());
  if (geteuid() == 0) {
    umount2(path.c_str(), MNT_DETACH);
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    execlp("fusermount3", "fusermount3", "-u", "-z", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void OVFS::Mount(const char* mountPath, uint32 ownerUid, uint32 ownerGid, bool allowOthers) {
  TAutoLock guard(this);
  if (mounted_) Unmount();
  if (mounted_) OV_THROW(xAssertFailed, "!isMounted");
  if (mountPath == nullptr || mountPath[0] == 0) OV_THROW(xMountFailed, "Could not mount the drive: no mount path");
  const std::string path = mountPath;
  RemoveDeadMount(path);

  ownerUid_ = ownerUid;
  ownerGid_ = ownerGid;
  allowOthers_ = allowOthers;

  // The kernel checks the modes the handlers report; the handlers check them
  // again (a root service's mount is open to every local account).
  std::string options = "fsname=orvane,subtype=orvane,default_permissions,noatime";
  if (geteuid() == 0) options += ",allow_other";
  std::vector<std::string> argv = {"orvane", "-o", options};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());

  const fuse_lowlevel_ops& ops = OVFSHandlers::Operations();
  fuse_session* session = fuse_session_new(&fargs, &ops, sizeof(ops), this);
  if (session == nullptr) OV_THROW_FORMAT(xMountFailed, "Could not mount the drive at %s: no FUSE session", mountPath);
  if (fuse_session_mount(session, mountPath) != 0) {
    fuse_session_destroy(session);
    OV_THROW_FORMAT(xMountFailed, "Could not mount the drive at %s: the mount was refused", mountPath);
  }
  session_ = session;
  mountPath_ = path;
  {
    std::lock_guard<std::mutex> lock(noticeLock_);
    noticeStop_ = false;
  }
  noticeThread_ = std::thread([this] { RunNotifier(); });
  sessionThread_ = std::thread([this] { RunSession(); });
  mounted_ = true;
  OV_DEBUG_PRINT(5, "OVFS: Mounted \"%s\" at %s", static_cast<const char*>(volumeLabel_), mountPath);
}

void OVFS::RunSession() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, kMaxSessionThreads);
  fuse_loop_cfg_set_idle_threads(config, kIdleSessionThreads);
  fuse_loop_cfg_set_clone_fd(config, 0);
  const int result = fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  OV_DEBUG_PRINT(5, "OVFS: session of %s ended (%d)", mountPath_.c_str(), result);
}

void OVFS::Unmount() {
  TAutoLock guard(this);
  OV_DEBUG_PRINT(5, "OVFS: Unmount %s", mountPath_.c_str());
  if (!mounted_) return;
  // Programs may still hold modified files open; their data reaches the
  // store before the mount goes (what fails stays in the unsent journal).
  const int failed = cache_->FlushOpenFiles();
  if (failed > 0) OV_DEBUG_PRINT(3, "OVFS: %d open files could not be uploaded at unmount", failed);
  StopNotifier();
  fuse_session_exit(session_);
  // The unmount ends the workers' reads of the device, and with them the
  // session loop.
  fuse_session_unmount(session_);
  if (sessionThread_.joinable()) sessionThread_.join();
  fuse_session_destroy(session_);
  session_ = nullptr;
  mounted_ = false;
  mountPath_.clear();
}

// ---- Notifications ------------------------------------------------------------------------

void OVFS::NotifyDirectoryChange(const char* path, int action) {
  if (path == nullptr) return;
  const size_t archiveLength = std::strlen(kVersionArchiveRoot);
  if (std::strncmp(path, kVersionArchiveRoot, archiveLength) == 0 &&
      (path[archiveLength] == 0 || path[archiveLength] == '/')) {
    return;
  }
  OV_DEBUG_PRINT(5, "OVFS: change %d of \"%s\"", action, path);
  std::lock_guard<std::mutex> lock(noticeLock_);
  if (noticeStop_ || !noticeThread_.joinable()) return;
  notices_.push_back(Notice{path, false});
  if (!TamberUnicode::IsNormalized(path, false)) {
    notices_.push_back(Notice{static_cast<const char*>(TamberUnicode::NormalizePath(path, false)), false});
  }
  noticeReady_.notify_one();
}

void OVFS::ClearDriverCache() {
  std::lock_guard<std::mutex> lock(noticeLock_);
  if (noticeStop_ || !noticeThread_.joinable()) return;
  notices_.push_back(Notice{"", true});
  noticeReady_.notify_one();
}

void OVFS::WaitForNotifications() {
  std::unique_lock<std::mutex> lock(noticeLock_);
  noticeDone_.wait(lock, [this] { return notices_.empty() && !noticeBusy_; });
}

void OVFS::RunNotifier() {
  std::unique_lock<std::mutex> lock(noticeLock_);
  for (;;) {
    noticeReady_.wait(lock, [this] { return noticeStop_ || !notices_.empty(); });
    if (notices_.empty()) break;
    Notice notice = notices_.front();
    notices_.pop_front();
    noticeBusy_ = true;
    lock.unlock();
    DeliverNotice(notice);
    lock.lock();
    noticeBusy_ = false;
    noticeDone_.notify_all();
  }
  noticeDone_.notify_all();
}

void OVFS::StopNotifier() {
  {
    std::lock_guard<std::mutex> lock(noticeLock_);
    noticeStop_ = true;
    notices_.clear();
    noticeReady_.notify_all();
  }
  if (noticeThread_.joinable()) noticeThread_.join();
  noticeDone_.notify_all();
}

void OVFS::DeliverNotice(const Notice& notice) {
  fuse_session* session = session_;
  if (session == nullptr) return;
  std::vector<std::string> paths;
  if (notice.everything) {
    paths = inodes_.Paths();
  } else {
    paths.push_back(notice.path);
  }
  // The kernel answers ENOENT for what it does not hold; nothing to do then.
  for (const std::string& path : paths) {
    const uint64_t ino = inodes_.Find(path);
    if (ino != 0) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
    if (path.empty()) continue;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const uint64_t parentIno = inodes_.Find(parent);
    if (parentIno == 0) continue;
    fuse_lowlevel_notify_inval_entry(session, parentIno, name.c_str(), name.size());
    // The folder's own attributes and listing changed with it.
    fuse_lowlevel_notify_inval_inode(session, parentIno, 0, 0);
  }
}

#include "drive/ovfs/OVFS.h"

#define FUSE_USE_VERSION 314
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/OrvaneNorm.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/ovfs/OVFSHandlers.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/DavMount.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/Volumes.h"
#include "foundation/strings/TamberUnicode.h"

namespace {

// Worker threads of the session: enough for a few slow transfers while
// listings and small reads still get through.
constexpr unsigned kSessionThreads = 10;
// The mounts show as type "fuse.orvane".
constexpr char kSubtype[] = "orvane";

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
  // Only a drive mount of this program is taken away, and only the one on
  // top at exactly that path.
  std::string type;
  if (!port::IsMountPoint(path, &type) || type != std::string("fuse.") + kSubtype) return;
  OV_DEBUG_PRINT(3, "OVFS: taking away the dead mount at %s", path.c_str());
  if (geteuid() == 0) {
    umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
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
  // A root service mounts for its owner at a path the owner chose: the same
  // checks as any mount made on an account's behalf.
  std::string why;
  if (!port::PrepareOwnedMountPoint(path, ownerUid, ownerGid, &why)) {
    OV_THROW_FORMAT(xMountFailed, "Could not mount the drive: %s", why.c_str());
  }

  ownerUid_ = ownerUid;
  ownerGid_ = ownerGid;
  allowOthers_ = allowOthers;

  // The kernel checks the modes the handlers report; the handlers check them
  // again (a root service's mount is open to every local account).
  std::string options = std::string("fsname=orvane,subtype=") + kSubtype + ",default_permissions,noatime";
  if (geteuid() == 0) options += ",allow_other";
  std::vector<std::string> argv = {"orvane", "-o", options};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());

  const fuse_lowlevel_ops& ops = OVFSHandlers::Operations();
  fuse_session* session = fuse_session_new(&fargs, &ops, sizeof(ops), this);
  fuse_opt_free_args(&fargs);
  if (session == nullptr) OV_THROW_FORMAT(xMountFailed, "Could not mount the drive at %s: no FUSE session", mountPath);
  if (fuse_session_mount(session, mountPath) != 0) {
    fuse_session_destroy(session);
    OV_THROW_FORMAT(xMountFailed, "Could not mount the drive at %s: the mount was refused", mountPath);
  }
  session_ = session;
  mountPath_ = path;

  // The workers wait on the device and on this event: an unmount must end
  // them also while programs still hold files open, when the kernel keeps
  // the detached mount and its device alive.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int deviceFd = fuse_session_fd(session);
  fcntl(deviceFd, F_SETFL, fcntl(deviceFd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(noticeLock_);
    noticeStop_ = false;
    noticeRunning_ = true;
    noticeThread_ = std::thread([this] { RunNotifier(); });
  }
  for (unsigned i = 0; i < kSessionThreads; ++i) sessionThreads_.emplace_back([this] { RunSession(); });
  mounted_ = true;
  OV_DEBUG_PRINT(5, "OVFS: Mounted \"%s\" at %s", static_cast<const char*>(volumeLabel_), mountPath);
}

namespace {

// Waits until the device holds a request or the stop event is set; true
// for a request. Each worker waits on its own epoll set, where the device is
// exclusive: a request wakes one idle worker, not all of them, each of which
// would find the device empty but one. On a small file's create, write and
// close (eight requests) that herd cost more than the handlers' own work.
// Without such a set (none could be made) the worker polls as before.
class SessionWait {
 public:
  SessionWait(int deviceFd, int stopFd) : deviceFd_(deviceFd), stopFd_(stopFd) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return;
    epoll_event device{};
    device.events = EPOLLIN | EPOLLEXCLUSIVE;
    device.data.fd = deviceFd;
    // The stop event is not exclusive: it must reach every worker.
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stopFd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, deviceFd, &device) != 0 ||
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd, &stop) != 0) {
      close(epollFd_);
      epollFd_ = -1;
    }
  }
  ~SessionWait() {
    if (epollFd_ >= 0) close(epollFd_);
  }
  SessionWait(const SessionWait&) = delete;
  SessionWait& operator=(const SessionWait&) = delete;

  bool ForRequest() {
    for (;;) {
      if (epollFd_ >= 0) {
        epoll_event events[2];
        const int n = epoll_wait(epollFd_, events, 2, -1);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == stopFd_) return false;
        }
        return true;
      }
      pollfd fds[2];
      fds[0].fd = deviceFd_;
      fds[0].events = POLLIN;
      fds[0].revents = 0;
      fds[1].fd = stopFd_;
      fds[1].events = POLLIN;
      fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      return fds[1].revents == 0;
    }
  }

 private:
  int deviceFd_;
  int stopFd_;
  int epollFd_ = -1;
};

}  // namespace

void OVFS::RunSession() {
  fuse_session* session = session_;
  const int deviceFd = fuse_session_fd(session);
  SessionWait wait(deviceFd, stopFd_);
  fuse_buf buffer;
  std::memset(&buffer, 0, sizeof(buffer));
  while (wait.ForRequest()) {
    // Another worker may have taken the request: the device does not block.
    const int received = fuse_session_receive_buf(session, &buffer);
    if (received == -EINTR || received == -EAGAIN) continue;
    // 0 or ENODEV: the mount is gone.
    if (received <= 0) break;
    fuse_session_process_buf(session, &buffer);
  }
  std::free(buffer.mem);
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
  // The workers stop before the unmount, which closes the device they read.
  const uint64_t one = 1;
  if (write(stopFd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    OV_DEBUG_PRINT(2, "OVFS: could not stop the workers of %s: %s", mountPath_.c_str(), strerror(errno));
  }
  for (std::thread& worker : sessionThreads_) worker.join();
  sessionThreads_.clear();
  close(stopFd_);
  stopFd_ = -1;
  // A lazy unmount: the mount goes also while programs hold files in it.
  fuse_session_unmount(session_);
  // Closing the device ends the connection: what programs still hold open
  // fails from here on (its modified data was uploaded above, or stays
  // unsent in the cache).
  fuse_session_destroy(session_);
  {
    // The kernel releases no handle any more; their contexts stay with the
    // cache, which keeps what they did not upload.
    std::lock_guard<std::mutex> lock(handleLock_);
    for (OVFSHandle* handle : handles_) delete handle;
    handles_.clear();
    liveHandles_.clear();
  }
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
  // What the disk says of the path is news from elsewhere.
  ForgetUnsent(path, true);
  std::lock_guard<std::mutex> lock(noticeLock_);
  if (noticeStop_ || !noticeRunning_) return;
  notices_.push_back(Notice{path, false});
  if (!TamberUnicode::IsNormalized(path, false)) {
    notices_.push_back(Notice{static_cast<const char*>(TamberUnicode::NormalizePath(path, false)), false});
  }
  noticeReady_.notify_one();
}

void OVFS::ClearDriverCache() {
  std::lock_guard<std::mutex> lock(noticeLock_);
  if (noticeStop_ || !noticeRunning_) return;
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
    noticeRunning_ = false;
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

// ---- Sizes of unsent copies -----------------------------------------------------------------

void OVFS::NoteUnsent(const std::string& path, int64 size) {
  if (size < 0) return;
  std::lock_guard<std::mutex> lock(unsentLock_);
  unsentSizes_[path] = size;
}

void OVFS::ForgetUnsent(const std::string& path, bool below) {
  std::lock_guard<std::mutex> lock(unsentLock_);
  unsentSizes_.erase(path);
  if (!below) return;
  const std::string prefix = path + "/";
  for (auto it = unsentSizes_.lower_bound(prefix); it != unsentSizes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = unsentSizes_.erase(it);
  }
}

void OVFS::MoveUnsent(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(unsentLock_);
  std::map<std::string, int64> moved;
  const std::string prefix = from + "/";
  for (auto it = unsentSizes_.begin(); it != unsentSizes_.end();) {
    if (it->first == from || it->first.compare(0, prefix.size(), prefix) == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = unsentSizes_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [path, size] : moved) unsentSizes_[path] = size;
}

bool OVFS::GetUnsentSize(const std::string& path, int64* size) {
  std::lock_guard<std::mutex> lock(unsentLock_);
  auto it = unsentSizes_.find(path);
  if (it == unsentSizes_.end()) return false;
  *size = it->second;
  return true;
}

// ---- Handles not yet closed by their openers ----------------------------------------------

void OVFS::AddHandle(OVFSFile* context, OVFSHandle* handle) {
  std::lock_guard<std::mutex> lock(handleLock_);
  ++liveHandles_[context];
  handles_.insert(handle);
}

void OVFS::ForgetHandle(OVFSHandle* handle) {
  std::lock_guard<std::mutex> lock(handleLock_);
  handles_.erase(handle);
}

int OVFS::DropHandle(OVFSFile* context) {
  std::lock_guard<std::mutex> lock(handleLock_);
  auto it = liveHandles_.find(context);
  if (it == liveHandles_.end()) return 0;
  const int left = --it->second;
  if (left <= 0) liveHandles_.erase(it);
  return left > 0 ? left : 0;
}

int OVFS::CountHandles(OVFSFile* context) {
  std::lock_guard<std::mutex> lock(handleLock_);
  auto it = liveHandles_.find(context);
  return it != liveHandles_.end() ? it->second : 0;
}

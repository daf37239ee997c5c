// OVFS: one online disk mounted as a file system through FUSE.
//
// The kernel sends every request on the mount to the drive's handlers
// (OVFSHandlers), which serve names and listings from the online disk and
// file contents from local copies (OVFSCache): a file's data is made local
// the first time it is needed and a modified copy is uploaded whole when the
// file's last handle is closed. The drive speaks to the disk through the
// Unicode-normalising decorator OrvaneNorm and looks names up exactly, so
// that names that differ only in letter case are different files.
//
// Who may do what: a root service mounts with allow_other and
// default_permissions and reports every file as owned by the service's
// owner, directories 0700 and files 0600 (group and others may read with
// "linuxAllowOthers"); the handlers check each caller against the very modes
// they report, so that nothing passes that the modes forbid. A service that
// is not root mounts for itself alone.
//
// Ownership: the drive owns its decorator, its cache and its FUSE session;
// the online disk inside the decorator is the caller's and must outlive the
// drive. The manager's BucketManager owns the drive.
// Thread rule: Mount, Unmount and IsMounted serialise on the drive lock; the
// handlers run on the session's worker threads, several at once, and never
// take it. NotifyDirectoryChange and ClearDriverCache may be called from any
// thread that is not a handler; they queue and return at once.
// Failures: the constructor throws 89 xAssertFailed ("orvaneDisk",
// "volumeLabel", "this->volumeLabel.Len() > 0"); Mount throws 122
// xMountFailed or 89 "!isMounted"; nothing else throws.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/ovfs/OVFSInodeTable.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

class DirectoryEntry;
class DirectoryList;
class OrvaneAPI;
class OrvaneNorm;
class OVFSCache;
class OVFSFile;
struct OVFSHandle;
struct fuse_session;

class OVFS : public TFastMutex {
 public:
  // The size the volume reports, whatever the disk holds: no remote call is
  // made for a statfs.
  static constexpr int64 kVolumeSize = 536870912000LL;
  // The longest remote path, in bytes, a handler accepts.
  static constexpr size_t kMaxPathBytes = 1023;
  // Kernel cache time of names and attributes when the disk allows caching
  // ("Compatible" and "1.0" disks); 2.0 disks are never cached by the kernel.
  static constexpr double kCachedTimeout = 1.0;
  // Action codes of NotifyDirectoryChange, as the manager passes them.
  static constexpr int kActionModified = 1;
  static constexpr int kActionRemoved = 2;
  static constexpr int kActionAdded = 3;

  // label and cacheFolder: UTF-8; storageKind the account type of the
  // disk's storage; diskFormat 0 "Compatible", 1 "1.0", 2 "2.0", 3 "2.0" of
  // a vendor account. onlineDisk (not owned) must outlive the drive.
  OVFS(const char* volumeLabel, int storageKind, int diskFormat, const char* cacheFolder, OrvaneAPI* onlineDisk);
  // Unmounts (uploading open modified files first), then deletes the cache
  // (which keeps every copy not yet uploaded) and the decorator.
  virtual ~OVFS();

  OVFS(const OVFS&) = delete;
  OVFS& operator=(const OVFS&) = delete;

  // The FUSE device opens for reading and writing, and the program does not
  // run portable. Static: asked before any drive exists.
  static bool IsDriverInstalled();

  // Mounts at mountPath (an existing folder), for ownerUid/ownerGid, letting
  // group and others read when allowOthers. A mounted drive is unmounted
  // first. A dead mount of an earlier process at the path is taken away
  // first. Throws 122 xMountFailed, 89 "!isMounted".
  void Mount(const char* mountPath, uint32 ownerUid, uint32 ownerGid, bool allowOthers);
  // Uploads the open modified files, then unmounts (lazily: the mount goes
  // even while programs hold files open) and ends the session. Never throws.
  void Unmount();
  bool IsMounted();
  CStr GetMountPath();

  // Makes the kernel forget every name and attribute it has cached for the
  // mount. Queued; returns at once.
  void ClearDriverCache();
  // path (remote form) changed: the kernel forgets what it cached of it and
  // of its folder's listing. Paths below "/~VersionArchive" are skipped; a
  // name that is not NFC is also notified in its NFC form. Queued.
  void NotifyDirectoryChange(const char* path, int action);
  // Waits until every queued notification has reached the kernel. For
  // callers that must know (tests); never from a handler.
  void WaitForNotifications();

  OVFSCache* GetFileCache() { return cache_.get(); }
  OrvaneNorm* GetDiskAPI() { return disk_.get(); }
  int GetDiskFormat() const { return diskFormat_; }
  bool IsKernelCacheOff() const { return kernelCacheOff_; }
  const CStr& GetVolumeLabel() const { return volumeLabel_; }

 private:
  friend struct OVFSHandlers;

  struct Notice {
    std::string path;
    bool everything = false;
  };

  // One worker: takes requests from the device until the mount goes or
  // the stop event fires.
  void RunSession();
  void RunNotifier();
  void DeliverNotice(const Notice& notice);
  void StopNotifier();
  // Takes away a mount at path whose process has died (ENOTCONN).
  static void RemoveDeadMount(const std::string& path);

  std::unique_ptr<OrvaneNorm> disk_;
  std::unique_ptr<OVFSCache> cache_;
  CStr volumeLabel_;
  int storageKind_;
  int diskFormat_;
  bool kernelCacheOff_;

  // Mount state (the drive lock).
  bool mounted_ = false;
  std::string mountPath_;
  fuse_session* session_ = nullptr;
  // The session's workers, and the event that stops them.
  std::vector<std::thread> sessionThreads_;
  int stopFd_ = -1;

  // What the handlers report and check; set at Mount.
  uint32 ownerUid_ = 0;
  uint32 ownerGid_ = 0;
  bool allowOthers_ = false;

  OVFSInodeTable inodes_;

  // Sizes of closed copies whose upload failed, by remote path: the disk
  // still lists what it had, but the mount shows what was written (the
  // cache keeps the copy and a new open reads it). Cleared when a later
  // close of the path uploads, and when the path is deleted, renamed or
  // changed elsewhere.
  void NoteUnsent(const std::string& path, int64 size);
  void ForgetUnsent(const std::string& path, bool below);
  void MoveUnsent(const std::string& from, const std::string& to);
  bool GetUnsentSize(const std::string& path, int64* size);
  std::mutex unsentLock_;
  std::map<std::string, int64> unsentSizes_;

  // Handles of each open file that their opening process has not closed
  // yet. close(2) of a file's last such handle uploads it, so that the
  // program learns of a failure; a forked child that closes an inherited
  // descriptor (every exec does) uploads nothing, and the kernel's late
  // release of another process's handle cannot hold the upload back.
  // handle (owned by the drive from here on, until ForgetHandle) of
  // context.
  void AddHandle(OVFSFile* context, OVFSHandle* handle);
  // The kernel released handle: it leaves the drive's list (the caller
  // deletes it).
  void ForgetHandle(OVFSHandle* handle);
  // One handle fewer; the number left.
  int DropHandle(OVFSFile* context);
  int CountHandles(OVFSFile* context);
  std::mutex handleLock_;
  std::map<OVFSFile*, int> liveHandles_;
  // Every handle the kernel holds; those it never releases (the mount went
  // while they were open) are deleted at the unmount.
  std::set<OVFSHandle*> handles_;

  // Notifications to the kernel, delivered from a thread of their own: a
  // handler may queue one, but the kernel would wait for that handler while
  // it delivers it.
  std::mutex noticeLock_;
  std::condition_variable noticeReady_;
  std::condition_variable noticeDone_;
  std::deque<Notice> notices_;
  bool noticeBusy_ = false;
  bool noticeStop_ = false;
  bool noticeRunning_ = false;
  std::thread noticeThread_;
};

// The drive's handlers of names, listings and metadata.
#include "drive/ovfs/OVFSHandlers.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneNorm.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/ovfs/OVFSUtil.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/TamberPort.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"

namespace {

// Windows attribute bits the drive keeps in "wattr".
constexpr unsigned kAttributeReadOnly = 0x1;
constexpr unsigned kAttributeDirectory = 0x10;
// The start value for a file that has no stored "wattr": a chmod to 0444 of such a file makes
// SetAttr store 0x80 | 0x1 = 0x81.
constexpr unsigned kAttributeNormal = 0x80;

// Block size statfs reports; the volume size is a multiple of it.
constexpr unsigned long kBlockSize = 4096;

// Name and kind only; ReadDir looks the inode number up when it builds its reply, so a number
// handed out after the opendir is still found.
struct DirItem {
  std::string name;
  bool isDirectory;
};

// One opendir's listing, fetched once: later changes of the folder show in
// the next opendir (the kernel asks again after a change notification).
struct DirHandle {
  // The path at the time of opendir, which a later rename does not change here. ReadDir joins it
  // with each name to find inode numbers; empty for the root.
  std::string path;
  // Must not change once OpenDir has filled it: the offsets ReadDir gives the kernel are positions
  // in this vector, shifted by 2 for "." and "..".
  std::vector<DirItem> items;
};

// Unix seconds of a remote entry's last change, as the kernel sees it.
int64 ModifiedTimeOf(const DirectoryEntry* entry, const CStr& pending) {
  // The last resort of both cases below: the listing's time, or the present for a file that the
  // disk does not list yet.
  const int64 fallback = entry != nullptr ? entry->modifiedTime : GetCurrentUnixTime();
  // Pending pairs win over the entry's own. When they carry no modification time, the result is
  // the listing's time; the time attribute stored with the entry is not looked at then.
  if (pending.Len() > 0) return pending.GetAttributeInt64(kAttrModifiedTime, fallback);
  return entry != nullptr ? entry->GetModifiedTimeAttr(fallback) : fallback;
}

// Reports only. The request is still unanswered afterwards, so the catch block that calls this has
// to send the error itself.
void ReportDiskError(OVException& e, const char* what) {
  OV_ADD_CONTEXT(e);
  OV_REPORT_ERROR(3, 2, &e, "%s", what);
}

}  // namespace

// ---- shared steps -------------------------------------------------------------------------

const fuse_lowlevel_ops& OVFSHandlers::Operations() {
  // Built once, on the first call; the language makes that safe against concurrent first calls.
  // The memset matters: an operation left null is one that libfuse answers on its own, while a
  // stray value would be called.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o;
    std::memset(&o, 0, sizeof(o));
    o.init = Init;
    o.lookup = Lookup;
    o.forget = Forget;
    o.forget_multi = ForgetMulti;
    o.getattr = GetAttr;
    o.setattr = SetAttr;
    o.opendir = OpenDir;
    o.readdir = ReadDir;
    o.releasedir = ReleaseDir;
    o.mkdir = MkDir;
    o.unlink = Unlink;
    o.rmdir = RmDir;
    o.rename = Rename;
    o.statfs = StatFs;
    o.create = Create;
    o.open = Open;
    o.read = Read;
    o.write = Write;
    o.flush = Flush;
    o.release = Release;
    o.fsync = FSync;
    return o;
  }();
  return ops;
}

// The cast is unchecked, so the session must have been created with the OVFS object itself as its
// user data.
OVFS* OVFSHandlers::Drive(fuse_req_t req) { return static_cast<OVFS*>(fuse_req_userdata(req)); }

// With a timeout of 0 the kernel trusts no name or attribute it has seen and asks again on each
// use.
double OVFSHandlers::Timeout(OVFS* drive) { return drive->IsKernelCacheOff() ? 0.0 : OVFS::kCachedTimeout; }

// ENOENT when the inode table has no path for the number. The root's path is the empty string, and
// the helpers below test for it with empty().
int OVFSHandlers::PathOf(OVFS* drive, fuse_ino_t ino, std::string* path) {
  return drive->inodes_.GetPath(ino, path) ? 0 : ENOENT;
}

// Answers the request once, with attributes or an errno. An exception from the disk leaves before
// any reply was sent, so the caller's catch block can still answer.
void OVFSHandlers::ReplyCurrentAttributes(fuse_req_t req, OVFS* drive, const std::string& path, fuse_ino_t ino) {
  std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
  struct stat st;
  if (int error = StatPath(drive, path, entry.get(), ino, &st)) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_attr(req, &st, Timeout(drive));
}

// When this returns false the request has already been answered, and the caller must return
// without a second reply. The parent's entry need not be fetched for the check, since all folders
// share one mode.
bool OVFSHandlers::ChildPathForCaller(fuse_req_t req, OVFS* drive, fuse_ino_t parent, const char* name, int want,
                                      std::string* path) {
  int error = ChildPath(drive, parent, name, path);
  if (error == 0) error = CheckCaller(req, drive, DirectoryMode(drive), want);
  if (error == 0) return true;
  fuse_reply_err(req, error);
  return false;
}

// Because the root is the empty string, name "a" in the root gives "/a" and "b" in that folder
// gives "/a/b", without a double slash. *path is meaningful only when 0 is returned: a name that
// makes the path too long has already been joined into it.
int OVFSHandlers::ChildPath(OVFS* drive, fuse_ino_t parent, const char* name, std::string* path) {
  // The disks store UTF-8 names only; anything else is refused before the
  // disk is asked.
  if (name == nullptr || name[0] == 0 || !IsValidUTF8(name)) return EINVAL;
  std::string parentPath;
  if (int error = PathOf(drive, parent, &parentPath)) return error;
  *path = parentPath + "/" + name;
  // The limit counts the bytes of the whole path, not characters and not the last name alone.
  if (path->size() > OVFS::kMaxPathBytes) return ENAMETOOLONG;
  return 0;
}

// The caller owns the result. Null means either the root, for which the disk is not asked, or a
// path the disk does not list; StatPath tells the two apart by the empty path. May throw
// OVException.
DirectoryEntry* OVFSHandlers::GetEntry(OVFS* drive, const std::string& path) {
  if (path.empty()) return nullptr;
  return drive->GetDiskAPI()->GetDirectoryEntry(path.c_str());
}

// Builds a mode from two stored values: the write bit comes from "wattr", the execute bit from the
// stored mode. Example with others allowed: "wattr" 0x1 and stored mode 0755 give the owner 0400 |
// 0100 = 0500 and the rest 044 | 011 = 055, so 0555. A folder gets 0755, or 0700 without others.
mode_t OVFSHandlers::ModeFor(bool isDirectory, const CStr& pairs, bool allowOthers) {
  if (isDirectory) return S_IFDIR | 0700 | (allowOthers ? 0055 : 0);
  mode_t owner = 0400;
  const unsigned windows = pairs.Len() > 0 ? pairs.GetAttributeUInt(kAttrWindowsAttributes, 0) : 0;
  if ((windows & kAttributeReadOnly) == 0) owner |= 0200;
  const unsigned stored = pairs.Len() > 0 ? pairs.GetAttributeUInt(kAttrMode, 0) : 0;
  // Only the owner's execute bit of the stored mode counts; its other bits do not show in the
  // result.
  if ((stored & 0100) != 0) owner |= 0100;
  mode_t others = 0;
  if (allowOthers) {
    // Group and others get the same bits, copied from the owner's read and execute rights. Write
    // is left out, so only the owner and root can pass a write check.
    others = ((owner & 0400) ? 044 : 0) | ((owner & 0100) ? 011 : 0);
  }
  return S_IFREG | owner | others;
}

// Picks exactly one class of mode bits, as POSIX does: an owner refused by the owner bits is not
// helped by wider group bits. Example: a stranger who wants W_OK | X_OK on a 0755 folder has bits
// 5 and needs 3; 5 & 3 is 1, so the answer is no.
bool OVFSHandlers::CallerMay(uint32 uid, uint32 gid, mode_t mode, uint32 ownerUid, uint32 ownerGid, int want) {
  if (uid == 0) {
    // Root passes every check but executing a file nobody may execute.
    if ((want & X_OK) != 0 && !S_ISDIR(mode) && (mode & 0111) == 0) return false;
    // Folders come here too, whatever their mode, as do files with at least one execute bit.
    return true;
  }
  unsigned bits;
  if (uid == ownerUid) {
    bits = (mode >> 6) & 7;
  } else if (gid == ownerGid) {
    bits = (mode >> 3) & 7;
  } else {
    bits = mode & 7;
  }
  unsigned needed = 0;
  if (want & R_OK) needed |= 4;
  if (want & W_OK) needed |= 2;
  if (want & X_OK) needed |= 1;
  return (bits & needed) == needed;
}

// The request carries only the caller's primary group. A member through a supplementary group is
// judged as "others", which makes no difference as long as ModeFor gives both classes equal bits.
int OVFSHandlers::CheckCaller(fuse_req_t req, OVFS* drive, mode_t mode, int want) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return CallerMay(ctx->uid, ctx->gid, mode, drive->ownerUid_, drive->ownerGid_, want) ? 0 : EACCES;
}

// For changes that rest on ownership and not on mode bits: chown, chmod and setting chosen times.
bool OVFSHandlers::CallerOwns(fuse_req_t req, OVFS* drive) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return ctx->uid == 0 || ctx->uid == drive->ownerUid_;
}

// One mode for every folder, the root included, so permission checks on folders need no remote
// call.
mode_t OVFSHandlers::DirectoryMode(OVFS* drive) { return ModeFor(true, CStr(), drive->allowOthers_); }

// Merges three sources: the disk's entry (may be null), the open file's local copy and a copy not
// yet sent. ENOENT only when none of them knows the file. Callers that have no inode number yet
// pass 0, and ReplyEntry fills it in.
int OVFSHandlers::StatPath(OVFS* drive, const std::string& path, const DirectoryEntry* entry, fuse_ino_t ino,
                           struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  st->st_uid = drive->ownerUid_;
  st->st_gid = drive->ownerGid_;
  st->st_blksize = kBlockSize;
  if (path.empty()) {
    st->st_mode = DirectoryMode(drive);
    st->st_nlink = 2;
    const int64 now = GetCurrentUnixTime();
    st->st_mtime = st->st_ctime = st->st_atime = now;
    return 0;
  }
  int64 localSize = -1;
  CStr pending;
  const bool open = drive->GetFileCache()->GetOpenFileInfo(path.c_str(), &localSize, &pending);
  // A copy the store refused is the file's content, also before a new open
  // has taken it up.
  int64 unsentSize = -1;
  // Not asked for a folder, because only files have unsent copies. With no entry it is asked, so a
  // new file the store has not taken yet still shows.
  const bool unsent = (entry == nullptr || !entry->isDirectory) && drive->GetUnsentSize(path, &unsentSize);
  if (entry == nullptr && !open && !unsent) return ENOENT;
  const bool isDirectory = entry != nullptr && entry->isDirectory;
  // Pending attributes of an open file are what the next upload writes.
  const CStr& attributes = pending.Len() > 0 ? pending : (entry != nullptr ? entry->attributes : pending);
  st->st_mode = ModeFor(isDirectory, attributes, drive->allowOthers_);
  st->st_nlink = isDirectory ? 2 : 1;
  int64 size = 0;
  // A local copy is what the file holds now, also when it was cut to 0.
  if (open && localSize >= 0) {
    // The open copy comes first, then the unsent one, then the listing: with 5000 bytes listed and
    // an open copy of 1200, the size is 1200.
    size = localSize;
  } else if (unsent) {
    size = unsentSize;
  } else if (entry != nullptr && !isDirectory) {
    size = entry->fileSize;
  }
  st->st_size = size;
  // Units of 512 bytes, rounded up, whatever st_blksize says: 1200 bytes give 1711 / 512 = 3
  // blocks, and 0 bytes give 0.
  st->st_blocks = (size + 511) / 512;
  const int64 modified = ModifiedTimeOf(entry, pending);
  st->st_mtime = st->st_atime = st->st_ctime = modified;
  return 0;
}

// Each call takes one reference on the inode, which the kernel gives back through Forget. Call it
// only once the request has succeeded: nothing else would return the reference of a failed one.
void OVFSHandlers::ReplyEntry(fuse_req_t req, OVFS* drive, const std::string& path, const struct stat& st) {
  fuse_entry_param e;
  std::memset(&e, 0, sizeof(e));
  e.ino = drive->inodes_.Lookup(path);
  e.generation = 0;
  e.attr = st;
  // Callers fill st with inode number 0 because the number is only known after the lookup above.
  e.attr.st_ino = e.ino;
  e.attr_timeout = Timeout(drive);
  e.entry_timeout = Timeout(drive);
  if (fuse_reply_entry(req, &e) != 0) {
    // The kernel did not take the reference (the request was interrupted).
    drive->inodes_.Forget(e.ino, 1);
  }
}

// The first attributes of a new file or folder. A folder gets no stored mode, since ModeFor would
// not read it.
CStr OVFSHandlers::NewAttributes(bool isDirectory, mode_t mode) {
  CStr pairs;
  unsigned windows = static_cast<unsigned>(NormalizeFileAttributes(
      isDirectory ? static_cast<int>(kAttributeDirectory) : static_cast<int>(kAttributeNormal), isDirectory));
  // The write permission has to go into this bit, because ModeFor takes it from here and not from
  // the stored mode. A file created with 0444 is therefore marked read-only.
  if (!isDirectory && (mode & S_IWUSR) == 0) windows |= kAttributeReadOnly;
  const int64 now = GetCurrentUnixTime();
  pairs.SetAttributeUInt(kAttrWindowsAttributes, windows);
  pairs.SetAttributeInt64(kAttrChangeTime, now);
  pairs.SetAttributeInt64(kAttrModifiedTime, now);
  // The mask strips the file type: 0100644 is stored as 0644.
  if (!isDirectory) pairs.SetAttributeUInt(kAttrMode, static_cast<unsigned>(mode & 07777));
  return pairs;
}

// ---- handlers -----------------------------------------------------------------------------

void OVFSHandlers::Init(void* /*userdata*/, fuse_conn_info* conn) {
  // Open(O_TRUNC) carries the truncation itself: no separate size change
  // that would first download what is about to be thrown away.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

// A missing name is answered as an error and not as an entry with inode 0, so the kernel remembers
// no negative entry and a file that appears later is found at once.
void OVFSHandlers::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  OVFS* drive = Drive(req);
  std::string path;
  if (!ChildPathForCaller(req, drive, parent, name, X_OK, &path)) return;
  // The version archive is no part of the mounted tree.
  if (path == kVersionArchiveRoot) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  try {
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    struct stat st;
    // Fails before ReplyEntry takes its reference, so a name that does not exist leaves no count
    // behind.
    const int error = StatPath(drive, path, entry.get(), 0, &st);
    if (error != 0) {
      fuse_reply_err(req, error);
      return;
    }
    ReplyEntry(req, drive, path, st);
  } catch (OVException& e) {
    ReportDiskError(e, "Failed while checking for a directory entry");
    fuse_reply_err(req, OVFSUtil::ErrnoForDiskError(e));
  } catch (...) {
    // No exception may pass into libfuse's C code, and a request without a reply would leave the
    // calling program waiting. The other handlers that reach the disk end the same way.
    fuse_reply_err(req, EIO);
  }
}

// Gives back nlookup references at once; they balance the ones ReplyEntry took. The kernel expects
// no answer, but libfuse still needs fuse_reply_none to release the request.
void OVFSHandlers::Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Drive(req)->inodes_.Forget(ino, nlookup);
  fuse_reply_none(req);
}

void OVFSHandlers::ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  OVFS* drive = Drive(req);
  for (size_t i = 0; i < count; ++i) drive->inodes_.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OVFSHandlers::GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  OVFS* drive = Drive(req);
  std::string path;
  if (int error = PathOf(drive, ino, &path)) {
    fuse_reply_err(req, error);
    return;
  }
  try {
    ReplyCurrentAttributes(req, drive, path, ino);
  } catch (OVException& e) {
    ReportDiskError(e, "Failed while checking for a directory entry");
    fuse_reply_err(req, OVFSUtil::ErrnoForDiskError(e));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// The ownership checks for all requested changes come first, so that a refused chown, chmod or
// time change leaves the size untouched. Then the size changes, then mode and time, and the reply
// is read afresh. The steps are not undone: an attribute write that fails leaves the new size in
// place.
void OVFSHandlers::SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  std::string path;
  if (int error = PathOf(drive, ino, &path)) {
    fuse_reply_err(req, error);
    return;
  }
  OV_DEBUG_PRINT(5, "OVFS Callback: SetFileAttributes(\"%s\", 0x%X, mode %o)", path.c_str(), static_cast<unsigned>(toSet),
                 static_cast<unsigned>(attr->st_mode));
  OVFSCache* cache = drive->GetFileCache();
  try {
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    struct stat st;
    if (int error = StatPath(drive, path, entry.get(), ino, &st)) {
      fuse_reply_err(req, error);
      return;
    }
    const bool isDirectory = S_ISDIR(st.st_mode);
    const bool owns = CallerOwns(req, drive);
    if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
      // Every file belongs to the drive's owner; only that answer is taken.
      const bool sameUid = (toSet & FUSE_SET_ATTR_UID) == 0 || attr->st_uid == st.st_uid;
      // An id that was not asked for counts as the same, so "chgrp" to the drive's own group
      // succeeds for the owner.
      const bool sameGid = (toSet & FUSE_SET_ATTR_GID) == 0 || attr->st_gid == st.st_gid;
      if (!owns || !sameUid || !sameGid) {
        fuse_reply_err(req, EPERM);
        return;
      }
    }
    if ((toSet & FUSE_SET_ATTR_MODE) != 0 && !owns) {
      fuse_reply_err(req, EPERM);
      return;
    }
    const bool times = (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME)) != 0;
    if (times && !owns) {
      // Another account may set the times to now when it may write.
      const bool toNow = (toSet & (FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_ATIME_NOW)) != 0 &&
                         ((toSet & FUSE_SET_ATTR_MTIME) == 0 || (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) &&
                         ((toSet & FUSE_SET_ATTR_ATIME) == 0 || (toSet & FUSE_SET_ATTR_ATIME_NOW) != 0);
      // Chosen times need ownership (EPERM); "now" for all requested times needs only write
      // permission (EACCES). ModeFor gives group and others no write bit, so with the present
      // modes a stranger's touch ends in EACCES.
      const int error = toNow ? CheckCaller(req, drive, st.st_mode, W_OK) : EPERM;
      if (error != 0) {
        fuse_reply_err(req, error);
        return;
      }
    }

    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
      if (isDirectory) {
        fuse_reply_err(req, EISDIR);
        return;
      }
      // An ftruncate was checked at open; a truncate by name is checked here.
      if (fi == nullptr) {
        if (int error = CheckCaller(req, drive, st.st_mode, W_OK)) {
          fuse_reply_err(req, error);
          return;
        }
      }
      // An ftruncate borrows the context of its open handle. A truncate by name takes a counted
      // reference of its own, which the ReleaseFile below must give back.
      OVFSFile* context = fi != nullptr && fi->fh != 0 ? reinterpret_cast<OVFSHandle*>(fi->fh)->context
                                                       : cache->OpenContext(path.c_str(), 0);
      const bool byName = fi == nullptr || fi->fh == 0;
      // A cut to 0 is passed on as such because none of the old bytes are needed then; any other
      // size keeps or extends the old content, so the copy has to hold it.
      int error = PrepareLocalCopy(drive, context, attr->st_size == 0);
      // Waits for a running download to finish and marks the copy modified; only the flush below,
      // or the last close, sends it.
      if (error == 0) error = context->SetFileSize(attr->st_size);
      if (byName) {
        // A truncate by name is a whole open and close of the file: the
        // shorter file is uploaded now.
        const int flushed = cache->FlushFile(context);
        // The first error is the one reported: a failed resize is not hidden by what the flush
        // returns.
        if (error == 0) error = flushed;
        cache->ReleaseFile(context);
      }
      if (error != 0) {
        fuse_reply_err(req, error);
        return;
      }
    }

    // A change of the access time alone is accepted but stores nothing, as StatPath reports the
    // modification time for it. The root has no entry to write to and is skipped.
    if ((toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_MTIME)) != 0 && !path.empty()) {
      int64 localSize = -1;
      CStr pending;
      const bool open = cache->GetOpenFileInfo(path.c_str(), &localSize, &pending);
      // A closed file's attributes are read afresh: a last close that wrote
      // its pending attributes may have finished since the lookup above.
      if (!open) entry.reset(GetEntry(drive, path));
      // Starts from the full present set, pending pairs first, and changes single keys in it.
      // SetPendingAttributes replaces the whole string, so a set with only the new keys would lose
      // the others.
      CStr pairs = open && pending.Len() > 0 ? pending : (entry != nullptr ? entry->attributes : CStr());
      if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
        const int64 when = (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0 ? GetCurrentUnixTime()
                                                                  : static_cast<int64>(attr->st_mtime);
        pairs.SetAttributeInt64(kAttrModifiedTime, when);
      }
      if ((toSet & FUSE_SET_ATTR_MODE) != 0 && !isDirectory) {
        pairs.SetAttributeUInt(kAttrMode, static_cast<unsigned>(attr->st_mode & 07777));
        // Keeps the write right in step with the mode stored above. Example: chmod 0555 turns 0x80
        // into 0x81, and a later chmod 0755 turns it back into 0x80.
        unsigned windows = pairs.GetAttributeUInt(kAttrWindowsAttributes, kAttributeNormal);
        if ((attr->st_mode & S_IWUSR) != 0) {
          windows &= ~kAttributeReadOnly;
        } else {
          windows |= kAttributeReadOnly;
        }
        pairs.SetAttributeUInt(kAttrWindowsAttributes, windows);
      }
      if (open) {
        // Written with the upload, or on their own at the last close. A copy
        // with nothing to upload has its attributes written now: the
        // kernel delivers the last close late, and a rename (rsync renames
        // right after setting the times) must find them in place.
        OVFSFile* context = cache->OpenContext(path.c_str(), 0);
        context->SetPendingAttributes(pairs);
        // Read while the reference is held. A modified copy carries the new pairs with its upload,
        // so writing them to the disk now as well would be wasted.
        const bool modified = context->IsModified();
        cache->ReleaseFile(context);
        // Without an entry there is nothing on the disk to write to yet; the pairs then wait in
        // the context for its commit.
        if (!modified && entry != nullptr) drive->GetDiskAPI()->SetFileAttributesW(entry->path, pairs, 0);
      } else if (entry != nullptr) {
        // Folders keep their fixed modes; a chmod of one only changes nothing.
        drive->GetDiskAPI()->SetFileAttributesW(entry->path, pairs, 0);
      }
    }

    ReplyCurrentAttributes(req, drive, path, ino);
  } catch (OVException& e) {
    ReportDiskError(e, "Could not set file attributes");
    fuse_reply_err(req, OVFSUtil::ErrnoForDiskError(e));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// Takes the whole listing into a DirHandle whose ownership passes to fi->fh; ReleaseDir deletes
// it.
void OVFSHandlers::OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  std::string path;
  int error = PathOf(drive, ino, &path);
  if (error == 0) error = CheckCaller(req, drive, DirectoryMode(drive), R_OK);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  try {
    bool found = false;
    std::unique_ptr<DirectoryList> listing(drive->GetDiskAPI()->GetDirectoryListing(path.c_str(), &found));
    // The root opens even when the disk finds no listing for it, so an empty disk shows a folder
    // with only "." and "..".
    if (!found && !path.empty()) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    auto handle = std::make_unique<DirHandle>();
    handle->path = path;
    if (listing != nullptr) {
      for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
        // The version archive never shows in the root's listing.
        if (entry->IsVersionArchiveRoot()) continue;
        const char* name = entry->GetFileName();
        if (name == nullptr || name[0] == 0) continue;
        handle->items.push_back(DirItem{name, entry->isDirectory});
      }
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    // When the kernel did not take the open, no releasedir will follow, so the handle is freed
    // here.
    if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<DirHandle*>(fi->fh);
  } catch (OVException& e) {
    ReportDiskError(e, "Could not get directory listing");
    fuse_reply_err(req, OVFSUtil::ErrnoForDiskError(e));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// The offset is the index of the next item: 0 is ".", 1 is "..", and items[i] sits at i + 2. Each
// item carries its index + 1, so after items[0] the kernel comes back with offset 3, which is
// items[1].
void OVFSHandlers::ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  const DirHandle* handle = reinterpret_cast<const DirHandle*>(fi->fh);
  std::vector<char> buffer(size);
  size_t used = 0;
  const size_t total = handle->items.size() + 2;
  // An offset at or past the total skips the loop, and the empty reply tells the kernel that the
  // listing is at its end.
  for (size_t index = static_cast<size_t>(offset < 0 ? 0 : offset); index < total; ++index) {
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    std::string name;
    if (index == 0) {
      name = ".";
      st.st_ino = ino;
      st.st_mode = S_IFDIR;
    } else if (index == 1) {
      name = "..";
      st.st_mode = S_IFDIR;
    } else {
      const DirItem& item = handle->items[index - 2];
      name = item.name;
      // Find and not Lookup: a plain readdir gives the kernel no reference, so one counted here
      // would not be returned by a Forget.
      st.st_ino = drive->inodes_.Find(handle->path + "/" + item.name);
      st.st_mode = item.isDirectory ? S_IFDIR : S_IFREG;
    }
    // 0 means no number is known, as for ".." and names not looked up yet. It must not go out as
    // it is, because programs may take an item with inode 0 for a deleted one.
    if (st.st_ino == 0) st.st_ino = static_cast<ino_t>(-1);
    const size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st,
                                            static_cast<off_t>(index + 1));
    // fuse_add_direntry returns the space an item needs and writes nothing when it does not fit.
    // That item is left for the next call, which starts at its index.
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void OVFSHandlers::ReleaseDir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

// The requested mode is ignored, since folders have fixed modes. The folder is made first and gets
// its attributes in a second call, so a failure between the two leaves a folder without them, and
// the program is told of an error.
void OVFSHandlers::MkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t /*mode*/) {
  OVFS* drive = Drive(req);
  std::string path;
  if (!ChildPathForCaller(req, drive, parent, name, W_OK | X_OK, &path)) return;
  try {
    std::unique_ptr<DirectoryEntry> existing(GetEntry(drive, path));
    // A new file that is still open may not be listed by the disk yet, but it holds the name all
    // the same.
    if (existing != nullptr || drive->GetFileCache()->IsOpen(path.c_str())) {
      fuse_reply_err(req, EEXIST);
      return;
    }
    OrvaneNorm* disk = drive->GetDiskAPI();
    disk->CreateDirectoryW(path.c_str(), 0);
    disk->SetFileAttributesW(path.c_str(), NewAttributes(true, 0700), 0);
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    struct stat st;
    if (entry == nullptr) {
      // The disk made it; its listing may show it a moment later.
      std::memset(&st, 0, sizeof(st));
      st.st_mode = DirectoryMode(drive);
      st.st_nlink = 2;
      st.st_uid = drive->ownerUid_;
      st.st_gid = drive->ownerGid_;
      st.st_mtime = st.st_ctime = st.st_atime = GetCurrentUnixTime();
    } else {
      // The result needs no check: with an entry and a path that is not empty, StatPath returns 0.
      StatPath(drive, path, entry.get(), 0, &st);
    }
    ReplyEntry(req, drive, path, st);
  } catch (OVException& e) {
    ReportDiskError(e, "Unhandled exception in OVFS CreateFile()");
    // Only a bad name gets an errno of its own; every other disk failure becomes the "cannot make"
    // code.
    fuse_reply_err(req, e.GetCode() == xInvalidFilename ? EINVAL
                                                         : OVFSUtil::ErrnoFromWin32(OVFSUtil::kErrorCannotMake));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// The disk's delete comes before the cache, the unsent copies and the inode table are told. When
// it throws, that local state still describes the file, which is still there.
void OVFSHandlers::Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  OVFS* drive = Drive(req);
  std::string path;
  if (!ChildPathForCaller(req, drive, parent, name, W_OK | X_OK, &path)) return;
  OVFSCache* cache = drive->GetFileCache();
  try {
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    if (entry == nullptr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    if (entry->isDirectory) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    if (cache->IsOpen(entry->path)) {
      // A handle whose close the kernel has not delivered yet holds no
      // unsent data and may go; a file still being written may not, or its
      // upload at the last close would bring it back.
      OVFSFile* context = cache->OpenContext(entry->path, 0);
      const bool modified = context->IsModified();
      if (!modified) {
        // Nor may the close of a file created empty bring it back.
        context->DropPendingCreate();
        try {
          drive->GetDiskAPI()->Delete(entry->path, 0, nullptr);
        } catch (...) {
          // The reference from OpenContext has to go on this path too, or the file would count as
          // open from then on.
          cache->ReleaseFile(context);
          throw;
        }
      }
      cache->ReleaseFile(context);
      if (modified) {
        // Nothing was deleted: the copy, its pending create and the stored file are as they were.
        fuse_reply_err(req, EACCES);
        return;
      }
    } else {
      drive->GetDiskAPI()->Delete(entry->path, 0, nullptr);
    }
    cache->ForgetPath(entry->path);
    drive->ForgetUnsent(entry->path, false);
    drive->inodes_.Detach(path);
    fuse_reply_err(req, 0);
  } catch (OVException& e) {
    ReportDiskError(e, "Could not delete the file");
    // Apart from an unknown key, every failure of the lookup or the delete is answered as a
    // missing file; the report above holds the real cause.
    fuse_reply_err(req, e.GetCode() == xUnknownEncryptionKey ? EACCES : ENOENT);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void OVFSHandlers::RmDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  OVFS* drive = Drive(req);
  std::string path;
  if (!ChildPathForCaller(req, drive, parent, name, W_OK | X_OK, &path)) return;
  try {
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    if (entry == nullptr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    if (!entry->isDirectory) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    bool found = false;
    std::unique_ptr<DirectoryList> listing(drive->GetDiskAPI()->GetDirectoryListing(entry->path, &found));
    // No listing at all counts as empty. The check has to come before the delete, as rmdir may
    // remove only an empty folder.
    if (listing != nullptr && listing->GetFirst() != nullptr) {
      fuse_reply_err(req, ENOTEMPTY);
      return;
    }
    drive->GetDiskAPI()->Delete(entry->path, 0, nullptr);
    drive->GetFileCache()->ForgetPath(entry->path);
    drive->ForgetUnsent(entry->path, true);
    drive->inodes_.Detach(path);
    fuse_reply_err(req, 0);
  } catch (OVException& e) {
    ReportDiskError(e, "Could not delete the file");
    fuse_reply_err(req, e.GetCode() == xUnknownEncryptionKey ? EACCES : ENOENT);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// Checks both names, then moves on the disk, then corrects the attributes, and only then lets the
// cache, the unsent copies and the inode table follow. A move that throws therefore leaves all
// local state on the old name.
void OVFSHandlers::Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                          const char* newName, unsigned int flags) {
  OVFS* drive = Drive(req);
  // Swapping two names has no counterpart on the disk.
  if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  std::string from;
  std::string to;
  int error = ChildPath(drive, parent, name, &from);
  if (error == 0) error = ChildPath(drive, newParent, newName, &to);
  // One check serves both parents, because every folder has the same mode.
  if (error == 0) error = CheckCaller(req, drive, DirectoryMode(drive), W_OK | X_OK);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  if (from == to) {
    fuse_reply_err(req, 0);
    return;
  }
  OVFSCache* cache = drive->GetFileCache();
  OrvaneNorm* disk = drive->GetDiskAPI();
  try {
    std::unique_ptr<DirectoryEntry> source(GetEntry(drive, from));
    if (source == nullptr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    // A folder cannot move below itself.
    if (source->isDirectory && to.compare(0, from.size() + 1, from + "/") == 0) {
      // The slash in the comparison keeps siblings out: from "/a", the target "/a/b" starts with
      // "/a/" and is refused, while "/ab" does not and may go on.
      fuse_reply_err(req, EINVAL);
      return;
    }
    std::unique_ptr<DirectoryEntry> target(GetEntry(drive, to));
    if (target != nullptr) {
      // Comes before the other target checks, because with this flag any existing target is
      // refused, an empty folder included.
      if ((flags & RENAME_NOREPLACE) != 0) {
        fuse_reply_err(req, EEXIST);
        return;
      }
      if (source->isDirectory && !target->isDirectory) {
        fuse_reply_err(req, ENOTDIR);
        return;
      }
      if (!source->isDirectory && target->isDirectory) {
        fuse_reply_err(req, EISDIR);
        return;
      }
      if (target->isDirectory) {
        bool found = false;
        std::unique_ptr<DirectoryList> listing(disk->GetDirectoryListing(target->path, &found));
        if (listing != nullptr && listing->GetFirst() != nullptr) {
          fuse_reply_err(req, ENOTEMPTY);
          return;
        }
        // An empty folder is replaced, as rename(2) does; the disk would
        // merge into it otherwise.
        disk->Delete(target->path, 0, nullptr);
      }
    }
    if (cache->IsOpen(to.c_str())) {
      // An open target has a context that uploads to this path at its last close, which would
      // write over the file just moved there.
      fuse_reply_err(req, EACCES);
      return;
    }
    disk->CopyMovePath(source->path, to.c_str(), true, true, false, 0);
    // A move on the store copies the object as stored; times and modes set
    // since (rsync sets them on its temporary file just before the rename)
    // must follow the file to its new name.
    if (source->attributes.Len() > 0) {
      // Read again, since the source's entry cannot tell which attributes arrived with the move.
      // When the new name is not listed yet, the correction is skipped.
      std::unique_ptr<DirectoryEntry> moved(GetEntry(drive, to));
      if (moved != nullptr && (moved->attributes.Len() != source->attributes.Len() ||
                               std::memcmp(static_cast<const char*>(moved->attributes),
                                           static_cast<const char*>(source->attributes),
                                           static_cast<size_t>(source->attributes.Len())) != 0)) {
        // Written only when length or bytes differ, which saves a remote call for the usual move.
        // The same pairs in another order count as different and cost one extra write.
        disk->SetFileAttributesW(moved->path, source->attributes, 0);
      }
    }
    // From here on a context open under the old name uploads to the new one, and the kernel's
    // inode leads to the new path.
    cache->RenameFile(source->path, to.c_str());
    drive->MoveUnsent(source->path, to);
    drive->inodes_.Rename(from, to);
    fuse_reply_err(req, 0);
  } catch (OVException& e) {
    ReportDiskError(e, "Could not rename or move a file");
    int code;
    switch (e.GetCode()) {
      case xFileNotFound:
        code = ENOENT;
        break;
      case xFileExists:
        code = EEXIST;
        break;
      default:
        // Every other disk error ends as EACCES, whatever its cause; the report above keeps the
        // detail.
        code = EACCES;
        break;
    }
    fuse_reply_err(req, code);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void OVFSHandlers::StatFs(fuse_req_t req, fuse_ino_t /*ino*/) {
  // A constant: no remote call is made for the volume's size.
  struct statvfs st;
  std::memset(&st, 0, sizeof(st));
  st.f_bsize = kBlockSize;
  st.f_frsize = kBlockSize;
  st.f_blocks = static_cast<fsblkcnt_t>(OVFS::kVolumeSize / kBlockSize);
  // Free space equals the whole volume however much is stored, so a program that checks for room
  // before it writes is not turned away.
  st.f_bfree = st.f_blocks;
  st.f_bavail = st.f_blocks;
  // Also a fixed figure, 16777216, with every one of them reported free.
  st.f_files = 1u << 24;
  st.f_ffree = st.f_files;
  st.f_favail = st.f_files;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// The drive's handlers of file contents: files are made, opened, read,
// written and closed through the local copies of OVFSCache.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/OrvaneNorm.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/ovfs/OVFSHandlers.h"
#include "drive/ovfs/OVFSUtil.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

namespace {

// The Windows attribute of a file kept encrypted by its operating system:
// such a file cannot be served as plain data.
constexpr unsigned kAttributeEncrypted = 0x4000;

OVFSFile* ContextOf(fuse_file_info* fi) { return reinterpret_cast<OVFSFile*>(fi->fh); }

}  // namespace

int OVFSHandlers::PrepareLocalCopy(OVFS* drive, OVFSFile* context, bool newFile) {
  bool downloaded = false;
  const int error = drive->GetFileCache()->CacheFileIfNeeded(context, newFile, &downloaded);
  // A "Compatible" disk may be changed by other programs behind the drive's
  // back: a fresh download tells the kernel to drop what it kept.
  if (error == 0 && downloaded && drive->GetDiskFormat() == 0) {
    drive->NotifyDirectoryChange(context->GetRemotePath(), OVFS::kActionAdded);
  }
  return error;
}

void OVFSHandlers::Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  std::string path;
  int error = ChildPath(drive, parent, name, &path);
  if (error == 0) error = CheckCaller(req, drive, DirectoryMode(drive), W_OK | X_OK);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  OVFSCache* cache = drive->GetFileCache();
  OVFSFile* context = nullptr;
  try {
    std::unique_ptr<DirectoryEntry> existing(GetEntry(drive, path));
    if (existing != nullptr || cache->IsOpen(path.c_str())) {
      fuse_reply_err(req, EEXIST);
      return;
    }
    context = cache->OpenContext(path.c_str(), 0);
    error = PrepareLocalCopy(drive, context, true);
    if (error == 0) {
      // The new file is on the disk, empty and with its attributes, before
      // the create returns.
      context->SetPendingAttributes(NewAttributes(false, mode));
      error = context->Flush(drive->GetDiskAPI());
    }
    if (error != 0) {
      cache->ReleaseFile(context);
      fuse_reply_err(req, error);
      return;
    }
    struct stat st;
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    StatPath(drive, path, entry.get(), 0, &st);
    fuse_entry_param e;
    std::memset(&e, 0, sizeof(e));
    e.ino = drive->inodes_.Lookup(path);
    e.attr = st;
    e.attr.st_ino = e.ino;
    e.attr_timeout = Timeout(drive);
    e.entry_timeout = Timeout(drive);
    fi->fh = reinterpret_cast<uint64_t>(context);
    if (fuse_reply_create(req, &e, fi) != 0) {
      drive->inodes_.Forget(e.ino, 1);
      cache->ReleaseFile(context);
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Unhandled exception in OVFS CreateFile()");
    if (context != nullptr) cache->ReleaseFile(context);
    fuse_reply_err(req, e.GetCode() == xInvalidFilename ? EINVAL
                                                         : OVFSUtil::ErrnoFromWin32(OVFSUtil::kErrorCannotMake));
  } catch (...) {
    if (context != nullptr) cache->ReleaseFile(context);
    fuse_reply_err(req, EIO);
  }
}

void OVFSHandlers::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  std::string path;
  if (int error = PathOf(drive, ino, &path)) {
    fuse_reply_err(req, error);
    return;
  }
  OVFSCache* cache = drive->GetFileCache();
  try {
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    CStr remotePath = entry != nullptr ? CStr(entry->path) : CStr(path.c_str());
    struct stat st;
    if (int error = StatPath(drive, path, entry.get(), ino, &st)) {
      fuse_reply_err(req, error);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    if (entry != nullptr && (entry->GetWindowsAttributes(0) & kAttributeEncrypted) != 0) {
      try {
        OV_THROW_FORMAT(xEncryptedFilesNotSupported, "Encrypted file: %s", entry->path);
      } catch (OVException& e) {
        OV_REPORT_ERROR(3, 2, &e,
                        "Open File: Encrypted files are not supported by the native file system driver. To access "
                        "%s you will need to disable the native driver in your network drive settings.",
                        entry->GetFileName());
      }
      fuse_reply_err(req, EACCES);
      return;
    }
    const int access = fi->flags & O_ACCMODE;
    int want = 0;
    if (access == O_RDONLY || access == O_RDWR) want |= R_OK;
    if (access == O_WRONLY || access == O_RDWR || (fi->flags & O_TRUNC) != 0) want |= W_OK;
    if (int error = CheckCaller(req, drive, st.st_mode, want)) {
      fuse_reply_err(req, error);
      return;
    }
    // Nothing moves at open: the data comes when it is first needed.
    OVFSFile* context = cache->OpenContext(remotePath, 0);
    if ((fi->flags & O_TRUNC) != 0 && (want & W_OK) != 0) {
      int error = PrepareLocalCopy(drive, context, true);
      if (error == 0) error = context->SetFileSize(0);
      if (error != 0) {
        cache->ReleaseFile(context);
        fuse_reply_err(req, error);
        return;
      }
    }
    fi->fh = reinterpret_cast<uint64_t>(context);
    if (fuse_reply_open(req, fi) != 0) cache->ReleaseFile(context);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Could not get directory entry");
    fuse_reply_err(req, OVFSUtil::ErrnoForDiskError(e));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void OVFSHandlers::Read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  OVFSFile* context = ContextOf(fi);
  if (context == nullptr) {
    fuse_reply_err(req, OVFSUtil::ErrnoFromWin32(OVFSUtil::kErrorNotSupported));
    return;
  }
  int error = PrepareLocalCopy(drive, context, false);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  std::vector<char> buffer(size);
  uint32 done = 0;
  error = context->Read(buffer.data(), static_cast<uint32>(size), &done, offset);
  if (error != 0) {
    OV_DEBUG_PRINT(3, "Could not read the cached file for %s. Windows returned %d",
                   static_cast<const char*>(context->GetRemotePath()), error);
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_buf(req, buffer.data(), done);
}

void OVFSHandlers::Write(fuse_req_t req, fuse_ino_t /*ino*/, const char* buffer, size_t size, off_t offset,
                         fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  OVFSFile* context = ContextOf(fi);
  if (context == nullptr) {
    fuse_reply_err(req, OVFSUtil::ErrnoFromWin32(OVFSUtil::kErrorNotSupported));
    return;
  }
  // The whole remote file is local before the first write lands in it.
  int error = PrepareLocalCopy(drive, context, false);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  uint32 done = 0;
  error = context->Write(buffer, static_cast<uint32>(size), &done, offset);
  if (error != 0) {
    OV_DEBUG_PRINT(2, "Could not write to the cached file for %s", static_cast<const char*>(context->GetRemotePath()));
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_write(req, done);
}

void OVFSHandlers::Flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  OVFSFile* context = ContextOf(fi);
  if (context == nullptr) {
    fuse_reply_err(req, 0);
    return;
  }
  // close(2) waits for this answer: a failed upload of the last handle
  // reaches the program that wrote, and the copy stays unsent.
  const int error = Drive(req)->GetFileCache()->FlushFile(context);
  if (error != 0) {
    OV_DEBUG_PRINT(2, "OVFS: upload of %s failed at close (%d)", static_cast<const char*>(context->GetRemotePath()),
                   error);
  }
  fuse_reply_err(req, error);
}

void OVFSHandlers::Release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  OVFSFile* context = ContextOf(fi);
  if (context != nullptr) {
    // No program waits for this answer; a copy it could not upload stays
    // unsent and the cache tries again.
    const int error = Drive(req)->GetFileCache()->ReleaseFile(context);
    if (error != 0) OV_DEBUG_PRINT(3, "OVFS: release left an unsent copy (%d)", error);
  }
  fuse_reply_err(req, 0);
}

void OVFSHandlers::FSync(fuse_req_t req, fuse_ino_t /*ino*/, int datasync, fuse_file_info* fi) {
  // The local copy holds the data and the cache's journal lists it as
  // unsent until its upload at the last close: a database that syncs after
  // every transaction costs no upload per transaction, only a sync of the
  // local copy.
  OVFSFile* context = ContextOf(fi);
  int error = 0;
  const CStr local = context != nullptr ? context->GetLocalPath() : CStr();
  if (local.Len() > 0) {
    const int fd = open(local, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if ((datasync != 0 ? fdatasync(fd) : fsync(fd)) != 0) error = errno;
      close(fd);
    }
  }
  fuse_reply_err(req, error);
}

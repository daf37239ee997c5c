// The drive's handlers of file contents: files are made, opened, read,
// written and closed through the local copies of OVFSCache.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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

OVFSHandle* HandleOf(fuse_file_info* fi) { return reinterpret_cast<OVFSHandle*>(fi->fh); }
OVFSFile* ContextOf(fuse_file_info* fi) { return fi->fh != 0 ? HandleOf(fi)->context : nullptr; }

}  // namespace

pid_t OVFSHandlers::CallerProcess(fuse_req_t req) {
  // The kernel names the calling thread; its thread group is the process.
  const pid_t thread = fuse_req_ctx(req)->pid;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(thread));
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "Tgid:") == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  }
  return thread;
}

void OVFSHandlers::AttachHandle(fuse_req_t req, OVFS* drive, OVFSFile* context, fuse_file_info* fi,
                                bool writable) {
  auto handle = std::make_unique<OVFSHandle>();
  handle->context = context;
  handle->writable = writable;
  handle->opener = CallerProcess(req);
  drive->AddHandle(context, handle.get());
  fi->fh = reinterpret_cast<uint64_t>(handle.release());
}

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
  if (!ChildPathForCaller(req, drive, parent, name, W_OK | X_OK, &path)) return;
  OVFSCache* cache = drive->GetFileCache();
  OVFSFile* context = nullptr;
  try {
    std::unique_ptr<DirectoryEntry> existing(GetEntry(drive, path));
    if (existing != nullptr || cache->IsOpen(path.c_str())) {
      // Another program made the name since the kernel looked: without
      // O_EXCL, open(O_CREAT) opens what is there.
      if ((fi->flags & O_EXCL) != 0 || (existing != nullptr && existing->isDirectory)) {
        fuse_reply_err(req, (fi->flags & O_EXCL) != 0 ? EEXIST : EISDIR);
        return;
      }
      OpenExisting(req, drive, path, existing.get(), fi);
      return;
    }
    context = cache->OpenContext(path.c_str(), 0);
    int error = PrepareLocalCopy(drive, context, true);
    if (error == 0) {
      // The new file is on the disk (or in its queue), empty and with its
      // attributes, before the create returns: listings show it at once.
      context->SetPendingAttributes(NewAttributes(false, mode));
      error = context->CreateEmpty(drive->GetDiskAPI());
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
    AttachHandle(req, drive, context, fi, true);
    OV_DEBUG_PRINT(5, "OVFS Callback: Created file \"%s\": %p", path.c_str(), static_cast<void*>(context));
    if (fuse_reply_create(req, &e, fi) != 0) {
      drive->inodes_.Forget(e.ino, 1);
      drive->DropHandle(context);
      drive->ForgetHandle(HandleOf(fi));
      delete HandleOf(fi);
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
  try {
    std::unique_ptr<DirectoryEntry> entry(GetEntry(drive, path));
    OpenExisting(req, drive, path, entry.get(), fi);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Could not get directory entry");
    fuse_reply_err(req, OVFSUtil::ErrnoForDiskError(e));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void OVFSHandlers::OpenExisting(fuse_req_t req, OVFS* drive, const std::string& path, const DirectoryEntry* entry,
                                fuse_file_info* fi) {
  OVFSCache* cache = drive->GetFileCache();
  const CStr remotePath = entry != nullptr ? CStr(entry->path) : CStr(path.c_str());
  struct stat st;
  const fuse_ino_t ino = drive->inodes_.Find(path);
  if (int error = StatPath(drive, path, entry, ino, &st)) {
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
  OV_DEBUG_PRINT(5, "OVFS Callback End: OpenFile(\"%s\", 0x%08X): %p (%d open)", static_cast<const char*>(remotePath),
                 static_cast<unsigned>(fi->flags), static_cast<void*>(context), context->GetOpenCount());
  if ((fi->flags & O_TRUNC) != 0 && (want & W_OK) != 0) {
    int error = PrepareLocalCopy(drive, context, true);
    if (error == 0) error = context->SetFileSize(0);
    if (error != 0) {
      cache->ReleaseFile(context);
      fuse_reply_err(req, error);
      return;
    }
  }
  AttachHandle(req, drive, context, fi, (want & W_OK) != 0);
  int replied;
  if (fi->flags & O_CREAT) {
    // The answer to a create names the entry as well.
    fuse_entry_param e;
    std::memset(&e, 0, sizeof(e));
    e.ino = drive->inodes_.Lookup(path);
    e.attr = st;
    e.attr.st_ino = e.ino;
    e.attr_timeout = Timeout(drive);
    e.entry_timeout = Timeout(drive);
    replied = fuse_reply_create(req, &e, fi);
    if (replied != 0) drive->inodes_.Forget(e.ino, 1);
  } else {
    replied = fuse_reply_open(req, fi);
  }
  if (replied != 0) {
    drive->DropHandle(context);
    drive->ForgetHandle(HandleOf(fi));
    delete HandleOf(fi);
    cache->ReleaseFile(context);
  }
}

OVFSFile* OVFSHandlers::LocalCopyOfHandle(fuse_req_t req, OVFS* drive, fuse_file_info* fi) {
  OVFSFile* context = ContextOf(fi);
  if (context == nullptr) {
    fuse_reply_err(req, OVFSUtil::ErrnoFromWin32(OVFSUtil::kErrorNotSupported));
    return nullptr;
  }
  // The first read or write starts the download of the whole remote file;
  // a read then waits only for its own bytes, a write for the whole file.
  if (int error = PrepareLocalCopy(drive, context, false)) {
    fuse_reply_err(req, error);
    return nullptr;
  }
  return context;
}

void OVFSHandlers::Read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset, fuse_file_info* fi) {
  OVFS* drive = Drive(req);
  OVFSFile* context = LocalCopyOfHandle(req, drive, fi);
  if (context == nullptr) return;
  std::vector<char> buffer(size);
  uint32 done = 0;
  const int error = context->Read(buffer.data(), static_cast<uint32>(size), &done, offset);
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
  OVFSFile* context = LocalCopyOfHandle(req, drive, fi);
  if (context == nullptr) return;
  uint32 done = 0;
  const int error = context->Write(buffer, static_cast<uint32>(size), &done, offset);
  if (error != 0) {
    OV_DEBUG_PRINT(2, "Could not write to the cached file for %s", static_cast<const char*>(context->GetRemotePath()));
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_write(req, done);
}

void OVFSHandlers::Flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  OVFSHandle* handle = fi->fh != 0 ? HandleOf(fi) : nullptr;
  if (handle == nullptr) {
    fuse_reply_err(req, 0);
    return;
  }
  OVFS* drive = Drive(req);
  OVFSFile* context = handle->context;
  // Every close(2) of a descriptor of the handle comes here, also a forked
  // child's close of what it inherited; only the opener's closes count.
  bool last = false;
  if (CallerProcess(req) == handle->opener) {
    if (!handle->closedByOpener) {
      handle->closedByOpener = true;
      last = drive->DropHandle(context) == 0;
    } else {
      last = drive->CountHandles(context) == 0;
    }
  }
  OV_DEBUG_PRINT(5, "OVFS Callback: Flush(\"%s\"): %p (%d open, last %d)", static_cast<const char*>(context->GetRemotePath()),
                 static_cast<void*>(context), context->GetOpenCount(), last ? 1 : 0);
  // close(2) waits for this answer: a failed upload of the last handle
  // reaches the program that wrote, and the copy stays unsent.
  const int error = last && handle->writable ? context->Commit(drive->GetDiskAPI()) : 0;
  const std::string path = static_cast<const char*>(context->GetRemotePath());
  // A copy a write failed on is not sent at all: nothing of it is unsent.
  if (error != 0 && context->GetWriteError() == 0) {
    drive->NoteUnsent(path, context->GetLocalSize());
    OV_DEBUG_PRINT(2, "OVFS: upload of %s failed at close (%d)", path.c_str(), error);
  } else if (last) {
    drive->ForgetUnsent(path, false);
  }
  fuse_reply_err(req, error);
}

void OVFSHandlers::Release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  std::unique_ptr<OVFSHandle> handle(fi->fh != 0 ? HandleOf(fi) : nullptr);
  if (handle != nullptr) {
    OVFS* drive = Drive(req);
    OVFSFile* context = handle->context;
    drive->ForgetHandle(handle.get());
    if (!handle->closedByOpener) drive->DropHandle(context);
    const std::string path = static_cast<const char*>(context->GetRemotePath());
    const int64 size = context->GetLocalSize();
    OV_DEBUG_PRINT(5, "OVFS Callback: CloseFile(\"%s\"): %p (%d open)", path.c_str(), static_cast<void*>(context),
                   context->GetOpenCount());
    // No program waits for this answer; a copy it could not upload stays
    // unsent and the cache tries again.
    const int error = drive->GetFileCache()->ReleaseFile(context);
    if (error != 0) {
      drive->NoteUnsent(path, size);
      OV_DEBUG_PRINT(3, "OVFS: release left an unsent copy (%d)", error);
    }
  }
  fuse_reply_err(req, 0);
}

void OVFSHandlers::FSync(fuse_req_t req, fuse_ino_t /*ino*/, int datasync, fuse_file_info* fi) {
  // The local copy holds the data and the cache's journal lists it as
  // unsent until its upload at the last close: a database that syncs after
  // every transaction costs no upload per transaction, only a sync of the
  // local copy. What the file handed the disk before (its create, an
  // earlier close) is made to last as well: the offline queue flushes
  // what it accepted.
  OVFSFile* context = ContextOf(fi);
  OVFS* drive = Drive(req);
  int error = 0;
  // A new file that nothing was written to exists only as the queue's
  // empty file, which waits for the close to become durable: the sync
  // asks for that now.
  if (context != nullptr && context->IsCreatePending() && !context->IsModified()) {
    error = context->Commit(drive->GetDiskAPI());
    if (error != 0) {
      fuse_reply_err(req, error);
      return;
    }
  }
  try {
    drive->GetDiskAPI()->SyncAcceptedWrites();
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Could not flush the queued files");
    fuse_reply_err(req, EIO);
    return;
  }
  const CStr local = context != nullptr ? context->GetLocalPath() : CStr();
  if (local.Len() > 0) {
    const int fd = open(local, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if ((datasync != 0 ? fdatasync(fd) : fsync(fd)) != 0) error = errno;
      close(fd);
    }
    // The journal is flushed only now that the data it points to is: the
    // copy is then sure to be found after a power cut. Its close hands the
    // copy on to the queue only once the queue has it on the disk too.
    if (error == 0 && !drive->GetFileCache()->SyncUnsentJournal()) error = errno != 0 ? errno : EIO;
    if (error == 0 && context->IsModified()) context->NoteSynced();
  }
  fuse_reply_err(req, error);
}

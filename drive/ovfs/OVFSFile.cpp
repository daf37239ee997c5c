#include "drive/ovfs/OVFSFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "disk/DirectoryEntry.h"
#include "disk/OrvaneAPI.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/ovfs/OVFSUtil.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"

struct OVFSFile::Download {
  std::mutex lock;
  std::condition_variable changed;
  // Bytes from the start of the file that are in the copy.
  int64 available = 0;
  // The remote size as listed when the download started (-1 unknown).
  int64 expectedSize = -1;
  bool finished = false;
  // 0 once finished well (the store's digest matched); else the errno the
  // reads that wait get.
  int error = 0;
  // The data of an attempt did not match the store's digest.
  bool damaged = false;
  // Set to end the download early (the copy is no longer wanted).
  bool cancelled = false;
  // The download's own descriptor of the copy: the context may close its
  // own at any time.
  FileHandle handle = INVALID_FILE_HANDLE;
  std::thread thread;

  ~Download() {
    // The context joins the thread before it lets go; only the thread itself
    // may be the last holder, on its way out.
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    if (handle != INVALID_FILE_HANDLE) close(handle);
  }
};

namespace {

// What one download attempt hands the disk's data callback.
struct DownloadAttempt {
  OVFSFile::Download* download;
  int64 written = 0;
};

}  // namespace

// The download's data callback: each piece goes to the copy at its place,
// then the waiting reads learn how far the copy reaches. A retried attempt
// writes over what the first one wrote from the start again; the copy never
// reaches less far than before, unless the first attempt's data turned out
// not to match the store's digest (RunDownload).
static void OnDownloadData(const char* data, int length, const NetworkReadContext* /*readContext*/, void* context) {
  DownloadAttempt* attempt = static_cast<DownloadAttempt*>(context);
  OVFSFile::Download* download = attempt->download;
  {
    std::lock_guard<std::mutex> hold(download->lock);
    if (download->cancelled) OV_THROW(xOperationAborted, "The download is no longer wanted");
  }
  int64 done = 0;
  while (done < length) {
    const ssize_t n = pwrite(download->handle, data + done, static_cast<size_t>(length - done),
                             static_cast<off_t>(attempt->written + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) OV_THROW_FORMAT(xFileWriteFailed, "File write failed: %d", n < 0 ? errno : ENOSPC);
    done += n;
  }
  attempt->written += length;
  std::lock_guard<std::mutex> hold(download->lock);
  if (attempt->written > download->available) {
    download->available = attempt->written;
    download->changed.notify_all();
  }
}

static void RunDownload(std::shared_ptr<OVFSFile::Download> download, OrvaneAPI* disk, CStr path) {
  int error = 0;
  // An attempt whose data did not match the digest the store keeps for the
  // object (the storage request checks every whole read against the ETag).
  bool damaged = false;
  for (int attempt = 0;; ++attempt) {
    DownloadAttempt state{download.get(), 0};
    try {
      // The copy is the cache: the disk need not keep another one.
      disk->ReadFile(path, OnDownloadData, &state, false, true, 0);
      // A file shorter than an earlier attempt's data ends where this
      // attempt ended.
      if (ftruncate(download->handle, static_cast<off_t>(state.written)) != 0) {
        OV_THROW_FORMAT(xFileWriteFailed, "File write failed: %d", errno);
      }
      break;
    } catch (OVException& e) {
      bool cancelled;
      {
        std::lock_guard<std::mutex> hold(download->lock);
        cancelled = download->cancelled;
      }
      const bool mismatch = !cancelled && e.FindCode(xContentVerificationFailed) != nullptr;
      if (mismatch) {
        // Reported on its own: a retry that succeeds (from another copy in
        // the store) or that fails otherwise would hide it.
        damaged = true;
        {
          // What this attempt wrote is known to be bad: further reads wait
          // for the bytes of the retry instead.
          std::lock_guard<std::mutex> hold(download->lock);
          download->available = 0;
        }
        OV_ADD_CONTEXT(e);
        OV_REPORT_ERROR(2, 2, &e, "Downloaded data of %s does not match its digest", static_cast<const char*>(path));
      }
      if (attempt == 0 && !cancelled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!cancelled && !mismatch) {
        OV_ADD_CONTEXT(e);
        OV_REPORT_ERROR(2, 2, &e, "Could not read remote file");
      }
      error = OVFSUtil::ErrnoForDownloadError(e);
      // ENOENT is what the file being gone gives; a read that finds no data
      // where the file was is an input/output error to the program. So is
      // data that came damaged: a store that noticed the damage as well may
      // have taken the object out of service, which the retry then finds
      // missing, but the file is there and only its data is bad.
      if (error == 0 || (damaged && !cancelled)) error = EIO;
      break;
    } catch (...) {
      error = EIO;
      break;
    }
  }
  std::lock_guard<std::mutex> hold(download->lock);
  download->finished = true;
  download->error = error;
  download->damaged = damaged && error != 0;
  download->changed.notify_all();
}

OVFSFile::OVFSFile() = default;

OVFSFile::~OVFSFile() { CloseLocalFile(); }

void OVFSFile::StartDownload(OrvaneAPI* disk, const char* localPath, FileHandle handle, int64 expectedSize) {
  TAutoLock hold(this);
  auto download = std::make_shared<Download>();
  download->expectedSize = expectedSize;
  download->handle = dup(handle);
  SetLocalFile(localPath, handle, false);
  if (download->handle == INVALID_FILE_HANDLE) {
    download->finished = true;
    download->error = errno != 0 ? errno : EIO;
  } else {
    download->thread = std::thread(RunDownload, download, disk, remotePath_);
  }
  download_ = std::move(download);
}

int OVFSFile::AwaitBytes(int64 end) {
  std::shared_ptr<Download> download;
  {
    TAutoLock hold(this);
    download = download_;
  }
  if (download == nullptr) return 0;
  int error;
  bool damaged;
  {
    std::unique_lock<std::mutex> wait(download->lock);
    download->changed.wait(wait, [&] { return download->finished || (end >= 0 && download->available >= end); });
    if (!download->finished || download->error == 0) return 0;
    error = download->error;
    damaged = download->damaged;
  }
  if (damaged) damaged_.store(true);
  // The copy of a failed download cannot be trusted with any of its bytes:
  // it goes, and the next read of the file downloads it again.
  TAutoLock hold(this);
  if (download_ == download) {
    if (download->thread.joinable()) download->thread.join();
    download_.reset();
    if (handle_ != INVALID_FILE_HANDLE) close(handle_);
    handle_ = INVALID_FILE_HANDLE;
    if (hasLocalCopy_ && localPath_.Len() > 0) unlink(localPath_);
    hasLocalCopy_ = false;
    localPath_ = "";
  }
  return error;
}

void OVFSFile::StopDownload() {
  std::shared_ptr<Download> download;
  {
    TAutoLock hold(this);
    download = download_;
  }
  if (download == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(download->lock);
    download->cancelled = true;
  }
  if (download->thread.joinable() && download->thread.get_id() != std::this_thread::get_id()) {
    download->thread.join();
  }
}

bool OVFSFile::DropIncompleteCopy() {
  StopDownload();
  TAutoLock hold(this);
  if (download_ == nullptr) return false;
  bool complete;
  {
    std::lock_guard<std::mutex> d(download_->lock);
    // Cancelled after its last byte was checked, it is complete all the same.
    complete = download_->finished && download_->error == 0;
  }
  download_.reset();
  if (complete) return false;
  if (handle_ != INVALID_FILE_HANDLE) close(handle_);
  handle_ = INVALID_FILE_HANDLE;
  if (hasLocalCopy_ && localPath_.Len() > 0) unlink(localPath_);
  hasLocalCopy_ = false;
  localPath_ = "";
  return true;
}

void OVFSFile::Init(FileHandle handle, const char* localPath, const char* remotePath, uint32 shareMode) {
  TAutoLock hold(this);
  lastWriteTime_ = 0;
  lastFlushTime_ = 0;
  closeTime_ = 0;
  modified_ = false;
  journaled_ = false;
  attributesSent_ = false;
  createPending_ = false;
  synced_ = false;
  openCount_.store(1);
  damaged_.store(false);
  writeError_ = 0;
  handle_ = handle;
  localPath_ = localPath != nullptr ? localPath : "";
  remotePath_ = remotePath != nullptr ? remotePath : "";
  hasLocalCopy_ = handle != INVALID_FILE_HANDLE;
  deleteWhenFreed_ = true;
  closed_ = false;
  shareMode_ = shareMode;
  sizeAtClose_ = -1;
  remoteTime_ = 0;
  pendingAttributes_ = "";
}

void OVFSFile::SetLocalFile(const char* localPath, FileHandle handle, bool modified) {
  TAutoLock hold(this);
  localPath_ = localPath;
  handle_ = handle;
  hasLocalCopy_ = true;
  closed_ = false;
  modified_ = modified;
  if (modified) lastWriteTime_ = GetCurrentUnixTime();
}

int OVFSFile::Read(void* buffer, uint32 count, uint32* done, int64 position) {
  *done = 0;
  // Waited for without the context lock: other reads of bytes already here,
  // and the context's other work, go on meanwhile.
  if (int error = AwaitBytes(position + static_cast<int64>(count))) return error;
  TAutoLock hold(this);
  if (handle_ == INVALID_FILE_HANDLE) return EBADF;
  char* at = static_cast<char*>(buffer);
  while (*done < count) {
    const ssize_t n = pread(handle_, at + *done, count - *done, static_cast<off_t>(position + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *done += static_cast<uint32>(n);
  }
  return 0;
}

int OVFSFile::Write(const void* buffer, uint32 count, uint32* done, int64 position) {
  *done = 0;
  // Only a complete, checked copy is written to.
  if (int error = AwaitBytes(-1)) return error;
  TAutoLock hold(this);
  if (handle_ == INVALID_FILE_HANDLE) return EBADF;
  if (writeError_ != 0) return writeError_;
  const char* at = static_cast<const char*>(buffer);
  bool madeRoom = false;
  while (*done < count) {
    const ssize_t n = pwrite(handle_, at + *done, count - *done, static_cast<off_t>(position + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // The local copies of stored files are only a cache: they make way
      // before a write fails for space.
      if ((error == ENOSPC || error == EDQUOT) && !madeRoom && cache_ != nullptr) {
        madeRoom = true;
        if (cache_->MakeRoom(static_cast<int64>(count - *done))) continue;
      }
      FailWrite(error);
      return error;
    }
    *done += static_cast<uint32>(n);
  }
  SetModified(true);
  return 0;
}

void OVFSFile::SetModified(bool modified) {
  TAutoLock hold(this);
  modified_ = modified;
  if (modified) {
    lastWriteTime_ = GetCurrentUnixTime();
    NoteModified();
  } else {
    lastFlushTime_ = GetCurrentUnixTime();
  }
}

void OVFSFile::NoteModified() {
  if (!journaled_ && writeError_ == 0 && cache_ != nullptr) cache_->JournalUnsent(this);
}

void OVFSFile::FailWrite(int error) {
  // Part of the data may have landed, or none: the copy holds neither the
  // stored file nor what the program wrote. It is never sent (nor listed
  // as unsent, nor reused as the stored file's copy), so the store keeps
  // the file as it was.
  writeError_ = error;
  remoteTime_ = 0;
  if (journaled_ && cache_ != nullptr) cache_->JournalSent(this);
  OV_DEBUG_PRINT(2, "OVFS: a write to the copy of %s failed (%d); the file will not be sent",
                 static_cast<const char*>(remotePath_), error);
}

int OVFSFile::GetWriteError() {
  TAutoLock hold(this);
  return writeError_;
}

int64 OVFSFile::GetLocalSize() {
  TAutoLock hold(this);
  if (!hasLocalCopy_) return -1;
  if (download_ != nullptr) {
    std::lock_guard<std::mutex> d(download_->lock);
    // Until the copy is complete it is shorter than the file it stands for.
    if (!download_->finished && download_->expectedSize >= 0) return download_->expectedSize;
  }
  struct stat st;
  if (handle_ != INVALID_FILE_HANDLE) {
    if (fstat(handle_, &st) != 0) return -1;
  } else if (stat(localPath_, &st) != 0) {
    return -1;
  }
  return static_cast<int64>(st.st_size);
}

int OVFSFile::SetFileSize(int64 size) {
  if (int error = AwaitBytes(-1)) return error;
  TAutoLock hold(this);
  if (handle_ == INVALID_FILE_HANDLE) return EBADF;
  if (size < 0) return EINVAL;
  if (ftruncate(handle_, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    OV_DEBUG_PRINT(2, "OVFS File Context: SetFileSize() could not set end of file. Error %d\n", error);
    return error;
  }
  // Emptied, the copy is written afresh: a write that failed before no
  // longer stands in its way.
  if (size == 0) writeError_ = 0;
  SetModified(true);
  return 0;
}

int OVFSFile::Flush(OrvaneAPI* disk) {
  TAutoLock hold(this);
  if (!hasLocalCopy_) return EBADF;
  if (writeError_ != 0) return writeError_;
  // A copy taken back after a restart has no descriptor: read it by name.
  FileHandle source = handle_;
  bool opened = false;
  if (source == INVALID_FILE_HANDLE) {
    source = open(localPath_, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0) return errno;
    opened = true;
  }
  struct stat st;
  if (fstat(source, &st) != 0) {
    const int error = errno;
    OV_DEBUG_PRINT(2, "OVFS File Context: Flush() could not get file size. Error %d\n", error);
    if (opened) close(source);
    return error;
  }
  // The disk's queue copies the file on this computer first.
  if (cache_ != nullptr) cache_->MakeRoomForUpload(static_cast<int64>(st.st_size));
  OVFSUtil::OVFSOnReadFileDataTag tag;
  tag.handle = source;
  const CStr attributes = pendingAttributes_;
  int result = 0;
  try {
    disk->WriteFile(remotePath_, static_cast<int64>(st.st_size), OVFSUtil::OnReadFileDataWin32, &tag, true, false,
                    attributes.Len() > 0 ? &attributes : nullptr, nullptr, nullptr, 0, nullptr);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Could not commit file changes");
    result = tag.error != 0 ? tag.error : OVFSUtil::ErrnoForUploadError(e);
  }
  if (opened) close(source);
  if (result == 0 && synced_) {
    // The journal's flushed entry stands for the fsynced data until the
    // disk's own copy of the write lasts a power cut too.
    try {
      disk->SyncAcceptedWrites();
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      OV_REPORT_ERROR(2, 2, &e, "Could not flush the queued file");
      result = EIO;
    }
  }
  if (result != 0) {
    // The data stays here until the store takes it, a power cut included.
    modified_ = true;
    if (cache_ != nullptr) cache_->KeepUnsent(this);
    return result;
  }
  createPending_ = false;
  NoteStored(disk, static_cast<int64>(st.st_size));
  return 0;
}

void OVFSFile::NoteSynced() {
  TAutoLock hold(this);
  synced_ = true;
}

void OVFSFile::NoteStored(OrvaneAPI* disk, int64 size) {
  SetModified(false);
  synced_ = false;
  attributesSent_ = true;
  if (journaled_ && cache_ != nullptr) cache_->JournalSent(this);
  // The time the store gave the upload, from the disk's own listing; when it
  // cannot be had, the copy is not reused.
  remoteTime_ = 0;
  try {
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(remotePath_));
    if (entry != nullptr && entry->fileSize == size) remoteTime_ = entry->modifiedTime;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 1, &e, "Could not look up an uploaded file");
  }
}

int OVFSFile::CreateEmpty(OrvaneAPI* disk) {
  TAutoLock hold(this);
  if (!hasLocalCopy_) return EBADF;
  const CStr attributes = pendingAttributes_;
  bool stored = false;
  try {
    stored = disk->CreateEmptyFile(remotePath_, attributes.Len() > 0 ? &attributes : nullptr, 0);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Could not create the file");
    // The program is told the create failed: nothing of it may reach the
    // disk later.
    modified_ = false;
    return OVFSUtil::ErrnoForUploadError(e);
  }
  if (stored) {
    NoteStored(disk, 0);
  } else {
    // The close's write replaces the queued empty file; until then the
    // listing shows that one.
    SetModified(false);
    attributesSent_ = true;
    createPending_ = true;
  }
  return 0;
}

void OVFSFile::DropPendingCreate() {
  TAutoLock hold(this);
  createPending_ = false;
}

bool OVFSFile::IsCreatePending() {
  TAutoLock hold(this);
  return createPending_;
}

int OVFSFile::Commit(OrvaneAPI* disk) {
  TAutoLock hold(this);
  if (writeError_ != 0) return writeError_;
  if (modified_ || createPending_) return Flush(disk);
  if (pendingAttributes_.Len() > 0 && !attributesSent_) {
    try {
      disk->SetFileAttributesW(remotePath_, pendingAttributes_, 0);
      attributesSent_ = true;
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      OV_REPORT_ERROR(2, 2, &e, "Could not commit file attributes");
      return OVFSUtil::ErrnoForUploadError(e);
    }
  }
  return 0;
}

int OVFSFile::CommitAndClose(OrvaneAPI* disk) {
  TAutoLock hold(this);
  const int result = Commit(disk);
  closeTime_ = GetCurrentUnixTime();
  if (handle_ != INVALID_FILE_HANDLE) {
    sizeAtClose_ = GetLocalSize();
    close(handle_);
    handle_ = INVALID_FILE_HANDLE;
  }
  return result;
}

void OVFSFile::CloseLocalFile() {
  StopDownload();
  TAutoLock hold(this);
  download_.reset();
  if (closed_) return;
  if (handle_ != INVALID_FILE_HANDLE) {
    close(handle_);
    handle_ = INVALID_FILE_HANDLE;
  }
  if (hasLocalCopy_ && deleteWhenFreed_ && localPath_.Len() > 0) unlink(localPath_);
  hasLocalCopy_ = false;
  localPath_ = "";
  closed_ = true;
}

bool OVFSFile::IsCurrent(const DirectoryEntry& remote) {
  TAutoLock hold(this);
  return remote.modifiedTime > 0 && remote.modifiedTime == remoteTime_ && sizeAtClose_ == remote.fileSize;
}

void OVFSFile::SetRemoteTime(int64 time) {
  TAutoLock hold(this);
  remoteTime_ = time;
}

CStr OVFSFile::GetRemotePath() {
  TAutoLock hold(this);
  return remotePath_;
}

CStr OVFSFile::GetLocalPath() {
  TAutoLock hold(this);
  return localPath_;
}

bool OVFSFile::HasLocalCopy() {
  TAutoLock hold(this);
  return hasLocalCopy_;
}

bool OVFSFile::IsModified() {
  TAutoLock hold(this);
  return modified_;
}

CStr OVFSFile::GetPendingAttributes() {
  TAutoLock hold(this);
  return pendingAttributes_;
}

void OVFSFile::SetPendingAttributes(const CStr& pairs) {
  TAutoLock hold(this);
  pendingAttributes_ = pairs;
  attributesSent_ = false;
  // An unsent copy carries its attributes to the journal too.
  if (journaled_ && cache_ != nullptr) cache_->JournalUnsent(this);
}

int64 OVFSFile::GetLastWriteTime() {
  TAutoLock hold(this);
  return lastWriteTime_;
}

int64 OVFSFile::GetLastFlushTime() {
  TAutoLock hold(this);
  return lastFlushTime_;
}

int64 OVFSFile::GetCloseTime() {
  TAutoLock hold(this);
  return closeTime_;
}

int64 OVFSFile::GetSizeAtClose() {
  TAutoLock hold(this);
  return sizeAtClose_;
}

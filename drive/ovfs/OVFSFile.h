// OVFSFile: one open file of the mounted drive and its local copy.
//
// The first read, write or size change of an open file starts the download
// of the whole remote file into a local copy in the cache folder; the
// download runs on a thread of its own, and a read waits only until the
// bytes it asks for are in the copy (another read of the same file shares
// the same download). A write, a size change, a close that keeps the copy
// and the reuse of a closed copy wait for the whole download and its check
// against the store's digest: only a complete, checked copy is ever kept or
// written to. A download that fails (twice) or whose data does not match
// its digest fails the reads that wait for it with its errno (EIO for data
// that did not match, also when the retry then finds the object gone), and
// the copy is dropped, so that the next read downloads afresh; after data
// that did not match, only the next open does (DownloadFoundDamaged). Bytes
// that reads took before the last byte arrived were not checked yet. The
// copy is uploaded whole when the file's last handle is closed. Every
// handle of one path shares one context; OVFSCache makes, finds, counts and
// keeps the contexts (and the closed copies, which stay in it as contexts
// too).
//
// Failures are errno values, so that the FUSE handlers can answer with them:
// 0 is success. The Windows codes of the drive's kit map onto them as
// OVFSUtil::ErrnoFromWin32 gives (ERROR_ACCESS_DENIED EACCES,
// ERROR_NET_WRITE_FAULT EIO, ...).
//
// Ownership: OVFSCache owns every context; a handler keeps the pointer from
// OVFSCache::OpenContext until its OVFSCache::ReleaseFile.
// Thread rule: safe for concurrent use; the context lock (this object's
// TFastMutex base, recursive) serialises all work on the local copy, the
// download and the upload included. The open count changes atomically.
// Nothing here throws OVException (disk failures become errno values);
// std::bad_alloc may pass.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

class DirectoryEntry;
class OrvaneAPI;
class OVFSCache;

class OVFSFile : public TFastMutex {
 public:
  OVFSFile();
  // Closes the local copy's descriptor; deletes the copy when it is flagged
  // for deletion (CloseLocalFile).
  ~OVFSFile();

  OVFSFile(const OVFSFile&) = delete;
  OVFSFile& operator=(const OVFSFile&) = delete;

  // Starts the context afresh: times 0, not modified, open count 1, the
  // descriptor (INVALID_FILE_HANDLE for none) and local path, the remote
  // path, the share mode (recorded only: POSIX has none), the copy flagged
  // for deletion when freed, size at close -1, no pending attributes.
  void Init(FileHandle handle, const char* localPath, const char* remotePath, uint32 shareMode);

  // The context now has its local copy at localPath, open as handle (owned
  // from here on).
  void SetLocalFile(const char* localPath, FileHandle handle, bool modified);

  // One positioned read or write of the local copy (pread/pwrite). Returns 0
  // or the errno of the failing call; *done receives the bytes moved (fewer
  // than count from a read only at the end of the file). A write marks the
  // copy modified. EBADF without a local copy. A write that finds the volume
  // full has the cache make room (OVFSCache::MakeRoom) and tries once more;
  // a write that fails for good marks the copy failed (GetWriteError): it is
  // never uploaded, later writes, Flush and Commit answer with that errno,
  // and the last release drops the copy, so the stored file stays as it
  // was. Emptying the copy (SetFileSize(0)) clears the mark. While the copy is being
  // downloaded, a read first waits for its bytes and a write for the whole
  // download; a failed download gives its errno (EIO, ENOENT, EACCES).
  int Read(void* buffer, uint32 count, uint32* done, int64 position);
  int Write(const void* buffer, uint32 count, uint32* done, int64 position);

  // Sets the modified flag; stamps the last write time when true, the last
  // flush time when false.
  void SetModified(bool modified);

  // The local copy's size; -1 without a copy or when it cannot be read.
  // While the copy is being downloaded: the size the remote file had when
  // the download started.
  int64 GetLocalSize();

  // Starts the download of the remote file into the local copy (handle, at
  // localPath, owned from here on), which must be empty; expectedSize is the
  // remote size as listed (-1 unknown). Returns at once; the context has its
  // local copy, unmodified, from here on. Called by the cache with the
  // context lock held.
  void StartDownload(OrvaneAPI* disk, const char* localPath, FileHandle handle, int64 expectedSize);
  // Waits until the copy holds the bytes before end (-1: the whole file,
  // checked), with the context lock not held. 0 when they are there (or no
  // download is running); the download's errno when it failed, after which
  // the context has no local copy any more.
  int AwaitBytes(int64 end);
  // A download still running or failed is stopped and its copy deleted: the
  // context then has no local copy. Returns true when that happened. Called
  // before the last close keeps a copy, so that no incomplete copy is kept.
  bool DropIncompleteCopy();
  // The last download of the file brought data that did not match the
  // store's digest: the file's reads fail with EIO and download nothing
  // until the file is opened again. Such data does not mend itself, while
  // the kernel asks again at once for a read that failed. Cleared by Init
  // and ClearDamaged (a new open, or a write of a new file).
  bool DownloadFoundDamaged() const { return damaged_.load(); }
  void ClearDamaged() { damaged_.store(false); }

  // Resizes the local copy (ftruncate) and marks it modified. 0 or errno.
  int SetFileSize(int64 size);

  // The errno of a write to the copy that failed for good (0: none).
  int GetWriteError();

  // Uploads the local copy whole to the remote path through disk, with the
  // pending attributes when there are any. 0; EACCES when the disk's key is
  // unknown (xUnknownEncryptionKey); EIO for any other failure; the local
  // errno when the copy cannot be read. A failed upload leaves the copy
  // modified and listed in the cache's journal of unsent copies. A copy
  // without a descriptor (taken back after a restart) is read by its name.
  int Flush(OrvaneAPI* disk);

  // A new file: stores it empty with its pending attributes through
  // OrvaneAPI::CreateEmptyFile, so that listings show it at once. When the
  // disk only queued the empty file (the offline queue), the next Commit
  // writes the file even when nothing was written to it: that write takes
  // the queued one's place and is the one that reaches the disk for good,
  // so a new file costs one durable queue entry, not two. 0, or the errno
  // of a failed store (EACCES, EIO); the copy is then left unmodified, so
  // that the file whose create failed is never sent later.
  int CreateEmpty(OrvaneAPI* disk);
  // The file was deleted while open: a pending write of its create is
  // dropped (data written since still makes the copy modified).
  void DropPendingCreate();
  // Created, and the disk holds the empty file only in its queue, not yet
  // for good (a power cut may lose it until the next Commit).
  bool IsCreatePending();

  // A program's fsync flushed the modified copy and the journal entry that
  // lists it: the upload that takes the copy over waits until the disk has
  // made that write last (SyncAcceptedWrites) before the entry goes.
  void NoteSynced();

  // Upload a modified copy or a created file whose empty file the disk only
  // queued (Flush), or write pending attributes that no upload carried on
  // their own (SetFileAttributesW). 0 or the errno of Flush.
  int Commit(OrvaneAPI* disk);

  // The last handle closed: Commit; then stamp the close time, record the size at
  // close and close the descriptor. The local copy stays. Returns the upload's
  // errno (the descriptor is closed all the same).
  int CommitAndClose(OrvaneAPI* disk);

  // Once: closes the descriptor and deletes the local copy when it is flagged
  // for deletion; the context has no local copy afterwards.
  void CloseLocalFile();

  // True when a closed copy still holds the remote file's content: the remote
  // modification time is above 0 and is the one the file had when the copy
  // was last in step with it (downloaded or uploaded), and the size at close
  // is the remote size. The time is compared with the store's own earlier
  // answer, never with this computer's clock: the two clocks differ, and a
  // store may round its times up to the next second.
  bool IsCurrent(const DirectoryEntry& remote);
  // The remote modification time the copy was last in step with (0 unknown).
  void SetRemoteTime(int64 time);

  // ---- State read and set by the cache and the handlers --------------------

  // The remote path (a copy: a rename may change it at any time).
  CStr GetRemotePath();
  CStr GetLocalPath();
  bool HasLocalCopy();
  bool IsModified();
  // Pending attribute pairs ("mtime", "ctime", "wattr" ...) of a file set
  // while it is open: written with the next upload, or on their own at close.
  CStr GetPendingAttributes();
  void SetPendingAttributes(const CStr& pairs);
  int GetOpenCount() const { return openCount_.load(); }
  int64 GetLastWriteTime();
  int64 GetLastFlushTime();
  int64 GetCloseTime();
  int64 GetSizeAtClose();

  // A running download into the local copy: its thread and what it has
  // written. Shared with the download's thread, which never touches the
  // context itself (it writes through a descriptor of its own).
  struct Download;

 private:
  friend class OVFSCache;

  // Called with the context lock held whenever the copy turns modified, so
  // that the cache records it as unsent before any data can be lost.
  void NoteModified();
  // A write to the copy failed for good with error (context lock held).
  void FailWrite(int error);
  // After the disk took the copy (size bytes): not modified, attributes
  // sent, out of the journal, and the remote time the store gave it.
  void NoteStored(OrvaneAPI* disk, int64 size);
  // Cancels the running download (when there is one) and waits for its
  // thread; the context lock must not be held.
  void StopDownload();

  std::shared_ptr<Download> download_;

  OVFSCache* cache_ = nullptr;  // set by the cache; journals unsent copies
  CStr remotePath_;
  int64 lastWriteTime_ = 0;
  int64 lastFlushTime_ = 0;
  int64 closeTime_ = 0;
  bool hasLocalCopy_ = false;
  bool modified_ = false;
  // The copy is listed in the cache's journal of unsent copies.
  bool journaled_ = false;
  // The pending attributes reached the disk with an upload or on their own.
  bool attributesSent_ = false;
  // Created, and the disk only queued the empty file (CreateEmpty).
  bool createPending_ = false;
  // The copy's journal entry was flushed for a program's fsync (NoteSynced).
  bool synced_ = false;
  CStr localPath_;
  CStr pendingAttributes_;
  FileHandle handle_ = INVALID_FILE_HANDLE;
  bool deleteWhenFreed_ = true;
  bool closed_ = false;
  uint32 shareMode_ = 0;
  std::atomic<int> openCount_{0};
  // Changed without the context lock: an open clears it while another
  // handle's upload may hold that lock.
  std::atomic<bool> damaged_{false};
  int64 sizeAtClose_ = -1;
  int64 remoteTime_ = 0;
  // The errno of a write that failed for good; 0: none (FailWrite).
  int writeError_ = 0;
};

// OVFSCache: the open files of one mounted drive and the local copies of
// its files, in the folder "ovfs" of the online disk's cache folder.
//
// A file's copy is downloaded whole, starting the first time its data is
// needed (CacheFileIfNeeded), while reads take their bytes as they arrive; a modified copy is uploaded whole when the file's
// last handle is closed (FlushFile, from the FUSE flush, so that close(2)
// can report a failed upload); the copy then stays as a closed copy, within
// a byte limit and a count limit, and a later open reuses it while the
// remote file is unchanged (OVFSFile::IsCurrent).
//
// The cache deletes no user data: a modified copy whose upload failed, or
// that was still open when the service stopped, stays in the folder and in
// the journal of unsent copies ("unsent" in the folder). Construction over
// the same folder takes such copies back, and a timer uploads them until the
// store takes them. Only unmodified copies are ever evicted or deleted,
// apart from a copy a write failed on (OVFSFile::Write): it holds neither
// the stored file nor what the program wrote, and goes at its last release
// unsent, so that the store keeps the file as it was.
//
// How the FUSE handlers use it:
//   create   OpenContext, CacheFileIfNeeded(newFile = true), then store the
//            empty file with its attributes (OVFSFile::CreateEmpty; over the
//            offline queue the close's upload takes its place);
//   open     OpenContext (no transfer);
//   read, write, truncate
//            CacheFileIfNeeded(newFile = (truncating to 0)), then
//            OVFSFile::Read / Write / SetFileSize;
//   flush    FlushFile: the upload of the last handle, its errno to close(2);
//   release  ReleaseFile: the handle is gone; the last one caches the copy;
//   unlink   ForgetPath; rename RenameFile; unmount FlushOpenFiles.
//
// Failures are errno values (0 is success). Ownership: the drive owns the
// cache; the cache owns every context and the retry thread, and uses disk
// (not owned; it must outlive the cache). Thread rule: every operation is
// safe for concurrent use. Locks, outermost first: an open-file bucket, an
// open context's lock, a cached-copy bucket, a closed copy's lock, the cache
// lock, the journal lock. Uploads and downloads run under the file's context
// lock only, apart from the unsent pass, which holds the copy's bucket.
// Nothing here throws OVException; std::bad_alloc may pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/ovfs/OVFSFile.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

class OrvaneAPI;
class OVFSUnsentJournal;

class OVFSCache : public TFastMutex {
 public:
  // The byte limit never exceeds 1 GiB, and at most 2000 closed copies stay.
  static constexpr int64 kMaxByteLimit = 1073741824;
  static constexpr int kMaxCachedCopies = 2000;
  // How often the retry thread tries the unsent copies again.
  static constexpr int kUnsentRetrySeconds = 60;
  // The least a full volume has the cached copies free at once, so that a
  // large file's writes do not ask for every piece on its own.
  static constexpr int64 kRoomStepBytes = 16777216;

  // The folder is cacheBaseFolder + "/ovfs", made private (0700) when it is
  // missing. Unmodified copies left in it are deleted; copies listed in its
  // journal of unsent copies are taken back (as closed, modified copies that
  // a later open reuses) and the retry thread starts with a first attempt to
  // upload them. A folder that cannot be made leaves the cache working
  // without copies: every CacheFileIfNeeded then fails.
  OVFSCache(const char* cacheBaseFolder, OrvaneAPI* disk);
  // Stops the retry thread; deletes every unmodified copy; modified copies,
  // open or closed, stay in the folder and in the journal for the next
  // construction. The folder goes only when nothing is left in it.
  ~OVFSCache();

  OVFSCache(const OVFSCache&) = delete;
  OVFSCache& operator=(const OVFSCache&) = delete;

  // The context of remotePath: the open one with its open count raised, or
  // a new one without a local copy. Never null.
  OVFSFile* OpenContext(const char* remotePath, uint32 shareMode);

  // Makes the context's data local, once: a current closed copy (or an
  // unsent one) of the path is reused; a new file (created, or truncated to
  // 0) gets an empty copy that counts as modified; otherwise the download
  // of the whole remote file starts (one retry after 100 ms) and this
  // returns at once: the context's reads wait for their bytes, and report
  // a failed download (ENOENT when the remote file is gone, EACCES when the
  // disk's key is unknown, EIO otherwise, data that does not match the
  // store's digest among it; no partial or damaged copy is left). After
  // data that did not match, EIO at once until the file is opened again
  // (OVFSFile::DownloadFoundDamaged).
  // *downloaded (may be null) tells whether a download started. 0, or the
  // local errno (ENOSPC...) when no copy can be created.
  int CacheFileIfNeeded(OVFSFile* context, bool newFile, bool* downloaded);

  // One descriptor of the file is being closed (FUSE flush). When this is
  // the file's last open handle and its copy is modified, the copy is
  // uploaded now. 0, or the upload's errno (EIO, EACCES): the copy then stays
  // modified and listed as unsent.
  int FlushFile(OVFSFile* context);

  // One handle of the file is gone (FUSE release). The last one takes the
  // context out of the open files; a copy still modified (written after the
  // last flush, or whose upload failed) is uploaded once more, and the copy
  // joins the closed copies, evicting unmodified ones beyond the limits. The
  // context must not be used afterwards. 0, or the upload's errno (which no
  // program can see any more: the copy stays as an unsent copy). A copy a
  // write failed on is dropped instead, unsent (0).
  int ReleaseFile(OVFSFile* context);

  // Whether remotePath is open; when it is, *localSize receives the local
  // copy's size (-1 without one) and *pendingAttributes the pending pairs
  // (either may be null).
  bool GetOpenFileInfo(const char* remotePath, int64* localSize, CStr* pendingAttributes);
  bool IsOpen(const char* remotePath);

  // The remote file or folder oldPath is now newPath: open contexts, closed
  // copies and unsent copies at oldPath or below it move along; closed copies
  // at or below newPath are forgotten (the rename replaced them).
  void RenameFile(const char* oldPath, const char* newPath);

  // remotePath (a file, or a folder with everything below it) was deleted
  // on the disk: closed and unsent copies at or below it are dropped, so
  // that no retry brings the deleted file back. Open files are not touched.
  void ForgetPath(const char* remotePath);

  // Drops every unmodified closed copy. Open files and unsent copies stay.
  void Clear();

  // Uploads every open modified copy (before an unmount). Returns the number
  // that failed; those stay listed as unsent.
  int FlushOpenFiles();

  // One pass over the unsent copies: each is uploaded; those the store took
  // become ordinary closed copies. Returns the number still unsent. The retry
  // thread runs this every kUnsentRetrySeconds; one pass runs at a time.
  int UploadUnsentCopies();

  // The byte limit of the closed copies: bytes, at most kMaxByteLimit;
  // a negative value counts as 0.
  void SetSizeLimit(int64 bytes);
  // What the online-disk manager passes for a "maxCacheSize" setting in
  // megabytes: half of it in bytes, computed in 64 bits (the 32-bit product
  // overflows from 4096 MB on).
  static int64 SizeLimitForSetting(int maxCacheSizeMB);

  int64 GetSizeLimit();
  // Bytes and number of the closed copies (unsent ones included).
  int64 GetByteTotal();
  int GetCachedCount();
  int GetUnsentCount();
  const CStr& GetCacheFolder() const { return cacheFolder_; }

  // Flushes the list of unsent copies to the disk, once a copy's own data
  // was flushed (a program's fsync): from then on it survives a power cut.
  // Any thread; false (errno set) when the list could not be written.
  bool SyncUnsentJournal();

 private:
  struct Bucket {
    TFastMutex lock;
    std::map<std::string, OVFSFile*> entries;
  };
  static constexpr int kBuckets = 25;

  Bucket& OpenBucket(const std::string& path);
  Bucket& CachedBucket(const std::string& path);
  static unsigned HashString(const std::string& path);

  // A closed copy of the path that may serve a new open: unsent copies
  // always, others when current. Fills the context and returns true.
  bool TakeCachedCopy(OVFSFile* context, const std::string& path);
  // Drops the closed copies at path, or (below) at or below it.
  void ForgetCopies(const std::string& path, bool below);
  // A new empty local file; its descriptor (INVALID_FILE_HANDLE and errno
  // set on failure) and its path.
  FileHandle CreateCacheFile(CStr* localPath);
  void ForgetCachedCopies(const std::string& path);
  // Frees one unmodified closed copy other than keep, chosen with n the size
  // of the file being released; false when there is none to free.
  bool EvictOne(int64 n, const OVFSFile* keep = nullptr);
  // Frees copies other than keep while the cache is over its limits.
  void EvictWhileOver(int64 n, const OVFSFile* keep);
  void DropCachedCopy(Bucket& bucket, std::map<std::string, OVFSFile*>::iterator entry);
  void FreeContext(OVFSFile* context);
  void AddBytes(int64 delta);
  // Moves the entries of one table at oldPath or below it to newPath.
  void RenameKeys(Bucket* table, const std::string& oldPath, const std::string& newPath);
  void AddCached(OVFSFile* context);
  OVFSFile* NewContext();

  // Journal of unsent copies, called by the contexts with their lock held.
  friend class OVFSFile;
  void JournalUnsent(OVFSFile* context);
  void JournalSent(OVFSFile* context);
  // Flushes an unsent copy's data and then the journal listing it, for a
  // copy left unsent by a failed upload: it must outlive a power cut.
  void KeepUnsent(OVFSFile* context);
  // The volume of the copies is full: the disk's copies of stored files,
  // then unmodified closed copies, are let go until at least bytes (and
  // kRoomStepBytes) are freed or none is left; unsent and open copies stay.
  // True when anything was freed. Called by a context with its lock held.
  bool MakeRoom(int64 bytes);
  // Before an upload of size bytes, whose disk may first copy them into its
  // queue on the same volume: MakeRoom while the volume has less room than
  // that and kRoomStepBytes.
  void MakeRoomForUpload(int64 size);

  void LoadFolder();
  void RetryLoop();
  bool Stopping();

  CStr cacheFolder_;
  bool folderReady_ = false;
  OrvaneAPI* disk_;
  int64 byteTotal_ = 0;
  int64 byteLimit_ = kMaxByteLimit;
  int cachedCount_ = 0;  // under the cache lock
  // Held exclusively while a rename moves contexts between buckets, shared
  // by the operations that find an open context by its path.
  std::shared_mutex renameLock_;
  Bucket open_[kBuckets];
  Bucket cached_[kBuckets];
  std::unique_ptr<OVFSUnsentJournal> journal_;
  std::mutex passLock_;  // one unsent pass at a time

  std::mutex retryLock_;
  std::condition_variable retryWake_;
  bool stopping_ = false;
  std::thread retryThread_;
};

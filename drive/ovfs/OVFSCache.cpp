#include "drive/ovfs/OVFSCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/OrvaneAPI.h"
#include "drive/ovfs/OVFSUnsentJournal.h"
#include "drive/ovfs/OVFSUtil.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberTime.h"

namespace {

bool IsBelowOrAt(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

std::string BaseName(const char* path) {
  const std::string p = path;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int64 FileSizeByName(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<int64>(st.st_size) : -1;
}

// Flushes a copy's data to the disk by its name; false when it cannot.
bool FlushCopy(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

}  // namespace

OVFSCache::OVFSCache(const char* cacheBaseFolder, OrvaneAPI* disk) : disk_(disk) {
  std::string base = cacheBaseFolder != nullptr ? cacheBaseFolder : "";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The base is the disk's own cache folder; made here when the disk has
  // not made it yet, private like everything in it.
  if (!base.empty()) mkdir(base.c_str(), 0700);
  cacheFolder_ = (base + "/ovfs").c_str();
  folderReady_ = port::EnsurePrivateDirectory(cacheFolder_);
  if (!folderReady_) {
    OV_DEBUG_PRINT(2, "OVFS: cannot use the cache folder %s (error %d)\n", static_cast<const char*>(cacheFolder_),
                   errno);
  }
  journal_ = std::make_unique<OVFSUnsentJournal>(static_cast<const char*>(cacheFolder_));
  if (folderReady_) LoadFolder();
  retryThread_ = std::thread(&OVFSCache::RetryLoop, this);
}

OVFSCache::~OVFSCache() {
  {
    std::lock_guard<std::mutex> hold(retryLock_);
    stopping_ = true;
  }
  retryWake_.notify_all();
  retryThread_.join();

  // Whatever is still open (the service stops, or the drive went away with
  // files in use) and whatever is still closed: modified copies stay for the
  // next construction, unmodified ones go.
  bool keptUnsent = false;
  for (Bucket* table : {open_, cached_}) {
    for (int i = 0; i < kBuckets; ++i) {
      TAutoLock hold(&table[i].lock);
      for (auto& [path, context] : table[i].entries) {
        {
          TAutoLock c(context);
          if (context->modified_ && context->hasLocalCopy_ && context->writeError_ == 0) {
            if (!context->journaled_) JournalUnsent(context);
            // Left for the next start, which may follow a power cut.
            FlushCopy(context->localPath_);
            keptUnsent = true;
            context->deleteWhenFreed_ = false;
          } else {
            context->deleteWhenFreed_ = true;
          }
        }
        delete context;
      }
      table[i].entries.clear();
    }
  }
  if (keptUnsent) journal_->Sync();
  // Only an empty folder goes; one with unsent copies stays for them.
  if (folderReady_) rmdir(cacheFolder_);
}

// ---- Tables ---------------------------------------------------------------

unsigned OVFSCache::HashString(const std::string& path) {
  // One-at-a-time: cheap, and spreads paths that differ only at the end.
  unsigned hash = 0;
  for (unsigned char c : path) {
    hash += c;
    hash += hash << 10;
    hash ^= hash >> 6;
  }
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  return hash;
}

OVFSCache::Bucket& OVFSCache::OpenBucket(const std::string& path) { return open_[HashString(path) % kBuckets]; }

OVFSCache::Bucket& OVFSCache::CachedBucket(const std::string& path) {
  return cached_[HashString(path) % kBuckets];
}

OVFSFile* OVFSCache::NewContext() {
  OVFSFile* context = new OVFSFile();
  context->cache_ = this;
  return context;
}

void OVFSCache::FreeContext(OVFSFile* context) {
  context->CloseLocalFile();
  delete context;
}

void OVFSCache::AddBytes(int64 delta) {
  TAutoLock hold(this);
  byteTotal_ += delta;
}

void OVFSCache::AddCached(OVFSFile* context) {
  const std::string path = static_cast<const char*>(context->GetRemotePath());
  Bucket& bucket = CachedBucket(path);
  TAutoLock hold(&bucket.lock);
  auto it = bucket.entries.find(path);
  if (it != bucket.entries.end()) {
    // Another copy of the path arrived meanwhile: the one closed now is the
    // newer content.
    const int64 size = it->second->GetLocalSize();
    if (size > 0) AddBytes(-size);
    {
      TAutoLock c(it->second);
      if (it->second->journaled_) JournalSent(it->second);
    }
    DropCachedCopy(bucket, it);
  }
  bucket.entries[path] = context;
  TAutoLock total(this);
  ++cachedCount_;
}

void OVFSCache::DropCachedCopy(Bucket& bucket, std::map<std::string, OVFSFile*>::iterator entry) {
  OVFSFile* context = entry->second;
  bucket.entries.erase(entry);
  {
    TAutoLock total(this);
    --cachedCount_;
  }
  FreeContext(context);
}

// ---- Folder and journal -----------------------------------------------------

void OVFSCache::LoadFolder() {
  bool understood = true;
  const std::vector<OVFSUnsentEntry> entries = journal_->Load(&understood);
  std::set<std::string> kept;
  for (const OVFSUnsentEntry& e : entries) {
    const std::string local = std::string(static_cast<const char*>(cacheFolder_)) + "/" + e.localName;
    struct stat st;
    if (lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      journal_->Remove(e.localName);
      continue;
    }
    OVFSFile* context = NewContext();
    context->Init(INVALID_FILE_HANDLE, local.c_str(), e.remotePath.c_str(), 0);
    {
      TAutoLock c(context);
      context->openCount_.store(0);
      context->hasLocalCopy_ = true;
      context->modified_ = true;
      context->journaled_ = true;
      // Its entry may be one a program's fsync was promised.
      context->synced_ = true;
      // Attribute pairs hold NUL bytes: copied with their length.
      const int length = static_cast<int>(e.attributes.size());
      char* buffer = context->pendingAttributes_.GetBuffer(length + 1);
      std::memcpy(buffer, e.attributes.data(), e.attributes.size());
      context->pendingAttributes_.ReleaseBuffer(length);
      context->closeTime_ = static_cast<int64>(st.st_mtime);
      context->sizeAtClose_ = static_cast<int64>(st.st_size);
    }
    const std::string path = e.remotePath;
    Bucket& bucket = CachedBucket(path);
    {
      TAutoLock hold(&bucket.lock);
      auto it = bucket.entries.find(path);
      if (it != bucket.entries.end()) {
        // Two unsent copies of one file: the later one holds what the user
        // saw last; the earlier one's data was replaced by it.
        OVFSFile* other = it->second;
        if (other->closeTime_ > context->closeTime_) std::swap(other, context);
        AddBytes(-other->sizeAtClose_);
        journal_->Remove(BaseName(other->localPath_));
        kept.erase(BaseName(other->localPath_));
        other->journaled_ = false;
        DropCachedCopy(bucket, it);
      }
      bucket.entries[path] = context;
    }
    {
      TAutoLock total(this);
      ++cachedCount_;
    }
    AddBytes(static_cast<int64>(st.st_size));
    kept.insert(e.localName);
  }
  // What an earlier run left unsent waits for its upload from now on, a
  // power cut included.
  if (!kept.empty()) {
    for (const std::string& name : kept) FlushCopy((std::string(static_cast<const char*>(cacheFolder_)) + "/" + name).c_str());
    journal_->Sync();
  }
  // Copies of an earlier run that hold nothing unsent are of no use now. A
  // journal this version cannot read keeps every copy: it may list them.
  if (!understood) return;
  DIR* dir = opendir(cacheFolder_);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (OVFSUnsentJournal::IsCopyName(name) && kept.count(name) == 0) stale.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) unlink((std::string(static_cast<const char*>(cacheFolder_)) + "/" + name).c_str());
}

void OVFSCache::JournalUnsent(OVFSFile* context) {
  if (context->localPath_.Len() == 0) return;
  OVFSUnsentEntry entry;
  entry.localName = BaseName(context->localPath_);
  entry.remotePath = static_cast<const char*>(context->remotePath_);
  entry.attributes.assign(static_cast<const char*>(context->pendingAttributes_),
                          static_cast<size_t>(context->pendingAttributes_.Len()));
  if (!journal_->Put(entry)) {
    OV_DEBUG_PRINT(2, "OVFS: could not record the unsent copy of %s (error %d)\n", entry.remotePath.c_str(), errno);
  }
  context->journaled_ = true;
}

void OVFSCache::KeepUnsent(OVFSFile* context) {
  if (context->localPath_.Len() == 0) return;
  if (!context->journaled_) JournalUnsent(context);
  const bool flushed =
      context->handle_ != INVALID_FILE_HANDLE ? fsync(context->handle_) == 0 : FlushCopy(context->localPath_);
  if (!flushed || !journal_->Sync()) {
    OV_DEBUG_PRINT(2, "OVFS: could not flush the unsent copy of %s (error %d)\n",
                   static_cast<const char*>(context->remotePath_), errno);
  }
}

bool OVFSCache::SyncUnsentJournal() { return journal_->Sync(); }

void OVFSCache::JournalSent(OVFSFile* context) {
  if (context->localPath_.Len() > 0) journal_->Remove(BaseName(context->localPath_));
  context->journaled_ = false;
}

// ---- Open files -----------------------------------------------------------------

OVFSFile* OVFSCache::OpenContext(const char* remotePath, uint32 shareMode) {
  std::shared_lock<std::shared_mutex> names(renameLock_);
  const std::string path = remotePath;
  Bucket& bucket = OpenBucket(path);
  TAutoLock hold(&bucket.lock);
  auto it = bucket.entries.find(path);
  if (it != bucket.entries.end()) {
    ++it->second->openCount_;
    // A new open tries a download that brought damaged data once more.
    it->second->ClearDamaged();
    return it->second;
  }
  OVFSFile* context = NewContext();
  context->Init(INVALID_FILE_HANDLE, nullptr, remotePath, shareMode);
  bucket.entries[path] = context;
  return context;
}

FileHandle OVFSCache::CreateCacheFile(CStr* localPath) {
  if (!folderReady_) {
    errno = ENOENT;
    return INVALID_FILE_HANDLE;
  }
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof(name), "%016llx-%llu.tmp", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(GetCurrentUnixTime()));
    const std::string path = std::string(static_cast<const char*>(cacheFolder_)) + "/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *localPath = path.c_str();
      return fd;
    }
    // Only a name clash is worth another name.
    if (errno != EEXIST) return INVALID_FILE_HANDLE;
  }
  return INVALID_FILE_HANDLE;
}

bool OVFSCache::TakeCachedCopy(OVFSFile* context, const std::string& path) {
  Bucket& bucket = CachedBucket(path);
  TAutoLock hold(&bucket.lock);
  auto it = bucket.entries.find(path);
  if (it == bucket.entries.end()) return false;
  OVFSFile* entry = it->second;
  // What becomes of the entry; it is freed only once its lock is left.
  bool drop = false;
  bool taken = false;
  {
    TAutoLock e(entry);
    // An unsent copy is newer than anything the disk has: it serves the open
    // whatever the disk says, and stays unsent.
    const bool unsent = entry->modified_;
    bool current = unsent;
    if (!unsent) {
      std::unique_ptr<DirectoryEntry> remote;
      try {
        remote.reset(disk_->GetDirectoryEntry(path.c_str()));
      } catch (OVException& ex) {
        OV_ADD_CONTEXT(ex);
        OV_REPORT_ERROR(3, 1, &ex, "Could not check a cached copy");
        return false;
      }
      if (remote == nullptr) return false;
      current = entry->IsCurrent(*remote);
    }
    int fd = -1;
    struct stat st;
    if (current) {
      fd = open(entry->localPath_, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0) {
      // Stale, or unreadable. An unreadable unsent copy stays for the retry
      // pass, which reports what it cannot read.
      if (unsent) return false;
      AddBytes(-std::max<int64>(FileSizeByName(entry->localPath_), 0));
      drop = true;
    } else {
      AddBytes(-static_cast<int64>(st.st_size));
      // The copy lives on in the open context (whose lock the caller holds);
      // freeing the entry must neither delete it nor forget it in the
      // journal.
      context->localPath_ = entry->localPath_;
      context->handle_ = fd;
      context->hasLocalCopy_ = true;
      context->closed_ = false;
      context->modified_ = unsent;
      context->journaled_ = entry->journaled_;
      context->synced_ = entry->synced_;
      context->remoteTime_ = entry->remoteTime_;
      if (unsent && context->pendingAttributes_.Len() == 0) context->pendingAttributes_ = entry->pendingAttributes_;
      entry->deleteWhenFreed_ = false;
      entry->journaled_ = false;
      drop = taken = true;
    }
  }
  if (drop) DropCachedCopy(bucket, it);
  return taken;
}

int OVFSCache::CacheFileIfNeeded(OVFSFile* context, bool newFile, bool* downloaded) {
  TAutoLock hold(context);
  if (downloaded != nullptr) *downloaded = false;
  if (context->hasLocalCopy_) return 0;
  if (!newFile && context->DownloadFoundDamaged()) return EIO;
  context->ClearDamaged();
  const std::string path = static_cast<const char*>(context->remotePath_);
  if (newFile) {
    ForgetCopies(path, false);
  } else if (TakeCachedCopy(context, path)) {
    return 0;
  }
  CStr local;
  const FileHandle fd = CreateCacheFile(&local);
  if (fd == INVALID_FILE_HANDLE) {
    const int error = errno != 0 ? errno : EIO;
    OV_DEBUG_PRINT(2, "Could not create cache file. Error %d\n", error);
    return error;
  }
  if (!newFile) {
    // The remote time is taken before the data: should the file change
    // during the download, the copy looks older than it is and is fetched
    // again, never the other way round.
    int64 remoteTime = 0;
    int64 remoteSize = -1;
    try {
      std::unique_ptr<DirectoryEntry> entry(disk_->GetDirectoryEntry(path.c_str()));
      if (entry != nullptr) {
        remoteTime = entry->modifiedTime;
        remoteSize = entry->fileSize;
      }
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      OV_REPORT_ERROR(3, 1, &e, "Could not look up a file before its download");
    }
    context->remoteTime_ = remoteTime;
    // The data follows on a thread of its own: each read waits only for
    // its own bytes (OVFSFile::AwaitBytes), and whatever needs the whole
    // copy waits for the whole download and its check.
    context->StartDownload(disk_, local, fd, remoteSize);
    if (downloaded != nullptr) *downloaded = true;
    return 0;
  }
  // A new file counts as modified, so that it is uploaded even when nothing
  // is written to it.
  context->SetLocalFile(local, fd, newFile);
  return 0;
}

int OVFSCache::FlushFile(OVFSFile* context) {
  // Another handle of the file is still open: its close will upload.
  if (context->GetOpenCount() > 1) return 0;
  return context->Commit(disk_);
}

int OVFSCache::ReleaseFile(OVFSFile* context) {
  // The last handle's close lets a running download finish, so that the
  // whole file is kept as a closed copy for the next open, as when it was
  // read to its end; the wait comes before any lock that other files need.
  if (context->GetOpenCount() == 1) context->AwaitBytes(-1);
  std::shared_lock<std::shared_mutex> names(renameLock_);
  const std::string path = static_cast<const char*>(context->GetRemotePath());
  Bucket& bucket = OpenBucket(path);
  // Held until the copy is cached, so that a new open of the path waits for
  // the upload instead of downloading what the disk held before it.
  TAutoLock hold(&bucket.lock);
  if (--context->openCount_ > 0) return 0;
  auto it = bucket.entries.find(path);
  if (it != bucket.entries.end() && it->second == context) bucket.entries.erase(it);
  // A copy whose download has not finished (a handle opened meanwhile
  // started it) or failed is no copy of the file: it is neither kept nor
  // reused.
  context->DropIncompleteCopy();
  if (context->GetWriteError() != 0) {
    // Nor is a copy a write failed on: the store keeps the file as it was,
    // and nothing of the copy stays to be sent later.
    context->CommitAndClose(disk_);
    FreeContext(context);
    return 0;
  }

  if (!context->HasLocalCopy()) {
    const int result = context->CommitAndClose(disk_);
    FreeContext(context);
    return result;
  }
  const int64 size = context->GetLocalSize();
  if (size < 0) {
    // The copy went missing under us; there is nothing left to keep.
    FreeContext(context);
    return ENOENT;
  }
  ForgetCopies(path, false);
  const int result = context->CommitAndClose(disk_);
  // The closed copy continues in a context of its own: a handler that wrongly
  // kept the released pointer finds nothing of the cache in it, and the
  // open contexts' locks stay apart from the closed copies' locks (an open
  // context is locked before the closed-copy table, a closed copy after it).
  OVFSFile* closed = NewContext();
  {
    TAutoLock c(context);
    closed->remotePath_ = context->remotePath_;
    closed->lastWriteTime_ = context->lastWriteTime_;
    closed->lastFlushTime_ = context->lastFlushTime_;
    closed->closeTime_ = context->closeTime_;
    closed->hasLocalCopy_ = context->hasLocalCopy_;
    closed->modified_ = context->modified_;
    closed->journaled_ = context->journaled_;
    closed->synced_ = context->synced_;
    closed->attributesSent_ = context->attributesSent_;
    closed->localPath_ = context->localPath_;
    closed->pendingAttributes_ = context->pendingAttributes_;
    closed->shareMode_ = context->shareMode_;
    closed->sizeAtClose_ = context->sizeAtClose_;
    closed->remoteTime_ = context->remoteTime_;
    // The descriptor was closed by CommitAndClose.
    context->hasLocalCopy_ = false;
    context->journaled_ = false;
    context->localPath_ = "";
  }
  FreeContext(context);
  AddBytes(size);
  EvictWhileOver(size, nullptr);
  AddCached(closed);
  // Copies that other handles closed meanwhile counted their bytes before
  // they were in the table, where none of them could free another's: the
  // limit is met again now that this one is there, keeping this one.
  EvictWhileOver(size, closed);
  return result;
}

void OVFSCache::EvictWhileOver(int64 n, const OVFSFile* keep) {
  for (;;) {
    bool over;
    {
      TAutoLock total(this);
      // Before the released copy is in the table it needs a place of its
      // own; afterwards it has one.
      const int64 places = keep == nullptr ? kMaxCachedCopies - 1 : kMaxCachedCopies;
      over = byteTotal_ > byteLimit_ || cachedCount_ > places;
    }
    if (!over || !EvictOne(n, keep)) break;
  }
}

bool OVFSCache::GetOpenFileInfo(const char* remotePath, int64* localSize, CStr* pendingAttributes) {
  std::shared_lock<std::shared_mutex> names(renameLock_);
  const std::string path = remotePath;
  Bucket& bucket = OpenBucket(path);
  TAutoLock hold(&bucket.lock);
  auto it = bucket.entries.find(path);
  if (it == bucket.entries.end()) return false;
  if (localSize != nullptr) *localSize = it->second->GetLocalSize();
  if (pendingAttributes != nullptr) *pendingAttributes = it->second->GetPendingAttributes();
  return true;
}

bool OVFSCache::IsOpen(const char* remotePath) { return GetOpenFileInfo(remotePath, nullptr, nullptr); }

// ---- Closed copies --------------------------------------------------------------

void OVFSCache::ForgetCopies(const std::string& path, bool below) {
  auto forget = [&](Bucket& bucket) {
    TAutoLock hold(&bucket.lock);
    for (auto it = bucket.entries.begin(); it != bucket.entries.end();) {
      if (below ? !IsBelowOrAt(it->first, path) : it->first != path) {
        ++it;
        continue;
      }
      OVFSFile* entry = it->second;
      {
        TAutoLock e(entry);
        const int64 size = FileSizeByName(entry->localPath_);
        if (size > 0) AddBytes(-size);
        if (entry->journaled_) JournalSent(entry);
        entry->deleteWhenFreed_ = true;
      }
      auto next = std::next(it);
      DropCachedCopy(bucket, it);
      it = next;
    }
  };
  if (below) {
    for (Bucket& bucket : cached_) forget(bucket);
  } else {
    forget(CachedBucket(path));
  }
}

void OVFSCache::ForgetPath(const char* remotePath) { ForgetCopies(remotePath, true); }

bool OVFSCache::EvictOne(int64 n, const OVFSFile* keep) {
  struct Choice {
    OVFSFile* entry = nullptr;
    std::string path;
    int64 size = 0;
    int64 closeTime = 0;
  } choice;
  // The most recently closed copy goes first, except that a copy more than
  // twice the size of the file being released goes before smaller ones.
  // Unsent copies are never chosen: their data exists nowhere else.
  for (Bucket& bucket : cached_) {
    TAutoLock hold(&bucket.lock);
    for (auto& [path, entry] : bucket.entries) {
      if (entry == keep) continue;
      TAutoLock e(entry);
      if (entry->modified_) continue;
      const int64 size = entry->sizeAtClose_;
      const int64 closeTime = entry->closeTime_;
      bool better;
      if (choice.entry == nullptr) {
        better = true;
      } else {
        const bool bigC = choice.size > 2 * n;
        const bool bigE = size > 2 * n;
        if (bigC != bigE) {
          better = bigE;
        } else {
          better = choice.closeTime < closeTime || (choice.closeTime == closeTime && choice.size > size);
        }
      }
      if (better) choice = {entry, path, size, closeTime};
    }
  }
  if (choice.entry == nullptr) return false;
  Bucket& bucket = CachedBucket(choice.path);
  TAutoLock hold(&bucket.lock);
  auto it = bucket.entries.find(choice.path);
  // Gone or replaced meanwhile: the caller asks again.
  if (it == bucket.entries.end() || it->second != choice.entry) return true;
  {
    TAutoLock e(it->second);
    if (it->second->modified_) return true;
    const int64 size = FileSizeByName(it->second->localPath_);
    if (size > 0) AddBytes(-size);
  }
  DropCachedCopy(bucket, it);
  return true;
}

void OVFSCache::MakeRoomForUpload(int64 size) {
  int64 free = -1;
  if (!GetFreeDiskSpaceUTF8(cacheFolder_, free) || free < 0 || free >= size + kRoomStepBytes) return;
  MakeRoom(size + kRoomStepBytes - free);
}

bool OVFSCache::MakeRoom(int64 bytes) {
  const int64 wanted = std::max<int64>(bytes, kRoomStepBytes);
  int64 freed = disk_ != nullptr ? disk_->ReleaseCachedCopies(wanted) : 0;
  // Then the drive's own closed copies of stored files, the ones EvictOne
  // would let go first.
  for (int tries = 0; freed < wanted && tries < kMaxCachedCopies; ++tries) {
    const int64 before = GetByteTotal();
    if (!EvictOne(bytes)) break;
    freed += std::max<int64>(before - GetByteTotal(), 0);
  }
  OV_DEBUG_PRINT(4, "OVFS: the volume is full; %I64d bytes of cached copies were let go", freed);
  return freed > 0;
}

void OVFSCache::Clear() {
  while (EvictOne(0)) {
  }
}

void OVFSCache::RenameKeys(Bucket* table, const std::string& oldPath, const std::string& newPath) {
  std::vector<OVFSFile*> moved;
  for (int i = 0; i < kBuckets; ++i) {
    TAutoLock hold(&table[i].lock);
    for (auto it = table[i].entries.begin(); it != table[i].entries.end();) {
      if (IsBelowOrAt(it->first, oldPath)) {
        moved.push_back(it->second);
        it = table[i].entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (OVFSFile* context : moved) {
    std::string path;
    {
      TAutoLock c(context);
      path = newPath + std::string(static_cast<const char*>(context->remotePath_)).substr(oldPath.size());
      context->remotePath_ = path.c_str();
    }
    Bucket& bucket = table[HashString(path) % kBuckets];
    TAutoLock hold(&bucket.lock);
    bucket.entries[path] = context;
  }
}

void OVFSCache::RenameFile(const char* oldPath, const char* newPath) {
  const std::string from = oldPath;
  const std::string to = newPath;
  if (from == to || IsBelowOrAt(to, from)) return;
  std::unique_lock<std::shared_mutex> names(renameLock_);
  RenameKeys(open_, from, to);
  ForgetCopies(to, true);
  RenameKeys(cached_, from, to);
  journal_->Rename(from, to);
  // A moved file is a new object with a time of its own. Right after our
  // own move its closed copy still holds its content, so it takes the new
  // time along (a folder's files are left to download again when opened).
  Bucket& bucket = CachedBucket(to);
  TAutoLock hold(&bucket.lock);
  auto it = bucket.entries.find(to);
  if (it == bucket.entries.end()) return;
  TAutoLock e(it->second);
  if (it->second->remoteTime_ == 0) return;
  it->second->remoteTime_ = 0;
  try {
    std::unique_ptr<DirectoryEntry> entry(disk_->GetDirectoryEntry(to.c_str()));
    if (entry != nullptr && entry->fileSize == it->second->sizeAtClose_) it->second->remoteTime_ = entry->modifiedTime;
  } catch (OVException& ex) {
    OV_ADD_CONTEXT(ex);
    OV_REPORT_ERROR(3, 1, &ex, "Could not look up a moved file");
  }
}

// ---- Unsent copies ----------------------------------------------------------------

int OVFSCache::FlushOpenFiles() {
  int failed = 0;
  for (Bucket& bucket : open_) {
    TAutoLock hold(&bucket.lock);
    for (auto& [path, context] : bucket.entries) {
      if (context->Commit(disk_) != 0) ++failed;
    }
  }
  return failed;
}

bool OVFSCache::Stopping() {
  std::lock_guard<std::mutex> hold(retryLock_);
  return stopping_;
}

int OVFSCache::UploadUnsentCopies() {
  std::lock_guard<std::mutex> pass(passLock_);
  int left = 0;
  for (Bucket& bucket : cached_) {
    TAutoLock hold(&bucket.lock);
    for (auto& [path, entry] : bucket.entries) {
      TAutoLock e(entry);
      if (!entry->modified_) continue;
      if (Stopping() || entry->Flush(disk_) != 0) {
        ++left;
        continue;
      }
      // Now an ordinary closed copy, current with what the disk holds.
      entry->closeTime_ = GetCurrentUnixTime();
      entry->sizeAtClose_ = entry->GetLocalSize();
    }
  }
  return left;
}

void OVFSCache::RetryLoop() {
  std::unique_lock<std::mutex> hold(retryLock_);
  while (!stopping_) {
    if (journal_->Count() > 0) {
      hold.unlock();
      UploadUnsentCopies();
      hold.lock();
    }
    retryWake_.wait_for(hold, std::chrono::seconds(kUnsentRetrySeconds), [this] { return stopping_; });
  }
}

// ---- Limits ------------------------------------------------------------------------

void OVFSCache::SetSizeLimit(int64 bytes) {
  TAutoLock hold(this);
  byteLimit_ = std::clamp<int64>(bytes, 0, kMaxByteLimit);
}

int64 OVFSCache::SizeLimitForSetting(int maxCacheSizeMB) {
  const int64 bytes = static_cast<int64>(maxCacheSizeMB) * 1048576 / 2;
  return std::clamp<int64>(bytes, 0, kMaxByteLimit);
}

int64 OVFSCache::GetSizeLimit() {
  TAutoLock hold(this);
  return byteLimit_;
}

int64 OVFSCache::GetByteTotal() {
  TAutoLock hold(this);
  return byteTotal_;
}

int OVFSCache::GetCachedCount() {
  TAutoLock hold(this);
  return cachedCount_;
}

int OVFSCache::GetUnsentCount() { return static_cast<int>(journal_->Count()); }

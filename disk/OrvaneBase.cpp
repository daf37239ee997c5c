#include "disk/OrvaneBase.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/NetworkDataCallbacks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/TamberOnlineCheck.h"

namespace {

constexpr int64 kBytesPerMiB = 1048576;
constexpr int64 kMinDeltaUploadSize = 1048576;
constexpr int64 kMinResumeUploadSize = 5242880;
constexpr int64 kSecondsPerDay = 86400;
// The directory cache writes dirty listings back this often (seconds).
constexpr int kDirectoryFlushInterval = 10;
// Shutdown looks again for running operations this often.
constexpr int kShutdownPollMilliseconds = 10;

const char kLastArchiveTimeKey[] = "lastarchivetime";

// The parent and the name of a remote path, split at its last '/': the
// parent of "/a/b/c" is "/a/b", of "/a" the root "". False for a path
// without '/'.
bool SplitRemotePath(const char* path, CStr& parent, CStr& name) { return SplitAtLast(path, parent, name, '/'); }

// A cancel flag that nobody sets: a plain Delete runs to its end.
const std::atomic<bool> kNeverCancelled{false};

// An object up to this size reaches the reader only once all of it has come
// and matched the store's digest: its body arrives within about one round
// trip anyway, and a reader (a drive's read, a WebDAV answer) must never be
// handed bytes that the check then refuses. A larger object streams as it
// comes, and its read ends in an error at the check.
constexpr int64 kCheckedBeforeServedBytes = 4 * kBytesPerMiB;
// Held bytes go on to the reader in pieces no larger than a network read's.
constexpr int64 kHeldPieceBytes = 256 * 1024;

// Sits between a network read and its reader: keeps the pieces of an object
// of at most kCheckedBeforeServedBytes until the read has ended well
// (Release), passes those of a larger one on as they come. A cancel of the
// operation stops the held pieces as it stops the network's.
class CheckedBeforeServed {
 public:
  CheckedBeforeServed(OrvaneReadCallback reader, void* readerContext, const ActiveOperation* operation)
      : reader_(reader), readerContext_(readerContext), operation_(operation) {}

  static void OnData(const char* data, int length, const NetworkReadContext* info, void* context) {
    static_cast<CheckedBeforeServed*>(context)->Take(data, length, info);
  }

  // The read ended well: the held bytes go to the reader.
  void Release() {
    for (size_t at = 0; at < held_.size(); at += static_cast<size_t>(kHeldPieceBytes)) {
      const size_t length = std::min(held_.size() - at, static_cast<size_t>(kHeldPieceBytes));
      Pass(held_.data() + at, static_cast<int>(length), totalSize_);
    }
    held_.clear();
  }

 private:
  void Take(const char* data, int length, const NetworkReadContext* info) {
    const int64 total = info != nullptr ? info->totalSize : -1;
    if (!streaming_ && total >= 0 && total <= kCheckedBeforeServedBytes &&
        static_cast<int64>(held_.size()) + length <= kCheckedBeforeServedBytes) {
      held_.append(data, static_cast<size_t>(length));
      totalSize_ = total;
      return;
    }
    if (!streaming_) {
      // More than the size promised: the rest streams after what is held.
      streaming_ = true;
      totalSize_ = total;
      Release();
    }
    Pass(data, length, total);
  }

  void Pass(const char* data, int length, int64 total) {
    operation_->ThrowIfCancelled();
    NetworkReadContext piece;
    piece.length = length;
    piece.totalSize = total;
    piece.context = readerContext_;
    reader_(data, length, &piece, readerContext_);
  }

  OrvaneReadCallback reader_;
  void* readerContext_;
  const ActiveOperation* operation_;
  std::string held_;
  int64 totalSize_ = 0;
  bool streaming_ = false;
};

// A local copy being written beside a transfer. Committed it becomes the
// file cache's copy of the path; a transfer that fails (or leaves by any
// other way) discards it, so the cache never holds a partial copy.
class PendingCacheCopy {
 public:
  PendingCacheCopy(FileCache& cache, bool wanted) : cache_(cache) {
    if (wanted) file_ = cache_.GetWriteHandle(&cacheID_);
  }
  ~PendingCacheCopy() { Discard(); }
  PendingCacheCopy(const PendingCacheCopy&) = delete;
  PendingCacheCopy& operator=(const PendingCacheCopy&) = delete;

  FILE* GetFile() const { return file_; }

  // The transfer is stored: a cache that cannot take the copy only costs a
  // later download, so its failure is reported and dropped.
  void Commit(const char* path, const CStr& etag) {
    if (file_ == nullptr) return;
    FILE* file = file_;
    file_ = nullptr;
    try {
      cache_.CloseWriteHandle(file, cacheID_, true, path, &etag, 0);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Failed to keep cached copy of %s", path);
    }
  }

  void Discard() noexcept {
    if (file_ == nullptr) return;
    FILE* file = file_;
    file_ = nullptr;
    try {
      cache_.CloseWriteHandle(file, cacheID_, false, nullptr, nullptr, 0);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Failed to discard cache file");
    } catch (...) {
    }
  }

 private:
  FileCache& cache_;
  FILE* file_ = nullptr;
  int64 cacheID_ = 0;
};

}  // namespace

// ---- Construction and the calls in flight -----------------------------------------

OrvaneBase::OrvaneBase()
    : bucketConfig(nullptr),
      operationLogger(nullptr),
      shutdownWaitMilliseconds(kShutdownWaitMilliseconds),
      timeSource(nullptr),
      callsInFlight(0) {}

OrvaneBase::~OrvaneBase() { WaitUntilIdle(); }

OrvaneBase::CallScope::CallScope(OrvaneBase* disk) : disk_(disk) { disk_->EnterCall(); }

OrvaneBase::CallScope::~CallScope() { disk_->LeaveCall(); }

void OrvaneBase::EnterCall() {
  std::lock_guard<std::mutex> guard(callsLock);
  ++callsInFlight;
}

void OrvaneBase::LeaveCall() {
  std::lock_guard<std::mutex> guard(callsLock);
  if (--callsInFlight == 0) callsDone.notify_all();
}

void OrvaneBase::WaitUntilIdle() {
  std::unique_lock<std::mutex> guard(callsLock);
  callsDone.wait(guard, [this] { return callsInFlight == 0; });
}

int64 OrvaneBase::Now() const { return timeSource != nullptr ? timeSource() : GetCurrentUnixTime(); }

// ---- Configuration --------------------------------------------------------------------

void OrvaneBase::OpenLocalCaches(BucketConfig* config) {
  GlobalConfig* global = config->GetOwner();
  if (global == nullptr || global->cacheDirectory.GetValue().IsEmpty())
    OV_THROW(xCreateCacheDirectoryFailed, "Invalid cache directory in configuration.");
  const CStr cachePath = config->GetCachePath();
  if (!IsPathOnExistingVolume(cachePath))
    OV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to create cache directory; resides on missing volume: %s",
                    static_cast<const char*>(cachePath));
  if (!CreatePrivateDirectories(cachePath))
    OV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Failed to create cache directory: %s",
                    static_cast<const char*>(cachePath));

  try {
    CStr databasePath(cachePath);
    databasePath += "cache.db";
    cacheDB.Open(databasePath);
    const int interval = config->cacheCheckInterval.GetValue();
    directoryCache.Start(this, &cacheDB, interval, interval == -1 ? -1 : kDirectoryFlushInterval);
    fileCache.Start(this, &cacheDB, cachePath, interval,
                    static_cast<int64>(config->maxCacheSize.GetValue()) * kBytesPerMiB);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  bucketConfig = config;
}

// ---- Access, log and online check --------------------------------------------------------

bool OrvaneBase::HasBucketAccess(unsigned mask) {
  // A disk not configured yet has the default access: read and write.
  const unsigned access = bucketConfig != nullptr ? static_cast<unsigned>(bucketConfig->bucketAccess.GetValue())
                                                  : kBucketAccessRead | kBucketAccessWrite;
  return (mask & access) != 0;
}

void OrvaneBase::CheckBucketAccess(unsigned mask) {
  if (HasBucketAccess(mask)) return;
  OV_THROW_FORMAT(xAccessDenied, "You do not have %s access to this online disk", mask == 1 ? "read" : "write");
}

void OrvaneBase::LogOperation(int logID, int opType, const char* path, int64 size, int64 bytes, int64 startTime,
                              const OVException* failure) {
  if (operationLogger == nullptr || !TamberLogger::ShouldLogOperation(opType)) return;
  const char* bucket = bucketConfig != nullptr ? static_cast<const char*>(bucketConfig->bucketName.GetValue()) : "";
  const int duration = static_cast<int>(GetCurrentUnixTime() - startTime);
  if (failure == nullptr) {
    operationLogger->LogOperation(logID, opType, bucket, path, size, bytes, startTime, duration, "OK", "");
  } else {
    operationLogger->LogOperation(logID, opType, bucket, path, size, bytes, startTime, duration,
                                  failure->GetCodeString(), failure->GetErrorDetails());
  }
}

void OrvaneBase::RecheckOnlineIfRetryable(const OVException& failure) {
  if (failure.IsRetryable()) TamberOnlineCheck::Instance().IsOnline(nullptr);
}

void OrvaneBase::NoteFailedOperation(OVException& failure, int logID, int opType, const char* path, int64 size,
                                     int64 bytes, int64 startTime) {
  RecheckOnlineIfRetryable(failure);
  LogOperation(logID, opType, path, size, bytes, startTime, &failure);
}

// ---- Reads and writes ------------------------------------------------------------------------

void OrvaneBase::ReadCacheFile(FILE* file, OrvaneReadCallback onData, void* context, ActiveOperation* operation) {
  fseeko(file, 0, SEEK_END);
  const int64 size = ftello(file);
  fseeko(file, 0, SEEK_SET);
  // No larger than the file, and not zeroed: a small file read through the
  // local server would otherwise pay for clearing a whole piece each time.
  const size_t pieceSize = size > 0 && size < kCacheReadPieceSize ? static_cast<size_t>(size) : kCacheReadPieceSize;
  std::unique_ptr<char[]> buffer(new char[pieceSize]);
  for (;;) {
    const size_t got = fread(buffer.get(), 1, pieceSize, file);
    if (got == 0) break;
    operation->AddProgress(static_cast<int64>(got), size);
    operation->ThrowIfCancelled();
    NetworkReadContext readContext;
    readContext.length = size;
    readContext.totalSize = size;
    readContext.context = context;
    try {
      onData(buffer.get(), static_cast<int>(got), &readContext, context);
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
  }
}

void OrvaneBase::ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                          int logID) {
  CallScope call(this);
  ActiveOperation operation(notActive ? nullptr : &activeOperations, kOpRead, path);
  CheckBucketAccess(kBucketAccessRead);

  // A current cached copy serves the read without the network and without
  // a log line.
  int64 cacheID = 0;
  FILE* cached = nullptr;
  try {
    cached = fileCache.GetReadHandle(path, true, &cacheID, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  if (cached != nullptr) {
    try {
      ReadCacheFile(cached, onData, context, &operation);
    } catch (OVException& e) {
      fileCache.CloseCachedFile(cached, cacheID);
      OV_RETHROW(e);
    }
    fileCache.CloseCachedFile(cached, cacheID);
    return;
  }

  CheckedBeforeServed reader(onData, context, &operation);
  NetworkReadState state;
  state.consumer = &CheckedBeforeServed::OnData;
  state.user = &reader;
  state.operation = &operation;
  state.keyManager = &keyManager;
  const int64 start = operation.startTime;
  try {
    state.metadataPrefix = GetMetadataPrefix();
    PendingCacheCopy copy(fileCache, !noCache);
    state.cacheFile = copy.GetFile();
    CStr etag;
    NetworkReadFile(path, OnNetworkReadData, OnNetworkReadHeaders, &state, &etag);
    reader.Release();
    // The format's own token of the file (the 2.0 marker) is what a later
    // change check compares; without one, the answer's ETag.
    if (etag.IsEmpty()) etag = state.etag;
    copy.Commit(path, etag);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpRead, path, state.totalLength, state.bytesReceived, start);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpRead, path, state.totalLength, state.bytesReceived, start, nullptr);
}

void OrvaneBase::WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                           bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                           BackupJobConfig* jobConfig) {
  CallScope call(this);
  CheckBucketAccess(kBucketAccessWrite);
  if (!IsValidUTF8(path)) OV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);

  int64 start = GetCurrentUnixTime();
  int64 sent = 0;
  bool existed = false;
  CStr newEtag;
  try {
    PendingCacheCopy copy(fileCache, !noCache);
    existed = PathExists(path);
    ActiveOperation operation(notActive ? nullptr : &activeOperations, kOpWrite, path);
    start = operation.startTime;
    NetworkWriteState state;
    state.producer = getData;
    state.user = context;
    state.cacheFile = copy.GetFile();
    state.operation = &operation;
    NetworkWriteFile(path, size, attributes, OnNetworkWriteFileGetData, &state, &operation, &sent, &newEtag, logID,
                     jobConfig);
    if (copy.GetFile() != nullptr) {
      copy.Commit(path, newEtag);
    } else if (noCache) {
      // An older copy would now answer reads with the old content.
      fileCache.RemoveCachedFile(path, nullptr);
    }
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpWrite, path, size, sent, start);
    OV_RETHROW(e);
  }
  if (bytesSent != nullptr) *bytesSent = sent;
  if (etag != nullptr) *etag = newEtag;
  LogOperation(logID, kOpWrite, path, size, sent, start, nullptr);
  RaiseFileChange(path, FileChangeEvent::kFile, existed ? FileChangeEvent::kChanged : FileChangeEvent::kCreated);
}

// ---- Listings and entries ----------------------------------------------------------------------

DirectoryList* OrvaneBase::GetDirectoryListing(const char* path, bool* found) {
  CallScope call(this);
  const int64 start = GetCurrentUnixTime();
  try {
    DirectoryList* listing = directoryCache.GetCachedDirectoryListing(path);
    if (found != nullptr) *found = listing != nullptr;
    return listing != nullptr ? listing : new DirectoryList();
  } catch (OVException& e) {
    NoteFailedOperation(e, 0, kOpGetDirectoryListing, path, 0, 0, start);
    OV_RETHROW(e);
  }
}

DirectoryEntry* OrvaneBase::GetDirectoryEntry(const char* path) {
  if (path == nullptr || path[0] == 0) return new DirectoryEntry("", true, 0, GetCurrentUnixTime(), 0);
  CStr parent;
  CStr name;
  if (!SplitRemotePath(path, parent, name)) return nullptr;
  CallScope call(this);
  const int64 start = GetCurrentUnixTime();
  try {
    return directoryCache.GetCachedDirectoryEntry(parent, name);
  } catch (OVException& e) {
    NoteFailedOperation(e, 0, kOpGetDirectoryListing, path, 0, 0, start);
    OV_RETHROW(e);
  }
}

// ---- Copies, moves and deletes -------------------------------------------------------------------

void OrvaneBase::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                              int logID) {
  if (std::strcmp(source, destination) == 0) return;
  CallScope call(this);
  try {
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(source));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "CopyMovePath: %s", source);
    // A folder copied or moved below itself would copy without end, or (in
    // the 2.0 layout) hang from its own subtree where no listing reaches it.
    if (entry->isDirectory && IsSameOrSubPath(source, destination, '/'))
      OV_THROW_FORMAT(xInvalidPath, "Can't copy or move a folder into itself: %s", destination);
    if (!overwrite) {
      std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
      if (existing != nullptr) OV_THROW_FORMAT(xFileExists, "CopyMovePath file destination exists: %s", destination);
    }
    if (entry->isDirectory) {
      ActiveOperation operation(&activeOperations, move ? kOpMoveDir : kOpCopyDir, destination);
      NetworkCopyMoveDirectory(entry.get(), destination, move, noCache, &operation, logID);
    } else {
      NetworkCopyMoveFile(entry.get(), destination, move, noCache, logID);
    }
    RaiseFileCopyMove(destination, source, entry->isDirectory ? FileChangeEvent::kDirectory : FileChangeEvent::kFile,
                      move ? FileChangeEvent::kMoved : FileChangeEvent::kChanged);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneBase::Delete(const char* path, int logID, BackupJobConfig* jobConfig) {
  CallScope call(this);
  try {
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    if (entry->isDirectory)
      DeleteDirectoryEntry(entry.get(), &kNeverCancelled, logID, jobConfig);
    else
      DeleteFileEntry(entry.get(), logID, jobConfig);
    RaiseFileChange(path, entry->isDirectory ? FileChangeEvent::kDirectory : FileChangeEvent::kFile,
                    FileChangeEvent::kDeleted);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneBase::DeleteDirectory(const char* path, const std::atomic<bool>* cancelFlag, int logID,
                                 BackupJobConfig* jobConfig) {
  CallScope call(this);
  try {
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr || !entry->isDirectory) OV_THROW_FORMAT(xInvalidDirectory, "Path: %s", path);
    DeleteDirectoryEntry(entry.get(), cancelFlag, logID, jobConfig);
    RaiseFileChange(path, FileChangeEvent::kDirectory, FileChangeEvent::kDeleted);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneBase::DeleteFileEntry(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) {
  CallScope call(this);
  ActiveOperation operation(&activeOperations, kOpDeleteFile, entry->path);
  try {
    NetworkDeleteFile(entry, logID, jobConfig);
    fileCache.RemoveCachedFile(entry->path, nullptr);
    CStr parent;
    CStr name;
    if (SplitRemotePath(entry->path, parent, name)) directoryCache.RemoveCachedDirectoryEntry(parent, name);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpDeleteFile, entry->path, entry->fileSize, 0, operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpDeleteFile, entry->path, entry->fileSize, 0, operation.startTime, nullptr);
}

void OrvaneBase::DeleteDirectoryEntry(DirectoryEntry* entry, const std::atomic<bool>* cancelFlag, int logID,
                                      BackupJobConfig* jobConfig) {
  if (entry->path[0] == 0) throw OVException(xInvalidDirectory, __FILE__, __LINE__, OV_FUNCTION, "xInvalidDirectory");
  CallScope call(this);
  const int64 start = GetCurrentUnixTime();
  try {
    {
      DirectoryListHolder listing(GetDirectoryListing(entry->path, nullptr));
      for (DirectoryEntry* child = listing->GetFirst(); child != nullptr; child = listing->GetNext(child)) {
        if (cancelFlag != nullptr && cancelFlag->load()) OV_THROW(xOperationAborted, "");
        if (child->isDirectory)
          DeleteDirectoryEntry(child, cancelFlag, logID, jobConfig);
        else
          DeleteFileEntry(child, logID, jobConfig);
      }
    }
    directoryCache.RemoveCachedDirectory(entry->path);
    NetworkDeleteEmptyDirectory(entry, logID);
    CStr parent;
    CStr name;
    if (SplitRemotePath(entry->path, parent, name)) directoryCache.RemoveCachedDirectoryEntry(parent, name);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpDeleteDir, entry->path, 0, 0, start);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpDeleteDir, entry->path, 0, 0, start, nullptr);
}

// ---- Running operations, reports and changes ---------------------------------------------------------

CStr& OrvaneBase::GetOperationReportXML(CStr& out) { return WriteOperationReportXML(out, activeOperations, nullptr); }

OperationReport* OrvaneBase::GetActiveOperationReport(OperationReport* report) {
  return AddActiveOperationsToReport(activeOperations, report);
}

void OrvaneBase::CancelActiveOperation(int operationID) { CancelActiveOperations(activeOperations, operationID); }

bool OrvaneBase::IsActive() { return activeOperations.GetCount() > 0; }

void OrvaneBase::StartConsistencyCheck() {
  CallScope call(this);
  int unfixed = 0;
  int fixed = 0;
  int files = 0;
  int directories = 0;
  RunConsistencyCheck(&unfixed, &fixed, &files, &directories);
}

void OrvaneBase::RaiseFileChange(const char* path, int kind, int action) { RaiseFileCopyMove(path, nullptr, kind, action); }

void OrvaneBase::RaiseFileCopyMove(const char* destination, const char* source, int kind, int action) {
  FileChangeEvent event;
  event.path = destination;
  event.kind = kind;
  event.action = action;
  event.origin = FileChangeEvent::kLocalOperation;
  event.sourcePath = source;
  NotifyObservers(event);
}

void OrvaneBase::Shutdown() {
  CancelActiveOperation(-1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(shutdownWaitMilliseconds);
  while (IsActive() && std::chrono::steady_clock::now() < deadline) {
    CancelActiveOperation(-1);
    port::SleepMilliseconds(kShutdownPollMilliseconds);
  }
  fileCache.Stop();
  directoryCache.Stop();
}

// ---- Cache maintenance -----------------------------------------------------------------------------------

bool OrvaneBase::SupportsAttributes() { return true; }

// The manager's maintenance requests never fail: a cache that cannot be
// cleared or expired stays as it is, and the next request tries again.
template <class Step>
static void RunCacheMaintenance(Step&& step, const char* failureText) {
  try {
    step();
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "%s", failureText);
  }
}

void OrvaneBase::ClearFileCache() {
  RunCacheMaintenance([this] { fileCache.ClearFileCache(); }, "Failed to clear file cache");
}

void OrvaneBase::ClearDirectoryCache() {
  RunCacheMaintenance([this] { directoryCache.ClearDirectoryCache(); }, "Failed to clear directory cache");
}

void OrvaneBase::ExpireFileCache() {
  RunCacheMaintenance([this] { fileCache.ExpireFileCache(); }, "Failed to expire file cache");
}

void OrvaneBase::ExpireDirectoryCache() {
  RunCacheMaintenance(
      [this] {
        directoryCache.FlushDirtyDirectories();
        directoryCache.ExpireDirectoryCache();
      },
      "Failed to expire directory cache");
}

void OrvaneBase::ExpireClearCacheForFileChange(const FileChangeEvent& event) {
  try {
    if (event.kind == FileChangeEvent::kDirectory) {
      DirectoryListHolder listing(GetDirectoryListing(event.path, nullptr));
      for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
        if (!entry->isDirectory) fileCache.ExpireFileCache(entry->path);
      }
      directoryCache.RemoveCachedDirectory(event.path);
    } else if (event.kind == FileChangeEvent::kFile) {
      CStr parent;
      CStr name;
      if (SplitRemotePath(event.path, parent, name)) directoryCache.RemoveCachedDirectory(parent);
      fileCache.ExpireFileCache(event.path);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Uploads through the helper server -----------------------------------------------------------------------

bool OrvaneBase::ShouldUseDeltaUpload(int64 size) {
  if (size < kMinDeltaUploadSize || bucketConfig == nullptr || !bucketConfig->deltaUpdates.GetValue()) return false;
  const GlobalConfig* global = bucketConfig->GetOwner();
  return global != nullptr && global->loginTicket.GetValue().NotEmpty();
}

int64 OrvaneBase::ReleaseCachedCopies(int64 bytes) { return fileCache.ReleaseCopies(bytes); }

bool OrvaneBase::IsUnreachableFailure(const OVException& failure) {
  bool unreachable = false;
  for (const OVException* e = &failure; e != nullptr; e = e->GetNestedException()) {
    switch (e->GetCode()) {
      case xDNSLookupFailed:
      case xConnectFailed:
      case xSocketTimeout:
      case xSendDisconnected:
      case xRecvDisconnected:
      case xSSLConnectFailed:
        unreachable = true;
        break;
      case xHTTPBadResult: {
        const int status = e->GetResultCode();
        if (status >= 500 || status == 408 || status == 429) {
          unreachable = true;
        } else if (status >= 400) {
          return false;
        }
        break;
      }
      default:
        break;
    }
  }
  return unreachable;
}

bool OrvaneBase::ShouldResumeUpload(int64 size) {
  if (size < kMinResumeUploadSize || bucketConfig == nullptr || !bucketConfig->uploadResume.GetValue()) return false;
  const GlobalConfig* global = bucketConfig->GetOwner();
  return global != nullptr && global->loginTicket.GetValue().NotEmpty();
}

void OrvaneBase::CopyProgress(int percent, void* operation) {
  ActiveOperation* op = static_cast<ActiveOperation*>(operation);
  op->ThrowIfCancelled();
  if (percent >= 0) op->SetProgress(op->maxProgress * percent / 100, -1);
}

// ---- Version archive ---------------------------------------------------------------------------------------------

bool OrvaneBase::ShouldArchive(const char* path, int logID, bool isDelete, int64 size, BackupJobConfig* jobConfig) {
  return bucketConfig != nullptr && ShouldArchiveVersion(*bucketConfig, path, logID, isDelete, size, jobConfig);
}

bool OrvaneBase::MakeArchiveName(const char* path, int64 versionTime, const char* versionTag, bool* paired,
                                 CStr* archivePath, int64* archiveTime) {
  if (bucketConfig == nullptr) return false;
  return versionArchive.MakeArchiveName(bucketConfig->archivePath.GetValue(), path, versionTime, versionTag, Now(),
                                        paired, archivePath, archiveTime);
}

void OrvaneBase::RememberArchivedFile(const char* path, int64 versionTime, const char* versionTag, int64 archiveTime,
                                      bool paired) {
  versionArchive.RememberArchivedFile(path, versionTime, versionTag, archiveTime, paired);
}

bool OrvaneBase::ArchiveFileVersion(const char* path, int64 versionTime, const char* versionTag, int logID,
                                    BackupJobConfig* jobConfig, PlaceVersionFn placeVersion, void* context) {
  CallScope call(this);
  bool paired = false;
  CStr archivePath;
  int64 archiveTime = 0;
  try {
    if (!MakeArchiveName(path, versionTime, versionTag, &paired, &archivePath, &archiveTime)) return false;
    const CStr folder = GetParentPath(archivePath, '/');
    if (folder.NotEmpty() && !PathExists(folder)) CreateDirectoryRecursive(folder, logID);
    placeVersion(this, archivePath, archiveTime, context);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  RememberArchivedFile(path, versionTime, versionTag, archiveTime, paired);
  try {
    TrimArchiveOfFile(archivePath, logID, jobConfig);
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
  return true;
}

void OrvaneBase::TrimArchiveOfFile(const char* archivePath, int logID, BackupJobConfig* jobConfig) {
  if (bucketConfig == nullptr) return;
  const int limit = GetArchiveSettings(*bucketConfig, jobConfig).maxArchiveCount.GetValue();
  if (limit <= 0) return;
  CallScope call(this);
  try {
    CStr folder;
    CStr fileName;
    if (!SplitRemotePath(archivePath, folder, fileName)) return;
    CStr target;
    if (!DirectoryEntry::ParseArchiveName(fileName, nullptr, &target)) target = fileName;

    DirectoryListHolder listing(GetDirectoryListing(folder, nullptr));
    FilterArchiveListing(*listing, folder);
    SortForArchiveCleanup(*listing);
    int count = 0;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
      if (entry->isDirectory) continue;
      if (!entry->GetDisplayName().EqualsCStr(target)) {
        // The versions of one file lie together in archive order.
        if (count > 0) break;
        continue;
      }
      if (++count > limit) {
        OV_DEBUG_PRINT(5, "  deleting archive %s", entry->path);
        DeleteFileEntry(entry, logID, jobConfig);
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneBase::CleanupArchive(int days) {
  if (bucketConfig == nullptr) return;
  if (days == -1) days = bucketConfig->archiveCleanupConfig.archiveDuration.GetValue();
  if (days < 0) return;
  CallScope call(this);
  CStr operationPath("Online Disk: ");
  operationPath += bucketConfig->GetDisplayName();
  ActiveOperation operation(&activeOperations, kOpArchiveCleanup, operationPath);
  const int64 now = Now();
  try {
    CleanupArchiveDirectory(bucketConfig->archivePath.GetValue(), now - days * kSecondsPerDay, &operation, 0);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  SetLastArchiveCleanupTime(now);
}

int OrvaneBase::CleanupArchiveDirectory(const char* folder, int64 cutoff, ActiveOperation* operation, int logID) {
  CallScope call(this);
  const int minCount = bucketConfig->archiveCleanupConfig.minArchiveCount.GetValue();
  const int maxCount = bucketConfig->archiveConfig.maxArchiveCount.GetValue();
  int kept = 0;
  try {
    DirectoryListHolder listing(GetDirectoryListing(folder, nullptr));
    FilterArchiveListing(*listing, folder);
    SortForArchiveCleanup(*listing);
    CStr currentName;
    int count = 0;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
      operation->ThrowIfCancelled();
      if (entry->isDirectory) {
        const int left = CleanupArchiveDirectory(entry->path, cutoff, operation, logID);
        if (left == 0) DeleteDirectoryEntry(entry, &operation->cancelled, logID, nullptr);
        kept += left;
        continue;
      }
      int64 archiveTime = 0;
      CStr displayName;
      DirectoryEntry::ParseArchiveName(entry->GetFileName(), &archiveTime, &displayName);
      if (!displayName.EqualsCStr(currentName)) {
        currentName = displayName;
        count = 1;
      } else {
        ++count;
      }
      const bool expired = archiveTime < cutoff && count > minCount;
      const bool beyondLimit = maxCount > 0 && count > maxCount;
      if (expired || beyondLimit) {
        OV_DEBUG_PRINT(5, "  deleting expired archive: %s", entry->path);
        DeleteFileEntry(entry, logID, nullptr);
      } else {
        ++kept;
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  return kept;
}

int64 OrvaneBase::GetLastArchiveCleanupTime() {
  try {
    CStr value;
    if (!cacheDB.GetKeyValue(kLastArchiveTimeKey, value)) return 0;
    return std::strtoll(value, nullptr, 10);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to read archive cleanup timestamp");
    return 0;
  }
}

void OrvaneBase::SetLastArchiveCleanupTime(int64 t) {
  try {
    // The whole value: a time after 2038 cut to 32 bits would read back as
    // long past and start a clean-up at every disk start.
    cacheDB.AddUpdateKeyValue(kLastArchiveTimeKey, CStr::FromFormat("%I64d", t));
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to write archive cleanup timestamp");
  }
}

// ---- Backup-vault storage: only the 2.0 format holds vaults --------------------------------------------------------

#define OV_NOT_IMPLEMENTED() throw OVException(xNotImplemented, __FILE__, __LINE__, OV_FUNCTION, "xNotImplemented")

BackupVaultInfoList* OrvaneBase::GetBackupVaultList() { OV_NOT_IMPLEMENTED(); }
BackupDatabaseInfoList* OrvaneBase::GetBackupDatabases(const char*) { OV_NOT_IMPLEMENTED(); }
BackupGCJournalInfoList* OrvaneBase::GetBackupGCJournals(const char*) { OV_NOT_IMPLEMENTED(); }
void OrvaneBase::ReadBackupDatabase(const char*, int, bool, BackupReadCallback, void*, int) { OV_NOT_IMPLEMENTED(); }
int64 OrvaneBase::WriteBackupDatabase(const char*, int, int, bool, int64, OrvaneWriteCallback, void*, int) {
  OV_NOT_IMPLEMENTED();
}
void OrvaneBase::ReadChunkFile(const char*, int64, BackupReadCallback, void*, int) { OV_NOT_IMPLEMENTED(); }
bool OrvaneBase::WriteChunkFile(const char*, int64, int64, OrvaneWriteCallback, void*, int, unsigned char*) {
  OV_NOT_IMPLEMENTED();
}
void OrvaneBase::DeleteChunkFile(const char*, int64, int) { OV_NOT_IMPLEMENTED(); }
void OrvaneBase::WriteBackupInfo(const char*, const char*, const char*, const char*, int, const char*, const char*,
                                 const char*) {
  OV_NOT_IMPLEMENTED();
}
void OrvaneBase::DeleteEntireBackup(const char*, int) { OV_NOT_IMPLEMENTED(); }
void OrvaneBase::DeleteBackupDatabase(const char*, int, int) { OV_NOT_IMPLEMENTED(); }
ChunkFileInfoList* OrvaneBase::GetChunkFileList(const char*, int) { OV_NOT_IMPLEMENTED(); }
CStr OrvaneBase::GCStart(CStr*, const char*, int) { OV_NOT_IMPLEMENTED(); }
bool OrvaneBase::GCCreateChunk(const char*, int64, int) { OV_NOT_IMPLEMENTED(); }
void OrvaneBase::GCDownloadAndRepackChunk(const char*, const char*, int64, const char*, int) { OV_NOT_IMPLEMENTED(); }
void OrvaneBase::GCUploadChunk(const char*, const char*, int64, int) { OV_NOT_IMPLEMENTED(); }
void OrvaneBase::GCComplete(const char*, int) { OV_NOT_IMPLEMENTED(); }

#undef OV_NOT_IMPLEMENTED

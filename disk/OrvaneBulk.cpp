/*
 * Connects a bucket disk to its storage service and its helper server: it applies settings to
 * both, prepares and sends uploads, reads objects with resumption, writes directory placeholders,
 * and copies or moves files and folders. PrepareFileUpload settles how an upload goes and
 * SendFileUpload carries it out from the same FileUpload. A copy is tried through the helper
 * first; when the service cannot make it, fastCopy is switched off and a pool worker downloads the
 * source while the caller uploads it, the two sharing one CopyFileInfo. SetRequests has to come
 * before any call that reaches storage or helper, since both pointers start as null.
 */
#include "disk/OrvaneBulk.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <semaphore>
#include <utility>
#include <vector>

#include "config/ConfigProxyServer.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/CryptHeaders.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/Threads.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/BaseStorageRequest.h"
#include "net/MD5Digest.h"
#include "net/TamberServerRequest.h"
#include "net/UncheckedObjectReads.h"

// One slow copy, shared by the uploading caller and the downloading worker.
// The buffer is handed from one side to the other by the semaphores, so only
// one side touches it at a time; done and failed are set before the
// semaphore that publishes them is released.
struct CopyFileInfo {
  OrvaneBulk* disk = nullptr;
  // The failure that ended the download, kept for the upload side.
  std::unique_ptr<OVException> readerError;
  CStr sourcePath;
  char buffer[OrvaneBulk::kCopyBufferSize];
  // Size of the block now in the buffer, and how much of it the upload has taken; consumed runs
  // from 0 up to filled. The reader sets both before it releases filledSignal.
  int filled = 0;
  int consumed = 0;
  // The buffer may be refilled / holds data (or the reader ended) / the
  // reader has finished with the record.
  std::counting_semaphore<> emptySignal{0};
  std::counting_semaphore<> filledSignal{0};
  std::counting_semaphore<> finishedSignal{0};
  // Set by the reader alone, once no further block will come, whether the download ended well or
  // not.
  std::atomic<bool> done{false};
  // Either side may set this. With readerError present the download broke; without it the upload
  // did, and the caller already holds the exception.
  std::atomic<bool> failed{false};
  bool noCache = false;
  // Taken from each block before filledSignal is released, so the caller can size its upload after
  // the first signal. It stays 0 for a source that delivers no block.
  int64 totalLength = 0;
  // The copy's operation (progress, cancel flag); it outlives every use by
  // the worker, because the caller always waits for finishedSignal.
  ActiveOperation* operation = nullptr;
  int logID = 0;
};

namespace {

constexpr unsigned kLargeSocketBuffer = 524288;
constexpr int64 kBulkBytesPerMiB = 1048576;
// How often a caller waiting for its slow copy's first block looks whether
// the copy can still start.
constexpr auto kCopyStartPoll = std::chrono::milliseconds(100);

void OnHelperIdle(void* operation) { OnActiveOperationIdle(static_cast<ActiveOperation*>(operation)); }

// A copy inside the storage that the service cannot make (no copy of its
// own, or the helper server turns it down) is the one failure the slow copy
// stands in for; cancellations, missing sources and network trouble are not.
bool ShouldFallBackToSlowCopy(const OVException& failure) {
  // Cancellation is tested first, so a failure that carries this code along with a copy failure
  // still ends the copy instead of starting a slow one.
  if (failure.FindCode(xOperationAborted) != nullptr) return false;
  if (failure.FindCode(xRemoteFileCopyFailed) != nullptr || failure.FindCode(xNotSupported) != nullptr) return true;
  const OVException* http = failure.FindCode(xHTTPBadResult);
  return http != nullptr && (http->GetResultCode() == 405 || http->GetResultCode() == 501);
}

// Decides whether SlowFileCopy starts over. A fatal failure rules it out whatever else it carries;
// otherwise a retryable failure, a failed remote copy or an HTTP 500 earns another attempt.
bool IsWorthAnotherCopyAttempt(const OVException& failure) {
  if (failure.IsFatal()) return false;
  if (failure.IsRetryable() || failure.FindCode(xRemoteFileCopyFailed) != nullptr) return true;
  const OVException* http = failure.FindCode(xHTTPBadResult);
  return http != nullptr && http->GetResultCode() == 500;
}

// The producer of a placeholder: pseudo-random bytes until 16 are given.
struct PlaceholderSource {
  int remaining = OrvaneBulk::kPlaceholderSize;
};

// The count left in the source carries over between calls, so small requests still add up to the
// placeholder's size. Once nothing remains the call reports zero bytes and still returns true: the
// end shows in the count, not in the result.
bool ReadPlaceholderData(char* buffer, int* outCount, int maxCount, void* data) {
  PlaceholderSource* source = static_cast<PlaceholderSource*>(data);
  int n = maxCount < source->remaining ? maxCount : source->remaining;
  for (int i = 0; i < n; i += 4) {
    const unsigned value = RandomUInt32();
    // The last word may be cut short: for 6 bytes the loop copies 4 and then 2, and so never
    // writes past the requested length.
    const int take = n - i < 4 ? n - i : 4;
    std::memcpy(buffer + i, &value, static_cast<size_t>(take));
  }
  source->remaining -= n;
  *outCount = n;
  return true;
}

// The state of one resumable read.
struct ObjectReadState {
  OrvaneReadCallback onData = nullptr;
  HTTPHeaderFn onHeaders = nullptr;
  void* context = nullptr;
  // Bytes handed to the caller so far, which is also the offset the next attempt asks the storage
  // for.
  int64 received = 0;
  // Value of received when the latest answer's headers came; NetworkReadObject compares the two to
  // see whether data has moved.
  int64 attemptStart = 0;
  // A read that resumes: the storage request checks a read from byte 0
  // only, so the whole object's digest is taken here, across the answers
  // (the storage request then takes none), and every answer must be of the
  // version the first one was.
  bool digesting = false;
  MD5Digest digest;
  bool answered = false;  // a successful answer came
  CStr firstHeaders;
  CStr etag;  // the first successful answer's
};

void OnObjectReadData(const char* data, int length, const HTTPWriteInfo* info) {
  ObjectReadState* state = static_cast<ObjectReadState*>(info->writeData);
  NetworkReadContext block;
  block.length = length;
  block.totalSize = info->responseTotalLength;
  block.context = state->context;
  if (state->digesting) {
    state->digest.Update(data, length);
    // The storage request runs with its own digest switched off for this read. The caller's
    // callback may read other objects, and those must still be checked, so checking is switched
    // back on around it.
    ScopedCheckedObjectReads callersReads;
    state->onData(data, length, &block, state->context);
  } else {
    state->onData(data, length, &block, state->context);
  }
  state->received += length;
}

void OnObjectReadHeaders(int status, int64 totalLength, const CStr& headers, void* writeData) {
  ObjectReadState* state = static_cast<ObjectReadState*>(writeData);
  // Covers both 200 for a whole object and 206 for the rest of one, so a resumed answer is
  // compared too. Error answers leave the remembered headers alone.
  if (state->digesting && status / 100 == 2) {
    if (!state->answered) {
      state->answered = true;
      state->firstHeaders = headers;
      state->etag = GetEtagHeaderValue(headers);
    } else if (state->etag.NotEmpty() && !GetEtagHeaderValue(headers).EqualsCStr(state->etag)) {
      // Replaced since the read began: its bytes would follow the old
      // version's.
      OV_THROW(xContentVerificationFailed, "Object changed while it was read");
    }
  }
  // Once bytes have been delivered, the headers of a resumed answer are kept from the caller, who
  // would otherwise see a second start in the middle of the data. An attempt that broke before its
  // first byte can still lead to a second call.
  if (state->received == 0 && state->onHeaders != nullptr) {
    std::optional<ScopedCheckedObjectReads> callersReads;
    if (state->digesting) callersReads.emplace();
    state->onHeaders(status, totalLength, headers, state->context);
  }
  state->attemptStart = state->received;
}

// Adapts the byte counts of a copy inside the storage (-1 while the service
// gives none) to the percentage the base's progress callback takes.
struct CopyProgressState {
  ActiveOperation* operation = nullptr;
  int64 size = 0;
};

void OnCopyProgress(int64 bytes, void* data) {
  CopyProgressState* state = static_cast<CopyProgressState*>(data);
  // Multiplying before dividing keeps the fraction: 300 of 1200 bytes gives 30000 / 1200 = 25. An
  // unknown byte count or a size of 0 gives -1, which also avoids a division by zero.
  const int percent = bytes >= 0 && state->size > 0 ? static_cast<int>(bytes * 100 / state->size) : -1;
  OrvaneBase::CopyProgress(percent, state->operation);
}

// Reader side of a slow copy: hands the downloaded block on through the
// buffer, one buffer at a time.
void CopyFileOnData(const char* data, int length, const NetworkReadContext* block, void* context) {
  CopyFileInfo* record = static_cast<CopyFileInfo*>(context);
  int offset = 0;
  // A network block may be larger than the buffer, so it goes over in pieces, and each piece waits
  // until the upload has emptied the one before.
  while (offset < length) {
    if (record->done.load()) return;
    record->emptySignal.acquire();
    // Checked after the wait, because the upload side may have released the semaphore only to wake
    // this side after a cancellation or a failure. Throwing is what ends the download inside
    // ReadFile.
    if (record->operation->IsCancelled()) OV_THROW(xOperationAborted, "");
    if (record->failed.load()) {
      OV_THROW(xCopyWriteFailed, "The upload of the copy failed");
    }
    if (record->done.load()) return;
    record->totalLength = block->totalSize;
    const int n = length - offset < OrvaneBulk::kCopyBufferSize ? length - offset : OrvaneBulk::kCopyBufferSize;
    record->operation->AddProgress(n, block->totalSize);
    std::memcpy(record->buffer, data + offset, static_cast<size_t>(n));
    record->filled = n;
    record->consumed = 0;
    offset += n;
    record->filledSignal.release();
  }
}

// Upload side of a slow copy: the producer of the disk's own WriteFile.
bool CopyFileGetData(char* buffer, int* length, int capacity, void* context) {
  CopyFileInfo* record = static_cast<CopyFileInfo*>(context);
  // Waits for a block or for the end of the reader. SlowFileCopyAttempt puts back the token it
  // took for the first block, so the first call here does not block.
  record->filledSignal.acquire();
  if (record->operation->IsCancelled()) OV_THROW(xOperationAborted, "");
  if (record->failed.load() && record->readerError != nullptr) {
    // The download's failure is thrown on the uploading thread, so WriteFile stops with the real
    // cause rather than a short body.
    OVException failure(*record->readerError);
    OV_RETHROW(failure);
  }
  if (record->done.load()) {
    *length = 0;
    return false;
  }
  const int available = record->filled - record->consumed;
  const int n = capacity < available ? capacity : available;
  std::memcpy(buffer, record->buffer + record->consumed, static_cast<size_t>(n));
  record->consumed += n;
  *length = n;
  // A block larger than the request is taken over several calls. With 100 bytes filled and a
  // capacity of 60, the first call takes 60 and releases filledSignal to itself; the second takes
  // 40 and releases emptySignal, which lets the reader refill.
  if (record->consumed == record->filled) {
    record->emptySignal.release();
  } else {
    record->filledSignal.release();
  }
  return true;
}

// Runs one download to its end on a pool worker. However it ends, filledSignal is released to wake
// the upload and finishedSignal after it, as the last use of the record here; the caller may then
// let the operation go.
void RunCopyReader(CopyFileInfo* record) {
  try {
    record->disk->ReadFile(record->sourcePath, CopyFileOnData, record, true, record->noCache, record->logID);
  } catch (OVException& e) {
    // If failed is already set, the upload broke first and this exception merely follows from it,
    // so it is not kept. Otherwise readerError is filled before failed is set, because the other
    // side reads it after seeing the flag.
    if (!record->failed.load()) {
      OV_ADD_CONTEXT(e);
      record->readerError.reset(new OVException(e));
      record->failed.store(true);
    }
    record->done.store(true);
  }
  // An empty source never reaches CopyFileOnData; the wait below then takes the token the caller
  // put in at the start and passes at once.
  if (!record->done.load()) {
    // The upload takes the last block before the end is announced.
    record->emptySignal.acquire();
    record->done.store(true);
  }
  record->filledSignal.release();
  record->finishedSignal.release();
}

}  // namespace

int CopyFileReader(void* data) {
  OrvaneBulk* disk = static_cast<OrvaneBulk*>(data);
  while (disk->copyPool.WaitForWork()) {
    std::shared_ptr<CopyFileInfo> record = disk->TakeCopyWork();
    // A withdrawn copy leaves its pool signal behind, so a worker can wake and find the queue
    // empty. The shared pointer keeps the record alive here even when the caller has already left
    // with the reader's error.
    if (record != nullptr) RunCopyReader(record.get());
  }
  return 0;
}

OrvaneBulk::OrvaneBulk()
    : storage(nullptr), helper(nullptr), fastCopy(true), copyPoolStopping(false), copyPool("BulkCopy") {
  // Started in the constructor's body, when the queue, its lock and the other members the workers
  // use already exist.
  copyPool.Start(0, kMaxCopyWorkers, CopyFileReader, this);
}

OrvaneBulk::~OrvaneBulk() { StopCopyWorkers(0); }

void OrvaneBulk::SetRequests(BaseStorageRequest* storageRequest, TamberServerRequest* helperRequest) {
  storage = storageRequest;
  helper = helperRequest;
}

void OrvaneBulk::SetBandwidthLimiter(BandwidthLimiter* limiter) {
  storage->SetBandwidthLimiter(limiter);
  helper->SetBandwidthLimiter(limiter);
}

void OrvaneBulk::Shutdown() {
  OrvaneBase::Shutdown();
  StopCopyWorkers(kCopyPoolStopMilliseconds);
}

bool OrvaneBulk::StopCopyWorkers(unsigned timeoutMs) {
  // The flag goes up before the pool is stopped, so callers polling in SlowFileCopyAttempt can
  // withdraw copies that no worker will take any more instead of waiting on them.
  copyPoolStopping.store(true);
  return copyPool.Stop(timeoutMs);
}

GlobalConfig& OrvaneBulk::BeginConfiguration(BucketConfig* config) {
  // A disk takes its configuration once; later changes go through Reconfigure. The owner is
  // checked here so that the steps that follow can take the global settings by reference.
  if (bucketConfig != nullptr) {
    throw OVException(xAlreadyConfigured, __FILE__, __LINE__, OV_FUNCTION, "xAlreadyConfigured");
  }
  GlobalConfig* global = config->GetOwner();
  if (global == nullptr) OV_THROW(xAssertFailed, "globalConfig != NULL");
  return *global;
}

void OrvaneBulk::SelectExistingBucket(const CStr& bucketName) {
  try {
    if (!storage->CheckBucketExists(bucketName)) {
      throw OVException(xBucketNotFound, __FILE__, __LINE__, OV_FUNCTION, "xBucketNotFound",
                        static_cast<const OVException*>(nullptr), static_cast<const char*>(bucketName));
    }
    storage->SetBucket(bucketName, storage->IsBucketUS(bucketName));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneBulk::ApplyHelperSettings(const BucketConfig& config, const GlobalConfig& global) {
  helper->SetLoginTicket(global.loginTicket.GetValue());
  // A disk without a helper host of its own keeps the request's.
  if (config.kestrumServer.GetValue().NotEmpty()) helper->SetKestrumServer(config.kestrumServer.GetValue());
}

void OrvaneBulk::ApplyConnectionSettings(const GlobalConfig& global) {
  const CStr proxy = global.proxyServer.GetProxyURL();
  storage->SetProxyServer(proxy);
  helper->SetProxyServer(proxy);
  storage->SetUseSSL(global.useSSL.GetValue());
  // Buffers are touched only when the option is on, which leaves the requests' own sizes
  // otherwise. Reconfigure is the one that sets 0 when the option is turned off later.
  if (global.largeWindows.GetValue()) {
    storage->SetSocketBufferSizes(kLargeSocketBuffer, kLargeSocketBuffer);
    helper->SetSocketBufferSizes(kLargeSocketBuffer, kLargeSocketBuffer);
  }
}

void OrvaneBulk::FinishConfiguration(BucketConfig* config) {
  helper->SetStorageRequest(storage);
  // The ID is kept as text in the configuration; strtoul turns text that holds no number into 0.
  storage->SetBucketID(static_cast<unsigned>(std::strtoul(config->backendBucketID.GetValue(), nullptr, 10)));
  cachePath = config->GetCachePath();
  OpenLocalCaches(config);
  try {
    SetupKeyManager();
  } catch (OVException& e) {
    // The half-made configuration is dropped before the error leaves. The original failure goes
    // along as the cause, since the code thrown names the bucket rather than the keys.
    ForgetConfiguration();
    OV_ADD_CONTEXT(e);
    throw OVException(xBucketNotFound, __FILE__, __LINE__, OV_FUNCTION, "xBucketNotFound", &e,
                      static_cast<const char*>(config->bucketName.GetValue()));
  }
}

// Applies only the settings marked as modified, so untouched ones cause no work. A changed helper
// host is not picked up here; UpdateTamberServer does that. The result is SetupKeyManager's when a
// key changed and 0 otherwise.
int OrvaneBulk::Reconfigure(BucketConfig* config) {
  bucketConfig = config;
  GlobalConfig* global = config->GetOwner();
  if (global != nullptr) {
    if (global->proxyServer.IsModified()) {
      const CStr proxy = global->proxyServer.GetProxyURL();
      storage->SetProxyServer(proxy);
      helper->SetProxyServer(proxy);
    }
    if (global->useSSL.IsModified()) storage->SetUseSSL(global->useSSL.GetValue());
    if (global->largeWindows.IsModified()) {
      const unsigned size = global->largeWindows.GetValue() ? kLargeSocketBuffer : 0;
      storage->SetSocketBufferSizes(size, size);
      helper->SetSocketBufferSizes(size, size);
    }
  }
  if (config->cacheCheckInterval.IsModified()) {
    const int interval = config->cacheCheckInterval.GetValue();
    // An interval of -1 is passed on as -1 for both values; with any other interval the second one
    // is fixed at 10.
    directoryCache.SetExpireIntervals(interval, interval == -1 ? -1 : 10);
    fileCache.SetExpireInterval(interval);
  }
  if (global != nullptr && global->loginTicket.IsModified()) helper->SetLoginTicket(global->loginTicket.GetValue());
  // The setting is in MiB and the cache counts bytes. The 64-bit factor makes the product 64-bit
  // as well: 4096 becomes 4294967296, which 32 bits could not hold.
  if (config->maxCacheSize.IsModified()) fileCache.SetMaxCacheSize(config->maxCacheSize.GetValue() * kBulkBytesPerMiB);
  if (config->encryptionKey.IsModified() || config->decryptionKeys.IsModified()) return SetupKeyManager();
  return 0;
}

void OrvaneBulk::UpdateLoginTicket() {
  if (bucketConfig != nullptr && bucketConfig->GetOwner() != nullptr) {
    helper->SetLoginTicket(bucketConfig->GetOwner()->loginTicket.GetValue());
  }
}

void OrvaneBulk::UpdateTamberServer() {
  if (bucketConfig != nullptr && bucketConfig->GetOwner() != nullptr) {
    ApplyHelperSettings(*bucketConfig, *bucketConfig->GetOwner());
  }
}

CStr OrvaneBulk::MachineKey() const {
  if (bucketConfig == nullptr || bucketConfig->GetOwner() == nullptr) return CStr();
  return bucketConfig->GetOwner()->configGUID.GetValue();
}

// For cleaning up after another failure: a storage error here is reported and swallowed, so it
// cannot replace the error the caller is about to pass on.
void OrvaneBulk::DeleteObjectQuietly(const char* objectName, const char* why, int debugLevel) {
  try {
    storage->DeleteFileW(objectName);
  } catch (OVException& e) {
    OV_REPORT_ERROR(debugLevel, 1, &e, why, objectName);
  }
}

void OrvaneBulk::EnterUploadStep(ActiveOperation* operation, int opType) { operation->opType = opType; }

// Picks one of three routes and builds the matching headers. A delta is tried first and, when it
// starts, switches resume off; if it is refused or falls back, resume gets its turn; with neither,
// the plain upload remains. Helper failures that fallBack does not accept go to the caller.
void OrvaneBulk::PrepareFileUpload(FileUpload* upload, bool hasOldContent, const char* deltaBase,
                                   const char* resumeKey, int64 size, ActiveOperation* operation) {
  upload->machineKey = MachineKey();
  upload->encrypt = keyManager.GetDataKey().NotEmpty();
  upload->delta = hasOldContent && ShouldUseDeltaUpload(size);
  upload->resume = ShouldResumeUpload(size);
  upload->resumeKey = resumeKey;
  const bool fallBackAlways = bucketConfig != nullptr && bucketConfig->kestrumFallback.GetValue();
  // A helper host out of reach says nothing about the store: the plain
  // upload goes to the store itself, as a backup's does, instead of the
  // upload waiting for a helper that may never answer again (a host a
  // stale setting names).
  const auto fallBack = [fallBackAlways](const OVException& e) {
    return fallBackAlways || e.GetCode() == xNotSupported || IsUnreachableFailure(e);
  };

  // A delta needs the old object's block signatures; a helper server that
  // cannot give them leaves the plain upload.
  if (upload->delta) {
    operation->SetProgress(0, size);
    EnterUploadStep(operation, kOpStartUpdate);
    try {
      if (helper->StartUpdate(upload->machineKey, deltaBase, upload->updateInfo, CopyProgress, operation)) {
        upload->resume = false;
      } else {
        upload->delta = false;
      }
    } catch (OVException& e) {
      if (!fallBack(e)) throw;
      OV_REPORT_ERROR(3, 1, &e, "Block-level file update failed (falling back to normal upload)");
      upload->delta = false;
    }
    EnterUploadStep(operation, kOpWrite);
  }
  bool resumeHasData = false;
  if (upload->resume && !upload->delta) {
    try {
      helper->StartResume(upload->machineKey, resumeKey, size, upload->resumeInfo);
      // An offset of 0 means the helper holds no bytes of this file yet, so there is no earlier
      // cipher to match and the headers may be built afresh.
      resumeHasData = upload->resumeInfo.resumeOffset > 0;
    } catch (OVException& e) {
      if (!fallBack(e)) throw;
      OV_REPORT_ERROR(3, 1, &e, "Resume server unavailable (falling back to normal upload)");
      upload->resume = false;
    }
  }

  // What the helper builds on keeps its cipher: the new bytes must match it.
  operation->SetProgress(0, size);
  ExistingEncryption existing;
  if (upload->delta) {
    existing.cryptType = upload->updateInfo.cryptType;
    existing.cryptSalt = upload->updateInfo.cryptSalt;
  } else if (resumeHasData) {
    existing.cryptType = upload->resumeInfo.cryptType;
    existing.cryptSalt = upload->resumeInfo.cryptSalt;
  }
  // The delta flag goes in by address, so this call may change it. SendFileUpload must therefore
  // run after this step and read the flag from the upload, not from an earlier copy.
  BuildCryptHeaders(upload->encrypt, &upload->delta, upload->headers, operation,
                    (upload->delta || resumeHasData) ? &existing : nullptr,
                    upload->resume ? &upload->resumeInfo : nullptr, &keyManager, GetMetadataPrefix());
}

// Follows the flags PrepareFileUpload left, with delta ahead of resume. Only a delta can report
// that the content did not change; the other routes return true. bytesSent may be null, and for a
// plain upload it is the full size.
bool OrvaneBulk::SendFileUpload(FileUpload& upload, const char* objectName, int64 size, HTTPReadFn getData,
                                void* context, ActiveOperation* operation, CStr* etag, int64* bytesSent) {
  bool changed = true;
  int64 sent = 0;
  if (upload.delta) {
    EnterUploadStep(operation, kOpWriteUpdate);
    helper->UpdateFile(upload.machineKey, objectName, upload.updateInfo, size, getData, context, OnHelperIdle,
                       operation, &upload.headers, etag, !upload.encrypt, &sent, &changed);
    EnterUploadStep(operation, kOpWrite);
  } else if (upload.resume) {
    helper->ResumeUpload(upload.machineKey, upload.resumeKey, objectName, upload.resumeInfo, size, getData, context,
                         OnHelperIdle, operation, &upload.headers, etag, !upload.encrypt, &sent);
  } else {
    storage->WriteFile(objectName, size, getData, context, false, &upload.headers, etag);
    sent = size;
  }
  if (bytesSent != nullptr) *bytesSent = sent;
  return changed;
}

// Ends in a line break so that it can be joined to a header block as it is, which FastObjectCopy
// does.
CStr OrvaneBulk::ContentDispositionHeader(const char* fileName) {
  return CStr::FromFormat("Content-Disposition: file; filename=%s\r\n",
                          static_cast<const char*>(URLEncode(fileName, true, true, kURLSafeCharacters)));
}

void OrvaneBulk::CheckNotIntoItself(const char* source, const char* destination) {
  // Below itself the copy would list what it has just made, and a move would
  // hang the tree from its own subtree where no listing reaches it.
  if (IsSameOrSubPath(source, destination, '/')) {
    OV_THROW_FORMAT(xInvalidPath, "Can't copy or move a folder into itself: %s", destination);
  }
}

// ---- Reads and placeholders ----------------------------------------------------------------

int64 OrvaneBulk::NetworkReadFile(const char* path, OrvaneReadCallback onData, HTTPHeaderFn onHeaders, void* context,
                                  CStr* etag) {
  try {
    const CStr objectName = GetObjectNameForReadFile(path, etag);
    return NetworkReadObject(objectName, onData, onHeaders, context);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 OrvaneBulk::NetworkReadObject(const char* objectName, OrvaneReadCallback onData, HTTPHeaderFn onHeaders,
                                    void* context) {
  ObjectReadState state;
  state.onData = onData;
  state.onHeaders = onHeaders;
  state.context = context;
  // Taken before the scope below is opened, since that scope makes Active() answer true. A caller
  // that asked for unchecked reads gets no digest from either side.
  state.digesting = !ScopedUncheckedObjectReads::Active();
  std::optional<ScopedUncheckedObjectReads> storageTakesNoDigest;
  if (state.digesting) storageTakesNoDigest.emplace();
  // Counts repeats, not tries: with 3, a read that never gets a byte is tried four times before
  // its error goes out.
  const int retryCount = bucketConfig != nullptr ? bucketConfig->retryCount.GetValue() : 3;
  int attempts = 0;
  for (;;) {
    try {
      storage->ReadFile(objectName, OnObjectReadData, OnObjectReadHeaders, &state, state.received);
      if (state.digesting) {
        unsigned char md5[16];
        // The digest has run over the bytes of all answers in order, so it is compared once, at
        // the end, with the first answer's ETag headers. A mismatch throws, and the handler below
        // passes it on.
        state.digest.Final(md5);
        VerifyEtagHeaders(state.firstHeaders, md5, nullptr);
      }
      return state.received;
    } catch (OVException& e) {
      if (attempts >= retryCount) OV_RETHROW(e);
      ++attempts;
      // Only a lost connection or a timeout is resumed; for other failures the same request would
      // not be continued from where it stopped.
      if (e.GetCode() != xRecvDisconnected && e.GetCode() != xSocketTimeout) OV_RETHROW(e);
      // An attempt that moved data does not use up a retry.
      if (state.attemptStart < state.received) --attempts;
      OV_DEBUG_PRINT(3, "Read of %s broken after %I64d bytes; resuming", objectName, state.received);
      port::SleepMilliseconds(kReadRetryPauseMilliseconds);
    }
  }
}

// A single attempt from byte 0 on the given request. The state's digest stays off and no unchecked
// scope is opened, so checking is left to the storage request as the caller has set it.
int64 OrvaneBulk::ReadObjectOnce(BaseStorageRequest* storageRequest, const char* objectName, OrvaneReadCallback onData,
                                 HTTPHeaderFn onHeaders, void* context) {
  ObjectReadState state;
  state.onData = onData;
  state.onHeaders = onHeaders;
  state.context = context;
  storageRequest->ReadFile(objectName, OnObjectReadData, OnObjectReadHeaders, &state, 0);
  return state.received;
}

CStr OrvaneBulk::WritePlaceholderFile(const char* objectName) {
  try {
    return WritePlaceholderObject(storage, objectName);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Returns the ETag of the new object, which StoreNewDirectory hands to the cache as the
// directory's token. The random content means that two placeholders differ even where a service
// derives the ETag from the bytes.
CStr OrvaneBulk::WritePlaceholderObject(BaseStorageRequest* storageRequest, const char* objectName) {
  PlaceholderSource source;
  CStr etag;
  storageRequest->WriteFile(objectName, kPlaceholderSize, ReadPlaceholderData, &source, false, nullptr, &etag);
  return etag;
}

void OrvaneBulk::AddNewDirectoryToCache(const DirectoryEntry* entry, const CStr& etag) {
  try {
    directoryCache.UpdateCachedDirectoryEntry(entry->GetParentPath(), entry);
    directoryCache.AddNewCachedDirectory(entry->path, etag);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneBulk::StoreNewDirectory(const DirectoryEntry* entry, const char* placeholder, const char* removeFailure,
                                   int debugLevel) {
  // Stored first because the cache entry needs the ETag. If the cache update then fails, the
  // object is deleted again, so no directory stays behind that the caller was told had failed. The
  // change event is raised after both steps worked.
  const CStr token = WritePlaceholderFile(placeholder);
  try {
    AddNewDirectoryToCache(entry, token);
  } catch (OVException&) {
    DeleteObjectQuietly(placeholder, removeFailure, debugLevel);
    throw;
  }
  RaiseFileChange(entry->path, FileChangeEvent::kDirectory, FileChangeEvent::kCreated);
}

// ---- Copies ----------------------------------------------------------------------------------

bool OrvaneBulk::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                     int logID) {
  if (std::strcmp(entry->path, destination) == 0) return false;
  const int opType = move ? kOpMoveFile : kOpCopyFile;
  int64 start = GetCurrentUnixTime();
  try {
    {
      ActiveOperation operation(&activeOperations, opType, destination);
      start = operation.startTime;
      bool copied = false;
      if (fastCopy.load()) {
        try {
          FastFileCopy(entry, destination, &operation, noCache);
          copied = true;
        } catch (OVException& e) {
          if (!ShouldFallBackToSlowCopy(e)) OV_RETHROW(e);
          OV_DEBUG_PRINT(3, "Fast File Copy failed (reverting to slower method)");
          // Switched off for the whole disk, not just this file, so later copies go straight to
          // the slow way without asking the helper again.
          fastCopy.store(false);
          operation.maxProgress = entry->fileSize;
        }
      }
      if (!copied) SlowFileCopy(entry, destination, &operation, noCache, logID);
      LogOperation(logID, kOpCopyFile, destination, entry->fileSize, entry->fileSize, start, nullptr);
    }
    if (!move) return false;
    // The source goes only after the copy is complete. If this deletion fails, both files exist,
    // and the error is noted and passed on.
    DeleteFileEntry(entry, logID, nullptr);
    return true;
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, opType, destination, entry->fileSize, 0, start);
    OV_RETHROW(e);
  }
}

void OrvaneBulk::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                          ActiveOperation* operation, int logID) {
  CheckNotIntoItself(entry->path, destination);
  DirectoryListHolder listing;
  try {
    // The destination is made before the source is listed, which is why the check above must come
    // first: a folder copied below itself would find its own copy among its children.
    CreateDirectoryW(destination, logID);
    if (entry->attributes.NotEmpty()) SetFileAttributesW(destination, entry->attributes, logID);
    listing.reset(GetDirectoryListing(entry->path, nullptr));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // Each level adds its own children to the total, so the total grows as deeper folders are
  // opened.
  operation->AddProgress(0, operation->maxProgress + listing->GetCount());
  const int sourceLength = static_cast<int>(std::strlen(entry->path));
  try {
    for (DirectoryEntry* child = listing->GetHead(); child != nullptr; child = listing->GetHead()) {
      operation->ThrowIfCancelled();
      CStr childDestination(destination);
      // The part after the source path is kept: with source /a, destination /b and child /a/x, two
      // characters are skipped and the child goes to /b/x.
      childDestination += child->path + sourceLength;
      if (child->isDirectory) {
        NetworkCopyMoveDirectory(child, childDestination, move, noCache, operation, logID);
      } else {
        NetworkCopyMoveFile(child, childDestination, move, noCache, logID);
      }
      // The loop takes the head of the list each time, so it moves on only because the finished
      // entry is removed here.
      listing->DeleteEntry(child);
      operation->AddProgress(1, -1);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  listing.reset();
  // By now files and subfolders have been moved one by one, so the folder itself goes last. An
  // error earlier skips this step, and what was already moved stays at the destination.
  if (move) DeleteDirectoryEntry(entry, &operation->cancelled, logID, nullptr);
}

int64 OrvaneBulk::FastObjectCopy(const char* sourcePath, const char* sourceObject, const char* destinationObject,
                                 const char* destinationFileName, ActiveOperation* operation,
                                 BaseStorageRequest* storageRequest) {
  CallScope call(this);
  // Without a request of its own the copy reads headers through the disk's storage. The helper
  // still receives the pointer as passed, null included.
  BaseStorageRequest* source = storageRequest != nullptr ? storageRequest : storage;
  CStr sourceHeaders;
  try {
    sourceHeaders = source->GetFileHeaders(sourceObject);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  const int64 size = GetContentLengthHeader(sourceHeaders);
  const char* prefix = GetMetadataPrefix();
  const int prefixLength = static_cast<int>(std::strlen(prefix));

  // The metadata (the crypt headers above all) travels with the copy; an
  // RC4 object without salt was decrypted with its path as salt, which the
  // copy's new path would change, so the salt becomes explicit. S3 signs the
  // metadata lines in name order, so they go out sorted.
  std::vector<std::pair<CStr, CStr>> metadata;
  CStr contentType;
  bool rc4 = false;
  bool haveSalt = false;
  const char* line = sourceHeaders;
  while (*line != 0) {
    const char* end = std::strchr(line, '\n');
    const int lineLength = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
    CStr text;
    text.AppendBytes(line, lineLength);
    text.TrimRight("\r");
    line = end != nullptr ? end + 1 : line + lineLength;
    const int colon = text.Find(':');
    // Skips the status line and the blank line at the end, which have no colon, as well as a line
    // that starts with one.
    if (colon <= 0) continue;
    CStr name;
    CStr value;
    text.Left(colon, name);
    text.Mid(colon + 1, text.Len() - colon - 1, value);
    if (value.StartsWithChar(' ')) value.DeleteLeft(1);
    if (name.CompareNoCase("Content-Type") == 0) {
      contentType = value;
      continue;
    }
    // Services answer metadata names in their own letter case.
    if (name.Len() <= prefixLength || name.CompareNoCaseN(prefix, prefixLength) != 0) continue;
    const char* word = static_cast<const char*>(name) + prefixLength;
    if (CompareStringsNoCase(word, "crypt-salt") == 0) haveSalt = true;
    if (CompareStringsNoCase(word, "crypt") == 0 && value.StartsWith("rc4")) rc4 = true;
    // Done before the sort, so the order does not depend on the letter case the service answered
    // in.
    name.MakeLower();
    metadata.emplace_back(name, value);
  }
  // Both flags are judged after the whole loop, since the salt line may come before or after the
  // cipher line.
  if (rc4 && !haveSalt) {
    metadata.emplace_back(CStr::FromFormat("%scrypt-salt", prefix),
                          URLEncode(sourcePath, false, true, kURLSafeCharacters));
  }
  std::sort(metadata.begin(), metadata.end(),
            [](const std::pair<CStr, CStr>& a, const std::pair<CStr, CStr>& b) { return a.first.Compare(b.first) < 0; });
  CStr headers;
  for (const auto& [name, value] : metadata) {
    headers.AppendFormat("%s: %s\r\n", static_cast<const char*>(name), static_cast<const char*>(value));
  }
  if (destinationFileName != nullptr) headers.AppendCStr(ContentDispositionHeader(destinationFileName));
  if (contentType.NotEmpty()) headers.AppendFormat("Content-Type: %s\r\n", static_cast<const char*>(contentType));

  operation->AddProgress(0, 0);
  CopyProgressState progress;
  progress.operation = operation;
  progress.size = size;
  try {
    helper->CopyFileW(sourceObject, destinationObject, &headers, OnCopyProgress, &progress, storageRequest);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  return size;
}

// Every attempt makes a new CopyFileInfo, so the semaphores, flags and stored error of a failed
// try cannot reach the next one.
void OrvaneBulk::SlowFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                              bool noCache, int logID) {
  CallScope call(this);
  for (int attempt = 1;; ++attempt) {
    try {
      SlowFileCopyAttempt(entry, destination, operation, noCache, logID);
      return;
    } catch (OVException& e) {
      if (attempt >= kSlowCopyAttempts || !IsWorthAnotherCopyAttempt(e)) OV_RETHROW(e);
      OV_DEBUG_PRINT(3, "Slow copy of %s failed; attempt %d", entry->path, attempt + 1);
    }
  }
}

void OrvaneBulk::SlowFileCopyAttempt(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                     bool noCache, int logID) {
  operation->AddProgress(0, entry->fileSize);
  std::shared_ptr<CopyFileInfo> record = std::make_shared<CopyFileInfo>();
  record->disk = this;
  record->sourcePath = entry->path;
  record->noCache = noCache;
  record->operation = operation;
  record->logID = logID;
  // The buffer starts out empty, so the reader gets its first token here; without it both sides
  // would wait for each other. The record must be complete before it is queued, as a worker may
  // take it at once.
  record->emptySignal.release();
  {
    std::lock_guard<std::mutex> hold(copyQueueLock);
    copyQueue.push_back(record);
  }
  copyPool.Signal();

  // The first block, or the end of the reader. A copy that no worker will
  // take any more (cancelled, or the pool stopping) is withdrawn.
  while (!record->filledSignal.try_acquire_for(kCopyStartPoll)) {
    // Withdrawal works only while the record is still queued. If a worker has it, the wait goes
    // on, because the reader sees the cancellation itself and always releases filledSignal at its
    // end.
    if ((operation->IsCancelled() || CopyPoolStopping()) && WithdrawCopyWork(record)) {
      OV_THROW(xOperationAborted, "");
    }
  }
  // Gives back the token just taken, because the block is still unread and CopyFileGetData waits
  // for the same signal.
  record->filledSignal.release();
  if (record->failed.load() && record->readerError != nullptr) {
    OVException failure(*record->readerError);
    OV_RETHROW(failure);
  }

  try {
    WriteFile(destination, record->totalLength, CopyFileGetData, record.get(), noCache, true, &entry->attributes,
              nullptr, nullptr, logID, nullptr);
  } catch (OVException& e) {
    // The flag is set before the token is released, so a reader waiting for the buffer wakes, sees
    // the failure and stops. The wait for finishedSignal then keeps the operation alive until the
    // reader is done with it.
    record->failed.store(true);
    record->emptySignal.release();
    record->finishedSignal.acquire();
    OV_RETHROW(e);
  }
  // Lets a reader that is still waiting for the buffer reach its end; if the last block was
  // already drained, the extra token is simply left over.
  record->emptySignal.release();
  record->finishedSignal.acquire();
}

std::shared_ptr<CopyFileInfo> OrvaneBulk::TakeCopyWork() {
  std::lock_guard<std::mutex> hold(copyQueueLock);
  if (copyQueue.empty()) return nullptr;
  std::shared_ptr<CopyFileInfo> record = copyQueue.front();
  copyQueue.pop_front();
  return record;
}

// True means that the record was still in the queue and now no worker can take it. False means
// that a worker already has it, and the caller must go on waiting for its signals. Sharing the
// lock with TakeCopyWork makes the two outcomes exclusive.
bool OrvaneBulk::WithdrawCopyWork(const std::shared_ptr<CopyFileInfo>& record) {
  std::lock_guard<std::mutex> hold(copyQueueLock);
  for (auto it = copyQueue.begin(); it != copyQueue.end(); ++it) {
    if (*it == record) {
      copyQueue.erase(it);
      return true;
    }
  }
  return false;
}

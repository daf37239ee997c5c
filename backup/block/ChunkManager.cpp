#include "backup/block/ChunkManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "backup/block/BackupDB.h"
#include "config/OVConfiguration.h"
#include "disk/OrvaneBase.h"
#include "disk/ReadLimit.h"
#include "disk/formats/VaultObjectNames.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Threads.h"
#include "net/UncheckedObjectReads.h"
#include "net/TamberOnlineCheck.h"

ChunkManager::ChunkManager() : chunkPool(5, 25) {}

ChunkManager::~ChunkManager() {
  abort = true;
  StopUploadThreads();
  encoder.reset();
  // Whatever no upload took is dropped, never committed.
  while (ActiveChunk* chunk = uploadQueue.RemoveHead()) ReleaseChunk(chunk);
  if (fillingChunk != nullptr) ReleaseChunk(fillingChunk);
  fillingChunk = nullptr;
}

// ---- Set-up ---------------------------------------------------------------------------

void ChunkManager::SetDisk(OrvaneBase* newDisk) {
  disk = newDisk;
  dataKey = disk != nullptr ? disk->GetKeyManager().GetDataKey() : CStr();
  if (encoder != nullptr) encoder->SetDataKey(dataKey);
}

void ChunkManager::StartUploadThreads(int32 maximum) {
  if (uploadThreadsStarted) return;
  uploadThreadMax = std::max(maximum, 1);
  uploadPool.Start(1, uploadThreadMax, &ChunkManager::UploadThreadMain, this);
  uploadThreadsStarted = true;
}

void ChunkManager::StopUploadThreads() {
  if (!uploadThreadsStarted) return;
  uploadPool.Stop(kStopWaitMilliseconds);
  uploadThreadsStarted = false;
}

void ChunkManager::StartEncoder(int workers, StoredBlockCoder::CompressionChoice choice) {
  OV_ASSERT(workers >= 1);
  if (encoder != nullptr && encoder->GetWorkerCount() == workers) return;
  OV_ASSERT(encoder == nullptr || encoder->GetPendingCount() == 0);
  IEncodedBlockSink* sink = this;
  encoder = std::make_unique<BlockEncoderPool>(sink, workers, choice);
  encoder->SetDataKey(dataKey);
}

void ChunkManager::ResetState() {
  if (activeChunks.GetCount() != 0) OV_THROW(xAssertFailed, "activeChunks.Count() == 0");
  abort = false;
  {
    std::lock_guard<std::mutex> hold(exceptionLock);
    uploadException.reset();
  }
  dataKey = disk != nullptr ? disk->GetKeyManager().GetDataKey() : CStr();
  if (encoder != nullptr) {
    encoder->Cancel();
    encoder->SetDataKey(dataKey);
  }
}

// ---- Packing --------------------------------------------------------------------------

int64 ChunkManager::FindBlock(const unsigned char digest[16]) {
  for (ActiveChunk* chunk = activeChunks.GetFirst(); chunk != nullptr; chunk = activeChunks.GetNext(chunk)) {
    const int64 id = chunk->FindBlock(digest);
    if (id >= 0) {
      OV_DEBUG_PRINT(5, "CHUNK MANAGER: Found Block. ChunkID=%I64d Block ID=%I64d", chunk->chunkID, id);
      activeChunks.EndIteration();
      return id;
    }
  }
  return encoder != nullptr ? encoder->FindPending(digest) : -1;
}

ActiveChunk* ChunkManager::ChunkForBlock(int32 plainLength) {
  // The plain length decides, as every installation packs: a chunk can end
  // up to 17 bytes above the maximum.
  if (fillingChunk != nullptr && static_cast<int64>(fillingChunk->data.Len()) + plainLength > kMaxChunkSize) {
    OV_DEBUG_PRINT(5, "CHUNK MANAGER: Finalizing Chunk ID=%I64d", fillingChunk->chunkID);
    QueueChunkForUpload();
  }
  if (fillingChunk == nullptr) AllocateNewChunk();
  return fillingChunk;
}

int32 ChunkManager::RecordBlock(ActiveChunk* chunk, int64 blockID, const unsigned char digest[16],
                                int32 storedLength) {
  chunk->AddBlock(digest, blockID, storedLength);
  AddToCounter(&bytesAdded, storedLength);
  return storedLength;
}

int32 ChunkManager::AddBlock(int64 blockID, const void* bytes, int32 length, const unsigned char digest[16]) {
  try {
    OV_DEBUG_PRINT(5, "CHUNK MANAGER: ADDBLOCK. Chunk not null = %d, BlockLength = %d, maxChunkSize = %d",
                   fillingChunk != nullptr ? 1 : 0, length, kMaxChunkSize);
    OV_ASSERT(length > 0 && length <= StoredBlockCoder::kMaxPlainLength);
    ActiveChunk* chunk = ChunkForBlock(length);
    const int32 stored = coder.Encode(bytes, length, dataKey, chunk->data);
    return RecordBlock(chunk, blockID, digest, stored);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void ChunkManager::OnEncodedBlock(EncodedBlock& block) {
  if (block.hasBlock) {
    ActiveChunk* chunk = ChunkForBlock(block.plainLength);
    chunk->data.AppendCStr(block.stored);
    RecordBlock(chunk, block.blockID, block.digest, block.stored.Len());
  }
  if (block.bytesToCome != EncodedBlock::kNoFillCheck) CheckChunkFill(block.bytesToCome);
}

void ChunkManager::SubmitBlock(int64 blockID, const unsigned char digest[16], std::vector<unsigned char>& plain,
                               int64 bytesToCome) {
  OV_ASSERT(encoder != nullptr);
  try {
    encoder->Submit(blockID, digest, plain, bytesToCome);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void ChunkManager::SubmitFillCheck(int64 bytesToCome) {
  OV_ASSERT(encoder != nullptr);
  encoder->SubmitFillCheck(bytesToCome);
}

void ChunkManager::FlushEncoder() {
  if (encoder == nullptr) return;
  try {
    encoder->Flush();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void ChunkManager::CheckChunkFill(int64 bytesToCome) {
  if (fillingChunk == nullptr) return;
  if (bytesToCome < 0) bytesToCome = kMaxChunkSize;
  const int64 filled = fillingChunk->data.Len();
  bool send = false;
  if (filled < kMinChunkSize) {
    send = false;
  } else if (filled >= kMaxChunkSize) {
    send = true;
  } else if (filled > kMinChunkSize && bytesToCome == 0) {
    // Nothing more of this file follows.
    send = true;
  } else if (filled < kTargetChunkSize) {
    send = false;
  } else if (filled > kTargetChunkSize && filled + bytesToCome > kMaxChunkSize) {
    // The rest of the file would not fit.
    send = true;
  }
  if (send || filled >= kTargetChunkSize) OV_DEBUG_PRINT(5, "CHECKING CHUNK FILL: Not full");
  if (send) QueueChunkForUpload();
}

void ChunkManager::AllocateNewChunk() {
  OV_ASSERT(db != nullptr);
  const int64 id = db->GetNextChunkID();
  ActiveChunk* chunk = chunkPool.Get();
  if (chunk == nullptr) OV_THROW(xFailed, "Out of memory for a chunk");
  chunk->Clear();
  chunk->chunkID = id;
  fillingChunk = chunk;
  activeChunks.AddTail(chunk);
  OV_DEBUG_PRINT(5, "Allocated Chunk:  ID = %I64d", id);
}

void ChunkManager::QueueChunkForUpload() {
  // The queue stays short: the feeder waits rather than holding more chunks
  // in memory than the uploads can take.
  if (uploadQueue.GetCount() >= kMaxQueuedChunks && !abort) {
    ++queueFullWaits;
    WaitForUploadProgress(waits.queuePollMs, true, [this] { return uploadQueue.GetCount() < kMaxQueuedChunks; });
  }
  ActiveChunk* chunk = fillingChunk;
  fillingChunk = nullptr;
  ++outstandingUploads;
  uploadQueue.AddTail(chunk);
  OV_DEBUG_PRINT(5, "Queued Chunk %I64d for upload", chunk->chunkID);
  if (!uploadThreadsStarted) StartUploadThreads(1);
  uploadPool.Signal();
}

void ChunkManager::ReleaseChunk(ActiveChunk* chunk) {
  // Off the list first: a FindBlock walk never meets a chunk being cleared.
  activeChunks.Remove(chunk);
  chunk->Clear();
  chunkPool.Put(chunk);
}

// ---- Uploads --------------------------------------------------------------------------

int ChunkManager::UploadThreadMain(void* self) {
  static_cast<ChunkManager*>(self)->UploadThread();
  return 0;
}

void ChunkManager::UploadThread() {
  while (uploadPool.WaitForWork()) {
    ActiveChunk* chunk = nullptr;
    uploadQueue.Lock();
    chunk = uploadQueue.RemoveHead();
    if (chunk != nullptr) uploadsInProgress.AddTail(chunk);
    uploadQueue.Unlock();
    if (chunk == nullptr) continue;
    NotifyUploadProgress();
    UploadChunk(chunk);
    uploadsInProgress.Remove(chunk);
    ReleaseChunk(chunk);
    --outstandingUploads;
    NotifyUploadProgress();
  }
}

void ChunkManager::UploadChunk(ActiveChunk* chunk) {
  // The upload digests the chunk as it sends it; the database row takes that
  // digest when the store's answer vouched for it.
  unsigned char md5[16];
  bool md5Known = false;
  for (int attempt = 0;;) {
    UploadContext context;
    context.chunkInProgress = chunk;
    context.manager = this;
    try {
      if (abort) OV_THROW(xOperationAborted, "The chunk upload was cancelled");
      md5Known = disk->WriteChunkFile(vaultGUID, chunk->chunkID, chunk->data.Len(), &ChunkManager::OnChunkDataUpload,
                                      &context, backupLogID, md5);
      break;
    } catch (OVException& e) {
      AddToCounter(&bytesUploaded, -context.handedOut);
      ++attempt;
      if (attempt >= kUploadAttempts || e.IsFatal()) {
        OV_ADD_CONTEXT(e);
        SetUploadException(e);
        return;
      }
      if (e.IsRetryable() && WaitWhileOffline()) continue;
      Pause(attempt * waits.retryUnitMs);
    }
  }
  // Stored: only now may the database name this chunk. A commit that fails
  // is not an upload to repeat; the chunk ends like a failed upload.
  try {
    const std::vector<ChunkBlock> blocks = chunk->GetChunkBlocks();
    if (md5Known) {
      db->CommitChunk(chunk->chunkID, chunk->data, md5, blocks.data(), static_cast<int>(blocks.size()));
    } else {
      db->CommitChunk(chunk->chunkID, chunk->data, blocks.data(), static_cast<int>(blocks.size()));
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    SetUploadException(e);
  }
}

bool ChunkManager::OnChunkDataUpload(char* buffer, int* length, int capacity, void* contextData) {
  UploadContext* context = static_cast<UploadContext*>(contextData);
  ChunkManager* self = context->manager;
  if (self->abort) OV_THROW(xOperationAborted, "The chunk upload was cancelled");
  const CStr& data = context->chunkInProgress->data;
  const int64 left = data.Len() - context->handedOut;
  const int n = static_cast<int>(std::min<int64>(std::max(capacity, 0), left));
  if (n > 0) std::memcpy(buffer, static_cast<const char*>(data) + context->handedOut, static_cast<size_t>(n));
  *length = n;
  context->handedOut += n;
  self->AddToCounter(&self->bytesUploaded, n);
  return true;
}

void ChunkManager::SetUploadException(const OVException& failure) {
  {
    std::lock_guard<std::mutex> hold(exceptionLock);
    if (uploadException == nullptr) {
      uploadException.reset(failure.Clone());
      uploadException->AddContext(__FILE__, __LINE__, "ChunkManager::UploadThread");
    }
  }
  abort = true;
}

OVException* ChunkManager::GetUploadException() {
  std::lock_guard<std::mutex> hold(exceptionLock);
  return uploadException != nullptr ? uploadException->Clone() : nullptr;
}

void ChunkManager::WaitForUploadCompletion() {
  try {
    FlushEncoder();
    if (fillingChunk != nullptr) {
      OV_DEBUG_PRINT(5, "CHUNK MANAGER: Finalizing Final Chunk. ChunkID=%I64d", fillingChunk->chunkID);
      QueueChunkForUpload();
    }
    WaitForUploadProgress(waits.completionPollMs, false, [this] { return outstandingUploads.load() == 0; });
    std::unique_ptr<OVException> failure(GetUploadException());
    if (failure != nullptr) OV_RETHROW(*failure);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void ChunkManager::Cancel() {
  abort = true;
  if (encoder != nullptr) encoder->Cancel();
  if (!uploadThreadsStarted) {
    // No thread will take these: they are dropped here.
    while (ActiveChunk* chunk = uploadQueue.RemoveHead()) {
      ReleaseChunk(chunk);
      --outstandingUploads;
    }
  }
  WaitForUploadProgress(waits.cancelPollMs, false, [this] { return outstandingUploads.load() == 0; });
  if (fillingChunk != nullptr) ReleaseChunk(fillingChunk);
  fillingChunk = nullptr;
}

template <class Done>
void ChunkManager::WaitForUploadProgress(int pollMs, bool stopOnAbort, Done done) {
  std::unique_lock<std::mutex> lock(progressLock);
  while (!done() && !(stopOnAbort && abort)) uploadProgress.wait_for(lock, std::chrono::milliseconds(pollMs));
}

void ChunkManager::NotifyUploadProgress() {
  // Taking the lock orders this wake after the waiter's last look at the
  // state, so no wake is lost between its check and its wait.
  { std::lock_guard<std::mutex> lock(progressLock); }
  uploadProgress.notify_all();
}

bool ChunkManager::WaitWhileOffline() {
  TamberOnlineCheck& onlineCheck = TamberOnlineCheck::Instance();
  if (onlineCheck.IsOnline(nullptr)) return false;
  // The online check keeps testing on its own schedule; this only reads
  // the state it keeps. No limit: a backup waits out a long outage, and only
  // a cancel or a shutdown (the abort flag) ends the wait early.
  ++waitingForConnection;
  while (!abort && !onlineCheck.CheckOnline(true, nullptr)) Pause(waits.offlinePollMs);
  --waitingForConnection;
  return true;
}

void ChunkManager::Pause(int milliseconds) {
  // In short steps, so an abort does not wait out a long retry pause.
  constexpr int kStep = 50;
  while (milliseconds > 0 && !abort) {
    const int step = std::min(milliseconds, kStep);
    port::SleepMilliseconds(step);
    milliseconds -= step;
  }
}

// ---- Counters -------------------------------------------------------------------------

void ChunkManager::AddToCounter(int64* counter, int64 delta) {
  std::lock_guard<std::mutex> hold(counterLock);
  *counter += delta;
}

int64 ChunkManager::GetBytesUploaded() {
  std::lock_guard<std::mutex> hold(counterLock);
  return bytesUploaded;
}

void ChunkManager::ClearBytesUploaded() {
  std::lock_guard<std::mutex> hold(counterLock);
  bytesUploaded = 0;
}

int64 ChunkManager::GetBytesDownloaded() {
  std::lock_guard<std::mutex> hold(counterLock);
  return bytesDownloaded;
}

void ChunkManager::ClearBytesDownloaded() {
  std::lock_guard<std::mutex> hold(counterLock);
  bytesDownloaded = 0;
}

int64 ChunkManager::GetBytesAdded() {
  std::lock_guard<std::mutex> hold(counterLock);
  return bytesAdded;
}

void ChunkManager::ClearBytesAdded() {
  std::lock_guard<std::mutex> hold(counterLock);
  bytesAdded = 0;
}

// ---- Restore side -----------------------------------------------------------------------

CStr ChunkManager::GetLocalChunkFileName(int64 chunkID) {
  OV_ASSERT(disk != nullptr && disk->GetBucketConfig() != nullptr);
  const char* guid = vaultGUID;
  VaultObjectNames::RequireLocalFileName(guid, "chunk");
  CStr path = disk->GetBucketConfig()->GetCachePath();
  path += CStr::FromFormat("%s-%I64d.chunk", guid, chunkID);
  return path;
}

bool ChunkManager::IsDownloaded(int64 chunkID) const {
  for (int i = 0; i < downloadedChunks.GetCount(); ++i)
    if (downloadedChunks.GetAt(i) == chunkID) return true;
  return false;
}

std::vector<int64> ChunkManager::GetDownloadedChunkIDs() const {
  std::vector<int64> ids;
  for (int i = 0; i < downloadedChunks.GetCount(); ++i) ids.push_back(downloadedChunks.GetAt(i));
  return ids;
}

void ChunkManager::EnsureDownloadedChunk(int64 chunkID) {
  if (IsDownloaded(chunkID)) return;
  DownloadChunkToFile(chunkID);
  downloadedChunks.Add(chunkID);
  downloadedForFile.Add(chunkID);
}

void ChunkManager::EnsureDownloadedChunks(const std::vector<int64>& chunkIDs) {
  std::vector<int64> missing;
  for (const int64 id : chunkIDs)
    if (!IsDownloaded(id) && std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
  if (missing.size() <= 1) {
    for (const int64 id : missing) EnsureDownloadedChunk(id);
    return;
  }
  // One download at a time leaves the restore waiting on the store's round
  // trip for every chunk of a large file; a few at once hide it. The lists
  // of local files are touched only here, on the calling thread, after the
  // downloads.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<char> done(missing.size(), 0);
  std::vector<std::unique_ptr<OVException>> failures(missing.size());
  auto download = [&] {
    for (;;) {
      // After a failure no new download starts, as the one-at-a-time
      // restore would not have started it either.
      if (failed) return;
      const size_t i = next++;
      if (i >= missing.size()) return;
      try {
        DownloadChunkToFile(missing[i]);
        done[i] = 1;
      } catch (OVException& e) {
        failures[i].reset(e.Clone());
        failed = true;
        return;
      }
    }
  };
  const size_t helpers = std::min<size_t>(kDownloadThreads, missing.size()) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(download);
  download();
  for (std::thread& thread : threads) thread.join();
  // Every chunk that reached its local file is listed, so that the cleanup
  // deletes it, also when another one failed.
  for (size_t i = 0; i < missing.size(); ++i) {
    if (done[i] == 0) continue;
    downloadedChunks.Add(missing[i]);
    downloadedForFile.Add(missing[i]);
  }
  for (const std::unique_ptr<OVException>& failure : failures)
    if (failure != nullptr) OV_RETHROW(*failure);
}

void ChunkManager::DownloadChunkToFile(int64 chunkID) {
  ActiveChunk chunk;
  FetchChunkObject(chunkID, chunk, nullptr, true, [&] { SaveChunkLocally(&chunk); });
}

void ChunkManager::DownloadChunkObject(int64 chunkID, const std::atomic<bool>* stop, CStr& data) {
  // Whoever takes a block from the object checks it against the block's
  // digest: a digest of the whole object on top would be a second pass
  // over every byte restored. Chunks kept for later use (local files,
  // repacks) keep the object's check.
  ScopedUncheckedObjectReads unchecked;
  ActiveChunk chunk;
  chunk.data = data;
  data = CStr();
  FetchChunkObject(chunkID, chunk, stop, false, [] {});
  data = chunk.data;
}

template <class AfterEach>
void ChunkManager::FetchChunkObject(int64 chunkID, ActiveChunk& chunk, const std::atomic<bool>* stop, bool counted,
                                    AfterEach afterEach) {
  OV_DEBUG_PRINT(4, "Downloading Chunk -- ID = %I64d", chunkID);
  for (int attempt = 0;;) {
    DownloadContext context;
    context.chunk = &chunk;
    context.manager = this;
    context.stop = stop;
    context.counted = counted;
    try {
      if (abort || (stop != nullptr && stop->load())) OV_THROW(xOperationAborted, "The chunk download was cancelled");
      chunk.Clear();
      chunk.chunkID = chunkID;
      // Room for the longest chunk object: a chunk that outgrew a smaller
      // buffer was copied into one half as large again (and its fresh pages
      // faulted in), which a restore that hands its buffers back for the
      // next download met for about every sixth chunk.
      chunk.data.Reserve(kMaxStoredChunkLength);
      disk->ReadChunkFile(vaultGUID, chunkID, &ChunkManager::OnChunkDataDownload, &context, backupLogID);
      afterEach();
      return;
    } catch (OVException& e) {
      if (counted) AddToCounter(&bytesDownloaded, -context.received);
      ++attempt;
      if (attempt >= kDownloadAttempts || e.IsFatal()) OV_RETHROW(e);
      if (e.IsRetryable() && WaitWhileOffline()) continue;
      Pause(waits.retryUnitMs);
    }
  }
}

void ChunkManager::OnChunkDataDownload(const char* data, int length, void* contextData) {
  DownloadContext* context = static_cast<DownloadContext*>(contextData);
  ChunkManager* self = context->manager;
  if (self->abort || (context->stop != nullptr && context->stop->load()))
    OV_THROW(xOperationAborted, "The chunk download was cancelled");
  AppendWithinReadLimit(context->chunk->data, data, length, kMaxStoredChunkLength, "The chunk object");
  context->received += length;
  if (context->counted) self->AddToCounter(&self->bytesDownloaded, length);
}

void ChunkManager::SaveChunkLocally(ActiveChunk* chunk) {
  const CStr path = GetLocalChunkFileName(chunk->chunkID);
  OV_DEBUG_PRINT(4, "Saving Chunk File: %s", static_cast<const char*>(path));
  FILE* file = port::OpenPrivateStream(path, "wb");
  if (file == nullptr) {
    const int error = errno;
    OV_THROW_FORMAT(xFileOpenFailed, "Failed to write Chunk file during restoration: %s.  Error = %s (%d)",
                    static_cast<const char*>(path), std::strerror(error), error);
  }
  const size_t n = static_cast<size_t>(chunk->data.Len());
  const size_t written = n > 0 ? std::fwrite(static_cast<const char*>(chunk->data), 1, n, file) : 0;
  const int writeError = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != n || !closed) {
    const int error = written != n ? writeError : errno;
    std::remove(path);
    OV_THROW_FORMAT(xFileWriteFailed, "Error writing chunk file during restoration.  Error = %s (%d)",
                    std::strerror(error), error);
  }
}

void ChunkManager::ActivateRestorationChunk(int64 chunkID) {
  const CStr path = GetLocalChunkFileName(chunkID);
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    const int error = errno;
    OV_THROW_FORMAT(xFileOpenFailed, "Failed to open Chunk file during restoration: %s.  Error = %s (%d)",
                    static_cast<const char*>(path), std::strerror(error), error);
  }
  struct stat info;
  const bool sized = fstat(fileno(file), &info) == 0;
  restorationChunkID = -1;
  restorationData.Empty();
  if (sized) {
    // A file of 2,147,483,647 bytes would ask for a buffer of a wrapped
    // size below; anything past a chunk's length is not a chunk anyway.
    try {
      CheckReadLimit(info.st_size, kMaxStoredChunkLength, "The local chunk file");
    } catch (OVException& e) {
      std::fclose(file);
      OV_RETHROW(e);
    }
  }
  const int32 size = sized ? static_cast<int32>(info.st_size) : 0;
  char* buffer = restorationData.GetBuffer(size + 1);
  const size_t got = sized && size > 0 ? std::fread(buffer, 1, static_cast<size_t>(size), file) : 0;
  const int error = errno;
  std::fclose(file);
  restorationData.ReleaseBuffer(static_cast<int>(got));
  if (!sized || got != static_cast<size_t>(size)) {
    restorationData.Empty();
    OV_THROW_FORMAT(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
                    std::strerror(error), error);
  }
  restorationChunkID = chunkID;
}

CStr ChunkManager::ReadBlockData(int64 chunkID, int32 offset, int32 storedLength, const unsigned char* digest) {
  try {
    if (chunkID != restorationChunkID) ActivateRestorationChunk(chunkID);
    if (offset < 0 || storedLength < 0 ||
        static_cast<int64>(offset) + storedLength > static_cast<int64>(restorationData.Len()))
      OV_THROW(xAssertFailed, "data_for_file.Len() == totalBlockLength");
    // The key the disk has now: a stored block names none.
    const CStr key = disk->GetKeyManager().GetDataKey();
    CStr plain;
    coder.Decode(static_cast<const char*>(restorationData) + offset, storedLength, key, digest, plain);
    return plain;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr ChunkManager::GetCurrentDataKey() {
  return disk != nullptr ? disk->GetKeyManager().GetDataKey() : CStr();
}

void ChunkManager::DeleteLocalChunk(int64 chunkID) {
  try {
    const CStr path = GetLocalChunkFileName(chunkID);
    if (std::remove(path) != 0) {
      const int error = errno;
      OV_THROW_FORMAT(xFileDeleteFailed, "Unable to delete Chunk File (%d): %s File=%s", error, std::strerror(error),
                      static_cast<const char*>(path));
    }
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Failed to delete local chunk file");
  }
}

void ChunkManager::CleanupChunkFiles() {
  const int downloaded = downloadedChunks.GetCount();
  const int usedLast = downloadedForFile.GetCount();
  if (downloaded > kKeptChunkFiles) {
    // The chunks of the file just restored are the newest, whenever they
    // were first downloaded.
    if (usedLast < downloaded) {
      for (int i = 0; i < usedLast; ++i) {
        const int64 id = downloadedForFile.GetAt(i);
        for (int at = 0; at < downloadedChunks.GetCount(); ++at) {
          if (downloadedChunks.GetAt(at) == id) {
            downloadedChunks.RemoveAt(at);
            break;
          }
        }
        downloadedChunks.Add(id);
      }
    }
    const int keep = std::max(usedLast, kKeptChunkFiles);
    if (keep > downloaded) {
      OV_DEBUG_PRINT(3, "Unexpected error cleaning chunk files during restore.  Downloaded=%d, Used Last=%d, To Keep = %d",
                     downloaded, usedLast, keep);
    } else {
      for (int i = 0; i < downloaded - keep; ++i) DeleteLocalChunk(downloadedChunks.RemoveAt(0));
    }
  }
  // The list belongs to one file, also when nothing was trimmed after it.
  downloadedForFile.RemoveAll();
}

void ChunkManager::ClearRestoreCache() {
  while (downloadedChunks.GetCount() > 0) DeleteLocalChunk(downloadedChunks.RemoveAt(0));
  downloadedForFile.RemoveAll();
  restorationData.Empty();
  restorationChunkID = -1;
}

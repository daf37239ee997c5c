#include "backup/block/GarbageCollectionHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "backup/block/ChunkManager.h"
#include "disk/OrvaneBase.h"
#include "disk/ReadLimit.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Threads.h"
#include "net/TamberOnlineCheck.h"

namespace {

// Every line of the session goes to the debug log above this level.
constexpr int kLogLevel = 4;

struct UploadContext {
  const CStr* data = nullptr;
  int64 handedOut = 0;
  const std::atomic<bool>* cancelled = nullptr;
};

struct DownloadContext {
  ActiveChunk* chunk = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
};

[[noreturn]] void ThrowAborted() { OV_THROW(xOperationAborted, "The backup cleanup was cancelled"); }

// A decimal number of [begin, end) no larger than maximum; false for an
// empty field, a sign, any other character or a larger value.
bool ParseDecimal(const char* begin, const char* end, int64 maximum, int64* value) {
  if (begin == end) return false;
  int64 n = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    if (n > (maximum - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

}  // namespace

GarbageCollectionHelper::GarbageCollectionHelper() : chunkPool(5, 25) {}

GarbageCollectionHelper::~GarbageCollectionHelper() {
  // The pool deletes every chunk it made, those still in the table too.
  chunkTable.clear();
}

// ---- Session ------------------------------------------------------------------------------

void GarbageCollectionHelper::GCStart(CStr* sessionID, const char* vault, OrvaneBase* orvaneDisk, int) {
  OV_ASSERT(orvaneDisk != NULL);
  OV_ASSERT(gcSessionID.IsEmpty());
  disk = orvaneDisk;
  backupGUID = vault != nullptr ? vault : "";
  cancelled = false;
  gcSessionID = kSessionID;
  active = true;
  *sessionID = gcSessionID;
  OV_DEBUG_PRINT(kLogLevel, "%s: Started", static_cast<const char*>(gcSessionID));
}

void GarbageCollectionHelper::CheckSession(const char* sessionID) const {
  // No session at all is never one that matches, the empty id included.
  if (gcSessionID.IsEmpty() || sessionID == nullptr || !gcSessionID.EqualsCStr(sessionID)) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "session_check == gcSessionID");
  }
}

bool GarbageCollectionHelper::GCCreateChunk(const char* sessionID, int64 chunkIndex, int) {
  CheckSession(sessionID);
  OV_DEBUG_PRINT(kLogLevel, "%s: CreateChunk -- ID = %I64d", static_cast<const char*>(gcSessionID), chunkIndex);
  // An id handed out again after a failed session must start empty, never
  // carry on with what that session appended.
  auto found = chunkTable.find(chunkIndex);
  if (found != chunkTable.end()) {
    ActiveChunk* left = found->second;
    chunkTable.erase(found);
    ReturnChunk(left);
  }
  ActiveChunk* chunk = TakeChunk();
  chunk->chunkID = chunkIndex;
  chunkTable.emplace(chunkIndex, chunk);
  return true;
}

void GarbageCollectionHelper::GCDownloadAndRepackChunk(const char*, const char* sessionID, int64 chunkIndex,
                                                       const char* sortMap, int logID) {
  CheckSession(sessionID);
  ActiveChunk* scratch = TakeChunk();
  try {
    DownloadIntoAllocatedChunk(chunkIndex, scratch, logID);
    EmptyChunkIntoOtherChunks(*scratch, sortMap);
  } catch (OVException& e) {
    ReturnChunk(scratch);
    OV_REPORT_ERROR(kLogLevel, 1, &e, "Exception Detected during Chunk Download and Repacking");
    OV_RETHROW(e);
  }
  ReturnChunk(scratch);
}

void GarbageCollectionHelper::GCUploadChunk(const char*, const char* sessionID, int64 chunkIndex, int logID) {
  CheckSession(sessionID);
  OV_DEBUG_PRINT(kLogLevel, "%s: Uploading Chunk -- ID = %I64d", static_cast<const char*>(gcSessionID), chunkIndex);
  auto found = chunkTable.find(chunkIndex);
  ActiveChunk* chunkToUpload = found != chunkTable.end() ? found->second : nullptr;
  OV_ASSERT(chunkToUpload != NULL);
  chunkTable.erase(found);
  try {
    StoreChunk(chunkToUpload, logID);
  } catch (OVException& e) {
    ReturnChunk(chunkToUpload);
    OV_REPORT_ERROR(kLogLevel, 1, &e, "Exception Detected during Chunk Upload");
    OV_RETHROW(e);
  }
  ReturnChunk(chunkToUpload);
}

void GarbageCollectionHelper::GCComplete(const char* sessionID, int) {
  CheckSession(sessionID);
  // A session that failed leaves new chunks behind; their ids come back in
  // a later plan, which must start them afresh.
  DropPendingChunks();
  OV_DEBUG_PRINT(kLogLevel, "%s: Complete", static_cast<const char*>(gcSessionID));
  gcSessionID.Empty();
  active = false;
}

// ---- Repacking ----------------------------------------------------------------------------

void GarbageCollectionHelper::DownloadIntoAllocatedChunk(int64 chunkID, ActiveChunk* pChunk, int logID) {
  OV_ASSERT(pChunk != NULL);
  OV_DEBUG_PRINT(kLogLevel, "Downloading Chunk -- ID = %I64d", chunkID);
  DownloadContext context;
  context.chunk = pChunk;
  context.cancelled = &cancelled;
  WithRetries([&] {
    // A failed attempt may have delivered part of the chunk.
    pChunk->data.Empty();
    ThrowIfCancelled();
    disk->ReadChunkFile(backupGUID, chunkID, OnChunkDataDownload, &context, logID);
  });
  pChunk->chunkID = chunkID;
}

void GarbageCollectionHelper::OnChunkDataDownload(const char* data, int length, void* contextData) {
  DownloadContext* context = static_cast<DownloadContext*>(contextData);
  if (context->cancelled->load()) ThrowAborted();
  AppendWithinReadLimit(context->chunk->data, data, length, ChunkManager::kMaxStoredChunkLength,
                        "The chunk object to repack");
}

void GarbageCollectionHelper::EmptyChunkIntoOtherChunks(const ActiveChunk& downloaded, const char* sortMap) {
  OV_DEBUG_PRINT(kLogLevel, "Repacking Chunk -- ID = %I64d", downloaded.chunkID);
  const std::vector<SortMapRun> runs = ParseSortMap(sortMap);
  // Everything is checked before the first byte moves: a run that does not
  // fit means the plan and the chunk disagree, and a half-applied map would
  // leave new chunks whose blocks are not where the database will say.
  std::unordered_map<int64, int64> grownLength;
  std::vector<ActiveChunk*> destinations;
  destinations.reserve(runs.size());
  for (const SortMapRun& run : runs) {
    auto found = chunkTable.find(run.destination);
    ActiveChunk* destinationChunk = found != chunkTable.end() ? found->second : nullptr;
    OV_ASSERT(destinationChunk != NULL);
    if (static_cast<int64>(run.offset) + run.length > downloaded.data.Len()) {
      OV_THROW_FORMAT(xInvalidBlockData,
                      "Repacking run of %d bytes at offset %d lies outside chunk %I64d of %d bytes",
                      run.length, run.offset, downloaded.chunkID, downloaded.data.Len());
    }
    auto grown = grownLength.try_emplace(run.destination, destinationChunk->data.Len()).first;
    grown->second += run.length;
    if (grown->second > INT_MAX) {
      OV_THROW_FORMAT(xInvalidBlockData, "Repacking would make chunk %I64d larger than %d bytes", run.destination,
                      INT_MAX);
    }
    destinations.push_back(destinationChunk);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const SortMapRun& run = runs[i];
    OV_DEBUG_PRINT(kLogLevel, "Copying %d bytes from chunk %I64d to chunk %I64d beginning at offset %d", run.length,
                   downloaded.chunkID, run.destination, run.offset);
    destinations[i]->data.AppendRange(static_cast<const char*>(downloaded.data), run.offset, run.length);
  }
}

std::vector<GarbageCollectionHelper::SortMapRun> GarbageCollectionHelper::ParseSortMap(const char* sortMap) {
  std::vector<SortMapRun> runs;
  if (sortMap == nullptr) return runs;
  const char* line = sortMap;
  int lineNumber = 0;
  while (*line != '\0') {
    ++lineNumber;
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    if (end != line) {
      const char* fields[4] = {line, nullptr, nullptr, end};
      int tabs = 0;
      for (const char* p = line; p != end; ++p) {
        if (*p != '\t') continue;
        if (++tabs <= 2) fields[tabs] = p + 1;
      }
      int64 offset = 0;
      int64 length = 0;
      int64 destination = 0;
      // A line that is not a run cannot be skipped: the blocks after it in
      // its new chunk would all land before the offsets planned for them.
      if (tabs != 2 || !ParseDecimal(fields[0], fields[1] - 1, INT32_MAX, &offset) ||
          !ParseDecimal(fields[1], fields[2] - 1, INT32_MAX, &length) ||
          !ParseDecimal(fields[2], end, INT64_MAX, &destination)) {
        OV_THROW_FORMAT(xInvalidBlockData, "Line %d of the repacking sort map is not a run", lineNumber);
      }
      SortMapRun run;
      run.offset = static_cast<int32>(offset);
      run.length = static_cast<int32>(length);
      run.destination = destination;
      runs.push_back(run);
    }
    line = *end == '\n' ? end + 1 : end;
  }
  return runs;
}

// ---- Upload -------------------------------------------------------------------------------

void GarbageCollectionHelper::StoreChunk(ActiveChunk* chunk, int logID) {
  UploadContext context;
  context.data = &chunk->data;
  context.cancelled = &cancelled;
  WithRetries([&] {
    // Every attempt sends the chunk from its first byte.
    context.handedOut = 0;
    ThrowIfCancelled();
    disk->WriteChunkFile(backupGUID, chunk->chunkID, chunk->data.Len(), OnChunkDataUpload, &context, logID,
                         nullptr);
  });
}

bool GarbageCollectionHelper::OnChunkDataUpload(char* buffer, int* length, int capacity, void* contextData) {
  UploadContext* context = static_cast<UploadContext*>(contextData);
  if (context->cancelled->load()) ThrowAborted();
  const int64 left = context->data->Len() - context->handedOut;
  const int n = static_cast<int>(std::min<int64>(std::max(capacity, 0), left));
  if (n > 0) std::memcpy(buffer, static_cast<const char*>(*context->data) + context->handedOut, static_cast<size_t>(n));
  *length = n;
  context->handedOut += n;
  return true;
}

// ---- Retries ------------------------------------------------------------------------------

void GarbageCollectionHelper::WithRetries(const std::function<void()>& attempt) {
  for (int attempts = 1;; ++attempts) {
    try {
      attempt();
      return;
    } catch (OVException& e) {
      if (attempts >= kTransferAttempts || e.IsFatal()) OV_RETHROW(e);
      if (e.IsRetryable() && WaitWhileOffline()) continue;
      Pause(waits.retryMs);
    }
  }
}

bool GarbageCollectionHelper::WaitWhileOffline() {
  TamberOnlineCheck& onlineCheck = TamberOnlineCheck::Instance();
  if (onlineCheck.IsOnline(nullptr)) return false;
  // The online check re-tests on its own schedule; this only reads the
  // state it keeps.
  while (!onlineCheck.CheckOnline(true, nullptr)) Pause(waits.offlinePollMs);
  return true;
}

void GarbageCollectionHelper::Pause(int milliseconds) {
  // In short steps, so a cancel does not wait out a whole pause.
  constexpr int kStep = 50;
  while (milliseconds > 0) {
    ThrowIfCancelled();
    const int step = std::min(milliseconds, kStep);
    port::SleepMilliseconds(step);
    milliseconds -= step;
  }
  ThrowIfCancelled();
}

void GarbageCollectionHelper::ThrowIfCancelled() const {
  if (cancelled) ThrowAborted();
}

// ---- Chunks -------------------------------------------------------------------------------

ActiveChunk* GarbageCollectionHelper::TakeChunk() {
  ActiveChunk* chunk = chunkPool.Get();
  if (chunk == nullptr) OV_THROW(xFailed, "No memory for a repacking chunk");
  return chunk;
}

void GarbageCollectionHelper::ReturnChunk(ActiveChunk* chunk) {
  chunk->Clear();
  chunkPool.Put(chunk);
}

void GarbageCollectionHelper::DropPendingChunks() {
  for (auto& [id, chunk] : chunkTable) ReturnChunk(chunk);
  chunkTable.clear();
}

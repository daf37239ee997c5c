// GarbageCollectionHelper: the client-side repacking session of a vault's
// garbage collection, used by a 2.0 online disk when the helper server does
// not clean up. It downloads each old chunk object, appends the runs of its
// bytes a sort map names to new chunks held in memory, and stores each new
// chunk as a chunk object when told to.
//
// A sort map is text of lines "<offset>\t<length>\t<new chunk id>\n" (all
// decimal): the bytes [offset, offset + length) of the old chunk go, in line
// order, to the end of the new chunk. Because the collection plans every
// block at its new chunk's length at that moment, appending in order puts
// each block at its planned offset. A map is checked whole before a byte is
// copied: a malformed line, a run outside the downloaded chunk or a new
// chunk the session did not create fails the call with nothing appended,
// since a skipped or shortened run would shift every later block of its new
// chunk away from the offset the vault database will record.
//
// Ownership: the backup engine owns the helper and registers it with the
// disk (OrvaneBase::SetGarbageCollectionHelper); the disk given to GCStart is
// not owned and must outlive the session. New chunks live in memory from
// GCCreateChunk until their upload; those a failed session leaves behind are
// dropped at GCComplete, and creating an id again starts that chunk empty.
//
// Thread rule: one collection at a time, on one thread, calls the session
// operations; IsActive and Cancel may be called from any thread.
//
// Failures: 89 xAssertFailed for a broken precondition (texts below; the
// helper's state is unchanged); 161 xInvalidBlockData for a sort map that is
// malformed or does not fit the downloaded chunk; 37 xOperationAborted after
// Cancel; 49 xFileTooLarge, without retries, for an old chunk object longer
// than a chunk can be (ChunkManager::kMaxStoredChunkLength); the disk's
// transfer failures after the retries.
#pragma once

#include <atomic>
#include <functional>
#include <unordered_map>
#include <vector>

#include "backup/block/ActiveChunk.h"
#include "disk/IGarbageCollectionHelper.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

class OrvaneBase;

class GarbageCollectionHelper : public IGarbageCollectionHelper {
 public:
  // The only session the helper ever hands out: it holds one at a time.
  static constexpr const char* kSessionID = "ONE_AND_ONLY_SESSION_ID";
  // Transfers: the first attempt and 50 retries.
  static constexpr int kTransferAttempts = 51;

  // One line of a sort map.
  struct SortMapRun {
    int32 offset = 0;
    int32 length = 0;
    int64 destination = 0;  // new chunk id
  };

  // The waits between attempts. Tests shorten them; nothing else does.
  struct Waits {
    int retryMs = 1000;        // after a failed attempt
    int offlinePollMs = 1000;  // reading the online state while offline
  };

  GarbageCollectionHelper();
  // Deletes every chunk, those of an unfinished session included.
  ~GarbageCollectionHelper() override;
  GarbageCollectionHelper(const GarbageCollectionHelper&) = delete;
  GarbageCollectionHelper& operator=(const GarbageCollectionHelper&) = delete;

  // Opens the session over vault on disk; *sessionID = kSessionID. Throws 89
  // "orvaneDisk != NULL", "gcSessionID.IsEmpty()" (a session is open).
  void GCStart(CStr* sessionID, const char* vault, OrvaneBase* disk, int logID) override;
  // True from GCStart until GCComplete. Any thread.
  bool IsActive() const override { return active.load(); }
  // A new empty chunk of that id; always true. Throws 89
  // "session_check == gcSessionID", 1 (no memory).
  bool GCCreateChunk(const char* sessionID, int64 chunkIndex, int logID) override;
  // Downloads the chunk chunkIndex of the session's vault (the vault
  // argument is not read) and appends the runs of sortMap to the new chunks
  // they name. Throws 89
  // "session_check == gcSessionID", 89 "destinationChunk != NULL" (before
  // anything is appended), 161 for a bad map, 37 and the disk's failures.
  void GCDownloadAndRepackChunk(const char* vault, const char* sessionID, int64 chunkIndex, const char* sortMap,
                                int logID) override;
  // Stores the new chunk chunkIndex as the session vault's chunk object of
  // that id (the vault argument is not read);
  // afterwards, also after a final failure, the chunk is gone from the
  // session. Throws 89 "session_check == gcSessionID", "chunkToUpload !=
  // NULL", 37 and the disk's failures.
  void GCUploadChunk(const char* vault, const char* sessionID, int64 chunkIndex, int logID) override;
  // Ends the session, dropping new chunks never uploaded. Throws 89
  // "session_check == gcSessionID".
  void GCComplete(const char* sessionID, int logID) override;

  // Stops the session's transfer and waits at once with 37 (until the next
  // GCStart). Any thread.
  void Cancel() { cancelled = true; }

  void SetWaits(const Waits& w) { waits = w; }
  // New chunks created and not yet uploaded. Session thread.
  int GetPendingChunkCount() const { return static_cast<int>(chunkTable.size()); }

  // The runs of a sort map in line order. Empty lines (the one after the
  // last newline among them) are skipped. Throws 161 for a line that is not
  // three tab-separated decimal numbers within range (offset and length
  // 0..2147483647, chunk id 0..9223372036854775807).
  static std::vector<SortMapRun> ParseSortMap(const char* sortMap);

 private:
  void CheckSession(const char* sessionID) const;
  void DownloadIntoAllocatedChunk(int64 chunkID, ActiveChunk* chunk, int logID);
  void EmptyChunkIntoOtherChunks(const ActiveChunk& downloaded, const char* sortMap);
  void StoreChunk(ActiveChunk* chunk, int logID);
  // Runs attempt under the retry rule; the last failure leaves it.
  void WithRetries(const std::function<void()>& attempt);
  // True after waiting out an offline spell (throws 37 when cancelled).
  bool WaitWhileOffline();
  void Pause(int milliseconds);
  void ThrowIfCancelled() const;

  ActiveChunk* TakeChunk();
  void ReturnChunk(ActiveChunk* chunk);
  void DropPendingChunks();

  static void OnChunkDataDownload(const char* data, int length, void* context);
  static bool OnChunkDataUpload(char* buffer, int* length, int capacity, void* context);

  OrvaneBase* disk = nullptr;
  CStr backupGUID;
  CStr gcSessionID;
  std::atomic<bool> active{false};
  std::atomic<bool> cancelled{false};
  Waits waits;
  TamberLASPool<ActiveChunk, TFastMutex> chunkPool;
  // The session's new chunks not yet uploaded, by id (pool objects).
  std::unordered_map<int64, ActiveChunk*> chunkTable;
};

// ChunkManager: packs a vault's new blocks into chunk objects of about one
// mebibyte, uploads them on the "ChunkUploadThreads" pool and records every
// stored chunk in the vault database; on the restore side it keeps a local
// cache of downloaded chunk files and gives back the plain bytes of a block.
//
// Packing (the chunk layout binds byte for byte: other installations read
// it): a chunk is the concatenation of stored blocks (StoredBlockCoder) in
// the order they were added. The chunk being filled is sent when a block
// would take it past kMaxChunkSize (compared with the block's plain length,
// so a chunk may end up to 17 bytes longer) and when CheckChunkFill says so.
//
// Two ways in, giving the same chunks and the same database rows:
//  - AddBlock + CheckChunkFill: each block is encoded at once on the calling
//    thread.
//  - SubmitBlock + SubmitFillCheck (+ FlushEncoder): blocks are encoded on a
//    BlockEncoderPool; this manager is its sink and packs the stored blocks
//    and applies the fill checks in submission order, on the calling thread,
//    from inside Submit/SubmitFillCheck/FlushEncoder/WaitForUploadCompletion.
//    Call StartEncoder once first. Do not mix the two ways within one run
//    unless FlushEncoder comes between them.
//
// A chunk's rows go into the vault database (BackupDB::CommitChunk, one
// transaction) only after its object was stored. An upload that still fails
// after its attempts, or a commit that fails, ends the chunk: its blocks are
// dropped, the failure is kept (the first one only) and the abort flag set,
// and WaitForUploadCompletion / GetUploadException hand it to the backup
// run. No block row ever names a chunk that was not stored.
//
// Thread rule: the vault manager's thread calls every public operation; the
// "ChunkUploadThreads" workers only run the uploads. FindBlock holds the
// lock of the list of active chunks for its walk, and a chunk leaves that
// list before it is cleared. The counters have one lock of their own, the
// stored upload exception another.
//
// Ownership: the vault database and the online disk are the caller's and
// must outlive the manager (or be replaced through SetDatabase/SetDisk
// while nothing is queued).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/block/ActiveChunk.h"
#include "backup/block/BlockEncoderPool.h"
#include "backup/block/StoredBlockCoder.h"
#include "foundation/containers/TamberArray.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TWorkerPool.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

class BackupDB;
class OVException;
class OrvaneBase;

class ChunkManager : private IEncodedBlockSink {
 public:
  static constexpr int32 kMinChunkSize = 768000;     // 0xBB800
  static constexpr int32 kTargetChunkSize = 1048576;  // 0x100000
  static constexpr int32 kMaxChunkSize = 1572864;     // 0x180000
  // The longest chunk object any installation stores: blocks are packed
  // while the plain lengths stay within kMaxChunkSize, and a stored block is
  // at most its flag byte and salt source longer than its plain bytes. A
  // longer object, downloaded or left as a local chunk file, is not a chunk.
  static constexpr int32 kMaxStoredChunkLength = kMaxChunkSize + 1 + StoredBlockCoder::kSaltSourceLength;
  // Chunks waiting for an upload thread before the feeder waits too.
  static constexpr int kMaxQueuedChunks = 5;
  static constexpr int kUploadAttempts = 6;
  static constexpr int kDownloadAttempts = 21;
  // Chunks of one file downloaded at once: enough to hide the store's round
  // trip, few enough to hold only a handful of chunks in memory.
  static constexpr int kDownloadThreads = 4;
  // Local chunk files kept after each restored file, at least.
  static constexpr int kKeptChunkFiles = 50;
  static constexpr unsigned kStopWaitMilliseconds = 30000;

  // The waits of the upload and download loops. Tests shorten them; nothing
  // else changes them.
  struct Waits {
    int queuePollMs = 50;       // feeder waiting for room in the upload queue
    int completionPollMs = 50;  // WaitForUploadCompletion
    int cancelPollMs = 10;      // Cancel
    int retryUnitMs = 1000;     // upload retry n waits n units; download retries one unit
    int offlinePollMs = 1000;   // reading the online state while offline
  };

  ChunkManager();
  // Stops the upload threads (at most kStopWaitMilliseconds); chunks still
  // held are released without commit.
  ~ChunkManager() override;
  ChunkManager(const ChunkManager&) = delete;
  ChunkManager& operator=(const ChunkManager&) = delete;

  // ---- Set-up (vault opened) -------------------------------------------------------------

  // The vault's online disk (a 2.0 disk) and GUID; the disk's data key is
  // read here and at every ResetState (empty: blocks are stored plain).
  void SetDisk(OrvaneBase* disk);
  void SetVaultGUID(const char* guid) { vaultGUID = guid; }
  void SetDatabase(BackupDB* database) { db = database; }
  // The backup log id passed with every chunk transfer.
  void SetBackupLogID(int32 logID) { backupLogID = logID; }
  void SetWaits(const Waits& w) { waits = w; }

  // Starts the pool of upload threads (one worker, up to maximum); nothing
  // when started.
  void StartUploadThreads(int32 maximum);
  // Stops the pool, waiting at most kStopWaitMilliseconds.
  void StopUploadThreads();

  // Makes the encoder pool of the parallel way with workers threads (at
  // least 1); nothing when one with that many workers exists. Only while
  // nothing is submitted. Throws 89 for workers below 1.
  void StartEncoder(int workers, StoredBlockCoder::CompressionChoice choice = StoredBlockCoder::kCompressByTrial);

  // Before every backup's file phase, restore and garbage collection: the
  // list of active chunks must be empty (89 "activeChunks.Count() == 0");
  // clears the abort flag and the stored upload exception, reads the data
  // key again.
  void ResetState();

  // ---- Backup side -----------------------------------------------------------------------

  // The id of a block with this digest in a chunk not yet committed (being
  // filled, queued or uploading) or still in the encoder, or -1.
  int64 FindBlock(const unsigned char digest[16]);

  // Encodes and packs a new block now; returns its stored length. May wait
  // while kMaxQueuedChunks chunks are queued. Throws 89 (length outside
  // 1..1,500,000, no database), 83 (no chunk id), 1 (OpenSSL, memory).
  int32 AddBlock(int64 blockID, const void* bytes, int32 length, const unsigned char digest[16]);
  // Whether the chunk being filled is sent now; bytesToCome = bytes of the
  // current file still to be read (-1 unknown, 0 at the end of a file).
  void CheckChunkFill(int64 bytesToCome);

  // The parallel way: queue a block for the encoder (the bytes are taken out
  // of plain), then the fill check bytesToCome (EncodedBlock::kNoFillCheck:
  // none). Packs whatever is ready. Throws what AddBlock throws and what
  // the encoding threw.
  void SubmitBlock(int64 blockID, const unsigned char digest[16], std::vector<unsigned char>& plain,
                   int64 bytesToCome);
  void SubmitFillCheck(int64 bytesToCome);
  // Packs everything submitted.
  void FlushEncoder();

  // Flushes the encoder, sends the chunk being filled, waits until nothing
  // is queued or uploading, then rethrows a stored upload exception.
  void WaitForUploadCompletion();
  // A copy of the stored upload exception (the caller owns it), or null.
  OVException* GetUploadException();

  // Sets the abort flag: waits, uploads and downloads stop with 37 (a wait
  // for the connection within one poll of its pause).
  void Abort() { abort = true; }
  // True while a transfer waits, without a limit, for the connection to
  // come back; the operation's report says so. Any thread.
  bool IsWaitingForConnection() const { return waitingForConnection.load() > 0; }
  // Abort, drop what the encoder holds, wait until the queue and the
  // uploads in progress are empty, release the chunk being filled.
  void Cancel();

  int64 GetBytesUploaded();
  void ClearBytesUploaded();
  int64 GetBytesDownloaded();
  void ClearBytesDownloaded();
  int64 GetBytesAdded();
  void ClearBytesAdded();

  // Chunks queued and uploading now (read without waiting).
  int GetQueuedCount() const { return uploadQueue.GetCount(); }
  int GetUploadingCount() const { return uploadsInProgress.GetCount(); }
  // How often the feeder found the upload queue full and waited.
  int64 GetQueueFullWaits() const { return queueFullWaits.load(); }

  // ---- Restore side ----------------------------------------------------------------------

  // Downloads the chunk to its local file unless it is downloaded already.
  // Throws 37, 15/16 (local file), 49 at once for an object longer than
  // kMaxStoredChunkLength, and the disk's failure after its attempts.
  void EnsureDownloadedChunk(int64 chunkID);
  // EnsureDownloadedChunk for each of chunkIDs (those of one file, in the
  // order it reads them), with up to kDownloadThreads downloads at once on
  // threads of its own that end before it returns. After a failure no
  // further download starts; the chunks that arrived are kept, and the
  // failure of the first failed chunk in the list is thrown (same codes).
  void EnsureDownloadedChunks(const std::vector<int64>& chunkIDs);
  // The plain bytes of the block at offset with storedLength bytes in the
  // chunk, read from its local file (EnsureDownloadedChunk first). With digest (16 bytes, from the
  // vault database) the bytes are checked against it: a damaged chunk or a
  // wrong key is 161 xInvalidBlockData, never garbage. Also throws 89
  // "data_for_file.Len() == totalBlockLength" (block outside the chunk),
  // "encryptionKey.Len() > 0", 15/76 (local file), 49 (a local file longer
  // than kMaxStoredChunkLength).
  CStr ReadBlockData(int64 chunkID, int32 offset, int32 storedLength, const unsigned char* digest = nullptr);
  // The whole chunk object, downloaded with the retries of
  // EnsureDownloadedChunk, held in memory only: no local file, no list, and
  // not counted in GetBytesDownloaded. The object is not checked against
  // its ETag: the caller checks every block it takes from it against the
  // block's digest (ReadBlockData with a digest, StoredBlockCoder::Decode).
  // The object goes into data, whose buffer is kept and grown as needed
  // when no other string shares it (a restore hands the buffer of a chunk
  // it let go of back here). Any thread, several at once. Throws what
  // EnsureDownloadedChunk throws; 37 also once *stop (may be null) is set.
  void DownloadChunkObject(int64 chunkID, const std::atomic<bool>* stop, CStr& data);
  // The data key the disk holds now (empty: blocks stored plain). Any
  // thread.
  CStr GetCurrentDataKey();
  // After each restored file: keeps at least kKeptChunkFiles local files,
  // deleting the oldest.
  void CleanupChunkFiles();
  // Deletes every local chunk file and forgets the restoration chunk.
  void ClearRestoreCache();
  // "<disk cache folder><vault GUID>-<chunk id>.chunk".
  CStr GetLocalChunkFileName(int64 chunkID);
  // Ids with a local file, oldest first.
  std::vector<int64> GetDownloadedChunkIDs() const;

 private:
  using ChunkQueue = TamberList<ActiveChunk, TFastMutex, 0>;
  using ChunkSet = TamberList<ActiveChunk, TFastMutex, 1>;

  struct UploadContext {
    ActiveChunk* chunkInProgress = nullptr;
    int64 handedOut = 0;
    ChunkManager* manager = nullptr;
  };
  struct DownloadContext {
    ActiveChunk* chunk = nullptr;
    int64 received = 0;
    ChunkManager* manager = nullptr;
    const std::atomic<bool>* stop = nullptr;
    bool counted = true;  // adds to bytesDownloaded
  };

  // IEncodedBlockSink: packs one stored block, then its fill check.
  void OnEncodedBlock(EncodedBlock& block) override;

  // The chunk the next block of plainLength bytes goes into: queues a chunk
  // that would overflow, allocates a new one when none is filling.
  ActiveChunk* ChunkForBlock(int32 plainLength);
  // Records the block just appended to the chunk's data.
  int32 RecordBlock(ActiveChunk* chunk, int64 blockID, const unsigned char digest[16], int32 storedLength);
  void AllocateNewChunk();
  void QueueChunkForUpload();
  void ReleaseChunk(ActiveChunk* chunk);

  static int UploadThreadMain(void* self);
  void UploadThread();
  void UploadChunk(ActiveChunk* chunk);
  static bool OnChunkDataUpload(char* buffer, int* length, int capacity, void* context);
  static void OnChunkDataDownload(const char* data, int length, void* context);
  void SetUploadException(const OVException& failure);
  // After a retryable failure: true when the program was offline and the
  // connection came back (or the abort flag was set) while waiting.
  bool WaitWhileOffline();
  // Waits until done() holds (or, with stopOnAbort, the abort flag is
  // set), woken by upload progress and at least every pollMs.
  template <class Done>
  void WaitForUploadProgress(int pollMs, bool stopOnAbort, Done done);
  void NotifyUploadProgress();
  void Pause(int milliseconds);
  void AddToCounter(int64* counter, int64 delta);

  // Downloads the chunk (with the retries) and writes its local file,
  // without listing it. Any thread: touches no list of local files.
  void DownloadChunkToFile(int64 chunkID);
  // The download with its retries into chunk; afterEach runs after each
  // complete transfer, inside the retries.
  template <class AfterEach>
  void FetchChunkObject(int64 chunkID, ActiveChunk& chunk, const std::atomic<bool>* stop, bool counted,
                        AfterEach afterEach);
  void SaveChunkLocally(ActiveChunk* chunk);
  void ActivateRestorationChunk(int64 chunkID);
  void DeleteLocalChunk(int64 chunkID);
  bool IsDownloaded(int64 chunkID) const;

  std::atomic<bool> abort{false};
  // Transfers waiting in WaitWhileOffline.
  std::atomic<int> waitingForConnection{0};
  // Locked: the feeding thread takes chunks from it while upload workers
  // put finished ones back.
  TamberLASPool<ActiveChunk, TFastMutex> chunkPool;
  // Encodes the blocks of AddBlock and decodes restored blocks (manager's
  // thread only).
  StoredBlockCoder coder;
  std::unique_ptr<BlockEncoderPool> encoder;
  BackupDB* db = nullptr;
  int64 restorationChunkID = -1;
  CStr restorationData;
  TamberBasicArray<int64> downloadedChunks{-1, 50, 25};
  TamberBasicArray<int64> downloadedForFile{-1, 50, 25};
  OrvaneBase* disk = nullptr;
  CStr vaultGUID;
  CStr dataKey;

  ChunkQueue uploadQueue;
  ChunkQueue uploadsInProgress;
  ChunkSet activeChunks;
  ActiveChunk* fillingChunk = nullptr;

  std::mutex counterLock;
  int64 bytesUploaded = 0;
  int64 bytesDownloaded = 0;
  int64 bytesAdded = 0;

  std::mutex exceptionLock;
  std::unique_ptr<OVException> uploadException;

  int32 backupLogID = 0;
  bool uploadThreadsStarted = false;
  int32 uploadThreadMax = 1;
  std::atomic<int64> queueFullWaits{0};
  // Chunks queued or uploading, until released: both lists can be empty
  // for a moment while a worker moves a chunk from one to the other.
  std::atomic<int> outstandingUploads{0};
  // Wakes the feeder as soon as a worker takes a chunk from the queue or
  // finishes one; the poll times above only bound how long a wait can
  // miss an abort.
  std::mutex progressLock;
  std::condition_variable uploadProgress;
  Waits waits;

  // Declared last: destroyed first, so its workers are gone before the
  // lists and pools they use.
  TWorkerPool uploadPool{"ChunkUploadThreads"};
};

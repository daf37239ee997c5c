// ParallelFileChunker: reads files and cuts them into digested blocks on a
// pool of worker threads, handing the blocks back file by file and, within a
// file, block by block, in the order the files were added.
//
// Each worker has a boundary function of its own; a file is cut exactly as
// one boundary function fed with its bytes would cut it (the cut points do
// not depend on how the bytes arrive), so the blocks, their digests and
// their order are those of a backup that reads one file after the other.
//
// Memory stays bounded: at most maxFilesInFlight files are read ahead, and a
// worker waits while its file holds more than maxQueuedBytesPerFile bytes of
// blocks not yet handed over.
//
// Thread rule: AddFile, Flush and Cancel are for the one feeding thread (the
// vault manager's); the sink is called on it. Each ChunkerFile is read on
// one worker ("FileChunker").
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/block/BlockBackupConstants.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TWorkerPool.h"
#include "foundation/TamberTypes.h"

class ParallelFileChunker;
class RabinBoundaryFunction;
struct ChunkerFileSlot;

// A block cut from a file, with the MD5 digest of its bytes.
struct ChunkedBlock {
  // No fill check is to follow the block.
  static constexpr int64 kNoFillCheck = INT64_MIN;

  int32 index = 0;  // within its file, from 0
  // Taken while the file was closed, after its last byte (the last block of
  // a file, or the last two when it ended at a full block behind a backup
  // point): no fill check follows, the file's end has its own.
  bool atEndOfFile = false;
  // The chunk's fill check after this block: bytes of the file still to be
  // read (-1 unknown), or kNoFillCheck.
  int64 bytesToCome = kNoFillCheck;
  unsigned char digest[16] = {};
  std::vector<unsigned char> data;
  // The chunker's free list.
  ChunkedBlock* poolLink = nullptr;
};

// What a worker feeds a file's bytes into.
class ChunkerFileSink {
 public:
  // Scans the bytes; every block that ends among them is handed on, with a
  // fill check of bytesToCome. Throws 37 xOperationAborted when the chunker
  // is cancelled.
  void WriteData(const void* data, int32 length, int64 bytesToCome);
  // Ends the current block here, so that the next bytes start a new one
  // (the metadata of a file ends its first blocks); no fill check.
  void EndBlock();

 private:
  friend class ParallelFileChunker;
  ChunkerFileSink(ParallelFileChunker* chunker, ChunkerFileSlot* slot, RabinBoundaryFunction* boundary)
      : chunker(chunker), slot(slot), boundary(boundary) {}
  // Takes every block still in the boundary function.
  void Finish();
  void Emit(const unsigned char* bytes, int32 length, bool atEndOfFile, int64 bytesToCome);

  ParallelFileChunker* chunker;
  ChunkerFileSlot* slot;
  RabinBoundaryFunction* boundary;
  int32 nextIndex = 0;
};

// One file to cut. The backup run derives from it for the files it backs
// up (reading through the snapshot manager and keeping what it meets
// besides the data); LocalChunkerFile reads a local file.
class ChunkerFile {
 public:
  explicit ChunkerFile(const char* name) : name(name) {}
  virtual ~ChunkerFile() = default;
  ChunkerFile(const ChunkerFile&) = delete;
  ChunkerFile& operator=(const ChunkerFile&) = delete;

  // Worker thread: feeds the file's bytes to sink. An OVException ends the
  // file: it is handed over with failure set (blocks already handed over
  // stay handed over).
  virtual void ReadInto(ChunkerFileSink& sink) = 0;

  // The file's name; its extension chooses the boundary parameters.
  const CStr name;
  // Set by the chunker: the file's place in the order of AddFile (from 0),
  // its blocks, and its failure (null when it was read whole).
  int64 sequence = -1;
  int32 blockCount = 0;
  std::unique_ptr<OVException> failure;
};

// A local file, read in pieces of kPieceSize with the bytes still to come
// as fill checks. Throws 15 xFileOpenFailed and 76 xFileReadFailed.
class LocalChunkerFile : public ChunkerFile {
 public:
  static constexpr int32 kPieceSize = 1048576;
  LocalChunkerFile(const char* path, const char* name) : ChunkerFile(name), path(path) {}
  void ReadInto(ChunkerFileSink& sink) override;

  const CStr path;
};

// Receives the blocks and the files in order, on the feeding thread. An
// exception thrown by the sink travels out of AddFile or Flush.
class IChunkedFileSink {
 public:
  virtual ~IChunkedFileSink() = default;
  // The next block of file; the sink may take block.data by swapping it.
  virtual void OnChunkedBlock(ChunkerFile& file, ChunkedBlock& block) = 0;
  // Every block of the file was handed over, or it failed (file->failure).
  // The sink owns the file from now on.
  virtual void OnFileDone(ChunkerFile* file) = 0;
};

class ParallelFileChunker {
 public:
  static constexpr int64 kDefaultQueuedBytesPerFile = 16 * 1048576;

  // constants (not owned) give each file's boundary parameters. At most
  // maxFilesInFlight files (at least workers + 1) are read ahead. Throws 89
  // xAssertFailed for workers below 1.
  ParallelFileChunker(IChunkedFileSink* sink, const BlockBackupConstants* constants, int workers,
                      int maxFilesInFlight = 0, int64 maxQueuedBytesPerFile = kDefaultQueuedBytesPerFile);
  // Cancel, then stops and joins the workers.
  ~ParallelFileChunker();
  ParallelFileChunker(const ParallelFileChunker&) = delete;
  ParallelFileChunker& operator=(const ParallelFileChunker&) = delete;

  // Takes the file (owned until handed to the sink). Hands over what is
  // ready and waits, handing over, while maxFilesInFlight files are in
  // flight. Throws what the sink throws.
  void AddFile(ChunkerFile* file);
  // Waits for every file and hands everything over.
  void Flush();
  // Drops every file not yet handed over: workers stop at their next
  // WriteData with xOperationAborted; nothing more reaches the sink. The
  // chunker can be used again afterwards.
  void Cancel();

  int GetFilesInFlight() const;

 private:
  friend class ChunkerFileSink;
  static int WorkerMain(void* self);
  void RunWorker();
  // Hands over one block or one finished file; waits for one when wait is
  // set. False when nothing was handed over.
  bool DeliverOne(bool wait);
  // Throws 1 xFailed when no block can be allocated.
  ChunkedBlock* TakeFreeBlock();
  // Worker side of a block: waits for room in the file's queue.
  void Queue(ChunkerFileSlot* slot, ChunkedBlock* block);

  IChunkedFileSink* sink;
  const BlockBackupConstants* constants;
  int workers;
  int maxFilesInFlight;
  int64 maxQueuedBytesPerFile;
  int64 nextSequence = 0;

  mutable std::mutex lock;
  std::condition_variable produced;  // a block was queued or a file finished
  std::condition_variable drained;   // the feeding thread took blocks; or cancelled
  std::deque<ChunkerFileSlot*> inFlight;  // every file not yet handed over, in order
  std::deque<ChunkerFileSlot*> waiting;   // files no worker has taken yet
  int reading = 0;
  // Also read without the lock, by a worker between blocks.
  std::atomic<bool> cancelled{false};
  // Blocks, with the buffers they grew, reused; taken by the workers, put
  // back by the feeding thread.
  TamberLASPool<ChunkedBlock, TFastMutex> blockPool;

  // Declared last: its destructor waits for the workers.
  TWorkerPool pool;
};

/*
 * Cuts files into MD5-digested blocks on worker threads and hands the results to one sink in the
 * order the files came in. AddFile puts a slot on two queues: waiting gives it to a worker, while
 * inFlight fixes its turn for delivery. The worker pushes the file's bytes through its boundary
 * function, and each cut passes through Emit and Queue into the slot. DeliverOne, run by the
 * feeding thread, empties only the front slot, so later files collect blocks until their turn. One
 * mutex guards the queues and slot states; produced wakes the feeding thread, and drained wakes
 * workers held back by a full slot.
 */
#include "backup/block/ParallelFileChunker.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "backup/block/RabinBoundaryFunction.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/TamberPort.h"

// A file from AddFile until it is handed to the sink.
struct ChunkerFileSlot {
  ChunkerFile* file = nullptr;
  std::deque<ChunkedBlock*> blocks;  // cut, not yet handed over
  // Sum of the data sizes in blocks; Queue adds and DeliverOne subtracts under the chunker's lock.
  int64 queuedBytes = 0;
  bool done = false;  // the worker is finished with it
};

// ---- The worker side of one file ---------------------------------------------------

void ChunkerFileSink::WriteData(const void* data, int32 length, int64 bytesToCome) {
  // Checked here as well as in Queue, so that a long stretch of input without a cut still notices
  // a cancel.
  if (chunker->cancelled) OV_THROW(xOperationAborted, "Backup cancelled");
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int32 remaining = length;
  while (boundary->Scan(p, remaining)) {
    int32 n = 0;
    const unsigned char* block = boundary->Take(n);
    if (n > 0) Emit(block, n, false, bytesToCome);
  }
}

void ChunkerFileSink::EndBlock() {
  int32 n = 0;
  const unsigned char* block = boundary->Take(n);
  if (n > 0) Emit(block, n, false, ChunkedBlock::kNoFillCheck);
}

// One Take may not empty the boundary function. With a maximum of 2048, a file ending at exactly
// 2048 collected bytes and a backup point at 1500 gives blocks of 1500 and 548, then 0 ends the
// loop.
void ChunkerFileSink::Finish() {
  for (;;) {
    int32 n = 0;
    const unsigned char* block = boundary->Take(n);
    if (n == 0) break;
    Emit(block, n, true, ChunkedBlock::kNoFillCheck);
  }
}

void ChunkerFileSink::Emit(const unsigned char* bytes, int32 length, bool atEndOfFile, int64 bytesToCome) {
  ChunkedBlock* block = chunker->TakeFreeBlock();
  block->index = nextIndex++;
  block->atEndOfFile = atEndOfFile;
  block->bytesToCome = bytesToCome;
  // The bytes lie in the boundary function's own buffer, which the next Scan overwrites, so the
  // block needs a copy.
  block->data.assign(bytes, bytes + length);
  if (EVP_Digest(bytes, static_cast<size_t>(length), block->digest, nullptr, EVP_md5(), nullptr) != 1) {
    OV_THROW(xFailed, "MD5 digest failed");
  }
  chunker->Queue(slot, block);
}

void LocalChunkerFile::ReadInto(ChunkerFileSink& sink) {
  FILE* f = FOpenUTF8(path, "rb");
  if (f == nullptr) {
    OV_THROW_FORMAT(xFileOpenFailed, "Unable to open %s for backup: %s (%d)", static_cast<const char*>(path),
                    strerror(errno), errno);
  }
  // Closes the file on every way out, including the exception WriteData throws on a cancel.
  struct Closer {
    FILE* f;
    ~Closer() { fclose(f); }
  } closer{f};
  const int64 size = GetStreamSize(f);
  std::vector<unsigned char> piece(kPieceSize);
  int64 read = 0;
  for (;;) {
    const size_t n = fread(piece.data(), 1, piece.size(), f);
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    if (n == 0) {
      if (ferror(f)) {
        OV_THROW_FORMAT(xFileReadFailed, "Unable to read %s for backup: %s (%d)", static_cast<const char*>(path),
                        strerror(errno), errno);
      }
      break;
    }
    read += static_cast<int64>(n);
    // All blocks cut within one piece carry the same count. A file of 2500000 bytes read in full
    // pieces passes 1451424, then 402848, then 0.
    sink.WriteData(piece.data(), static_cast<int32>(n), size >= 0 ? size - read : -1);
  }
}

// ---- The chunker ----------------------------------------------------------------------

ParallelFileChunker::ParallelFileChunker(IChunkedFileSink* sink, const BlockBackupConstants* constants, int workers,
                                         int maxFilesInFlight, int64 maxQueuedBytesPerFile)
    : sink(sink), constants(constants), workers(workers), maxFilesInFlight(std::max(maxFilesInFlight, workers + 1)),
      maxQueuedBytesPerFile(maxQueuedBytesPerFile), blockPool(64, 25), pool("FileChunker") {
  OV_ASSERT(workers >= 1);
  pool.Start(workers, workers, &ParallelFileChunker::WorkerMain, this);
}

ParallelFileChunker::~ParallelFileChunker() {
  // Must come before Stop: a worker waiting in Queue for room wakes only when blocks are delivered
  // or the chunker is cancelled.
  Cancel();
  pool.Stop(0);
}

int ParallelFileChunker::WorkerMain(void* self) {
  static_cast<ParallelFileChunker*>(self)->RunWorker();
  return 0;
}

void ParallelFileChunker::RunWorker() {
  // About 1.5 MB; one per worker for its whole life.
  std::unique_ptr<RabinBoundaryFunction> boundary;
  while (pool.WaitForWork()) {
    ChunkerFileSlot* slot = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (waiting.empty()) continue;  // cancelled before a worker took it
      slot = waiting.front();
      waiting.pop_front();
      // Counted under the same lock as the removal from waiting, so Cancel finds the file either
      // still waiting or being read, and does not delete a slot in use.
      ++reading;
    }
    ChunkerFile* file = slot->file;
    try {
      if (boundary == nullptr) boundary = std::make_unique<RabinBoundaryFunction>();
      int32 minimum = 0, divisor = 0, maximum = 0;
      constants->GetBoundaryParameters(BlockBackupConstants::GetFileExtension(file->name), minimum, divisor,
                                       maximum);
      boundary->Init(minimum, divisor, maximum);
      // A file that failed midway leaves its bytes in the reused boundary function; Init does not
      // drop them.
      boundary->Reset();
      ChunkerFileSink fileSink(this, slot, boundary.get());
      file->ReadInto(fileSink);
      fileSink.Finish();
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "ParallelFileChunker::RunWorker");
      file->failure.reset(e.Clone());
    } catch (std::bad_alloc&) {
      file->failure.reset(new OVException(xFailed, __FILE__, __LINE__, "ParallelFileChunker::RunWorker",
                                          "xFailed", static_cast<const OVException*>(nullptr),
                                          "Out of memory cutting a file"));
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      // Set after the last block and any failure are stored. Once the lock is released the feeding
      // thread may delete the slot, so the worker must not touch it again.
      slot->done = true;
      --reading;
    }
    produced.notify_all();
  }
}

ChunkedBlock* ParallelFileChunker::TakeFreeBlock() {
  ChunkedBlock* block = blockPool.Get();
  if (block == nullptr) OV_THROW(xFailed, "Out of memory for a cut block");
  return block;
}

void ParallelFileChunker::Queue(ChunkerFileSlot* slot, ChunkedBlock* block) {
  std::unique_lock<std::mutex> hold(lock);
  // The limit is tested before the block is added, so a queue can pass it by up to one block: at
  // 16000000 of 16777216 bytes, a block of 1500000 still enters and the next one waits.
  drained.wait(hold, [&] { return cancelled || slot->queuedBytes < maxQueuedBytesPerFile; });
  if (cancelled) {
    // The block is in no slot yet, so Cancel could not return it to the pool.
    blockPool.Put(block);
    OV_THROW(xOperationAborted, "Backup cancelled");
  }
  slot->queuedBytes += static_cast<int64>(block->data.size());
  slot->blocks.push_back(block);
  ++slot->file->blockCount;
  hold.unlock();
  produced.notify_all();
}

void ParallelFileChunker::AddFile(ChunkerFile* file) {
  auto* slot = new ChunkerFileSlot;
  slot->file = file;
  file->sequence = nextSequence++;
  file->blockCount = 0;
  file->failure.reset();
  {
    std::lock_guard<std::mutex> hold(lock);
    inFlight.push_back(slot);
    waiting.push_back(slot);
  }
  // Signalled only after the slot is queued; a worker woken earlier could find waiting empty and
  // go back to sleep.
  pool.Signal();
  try {
    while (DeliverOne(false)) {
    }
    while (GetFilesInFlight() >= maxFilesInFlight) DeliverOne(true);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void ParallelFileChunker::Flush() {
  try {
    while (GetFilesInFlight() > 0) DeliverOne(true);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int ParallelFileChunker::GetFilesInFlight() const {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(inFlight.size());
}

bool ParallelFileChunker::DeliverOne(bool wait) {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    if (inFlight.empty()) return false;
    ChunkerFileSlot* head = inFlight.front();
    // Blocks are tested before done, so a finished or failed file first hands over what it still
    // has queued.
    if (!head->blocks.empty()) {
      ChunkedBlock* block = head->blocks.front();
      head->blocks.pop_front();
      head->queuedBytes -= static_cast<int64>(block->data.size());
      // The sink runs without the lock, so workers can keep queuing meanwhile. The slot stays
      // valid because only the feeding thread removes slots.
      hold.unlock();
      // Wakes all waiting workers, since each waits for its own file and a single wake-up could
      // reach the wrong one.
      drained.notify_all();
      struct Release {
        ParallelFileChunker* chunker;
        ChunkedBlock* block;
        ~Release() { chunker->blockPool.Put(block); }
      } release{this, block};
      sink->OnChunkedBlock(*head->file, *block);
      return true;
    }
    if (head->done) {
      inFlight.pop_front();
      hold.unlock();
      ChunkerFile* file = head->file;
      delete head;
      sink->OnFileDone(file);
      return true;
    }
    if (!wait) return false;
    produced.wait(hold);
  }
}

void ParallelFileChunker::Cancel() {
  std::unique_lock<std::mutex> hold(lock);
  // Set under the lock although it is atomic; otherwise a worker that has just tested it in Queue
  // could miss the notification and sleep on.
  cancelled = true;
  waiting.clear();
  drained.notify_all();
  // Workers finish their file with xOperationAborted at the next block.
  while (reading > 0) produced.wait(hold);
  // No worker holds a slot any more, so the files, which the sink never received, can be deleted
  // here.
  for (ChunkerFileSlot* slot : inFlight) {
    for (ChunkedBlock* block : slot->blocks) blockPool.Put(block);
    delete slot->file;
    delete slot;
  }
  inFlight.clear();
  cancelled = false;
}

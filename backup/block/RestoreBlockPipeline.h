// RestoreBlockPipeline: fetches and decodes the blocks of the files a
// restore is about to write, ahead of the thread that writes them.
//
// The restore announces each file's blocks in the order it will read them
// (AddFile). A fixed set of download threads fetches the chunk objects the
// next blocks lie in, whole and into memory; a pool of decode workers
// decrypts, inflates and checks each block against its digest; the writing
// thread takes the plain bytes in order (TakeBlock) and never waits for
// more than the block it needs. A chunk stays in memory while blocks
// admitted ahead need it, and after that while the budget has room for it,
// as a later block may lie in it too; what is held (chunks and decoded blocks,
// estimated until known) stays within the budget, so the memory a restore
// needs does not grow with the data. At least one block is always admitted,
// and the rest of a chunk's run of blocks with it, so a budget smaller than
// one chunk only makes the pipeline slower.
//
// A block that cannot be had (download failed after its retries, damaged
// data, wrong key) fails only when it is taken, with the failure it met;
// the blocks before it are served as usual.
//
// Thread rule: AddFile, TakeBlock and the counters are for one thread (the
// restore's). The download threads ("RestoreDownload") and decode workers
// ("RestoreDecode") are the pipeline's own; the destructor stops and joins
// them, ending downloads in progress through the stop flag it passes to the
// chunk source.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class OVException;

class RestoreBlockPipeline {
 public:
  // Memory the pipeline holds at most (chunks and plain blocks), beyond the
  // one block always admitted: room for a score of chunks, which keeps the
  // download threads busy; more only adds to the restore's memory.
  static constexpr int64 kDefaultBudgetBytes = 32LL * 1024 * 1024;
  static constexpr int kDefaultDownloadThreads = 8;

  struct BlockRef {
    int64 chunkID = 0;
    int32 offset = 0;
    int32 storedLength = 0;
    unsigned char digest[16] = {};
  };

  // Downloads one chunk object whole, with its retries; throws OVException.
  // Called on the download threads, several at once; stop is set when the
  // pipeline ends and the download should give up.
  using ChunkSource = std::function<CStr(int64 chunkID, const std::atomic<bool>& stop)>;

  // dataKey decodes every block (empty: blocks stored plain). decodeWorkers
  // and downloadThreads are at least 1.
  RestoreBlockPipeline(ChunkSource source, const CStr& dataKey, int downloadThreads, int decodeWorkers,
                       int64 budgetBytes = kDefaultBudgetBytes);
  // Stops and joins the threads; blocks not taken are dropped.
  ~RestoreBlockPipeline();
  RestoreBlockPipeline(const RestoreBlockPipeline&) = delete;
  RestoreBlockPipeline& operator=(const RestoreBlockPipeline&) = delete;

  // Queues the blocks of one file, after every file queued before, and
  // returns the file's ticket (increasing). plainBytes is what the blocks
  // decode to in all (an estimate is fine): it sizes what each block holds
  // until it is decoded.
  int64 AddFile(const std::vector<BlockRef>& blocks, int64 plainBytes);

  // The plain bytes of block index of the file with ticket, checked against
  // its digest; waits until they are decoded. Every block queued before it
  // and not taken is dropped. False when the block is not queued any more
  // (taken or dropped before): the caller reads it another way. Throws the
  // block's failure: the chunk source's codes, 161 for bytes that do not
  // match the digest or do not decode, 89 for a block outside its chunk.
  bool TakeBlock(int64 ticket, size_t index, CStr& plain);

  // Drops every block queued for files before ticket.
  void DropFilesBefore(int64 ticket);

  // Blocks queued and not yet taken or dropped.
  size_t QueuedBlocks();
  // The most the pipeline held at once, in bytes.
  int64 GetPeakHeldBytes();

 private:
  struct Slot;
  struct Chunk;

  // Admits queued blocks while the budget allows; lock held.
  void AdmitLocked();
  // Removes the front slot as taken or dropped; lock held. The slot goes to
  // released, which the caller lets go of after the lock: freeing its bytes
  // takes the string allocator's own lock, which must not be waited for
  // while every pipeline thread waits for this one.
  void PopFrontLocked(std::vector<std::shared_ptr<Slot>>& released);
  // Lets go of the chunk idle the longest; lock held.
  void EvictOldestIdleLocked();
  void ChargeLocked(int64 delta);
  // Wakes as many waiting threads of a kind as there are new items.
  static void Wake(std::condition_variable& ready, size_t items, int threadCount);
  void DownloadThread();
  void DecodeThread();

  ChunkSource source;
  const CStr dataKey;
  const int64 budget;

  std::mutex lock;
  // Download work, decode work, and the end. Kept apart, and woken one
  // thread per queued item: waking every thread for each item had them all
  // queue on the lock, and the writing thread behind them, on a busy
  // machine where a woken thread is often preempted while it holds it.
  std::condition_variable downloadReady;
  std::condition_variable decodeReady;
  // A block became ready or failed (only the reading thread waits).
  std::condition_variable blockDone;
  int downloadThreadCount = 0;
  int decodeThreadCount = 0;
  bool stopping = false;
  std::atomic<bool> stopFlag{false};

  // Blocks not yet taken or dropped, in the order they are read; the first
  // admitted ones have their chunk requested.
  std::deque<std::shared_ptr<Slot>> slots;
  size_t admitted = 0;
  int64 nextTicket = 0;
  std::unordered_map<int64, std::shared_ptr<Chunk>> chunks;
  std::deque<std::shared_ptr<Chunk>> downloads;
  std::deque<std::shared_ptr<Slot>> decodes;
  // Downloaded chunks no admitted block needs, oldest first (an entry whose
  // chunk is in use again is skipped when reached).
  std::deque<std::shared_ptr<Chunk>> idleChunks;
  int64 held = 0;
  int64 peakHeld = 0;

  // Declared last: started once everything above exists.
  std::vector<std::thread> threads;
};

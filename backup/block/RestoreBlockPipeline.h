// RestoreBlockPipeline: fetches and decodes the blocks of the files a
// restore is about to write, ahead of the thread that writes them.
//
// The restore announces each file's blocks in the order it will read them
// (AddFile). A fixed set of download threads fetches the chunk objects the
// next blocks lie in, whole and into memory; a pool of decode workers
// decrypts, inflates and checks each block against its digest; the writing
// thread takes the plain bytes in order (TakeBlock) and never waits for
// more than the block it needs, or has the rest of a file's blocks written
// into the file where they belong as they are decoded (WriteBlocks), by one
// thread at a time (a decode worker or itself), with gathered positioned
// writes. A chunk stays in memory while blocks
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
// Thread rule: AddFile, TakeBlock, WriteBlocks and the counters are for one
// thread (the restore's). The download threads ("RestoreDownload") and decode workers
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
  // one block always admitted. Decoded blocks of the files ahead take most
  // of it; with 32 MiB, chunks a later file reads again were let go of and
  // downloaded a second time (a quarter more bytes from the store in a
  // restore of many versions of documents), and the download threads
  // waited for room. More only adds to the restore's memory.
  static constexpr int64 kDefaultBudgetBytes = 48LL * 1024 * 1024;
  static constexpr int kDefaultDownloadThreads = 8;
  // The least room kept for spare block buffers (an eighth of the budget
  // otherwise): two of the largest blocks.
  static constexpr int64 kMinSpareRoom = 4LL * 1024 * 1024;

  struct BlockRef {
    int64 chunkID = 0;
    int32 offset = 0;
    int32 storedLength = 0;
    unsigned char digest[16] = {};
  };

  // Downloads one chunk object whole, with its retries, into data; throws
  // OVException. Called on the download threads, several at once; stop is
  // set when the pipeline ends and the download should give up. data comes
  // in empty, often with the room of a chunk let go of before: a source
  // that fills it in place (keeping its room) spares the restore a fresh
  // buffer, and its page faults, for every chunk. A source may as well
  // assign another string to it.
  using ChunkSource = std::function<void(int64 chunkID, const std::atomic<bool>& stop, CStr& data)>;

  // dataKey decodes every block (empty: blocks stored plain). decodeWorkers
  // and downloadThreads are at least 1. writerAccount: the SID text of the
  // account whose file rights the decode workers take on for their life,
  // as they write into the files of a restore done for that account (""
  // the program's own); a worker that cannot take them on never writes, and
  // the calling thread writes in its place.
  RestoreBlockPipeline(ChunkSource source, const CStr& dataKey, int downloadThreads, int decodeWorkers,
                       int64 budgetBytes = kDefaultBudgetBytes, const CStr& writerAccount = CStr());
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

  // Whether block index of the file with ticket is the next one queued (the
  // blocks before it taken or dropped), so that WriteBlocks can write it.
  bool IsNext(int64 ticket, size_t index);

  // Writes the blocks of the file with ticket from index on (which IsNext
  // must have found next) into fd, one after the other from fileOffset, each
  // with a positioned write once it is checked against its digest; nothing
  // at or past limit is written. One thread writes at a time: a decode
  // worker that is free, or the calling thread while it waits. Returns,
  // once every block has landed, the plain bytes the blocks hold in all
  // (more than was written when they run past limit). On a failure it
  // returns only after the writes under way have ended: no thread of the
  // pipeline uses fd after the call. fd stays the caller's. Throws what
  // TakeBlock throws, and 16 xFileWriteFailed when a write fails.
  int64 WriteBlocks(int64 ticket, size_t index, int fd, int64 fileOffset, int64 limit);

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
  // Lets go of the idle chunk that no queued block reads, else, when no
  // block is admitted, of the one read again last; lock held. False when
  // it kept every chunk.
  bool EvictIdleLocked();
  // The slot's block no longer waits to read its chunk; lock held.
  void UncountLocked(Slot& slot);
  void ChargeLocked(int64 delta);
  // A spare buffer for a block that decodes to about hint bytes (the
  // smallest that holds it and is not more than twice as large), or an
  // empty string; lock held.
  CStr TakeSpareLocked(int64 hint);
  // Keeps the buffer of a chunk let go of for the next download, when no
  // other string shares it and fewer than one per download thread are
  // kept; data is then empty (else it still holds the buffer, for the
  // caller to let go of); lock held.
  void KeepChunkBufferLocked(CStr& data);
  // A kept chunk buffer, or an empty string; lock held.
  CStr TakeChunkBufferLocked();
  // Keeps the buffers for later blocks while the spare room allows (the
  // oldest give way); the rest stay in buffers, for the caller to let go
  // of after the lock; lock held.
  void KeepSparesLocked(std::vector<CStr>& buffers);
  // Wakes as many waiting threads of a kind as there are new items.
  static void Wake(std::condition_variable& ready, size_t items, int threadCount);
  void DownloadThread();
  void DecodeThread();
  // Hands the blocks of the file being written whose place in it is now
  // known (those before them decoded) to the writing threads; lock held.
  // callerWrites: the calling thread looks for a write to do next.
  void AdvanceWriteLocked(bool callerWrites);
  // Whether a block waits to be written and no thread writes; lock held.
  bool CanWriteLocked() const;
  // Writes the blocks handed out by AdvanceWriteLocked, and those handed
  // out meanwhile, and lets go of their bytes; hold is locked on entry and
  // on return, and let go of around the writes.
  void WriteQueued(std::unique_lock<std::mutex>& hold);

  // The file WriteBlocks is writing (one at a time).
  struct WriteJob {
    bool active = false;
    int64 ticket = -1;
    int fd = -1;
    int64 limit = 0;
    // Its blocks still to place, in order; next is the first whose place
    // is not yet known, nextOffset that place.
    std::vector<std::shared_ptr<Slot>> blocks;
    size_t next = 0;
    int64 nextOffset = 0;
    // Handed out and not yet written.
    int inFlight = 0;
    // A thread is writing the handed-out blocks.
    bool writing = false;
    std::unique_ptr<OVException> failure;
  };

  ChunkSource source;
  const CStr dataKey;
  const int64 budget;
  const CStr writerAccount;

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
  // Decoded blocks of the file being written, placed and waiting for a
  // thread to write them; the decode workers take these before decoding
  // more, as writing them frees memory.
  std::deque<std::shared_ptr<Slot>> writes;
  WriteJob job;
  // Downloaded chunks no admitted block needs, oldest first (an entry whose
  // chunk is in use again is skipped when reached).
  std::deque<std::shared_ptr<Chunk>> idleChunks;
  // Per chunk, the queued blocks that have yet to read it (their
  // sequence, in order).
  std::unordered_map<int64, std::deque<int64>> laterReads;
  int64 nextSequence = 0;
  int64 held = 0;
  int64 peakHeld = 0;
  // Buffers of blocks already written, for the blocks decoded next: a new
  // buffer for every block cost a restore its page faults, and the decode
  // writes into them in place. They hold at most spareRoom bytes, beside
  // the budget.
  std::deque<CStr> spares;
  int64 spareBytes = 0;
  const int64 spareRoom;
  // Buffers of chunks let go of, for the next downloads (at most one per
  // download thread, beside the budget: a download thread is the only
  // user of one until its chunk is held and charged again).
  std::vector<CStr> chunkBuffers;

  // Declared last: started once everything above exists.
  std::vector<std::thread> threads;
};

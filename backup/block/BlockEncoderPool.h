// BlockEncoderPool: compresses and encrypts new blocks on a pool of worker
// threads while handing the stored blocks back in the order they came.
//
// Packing into chunks stays on the one thread that feeds the pool (the
// vault manager's thread): Submit queues a block and then hands every
// stored block that is ready, oldest first, to the sink; Flush waits for and
// hands over the rest. A chunk therefore receives its blocks in exactly the
// order the backup run added them, and its fill checks (which depend on the
// bytes still to come of the file at each block) in the same places, as if
// each block had been packed at once.
//
// Blocks submitted but not yet handed to the sink are not in any chunk yet;
// FindPending finds them by digest, so a second copy of a block met in the
// meantime is recognised instead of stored twice.
//
// Thread rule: Submit, SubmitFillCheck, FindPending, Flush, Cancel and
// SetDataKey are for the one feeding thread; the sink is called on it. The
// workers ("BlockEncoder") only encode.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <unordered_map>
#include <vector>

#include "backup/block/StoredBlockCoder.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TWorkerPool.h"
#include "foundation/TamberTypes.h"

class OVException;

// One item of the pool's ordered output.
class EncodedBlock {
 public:
  // No fill check is to follow the block.
  static constexpr int64 kNoFillCheck = INT64_MIN;

  bool IsFillCheckOnly() const { return !hasBlock; }

  bool hasBlock = false;  // false: a fill check passing through in order
  int64 blockID = -1;
  unsigned char digest[16] = {};
  int32 plainLength = 0;
  // The chunk's fill check after this item (bytes of the file still to
  // come, -1 unknown), or kNoFillCheck.
  int64 bytesToCome = kNoFillCheck;
  // Header and payload, as they go into the chunk.
  CStr stored;
  // The pool's free list.
  EncodedBlock* poolLink = nullptr;

 private:
  friend class BlockEncoderPool;
  enum State { kWaiting, kEncoding, kReady, kFailed };
  State state = kWaiting;
  std::vector<unsigned char> plain;
  std::unique_ptr<OVException> failure;
};

// Receives the stored blocks in submission order, on the feeding thread.
// The block stays the pool's; the sink copies what it keeps (or swaps
// stored with a string of its own). An exception thrown by the sink travels
// out of Submit or Flush.
class IEncodedBlockSink {
 public:
  virtual ~IEncodedBlockSink() = default;
  virtual void OnEncodedBlock(EncodedBlock& block) = 0;
};

class BlockEncoderPool {
 public:
  // Starts workers threads, each with a coder of its own; at most
  // maxPending items (at least 2 * workers) wait or are encoded at once.
  // Throws 89 xAssertFailed for workers below 1.
  BlockEncoderPool(IEncodedBlockSink* sink, int workers, StoredBlockCoder::CompressionChoice choice,
                   int maxPending = 0);
  // Cancel, then stops and joins the workers.
  ~BlockEncoderPool();
  BlockEncoderPool(const BlockEncoderPool&) = delete;
  BlockEncoderPool& operator=(const BlockEncoderPool&) = delete;

  // The online disk's data key; empty stores blocks unencrypted. Only while
  // nothing is pending (89 xAssertFailed otherwise).
  void SetDataKey(const CStr& key);

  // Queues a new block; takes the bytes out of plain (left empty). Hands
  // ready blocks to the sink first and, while maxPending items are in the
  // pool, waits for the oldest. bytesToCome as in EncodedBlock. Throws what
  // a worker's encoding threw (for the oldest failed block, with this
  // location added) and what the sink throws.
  void Submit(int64 blockID, const unsigned char digest[16], std::vector<unsigned char>& plain, int64 bytesToCome);
  // Queues a fill check without a block, handed over in order.
  void SubmitFillCheck(int64 bytesToCome);

  // The id of a pending block with this digest, or -1.
  int64 FindPending(const unsigned char digest[16]) const;

  // Waits for every pending item and hands it over. Throws as Submit.
  void Flush();

  // Drops every pending item: waits until no worker encodes one, hands
  // nothing to the sink. The pool can be used again afterwards.
  void Cancel();

  int GetPendingCount() const { return static_cast<int>(order.size()); }
  int GetWorkerCount() const { return workers; }

 private:
  struct DigestKey {
    unsigned char bytes[16];
    bool operator==(const DigestKey& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
  };
  struct DigestHash {
    size_t operator()(const DigestKey& key) const {
      size_t h;
      std::memcpy(&h, key.bytes, sizeof h);
      return h;
    }
  };

  static int WorkerMain(void* self);
  void RunWorker();
  // Throws 1 xFailed when no item can be allocated.
  EncodedBlock* TakeFreeItem();
  // Hands over ready items from the front; with wait, first waits until the
  // oldest is ready (or failed). Feeding thread only.
  void Deliver(bool waitForOldest);

  IEncodedBlockSink* sink;
  int workers;
  int maxPending;
  StoredBlockCoder::CompressionChoice choice;
  CStr dataKey;  // written only while nothing is pending

  mutable std::mutex lock;
  std::condition_variable itemDone;
  // Every pending item in submission order; the feeding thread alone adds
  // and removes (under the lock, since workers change item states).
  std::deque<EncodedBlock*> order;
  // Items no worker has taken yet, oldest first.
  std::deque<EncodedBlock*> waiting;
  int encoding = 0;
  // Workers woken (or being woken) that take items until none waits. The
  // feeder wakes one more only while fewer are awake than items wait.
  int awake = 0;
  bool stopping = false;
  // The wakes themselves. Not the pool's semaphore: its condition variable
  // signals under its lock, and on a busy machine the feeder's signal
  // waited there until the workers woken before had run, in a profile of a
  // first backup nearly half the feeder's time. A release here never waits.
  std::counting_semaphore<> wakes{0};
  // Items, with the buffers they grew, reused; feeding thread only.
  TamberLASPool<EncodedBlock> items;
  // Feeding thread only.
  std::unordered_map<DigestKey, int64, DigestHash> pendingDigests;

  // Declared last: its destructor waits for the workers, which use the
  // state above.
  TWorkerPool pool;
};

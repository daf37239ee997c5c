/*
 * A feeding thread queues plain blocks, worker threads encode them, and the feeding thread itself
 * delivers the results from inside Submit and Flush. An item sits in order until it is delivered
 * or cancelled, and a block also sits in waiting until a worker takes it. Its state, changed under
 * lock, decides who may use its buffers, so encoding runs without the lock. Workers sleep on the
 * semaphore wakes and report through itemDone.
 */
#include "backup/block/BlockEncoderPool.h"

#include <algorithm>
#include <utility>

#include "backup/block/ParallelFileChunker.h"
#include "foundation/errors/OVException.h"

// A backup run hands the chunker's fill checks straight on.
static_assert(EncodedBlock::kNoFillCheck == ChunkedBlock::kNoFillCheck, "one value means no fill check");

// In these initialisers maxPending is the parameter, not the member, so the raised limit is worked
// out again for items. 4 workers with the default 0 give a limit of 8.
BlockEncoderPool::BlockEncoderPool(IEncodedBlockSink* sink, int workers, StoredBlockCoder::CompressionChoice choice,
                                   int maxPending)
    : sink(sink), workers(workers), maxPending(std::max(maxPending, 2 * workers)), choice(choice),
      items(std::max(maxPending, 2 * workers) + 1, 25), pool("BlockEncoder") {
  OV_ASSERT(workers >= 1);
  pool.Start(workers, workers, &BlockEncoderPool::WorkerMain, this);
}

BlockEncoderPool::~BlockEncoderPool() {
  Cancel();
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  // One permit per worker: each takes one in acquire, sees stopping and leaves its loop.
  wakes.release(workers);
  pool.Stop(0);
}

void BlockEncoderPool::SetDataKey(const CStr& key) {
  OV_ASSERT(order.empty());
  std::lock_guard<std::mutex> hold(lock);
  dataKey = key;
}

int BlockEncoderPool::WorkerMain(void* self) {
  static_cast<BlockEncoderPool*>(self)->RunWorker();
  return 0;
}

void BlockEncoderPool::RunWorker() {
  // One coder per worker for its whole life: its buffers and compressor are
  // made once.
  std::unique_ptr<StoredBlockCoder> coder;
  // An exception may not leave the thread, so a failed setup is kept and thrown again for each
  // item this worker takes; Deliver then passes it to the feeding thread.
  std::unique_ptr<OVException> setupFailure;
  try {
    coder = std::make_unique<StoredBlockCoder>(choice);
  } catch (OVException& e) {
    setupFailure.reset(e.Clone());
  }
  for (;;) {
    wakes.acquire();
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopping) break;
    }
    // Awake: items are taken until none waits (a cancel may have taken
    // them all already).
    for (;;) {
      EncodedBlock* item = nullptr;
      CStr key;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (waiting.empty()) {
          // Dropped under the same lock that found waiting empty, so Submit either queues before
          // this check or counts the worker as asleep and wakes one.
          --awake;
          break;
        }
        item = waiting.front();
        waiting.pop_front();
        item->state = EncodedBlock::kEncoding;
        // Counted in the same lock hold that takes the item from waiting, so Cancel cannot
        // overlook it.
        ++encoding;
        key = dataKey;
      }
      std::unique_ptr<OVException> failure;
      try {
        if (coder == nullptr) throw OVException(*setupFailure);
        item->stored.Empty();
        coder->Encode(item->plain.data(), static_cast<int32>(item->plain.size()), key, item->stored);
      } catch (OVException& e) {
        failure.reset(e.Clone());
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        item->failure = std::move(failure);
        item->state = item->failure != nullptr ? EncodedBlock::kFailed : EncodedBlock::kReady;
        --encoding;
      }
      itemDone.notify_all();
    }
  }
  // The pool counts its workers out as they wait for its stop; nothing of
  // this object is touched after that.
  while (pool.WaitForWork()) {
  }
}

EncodedBlock* BlockEncoderPool::TakeFreeItem() {
  EncodedBlock* item = items.Get();
  if (item == nullptr) OV_THROW(xFailed, "Out of memory for a block to encode");
  return item;
}

void BlockEncoderPool::Submit(int64 blockID, const unsigned char digest[16], std::vector<unsigned char>& plain,
                              int64 bytesToCome) {
  // Delivery comes before the new block is taken: if it throws, plain is untouched and the block
  // is not queued.
  try {
    Deliver(false);
    while (static_cast<int>(order.size()) >= maxPending) Deliver(true);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  OV_ASSERT(plain.size() <= static_cast<size_t>(StoredBlockCoder::kMaxPlainLength));
  EncodedBlock* item = TakeFreeItem();
  item->hasBlock = true;
  item->blockID = blockID;
  std::memcpy(item->digest, digest, 16);
  item->plainLength = static_cast<int32>(plain.size());
  item->bytesToCome = bytesToCome;
  // The caller gets the item's old buffer back, with its capacity.
  item->plain.swap(plain);
  plain.clear();
  DigestKey key;
  std::memcpy(key.bytes, digest, 16);
  pendingDigests[key] = blockID;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    item->state = EncodedBlock::kWaiting;
    order.push_back(item);
    waiting.push_back(item);
    // With 4 workers, awake 1 and one item waiting, nobody is woken, as that worker looks again
    // before sleeping; with two waiting, a second is woken.
    if (awake < workers && static_cast<size_t>(awake) < waiting.size()) {
      ++awake;
      wake = true;
    }
  }
  if (wake) wakes.release();
}

// Needs no worker, so it is ready at once and never enters waiting. It does not wait for room
// either: order may pass maxPending until the next Submit.
void BlockEncoderPool::SubmitFillCheck(int64 bytesToCome) {
  EncodedBlock* item = TakeFreeItem();
  item->hasBlock = false;
  item->blockID = -1;
  item->plainLength = 0;
  item->bytesToCome = bytesToCome;
  item->stored.Empty();
  std::lock_guard<std::mutex> hold(lock);
  item->state = EncodedBlock::kReady;
  order.push_back(item);
}

int64 BlockEncoderPool::FindPending(const unsigned char digest[16]) const {
  DigestKey key;
  std::memcpy(key.bytes, digest, 16);
  const auto found = pendingDigests.find(key);
  return found != pendingDigests.end() ? found->second : -1;
}

void BlockEncoderPool::Flush() {
  try {
    while (!order.empty()) Deliver(true);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BlockEncoderPool::Deliver(bool waitForOldest) {
  for (;;) {
    EncodedBlock* item = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (order.empty()) return;
      item = order.front();
      const auto finished = [item] {
        return item->state == EncodedBlock::kReady || item->state == EncodedBlock::kFailed;
      };
      if (!finished()) {
        if (!waitForOldest) return;
        itemDone.wait(hold, finished);
      }
      order.pop_front();
    }
    waitForOldest = false;
    if (item->hasBlock) {
      DigestKey key;
      std::memcpy(key.bytes, item->digest, 16);
      pendingDigests.erase(key);
    }
    // The item goes back to the free list however the hand-over ends.
    struct Release {
      BlockEncoderPool* pool;
      EncodedBlock* item;
      ~Release() { pool->items.Put(item); }
    } release{this, item};
    if (item->state == EncodedBlock::kFailed) {
      // Copied because the item returns to the free list as the exception leaves.
      OVException failure(*item->failure);
      item->failure.reset();
      throw failure;
    }
    sink->OnEncodedBlock(*item);
  }
}

void BlockEncoderPool::Cancel() {
  std::unique_lock<std::mutex> hold(lock);
  // Emptied first so that workers can take nothing more; then only the items in their hands must
  // finish. order still holds every pending item, so each is returned once.
  waiting.clear();
  itemDone.wait(hold, [this] { return encoding == 0; });
  for (EncodedBlock* item : order) {
    item->failure.reset();
    items.Put(item);
  }
  order.clear();
  pendingDigests.clear();
}

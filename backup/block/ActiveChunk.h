// ActiveChunk and ActiveBlock: a chunk of the vault while it is filled,
// queued or uploaded, and the stored blocks it holds.
//
// A chunk object is the plain concatenation of its stored blocks in the
// order they were added; where each block lies (offset, stored length) and
// the MD5 of its plain bytes are kept only in the vault database, which
// receives them from ChunkManager once the chunk object is stored.
//
// ActiveBlock records come from one process-wide pool (every vault and the
// garbage collection share it; it has its own lock). The block index of a
// chunk is a TamberHash of 30 buckets keyed by the 16-byte digest.
//
// Thread rule: one thread fills a chunk (AddBlock, Clear); FindBlock may run
// on another thread at the same time, because the index buckets lock
// themselves and ChunkManager takes a chunk off its list of active chunks
// before it clears it.
#pragma once

#include <vector>

#include "backup/block/BackupRecords.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

class ActiveBlock : public TamberListLinks<ActiveBlock> {
 public:
  const unsigned char* GetKey() const { return digest; }

  unsigned char digest[16] = {};  // MD5 of the block's plain bytes
  int64 blockID = -1;
  int32 storedLength = 0;  // header and payload
  int32 offset = 0;        // in the chunk data
};

// The process-wide pool: 64 records at first, grown by 25 % of all made.
using ActiveBlockPool = TamberLASPool<ActiveBlock, TFastMutex>;
ActiveBlockPool& GetActiveBlockPool();

// Link 0: the upload queue or the list of uploads in progress; link 1: the
// list of active chunks.
class ActiveChunk : public TamberListLinks<ActiveChunk, 2> {
 public:
  static constexpr int kIndexBuckets = 30;
  using BlockIndex = TamberHash<ActiveBlock, const unsigned char*, const unsigned char*, kIndexBuckets, TFastMutex>;

  ActiveChunk();
  // Returns the blocks still held to the process-wide pool.
  ~ActiveChunk();
  ActiveChunk(const ActiveChunk&) = delete;
  ActiveChunk& operator=(const ActiveChunk&) = delete;

  // Records the block whose storedLength bytes the caller has just appended
  // to data (it starts at data.Len() - storedLength). Throws 1 xFailed when
  // no record can be allocated, 89 xAssertFailed when data is shorter than
  // storedLength.
  void AddBlock(const unsigned char digest[16], int64 blockID, int32 storedLength);

  // The id of the block with this digest, or -1. Any thread.
  int64 FindBlock(const unsigned char digest[16]);

  // The blocks as the vault database records them, in chunk order.
  std::vector<ChunkBlock> GetChunkBlocks();
  int GetBlockCount() const { return index.GetCount(); }

  // Returns every block to the pool, empties the data (keeping its
  // capacity) and sets the id to -1.
  void Clear();

  // The bucket of a digest: its first four bytes as a little-endian
  // unsigned 32-bit integer, modulo the bucket count.
  static unsigned int BucketOf(const unsigned char* digest, unsigned int bucketCount);

  int64 chunkID = -1;
  CStr data;  // the stored blocks, one after another
  // The pool of ActiveChunk records links free ones through this.
  ActiveChunk* poolLink = nullptr;

 private:
  static int CompareDigest(const unsigned char* itemKey, const unsigned char* key);

  BlockIndex index;
};

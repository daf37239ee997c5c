/*
 * Keeps track of which stored blocks lie in a chunk's data, so that a block can be found by its
 * digest and the blocks can later be listed by offset. The caller appends a block's bytes to data
 * first; AddBlock then takes a pooled record, derives the offset from the end of data and enters
 * the record in index. Clear, which the destructor also runs, gives the records back.
 */
#include "backup/block/ActiveChunk.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

ActiveBlockPool& GetActiveBlockPool() {
  static ActiveBlockPool pool(64, 25);
  return pool;
}

// Made before the program's main code runs, so the first backup does not pay
// for it and no thread races to build it.
static ActiveBlockPool& activeBlockPoolAtStart = GetActiveBlockPool();

ActiveChunk::ActiveChunk() : index(&ActiveChunk::BucketOf, &ActiveChunk::CompareDigest) {}

ActiveChunk::~ActiveChunk() { Clear(); }

unsigned int ActiveChunk::BucketOf(const unsigned char* digest, unsigned int bucketCount) {
  // The digest bytes 01 02 00 00 give 1 + 2 * 256 = 513, which with 30 buckets is bucket 3.
  const uint32 first = static_cast<uint32>(digest[0]) | static_cast<uint32>(digest[1]) << 8 |
                       static_cast<uint32>(digest[2]) << 16 | static_cast<uint32>(digest[3]) << 24;
  return first % bucketCount;
}

int ActiveChunk::CompareDigest(const unsigned char* itemKey, const unsigned char* key) {
  return std::memcmp(itemKey, key, 16);
}

void ActiveChunk::AddBlock(const unsigned char digest[16], int64 blockID, int32 storedLength) {
  OV_ASSERT(storedLength >= 0 && storedLength <= data.Len());
  ActiveBlock* block = GetActiveBlockPool().Get();
  if (block == nullptr) OV_THROW(xFailed, "Out of memory for a block record");
  std::memcpy(block->digest, digest, 16);
  block->blockID = blockID;
  block->storedLength = storedLength;
  // With 1000 bytes in data after a block of 200 was appended, the block starts at 800.
  block->offset = data.Len() - storedLength;
  // Used for the debug line only. An empty block has no first byte to look at, hence the length
  // test.
  const bool encrypted = storedLength > 0 && (static_cast<const char*>(data)[block->offset] & 0x02) != 0;
  const int32 header = storedLength > 0 ? (encrypted ? 17 : 1) : 0;
  OV_DEBUG_PRINT(5, "Adding Block to Chunk %lld: Block ID = %lld, headLen=%d, dataLen=%d",
                 static_cast<long long>(chunkID), static_cast<long long>(blockID), header, storedLength - header);
  index.Add(block);
}

int64 ActiveChunk::FindBlock(const unsigned char digest[16]) {
  ActiveBlock* block = index.Lookup(digest);
  return block != nullptr ? block->blockID : -1;
}

std::vector<ChunkBlock> ActiveChunk::GetChunkBlocks() {
  std::vector<ChunkBlock> blocks;
  blocks.reserve(static_cast<size_t>(index.GetCount()));
  index.ForEach(
      [](ActiveBlock* block, void* context) {
        ChunkBlock record;
        record.blockid = block->blockID;
        std::memcpy(record.md5, block->digest, 16);
        record.size = block->storedLength;
        record.offset = block->offset;
        static_cast<std::vector<ChunkBlock>*>(context)->push_back(record);
        return true;
      },
      &blocks);
  // The index hands out blocks by bucket, not by position, so chunk order has to be restored.
  std::sort(blocks.begin(), blocks.end(),
            [](const ChunkBlock& a, const ChunkBlock& b) { return a.offset < b.offset; });
  return blocks;
}

void ActiveChunk::Clear() {
  index.ForEach(
      [](ActiveBlock* block, void* context) {
        // Unlinked before it goes back, because the pool may give the record to another chunk at
        // once.
        static_cast<BlockIndex*>(context)->Remove(block);
        GetActiveBlockPool().Put(block);
        return true;
      },
      &index);
  data.Empty();
  chunkID = -1;
}

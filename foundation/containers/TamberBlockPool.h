// TamberBlockPool: a bump allocator over a chain of raw memory blocks, for
// texts and small records that all live exactly as long as their owner.
//
// There is no per-allocation free: memory goes back all at once with
// FreeAll (or the destructor), or is reused after Reset(false). Allocations
// are packed byte by byte and are not aligned. No lock: one thread at a time
// or under the owner's lock.
#pragma once

#include <cstddef>

#include "foundation/TamberTypes.h"

class CStr;

class TamberBlockPool {
public:
    // blockSize is the usual data size of a new block.
    explicit TamberBlockPool(int blockSize);
    // Frees every block (FreeAll).
    ~TamberBlockPool();

    TamberBlockPool(const TamberBlockPool&) = delete;
    TamberBlockPool& operator=(const TamberBlockPool&) = delete;

    // n bytes from the current block; a request that does not fit starts a
    // new block (3 * n bytes large when n exceeds the block size) and the
    // rest of the old block is abandoned. Null when no memory can be had.
    void* Alloc(size_t n);

    // Grows the most recent allocation p in place by n bytes when the current
    // block has room; false (and nothing changes) otherwise.
    bool Extend(void* p, int n);

    // A copy of text with its terminator. A null text gives one shared
    // constant empty string that must not be written. Null when Alloc fails.
    char* StrDup(const char* text);
    // A copy of all Len() bytes of text (0 bytes included) and a terminator.
    char* DupString(const CStr& text);

    // freeBlocks true frees the chain. false keeps it for reuse and rewinds
    // to the first block; later blocks are rewound when reached. All memory
    // handed out before is invalid afterwards.
    void Reset(bool freeBlocks);
    void FreeAll() { Reset(true); }

private:
    struct Block;

    bool NewBlock(int size);
    // Free bytes of the current block; 0 before the first block.
    int32 BytesLeft() const;

    Block* first_ = nullptr;
    Block* current_ = nullptr;
    void* last_ = nullptr;
    int32 blockSize_;
};

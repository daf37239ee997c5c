/*
 * Hands out memory by moving a cursor through a chain of malloc'd blocks, so pieces are never
 * freed singly, only all together. Alloc serves from the current block and calls NewBlock when the
 * rest is too small; the string copies go through Alloc. Reset either frees the chain or rewinds
 * to its first block, after which NewBlock walks the kept blocks again before allocating more.
 */
#include "foundation/containers/TamberBlockPool.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/strings/CStr.h"

// Each block is one malloc: this header, then its data area.
struct TamberBlockPool::Block {
    char* cursor;  // next free byte of the data area
    Block* next;
    int size;      // bytes of the data area

    char* Data() { return reinterpret_cast<char*>(this + 1); }
    int Left() { return size - static_cast<int>(cursor - Data()); }
};

namespace {

// What StrDup(nullptr) hands out: shared, never written, never freed.
const char kEmptyText[] = "";

// Keeps a block's size within int, with room left for the header in front of the data.
constexpr int kMaxDataSize = INT_MAX - 64;

}  // namespace

TamberBlockPool::TamberBlockPool(int blockSize) : blockSize_(blockSize) {}

int32 TamberBlockPool::BytesLeft() const { return current_ != nullptr ? current_->Left() : 0; }

TamberBlockPool::~TamberBlockPool() { FreeAll(); }

void* TamberBlockPool::Alloc(size_t n) {
    if (n > static_cast<size_t>(kMaxDataSize)) return nullptr;
    // A pool without a block has nothing to hand out, even for 0 bytes.
    if (current_ == nullptr || static_cast<size_t>(BytesLeft()) < n) {
        // A request above the block size gets a block three times as large, leaving space for
        // later ones: with blocks of 1000, a request for 1500 makes one of 4500. If tripling
        // passes the limit, as for 800000000 bytes, the block is exactly the requested size. What
        // was left in the previous block stays unused until a Reset.
        int64 size = n > static_cast<size_t>(blockSize_) ? 3 * static_cast<int64>(n) : blockSize_;
        if (size > kMaxDataSize) size = static_cast<int64>(n);
        if (!NewBlock(static_cast<int>(size))) return nullptr;
    }
    char* result = current_->cursor;
    current_->cursor += n;
    last_ = result;
    return result;
}

// Grows the latest piece in place by n further bytes; 10 bytes extended by 6 become 16. This works
// only for the last piece, because the cursor stands right at its end. On false nothing has
// changed.
bool TamberBlockPool::Extend(void* p, int n) {
    if (p == nullptr || p != last_ || n < 0 || BytesLeft() < n) return false;
    current_->cursor += n;
    return true;
}

char* TamberBlockPool::StrDup(const char* text) {
    if (text == nullptr) return const_cast<char*>(kEmptyText);
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(Alloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

char* TamberBlockPool::DupString(const CStr& text) {
    // Copies by stored length, so unlike StrDup it does not stop at a zero byte inside the text.
    const size_t length = static_cast<size_t>(text.Len());
    char* copy = static_cast<char*>(Alloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, static_cast<const char*>(text), length);
        copy[length] = 0;
    }
    return copy;
}

void TamberBlockPool::Reset(bool freeBlocks) {
    if (freeBlocks) {
        Block* block = first_;
        while (block != nullptr) {
            Block* next = block->next;
            std::free(block);
            block = next;
        }
        first_ = current_ = nullptr;
        last_ = nullptr;
        return;
    }
    current_ = first_;
    last_ = nullptr;
    // Only the first block is rewound here; NewBlock rewinds each later one on reaching it. Pieces
    // handed out earlier will be overwritten, so callers must have dropped them.
    if (first_ != nullptr) first_->cursor = first_->Data();
}

bool TamberBlockPool::NewBlock(int size) {
    if (size < 0) size = 0;
    const size_t bytes = sizeof(Block) + static_cast<size_t>(size);
    if (current_ != nullptr && current_->next != nullptr) {
        // A block kept by Reset(false): reuse it, grown when too small.
        Block* next = current_->next;
        if (next->size < size) {
            // realloc keeps the header, and with it the link to later blocks, but may move the
            // block, so the predecessor is relinked. On failure the old block stays in the chain
            // untouched.
            Block* grown = static_cast<Block*>(std::realloc(next, bytes));
            if (grown == nullptr) return false;
            grown->size = size;
            current_->next = grown;
            next = grown;
        }
        current_ = next;
    } else {
        Block* block = static_cast<Block*>(std::malloc(bytes));
        if (block == nullptr) return false;
        block->next = nullptr;
        block->size = size;
        if (current_ != nullptr)
            current_->next = block;
        else
            first_ = block;
        current_ = block;
    }
    // Needed for reused blocks as well: their cursor still holds its old position, or points into
    // memory realloc has moved.
    current_->cursor = current_->Data();
    return true;
}

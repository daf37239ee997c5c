// CStr blocks: lifetime, copy-on-write and growth.
#include "foundation/strings/CStr.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/strings/CStrMgr.h"

namespace {

// The shared empty block is never written and never freed. Its count starts
// at 2 so that no release can ever bring it to 0.
constinit char g_emptyText[4] = {0, 0, 0, 0};
constinit CStrData g_emptyBlock{2, g_emptyText, 0, 1};

// Text capacities are c | 3 and at least 7, so every buffer (capacity + 1
// bytes) is a multiple of 4 and fits one size class exactly.
int RoundCapacity(int64 c) {
    if (c > INT32_MAX - 4) c = INT32_MAX - 4;
    int r = static_cast<int>(c) | 3;
    return r < 7 ? 7 : r;
}

// Lock held. A new block holding len bytes of src (null: empty text) with
// capacity at least cap, or the shared empty block for len 0 and cap 0.
CStrData* MakeBlock(const char* src, int len, int cap) {
    if (cap < len) cap = len;
    if (len == 0 && cap == 0) {
        g_emptyBlock.refCount.fetch_add(1, std::memory_order_relaxed);
        return &g_emptyBlock;
    }
    cap = RoundCapacity(cap);
    char* text = static_cast<char*>(CStrMgr::Alloc(static_cast<unsigned>(cap) + 1));
    void* raw = CStrMgr::Alloc(sizeof(CStrData));
    CStrData* block = new (raw) CStrData{1, text, len, cap};
    if (src != nullptr && len > 0) std::memcpy(text, src, static_cast<size_t>(len));
    else len = 0;
    text[len] = 0;
    block->length = len;
    return block;
}

// Lock held. Drops one reference; the last one frees buffer and block.
void ReleaseBlock(CStrData* block) {
    if (block->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && block != &g_emptyBlock) {
        CStrMgr::Free(block->text, static_cast<unsigned>(block->capacity) + 1);
        block->~CStrData();
        CStrMgr::Free(block, sizeof(CStrData));
    }
}

void ShareBlock(CStrData* block) { block->refCount.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

const CStrData* CStr::SharedEmptyData() { return &g_emptyBlock; }

CStr::CStr() : block_(&g_emptyBlock) { ShareBlock(&g_emptyBlock); }

CStr::CStr(const CStr& other) : block_(other.block_) { ShareBlock(block_); }

CStr::CStr(const char* text, int minCapacity) {
    int len = text != nullptr ? cstr_checked_length(static_cast<long long>(std::strlen(text))) : 0;
    CStrMgrLock lock;
    block_ = MakeBlock(text, len, minCapacity < 0 ? 0 : minCapacity);
}

CStr::CStr(int reserve) {
    // A rounded capacity is never 0, so this always gets a block of its own.
    CStrMgrLock lock;
    block_ = MakeBlock(nullptr, 0, RoundCapacity(reserve));
}

CStr::~CStr() {
    if (block_ == &g_emptyBlock) {
        // The shared empty block is never freed, so its count needs no lock.
        g_emptyBlock.refCount.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    CStrMgrLock lock;
    ReleaseBlock(block_);
}

CStr& CStr::operator=(const char* text) {
    int len = text != nullptr ? cstr_checked_length(static_cast<long long>(std::strlen(text))) : 0;
    if (len > 0) {
        CStrMgrLock lock;
        if (block_->refCount.load(std::memory_order_acquire) == 1 && block_->capacity >= len) {
            // text may point into this very buffer.
            std::memmove(block_->text, text, static_cast<size_t>(len) + 1);
            block_->length = len;
        } else {
            // Made before the release: text may live in the old block.
            CStrData* fresh = MakeBlock(text, len, 0);
            ReleaseBlock(block_);
            block_ = fresh;
        }
        return *this;
    }
    SetToSharedEmpty();
    return *this;
}

CStr& CStr::operator=(const CStr& other) {
    if (&other == this) return *this;
    CStrData* incoming = other.block_;
    ShareBlock(incoming);
    if (block_ == &g_emptyBlock) {
        g_emptyBlock.refCount.fetch_sub(1, std::memory_order_relaxed);
    } else {
        CStrMgrLock lock;
        ReleaseBlock(block_);
    }
    block_ = incoming;
    return *this;
}

void CStr::Empty() {
    if (block_ == &g_emptyBlock) return;
    CStrMgrLock lock;
    if (block_->refCount.load(std::memory_order_acquire) == 1) {
        block_->text[0] = 0;
        block_->length = 0;
        return;
    }
    int cap = block_->capacity;
    CStrData* fresh = MakeBlock(nullptr, 0, cap);
    ReleaseBlock(block_);
    block_ = fresh;
}

void CStr::SetToSharedEmpty() {
    if (block_ == &g_emptyBlock) return;
    {
        CStrMgrLock lock;
        ReleaseBlock(block_);
    }
    block_ = &g_emptyBlock;
    ShareBlock(&g_emptyBlock);
}

void CStr::MakeWritable(int minCapacity) {
    // A negative request is a size that wrapped on its way here; rounding
    // it up to a small block would hand the caller far less than it means
    // to write.
    int request = RoundCapacity(cstr_checked_length(minCapacity));
    CStrMgrLock lock;
    if (block_->refCount.load(std::memory_order_acquire) == 1 && block_->capacity >= request) return;
    int len = block_->length;
    int64 capacity;
    if (request < len) {
        capacity = len;
    } else {
        // Headroom depends on the current length, not on the request:
        // short strings stay exact, long ones grow by 10% or 50%.
        int64 grown;
        if (len < 1024) grown = request;
        else if (len < 65536) grown = static_cast<int64>(len) + len / 10;
        else grown = static_cast<int64>(len) + len / 2;
        capacity = std::max<int64>(request, grown);
    }
    CStrData* fresh = MakeBlock(block_->text, len, RoundCapacity(capacity));
    ReleaseBlock(block_);
    block_ = fresh;
}

void CStr::Reserve(int minCapacity) { MakeWritable(minCapacity); }

char* CStr::GetBuffer(int minCapacity) {
    MakeWritable(minCapacity);
    return block_->text;
}

void CStr::ReleaseBuffer(int newLength) {
    if (newLength < 0) newLength = static_cast<int>(std::strlen(block_->text));
    // The shared empty block is never written; only an empty result can be
    // reported on it.
    if (block_ == &g_emptyBlock) return;
    if (newLength > block_->capacity) newLength = block_->capacity;
    block_->length = newLength;
    block_->text[newLength] = 0;
}

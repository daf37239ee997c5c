// TamberLASPool: objects of one type made in blocks and recycled through a
// free list, saving one heap allocation per short-lived record.
//
// The pool owns every object of its blocks for its whole life. Get and Put
// only move objects between the caller and the free list: they never
// construct or destroy, so an object comes back from Get with the field
// values it had when it was put back (default-constructed the first time).
//
// T supplies the pointer member the pool links free objects through: a
// member named poolLink when T has one, else its link-0 list pointer
// next[0] (a free object is in no list).
#pragma once

#include <new>

#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

// One block of a pool: count default-constructed objects, chained into the
// pool's block list through its link-0 pointers.
template <class T>
class TamberLASAlloc : public TamberListLinks<TamberLASAlloc<T>> {
public:
    // Leaves items null (count 0) when the objects cannot be allocated.
    explicit TamberLASAlloc(int n) {
        if (n < 0) n = 0;
        items = new (std::nothrow) T[static_cast<size_t>(n)];
        count = items != nullptr ? n : 0;
    }
    // Destroys every object of the block, also those still handed out.
    ~TamberLASAlloc() { delete[] items; }

    TamberLASAlloc(const TamberLASAlloc&) = delete;
    TamberLASAlloc& operator=(const TamberLASAlloc&) = delete;

    T* items = nullptr;
    int count = 0;
};

template <class T, class Mutex = TNullMutex>
class TamberLASPool {
public:
    // Makes a first block of initialCount objects (an empty block for 0).
    TamberLASPool(int initialCount, int growthPercent) : growthPercent_(growthPercent) {
        AddBlock(initialCount);
    }

    // Destroys every block and every object, including objects still held
    // by callers.
    ~TamberLASPool() {
        lock_.Lock();
        TamberLASAlloc<T>* cursor = nullptr;
        for (auto* block = blocks_.GetFirstSafe(&cursor); block != nullptr; block = blocks_.GetNextSafe(&cursor)) {
            blocks_.Remove(block);
            delete block;
        }
        lock_.Unlock();
    }

    TamberLASPool(const TamberLASPool&) = delete;
    TamberLASPool& operator=(const TamberLASPool&) = delete;

    // A free object, last put back first out. When none is free the pool
    // grows by growthPercent of its total (at least one object). Returns
    // null only when a new block cannot be allocated.
    T* Get() {
        lock_.Lock();
        if (freeHead_ == nullptr) {
            int64 n = static_cast<int64>(total_) * growthPercent_ / 100;
            if (n < 1) n = 1;
            if (n > 0x7fffffff) n = 0x7fffffff;
            AddBlock(static_cast<int>(n));
        }
        T* object = freeHead_;
        if (object != nullptr) {
            freeHead_ = GetLink(object);
            --freeCount_;
        }
        lock_.Unlock();
        return object;
    }

    // Puts an object of this pool back. It must not be put back twice nor be
    // in a list any more.
    void Put(T* object) {
        lock_.Lock();
        SetLink(object, freeHead_);
        freeHead_ = object;
        ++freeCount_;
        lock_.Unlock();
    }

    // Adds a block of n objects, all free; the block's last object becomes
    // the head of the free list.
    void AddBlock(int n) {
        lock_.Lock();
        auto* block = new (std::nothrow) TamberLASAlloc<T>(n);
        if (block != nullptr) {
            total_ += block->count;
            for (int i = 0; i < block->count; ++i) Put(&block->items[i]);
            blocks_.AddTail(block);
        }
        lock_.Unlock();
    }

    // Makes every object of the pool free again, whether or not a caller
    // still holds it: callers reset only after letting go of all objects.
    void Reset() {
        lock_.Lock();
        freeCount_ = 0;
        freeHead_ = nullptr;
        for (auto* block = blocks_.GetFirst(); block != nullptr; block = blocks_.GetNext(block))
            for (int i = 0; i < block->count; ++i) Put(&block->items[i]);
        lock_.Unlock();
    }

    // Objects in all blocks, and objects on the free list (read under the
    // pool's lock).
    int GetTotal() const {
        lock_.Lock();
        int total = total_;
        lock_.Unlock();
        return total;
    }
    int GetFreeCount() const {
        lock_.Lock();
        int free = freeCount_;
        lock_.Unlock();
        return free;
    }

private:
    static T* GetLink(T* object) {
        if constexpr (requires { object->poolLink; })
            return static_cast<T*>(object->poolLink);
        else
            return static_cast<T*>(object->next[0]);
    }
    static void SetLink(T* object, T* value) {
        if constexpr (requires { object->poolLink; })
            object->poolLink = value;
        else
            object->next[0] = value;
    }

    T* freeHead_ = nullptr;
    mutable Mutex lock_;
    int32 total_ = 0;
    int32 freeCount_ = 0;
    int32 growthPercent_;
    TamberList<TamberLASAlloc<T>, TNullMutex, 0> blocks_;
};
